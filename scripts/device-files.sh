# Sourced by updatews.sh and update-trial.sh: the device's own files in the installation tree,
# which every tree that becomes the live one takes over from the one it replaces, whichever way
# an update goes.
#
# Relies on: bash, coreutils; both trees on one file system (web/public is linked, not copied).

device_files=(key.pem cert.pem history pending-change tokens)

# carry_device_files FROM TO: TO ends up with FROM's files, also where FROM has none (a change
# confirmed meanwhile leaves no pending-change behind), and FROM's public download directory.
carry_device_files() {
  local from=$1 to=$2 f
  for f in "${device_files[@]}"; do
    if [ -e "$from/$f" ]; then
      cp -a -- "$from/$f" "$to/$f.carried" && mv -f -- "$to/$f.carried" "$to/$f" || return 1
    else
      rm -f -- "$to/$f" || return 1
    fi
  done
  rm -rf -- "$to/web/public" && mkdir -p -- "$to/web" || return 1
  if [ -d "$from/web/public" ]; then
    cp -al -- "$from/web/public" "$to/web/public"
  else
    mkdir -p -- "$to/web/public"
  fi
}
