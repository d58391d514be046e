#!/bin/bash
# Prints the contents of the board's identification EEPROM: text fields separated by NUL
# characters (the page shows them side by side), erased bytes (0xff) left out. Trouble goes to
# standard error with a non-zero exit status.
# Relies on: the at24 EEPROM driver exposing the chip as a sysfs node; EEPROM_NODE overrides
# the board's default.
node=${EEPROM_NODE:-/sys/bus/i2c/devices/0-0050/eeprom}

if [ ! -r "$node" ]; then
  echo "readeep: EEPROM node $node not found; is the at24 driver loaded?" >&2
  exit 1
fi
# The chip is small; the limit keeps a wrong node (a whole disk) from flooding the page.
timeout 10 head -c 4096 "$node" </dev/null | tr -d '\377'
status=${PIPESTATUS[0]}
[ "$status" -eq 124 ] && echo "readeep: reading $node did not finish within 10 seconds." >&2
exit "$status"
