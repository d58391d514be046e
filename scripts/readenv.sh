#!/bin/bash
# Prints the boot loader's environment, one variable a line. Trouble goes to standard error
# with a non-zero exit status.
# Relies on: fw_printenv (libubootenv / u-boot-tools) and its /etc/fw_env.config naming where
# the environment lives on the board's flash.
PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin:$PATH

if ! command -v fw_printenv >/dev/null 2>&1; then
  echo "readenv: fw_printenv is not installed; the boot environment cannot be read." >&2
  exit 1
fi
# fw_printenv waits for its lock file; a stuck holder must not hold the web page.
timeout 10 fw_printenv </dev/null
status=$?
[ "$status" -eq 124 ] && echo "readenv: fw_printenv did not answer within 10 seconds." >&2
exit "$status"
