#!/usr/bin/env bash
# Packs a build tree into the web-server update bundle and a Debian package of the same tree:
#
#   packaging/bundle.sh [--version V] [--signer FPR] [--no-deb] BUILD_DIR [OUT_DIR]
#
# OUT_DIR (default BUILD_DIR) receives WebserverZQ417.tar.gz, which the update page installs
# through scripts/updatews.sh, and webserver-zq417_V_ARCH.deb for a first install. Any build
# tree works: the architecture (arm64 for the board, amd64 for the simulated device) is read
# from the binary.
#
# The bundle holds the installation tree of /home/webserver (binary, stripped; web/templates,
# the fonts and Font Awesome; scripts/), the systemd unit as webserver.service and MANIFEST:
# the version and a SHA-256 of every other file, in `sha256sum --check` form. Never key.pem,
# cert.pem or web/public: those are the device's own and stay where they are.
#
# Signing: with a signer (--signer, else the build's PACKAGE_KEY_FINGERPRINT) the tree gets
# scripts/bundle-signer with that fingerprint and the bundle MANIFEST.sig, gpg's detached
# signature of MANIFEST. A device whose installed tree names a signer installs only bundles
# signed by that key. gpg signs with WEBSERVER_BUNDLE_SIGNING_KEY, else with the signer
# itself (then a full 40-digit fingerprint), from the caller's keyring.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

version= signer=unset deb=1
while (($#)); do
  case $1 in
    --version) version=$2; shift 2 ;;
    --signer) signer=$2; shift 2 ;;
    --no-deb) deb=0; shift ;;
    *) break ;;
  esac
done
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: $0 [--version V] [--signer FPR] [--no-deb] BUILD_DIR [OUT_DIR]" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
out=$(mkdir -p "${2:-$1}" && cd "${2:-$1}" && pwd)
if [ -z "$version" ]; then
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt" 2>/dev/null)
fi
[ -n "$version" ] || { echo "$0: no version (pass --version)" >&2; exit 2; }
if [ "$signer" = unset ]; then
  signer=$(sed -n 's/^PACKAGE_KEY_FINGERPRINT:STRING=//p' "$build/CMakeCache.txt" 2>/dev/null)
fi
# gpg's form, blanks dropped: the first half (20 hex digits) or the whole fingerprint.
signer=$(tr -d ' ' <<<"$signer" | tr a-f A-F)
if [ -n "$signer" ] && ! [[ $signer =~ ^[0-9A-F]{20}([0-9A-F]{20})?$ ]]; then
  echo "$0: signer $signer is no key fingerprint" >&2
  exit 2
fi
binary=$build/webserver_zq417
[ -x "$binary" ] || { echo "$0: no server binary in $build" >&2; exit 1; }

# ELF e_machine, the two bytes at offset 18 (little-endian): 183 is AArch64, 62 is x86-64.
case $(od -An -tu2 -j18 -N2 "$binary" | tr -d ' ') in
  183) arch=arm64 strip=aarch64-linux-gnu-strip ;;
  62) arch=amd64 strip=strip ;;
  *) echo "$0: $binary is neither aarch64 nor x86-64" >&2; exit 1 ;;
esac

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tree=$work/tree
umask 022

"$here/packaging/install.sh" "$build" "$tree"
"$strip" --strip-unneeded "$tree/webserver_zq417"
rm -rf "$tree/web/public" "$tree/key.pem" "$tree/cert.pem" "$tree/scripts/bundle-signer"
install -m 0644 "$here/packaging/webserver.service" "$tree/webserver.service"
if [ -n "$signer" ]; then echo "$signer" > "$tree/scripts/bundle-signer"; fi
# Only plain files and directories: nothing that could point out of the tree.
if [ -n "$(find "$tree" ! -type f ! -type d -print -quit)" ]; then
  echo "$0: the tree holds something other than files and directories" >&2
  exit 1
fi

{
  echo "# WebserverZQ417 $version"
  echo "# check in the tree: sha256sum --check --strict MANIFEST"
  (cd "$tree" && find . -type f ! -name MANIFEST ! -name MANIFEST.sig -printf '%P\n' | LC_ALL=C sort |
     while IFS= read -r f; do sha256sum -- "$f"; done)
} > "$tree/MANIFEST"
if [ -n "$signer" ]; then
  gpg --batch --yes --quiet --local-user "${WEBSERVER_BUNDLE_SIGNING_KEY:-$signer}" \
    --detach-sign --output "$tree/MANIFEST.sig" "$tree/MANIFEST"
fi

bundle=$out/WebserverZQ417.tar.gz
tar -C "$tree" --sort=name --owner=0 --group=0 --numeric-owner --format=gnu -cf - \
  $(cd "$tree" && LC_ALL=C ls -A) | gzip -n -9 > "$bundle.tmp"
mv "$bundle.tmp" "$bundle"
echo "bundle: $bundle ($(stat -c %s "$bundle") bytes, binary $(stat -c %s "$tree/webserver_zq417") bytes stripped, $arch, version $version${signer:+, signed for $signer})"
((deb)) || exit 0

# The Debian package: the same tree under /home/webserver (with an empty web/public), the unit
# where systemd looks for packaged units.
pkg=$work/deb
install -d "$pkg/DEBIAN" "$pkg/home" "$pkg/lib/systemd/system"
cp -a "$tree" "$pkg/home/webserver"
install -d -m 0755 "$pkg/home/webserver/web/public"
install -m 0644 "$here/packaging/webserver.service" "$pkg/lib/systemd/system/webserver.service"
cat > "$pkg/DEBIAN/control" <<EOF
Package: webserver-zq417
Version: $version
Architecture: $arch
Maintainer: AVB switch team <root@localhost>
Section: net
Priority: optional
Depends: libc6, libstdc++6, libgcc-s1, libssl3, libnghttp2-14, libpcre2-8-0, libcrypt1, systemd, bash, tar, gzip, coreutils, util-linux, gpg
Installed-Size: $(du -sk "$pkg/home" | cut -f1)
Description: Management web server of the AVB switch
 HTTP and HTTPS management interface, installed in /home/webserver.
 The device's key.pem and cert.pem go into /home/webserver before the
 service can start.
EOF
install -m 0755 "$here/packaging/postinst" "$pkg/DEBIAN/postinst"
install -m 0755 "$here/packaging/prerm" "$pkg/DEBIAN/prerm"
deb=$out/webserver-zq417_${version}_${arch}.deb
dpkg-deb --root-owner-group -Zxz --build "$pkg" "$deb" >/dev/null
echo "package: $deb"
