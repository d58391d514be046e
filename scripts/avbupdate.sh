#!/bin/bash
# Installs the AVB software package the web server left in /tmp. Only trouble goes to standard
# error: the server reads an empty standard error, or dpkg's note that it installed a new
# configuration file as asked, as success, and anything else as failure.
set -u
package=/tmp/kt9avb-armada_arm64.deb

if [ ! -f "$package" ]; then
  echo "avbupdate: no package at $package" >&2
  exit 1
fi
# Nothing may wait for an answer: changed configuration files are replaced by the package's.
export DEBIAN_FRONTEND=noninteractive
dpkg --force-confdef --force-confnew -i "$package" </dev/null >/dev/null
status=$?
if [ "$status" -ne 0 ]; then
  echo "avbupdate: dpkg failed with status $status" >&2
  exit "$status"
fi
