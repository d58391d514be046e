#!/bin/bash
# Installs the web-server bundle /tmp/WebserverZQ417.tar.gz (made by packaging/bundle.sh) and
# restarts the server from it. The update page runs it after remounting / read-write and
# answers once it has ended, so the restart is only queued here.
#
# Relies on: bash, GNU tar and gzip, coreutils, gpg; /home/webserver and its siblings on one
# file system (the switch-over is a rename); systemd running the server as webserver.service.
# When the installed tree names a signer (scripts/bundle-signer, a key fingerprint), only a
# bundle whose MANIFEST that key signed is installed; its public key is in root's keyring.
# The previous tree stays as /home/webserver.old until the next update (the old process may
# still be answering from it while it drains).
#
# The new tree is on trial until its server is ready and keeps answering; if it is not,
# update-trial.sh (run by the unit) puts the previous tree back. /home/webserver.update records
# the update for that step and for the servers that answer afterwards, and the script prints
# "ticket T" on standard output: T lets the page that waits for the update read its outcome.
set -euo pipefail
umask 022
export LC_ALL=C

bundle=/tmp/WebserverZQ417.tar.gz
live=/home/webserver
new=$live.new
old=$live.old
failed=$live.failed
record=$live.update
unit=webserver.service
exec 3>&2 # where messages go (the server passes none on the board; logger reaches the journal)
here=$(dirname -- "$(readlink -f -- "${BASH_SOURCE[0]}")")
. "$here/device-files.sh"

say() {
  echo "updatews: $*" >&3
  logger -t updatews -- "$*" 2>/dev/null || true
}
refuse() {
  say "refused: $*"
  rm -rf -- "$new" "$record.new"
  exit 1
}

trap 'refuse "failed at line $LINENO"' ERR

[ -f "$bundle" ] || refuse "no $bundle"
# One update at a time: the lock is on the bundle itself.
exec 9<"$bundle"
flock -n 9 || refuse "another update is running"

# Look at every member before anything is written: only files and directories, named within
# the tree, and nothing that belongs to the device (its key, certificate, public files).
# -P lists names as stored; --quoting-style=escape keeps one member per line.
listing=$(tar -tvzPf "$bundle" --quoting-style=escape) || refuse "not a gzip tar archive"
names=$(tar -tzPf "$bundle" --quoting-style=escape) || refuse "not a gzip tar archive"
[ -n "$names" ] || refuse "empty archive"
if grep -qv '^[-d]' <<<"$listing"; then refuse "a member is neither file nor directory"; fi
if grep -qE '^/|(^|/)\.\.(/|$)' <<<"$names"; then refuse "a member leaves the tree"; fi
# The device's files are looked for in names as tar resolves them: repeated slashes, "."
# segments and a trailing slash dropped, so no spelling (".//key.pem/x", "web/./public/")
# slips past.
resolved=$(sed -E 's#/+#/#g; :a; s#^\./##; s#/\./#/#g; s#/\.$##; s#/$##; ta' <<<"$names")
if grep -qE '^(key\.pem|cert\.pem|web/public)(/|$)' <<<"$resolved"; then
  refuse "the bundle holds the device's own files"
fi

rm -rf -- "$new"
mkdir -- "$new"
tar -xzf "$bundle" -C "$new" --no-same-owner --no-same-permissions || refuse "unpacking failed"
[ -z "$(find "$new" ! -type f ! -type d -print -quit)" ] || refuse "unpacked a special file"

# MANIFEST lists every other file with its SHA-256, and nothing else.
cd "$new"
[ -f MANIFEST ] || refuse "no MANIFEST"
signer=$(tr -d ' \n' 2>/dev/null < "$live/scripts/bundle-signer" || true)
if [ -n "$signer" ]; then
  signer=${signer^^}
  [[ $signer =~ ^[0-9A-F]{20}([0-9A-F]{20})?$ ]] || refuse "bad scripts/bundle-signer"
  [ -f MANIFEST.sig ] || refuse "unsigned bundle"
  # The board's clock may be far off: time conflicts are not failures. The last field of
  # VALIDSIG is the primary key's fingerprint.
  status=$(gpg --batch --no-tty --ignore-time-conflict --ignore-valid-from --status-fd 1 \
             --verify MANIFEST.sig MANIFEST 2>/dev/null) || refuse "bad signature"
  primary=$(sed -nE 's/^\[GNUPG:\] VALIDSIG .* ([0-9A-F]{40})$/\1/p' <<<"$status")
  [[ -n $primary && $primary == "$signer"* ]] || refuse "not signed by $signer"
fi
entries=$(grep -v '^#' MANIFEST || true)
listed=$(sed -nE 's/^[0-9a-f]{64}  (.+)$/\1/p' <<<"$entries" | sort)
present=$(find . -type f ! -path ./MANIFEST ! -path ./MANIFEST.sig -printf '%P\n' | sort)
[ "$(wc -l <<<"$entries")" = "$(wc -l <<<"$listed")" ] || refuse "malformed MANIFEST"
[ "$listed" = "$present" ] || refuse "the files differ from MANIFEST"
sha256sum --check --strict --quiet MANIFEST >/dev/null 2>&1 || refuse "checksum mismatch"
[ -x webserver_zq417 ] || refuse "no server binary"
version=$(sed -n 's/^# WebserverZQ417 //p' MANIFEST)

# The device's own files come along: key, certificate, the change history, a change that
# waits for its confirmation, API tokens, and the public download directory (hard links: same
# file system, no copy of large archives).
carry_device_files "$live" "$new" || refuse "the device's files could not be carried over"
sync -f "$new" # on flash: the new tree is on disk before it becomes the live one

# The trial's record, put in place with the switch. Only root reads it: the ticket opens the
# update's outcome to whoever holds it.
ticket=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
[[ $ticket =~ ^[0-9a-f]{32}$ ]] || refuse "no ticket"
(umask 077 && printf '%s\n' "ticket $ticket" "version ${version:-unknown}" "state waiting" \
   "time $(date -u +%Y-%m-%dT%H:%M:%SZ)" > "$record.new") || refuse "the trial cannot be recorded"

# Switch over: two renames, undone if the second fails, then the record.
cd /
rm -rf -- "$old" "$failed"
mv -T -- "$live" "$old"
if ! mv -T -- "$new" "$live"; then
  mv -T -- "$old" "$live"
  refuse "switch-over failed"
fi
if ! mv -f -- "$record.new" "$record"; then
  mv -T -- "$live" "$new" && mv -T -- "$old" "$live"
  refuse "the trial cannot be recorded"
fi
sync -f "$live"

# A changed unit goes where an administrator's copy goes, overriding the packaged one.
if [ -f "$live/webserver.service" ]; then
  current=/etc/systemd/system/$unit
  [ -f "$current" ] || current=/lib/systemd/system/$unit
  if ! cmp -s "$live/webserver.service" "$current"; then
    { install -m 0644 "$live/webserver.service" "/etc/systemd/system/$unit" &&
        systemctl daemon-reload 3>&- 9>&-; } || say "the unit was not updated"
  fi
fi

say "installed version ${version:-unknown}; restarting it on trial"
echo "ticket $ticket"
# --no-block: the request that ran this script is still to be answered; systemd stops the
# server with SIGTERM (it drains that request) and starts it again from the new tree.
systemctl restart --no-block "$unit" 3>&- 9>&-
