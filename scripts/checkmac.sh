#!/bin/bash
# Checks that the network interface uses the MAC address stored in the EEPROM.
# Relies on: the EEPROM node of readeep.sh holding the address as text (xx:xx:xx:xx:xx:xx),
# and the interface's address in /sys/class/net. EEPROM_NODE and MAC_IFACE override the
# board's defaults.
node=${EEPROM_NODE:-/sys/bus/i2c/devices/0-0050/eeprom}
iface=${MAC_IFACE:-eth0}
addr_file=/sys/class/net/$iface/address

if [ ! -r "$node" ]; then
  echo "checkmac: EEPROM node $node not found; is the at24 driver loaded?"
  exit 1
fi
if [ ! -r "$addr_file" ]; then
  echo "checkmac: interface $iface not found."
  exit 1
fi
hex='[0-9A-Fa-f][0-9A-Fa-f]'
stored=$(timeout 10 head -c 4096 "$node" </dev/null | tr -d '\000\377' |
         grep -a -o -m 1 -E "$hex(:$hex){5}" | head -n 1 | tr 'A-F' 'a-f')
actual=$(tr 'A-F' 'a-f' < "$addr_file")

if [ -z "$stored" ]; then
  echo "checkmac: no MAC address found in the EEPROM ($node)."
  echo "$iface: $actual"
  exit 1
fi
echo "EEPROM: $stored"
echo "$iface: $actual"
if [ "$stored" = "$actual" ]; then
  echo "MAC OK"
else
  echo "MAC MISMATCH"
  exit 2
fi
