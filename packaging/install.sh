#!/usr/bin/env bash
# Lays out the installation tree: install.sh BUILD_DIR DEST (DEST is /home/webserver on the
# board). key.pem and cert.pem are the device's own and are never shipped.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$1 dest=$2
install -d "$dest" "$dest/web" "$dest/web/public" "$dest/scripts"
install -m 0755 "$build/webserver_zq417" "$dest/"
# What the unit's Documentation= points at, and it describes this very version.
install -m 0644 "$here/README.md" "$dest/"
cp -r "$here/web/templates" "$dest/web/"
"$here/tools/install-web-assets" "$dest/web"
if compgen -G "$here/scripts/*" >/dev/null; then cp -r "$here/scripts/." "$dest/scripts/"; fi
