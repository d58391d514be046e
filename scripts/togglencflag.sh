#!/bin/bash
# Switches netconsole access to the boot loader for the next boot:
#   togglencflag.sh BOOTDELAY NCFLAG      (6 1: on, 2 0: off)
# BOOTDELAY is how many seconds the boot loader waits for a key, long enough to reach it over
# netconsole when on; NCFLAG is read by the board's boot script, which points stdin, stdout
# and stderr at netconsole when it is 1. Exits 0 only when the environment was written;
# otherwise says why on standard error.
# Relies on: fw_setenv (libubootenv / u-boot-tools) and its /etc/fw_env.config.
PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin:$PATH

if [ $# -ne 2 ] || [[ ! $1 =~ ^[0-9]+$ ]] || [[ ! $2 =~ ^[01]$ ]]; then
  echo "usage: togglencflag.sh BOOTDELAY NCFLAG (seconds, 0 or 1)" >&2
  exit 2
fi
if ! command -v fw_setenv >/dev/null 2>&1; then
  echo "togglencflag: fw_setenv is not installed; the boot environment was not changed." >&2
  exit 1
fi
# Both variables in one write, so the environment never holds one without the other.
script=$(mktemp) || exit 1
trap 'rm -f "$script"' EXIT
printf 'bootdelay %s\nncflag %s\n' "$1" "$2" > "$script" || exit 1
timeout 10 fw_setenv -s "$script" </dev/null
status=$?
[ "$status" -eq 124 ] && echo "togglencflag: fw_setenv did not answer within 10 seconds." >&2
exit "$status"
