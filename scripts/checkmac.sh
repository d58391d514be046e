#!/bin/bash
# Checks that the network interface uses the MAC address stored in the EEPROM. Both addresses
# and "MAC OK" go to standard output; a mismatch, or an address that cannot be read, goes to
# standard error with a non-zero exit status (2 for a mismatch).
# Relies on: the EEPROM node of readeep.sh holding the address as text (xx:xx:xx:xx:xx:xx),
# and the interface's address in /sys/class/net. EEPROM_NODE and MAC_IFACE override the
# board's defaults.
node=${EEPROM_NODE:-/sys/bus/i2c/devices/0-0050/eeprom}
iface=${MAC_IFACE:-eth0}
addr_file=/sys/class/net/$iface/address

if [ ! -r "$node" ]; then
  echo "checkmac: EEPROM node $node not found; is the at24 driver loaded?" >&2
  exit 1
fi
if [ ! -r "$addr_file" ]; then
  echo "checkmac: interface $iface not found." >&2
  exit 1
fi
hex='[0-9A-Fa-f][0-9A-Fa-f]'
stored=$(timeout 10 head -c 4096 "$node" </dev/null | tr -d '\000\377' |
         grep -a -o -m 1 -E "$hex(:$hex){5}" | head -n 1 | tr 'A-F' 'a-f')
actual=$(tr 'A-F' 'a-f' < "$addr_file")

if [ -z "$stored" ]; then
  {
    echo "checkmac: no MAC address found in the EEPROM ($node)."
    echo "$iface: $actual"
  } >&2
  exit 1
fi
if [ "$stored" != "$actual" ]; then
  printf 'EEPROM: %s\n%s: %s\nMAC MISMATCH\n' "$stored" "$iface" "$actual" >&2
  exit 2
fi
printf 'EEPROM: %s\n%s: %s\nMAC OK\n' "$stored" "$iface" "$actual"
