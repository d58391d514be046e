#!/bin/bash
# The trial of a web-server update, run by systemd around the server (webserver.service):
#
#   update-trial.sh begin    before the server starts (ExecStartPre)
#   update-trial.sh settle   once it is ready (ExecStartPost); fails the start when the server
#                            does not answer or ends
#   update-trial.sh end      after it has stopped or failed (ExecStopPost)
#
# updatews.sh switches the trees and leaves /home/webserver.update in state "waiting". "begin"
# makes it "trial": the server stopping for the update is not the one on trial. "settle" waits
# a while and, when the new server still answers, makes it "kept". "end" of a server on trial
# that failed (it exited or did not start, was not ready within the start's time-out, stopped
# feeding the watchdog, or did not answer) moves the trees back: /home/webserver.failed is the
# failed tree, /home/webserver.old the live one again, with the device's files the failed one
# held. The record says "rolled back" and why; systemd's Restart= then starts the previous
# server, which writes the rollback into the change history. A stop that was asked for leaves
# the trial to the next start. Outside a trial every step does nothing.
#
# Relies on: bash (its /dev/tcp), coreutils, systemctl; systemd's $SERVICE_RESULT, $EXIT_CODE
# and $EXIT_STATUS for ExecStopPost; the server's plain listener at 10.0.0.2:80; the trees and
# the record on one file system.
set -uo pipefail
umask 022
export LC_ALL=C

live=/home/webserver
old=$live.old
failed=$live.failed
record=$live.update
unit=webserver.service
# How long a ready server must keep answering before its update is kept.
settle_seconds=10
here=$(dirname -- "$(readlink -f -- "${BASH_SOURCE[0]}")")
. "$here/device-files.sh"

# Standard error is the unit's, so these lines are in the server's log.
say() { echo "update-trial: $*" >&2; }

field() { sed -n "s/^$1 //p" "$record" 2>/dev/null | head -n 1; }

# set_state STATE [REASON]: the record rewritten whole, or left as it was.
set_state() {
  local reason=${2:-$(field reason)}
  (umask 077 && {
     grep -Ev '^(state|reason) ' "$record"
     echo "state $1"
     if [ -n "$reason" ]; then echo "reason ${reason//$'\n'/ }"; fi
   } > "$record.new" && sync -f "$record.new" && mv -f -- "$record.new" "$record")
}

# Whether the server on trial still runs (as far as systemd told which process it is).
main_runs() { [ -z "${MAINPID:-}" ] || kill -0 "$MAINPID" 2>/dev/null; }

# One request to the plain listener, answered with a status line within 5 s.
answers() {
  local fd line
  exec {fd}<>/dev/tcp/10.0.0.2/80 || return 1
  printf 'GET / HTTP/1.1\r\nHost: 10.0.0.2\r\nConnection: close\r\n\r\n' >&"$fd"
  IFS= read -r -t 5 line <&"$fd"
  exec {fd}<&-
  [[ ${line:-} == "HTTP/1.1 "* ]]
}

why_it_failed() {
  local status=${EXIT_STATUS:-}
  case ${SERVICE_RESULT:-} in
    timeout) echo "the new server was not ready within the start's time-out" ;;
    protocol) echo "the new server ended before it was ready" ;;
    watchdog) echo "the new server's event loops stopped turning (watchdog)" ;;
    signal|core-dump) echo "the new server was killed by signal ${status:-unknown}" ;;
    exit-code)
      if [ "${EXIT_CODE:-}" = exited ]; then
        echo "the new server exited with status ${status:-unknown}"
      else
        echo "the new server failed (${EXIT_CODE:-unknown} ${status})"
      fi ;;
    *) echo "the new server failed (${SERVICE_RESULT:-unknown result})" ;;
  esac
}

roll_back() {
  local reason=$1
  if [ ! -d "$old" ]; then
    say "the update failed: $reason; no previous tree to go back to"
    set_state failed "$reason; no previous tree to go back to"
    return
  fi
  # The failed tree's files are the newest: what the device held during the trial stays.
  if ! carry_device_files "$live" "$old"; then
    say "the device's files could not be carried back; rolling back without them"
  fi
  rm -rf -- "$failed"
  mv -T -- "$live" "$failed" || { say "cannot move the failed tree aside"; return; }
  if ! mv -T -- "$old" "$live"; then
    mv -T -- "$failed" "$live"
    say "cannot put the previous tree back"
    return
  fi
  # The unit the update brought goes too, when the previous tree has one of its own.
  local current=/etc/systemd/system/$unit
  [ -f "$current" ] || current=/lib/systemd/system/$unit
  if [ -f "$live/$unit" ] && ! cmp -s "$live/$unit" "$current"; then
    { install -m 0644 "$live/$unit" "/etc/systemd/system/$unit" && systemctl daemon-reload; } ||
      say "the previous unit was not put back"
  fi
  set_state "rolled back" "$reason"
  sync -f "$live"
  say "the update to $(field version) was rolled back: $reason"
}

case ${1:-} in
  begin)
    if [ "$(field state)" = waiting ]; then
      set_state trial && say "the update to $(field version) is on trial"
    fi
    exit 0 ;;
  settle)
    [ "$(field state)" = trial ] || exit 0
    # systemd lets this step run on when the server ends meanwhile: it looks each second, and
    # the end step gives the reason systemd saw.
    why=
    if ! answers; then
      why="the new server did not answer"
    fi
    for ((waited = 0; waited < settle_seconds && ${#why} == 0; waited++)); do
      sleep 1
      main_runs || exit 1
    done
    if [ -z "$why" ] && ! answers; then
      why="the new server stopped answering"
    fi
    if [ -z "$why" ]; then
      set_state kept
      say "the update to $(field version) passed its trial"
      exit 0
    fi
    # A server that ended does not answer either; what ended it is the better reason.
    sleep 1
    main_runs || exit 1
    set_state trial "$why"
    exit 1 ;;
  end)
    [ "$(field state)" = trial ] || exit 0
    if [ "${SERVICE_RESULT:-}" = success ]; then
      say "stopped while on trial; the trial goes on at the next start"
      exit 0
    fi
    reason=$(field reason)
    roll_back "${reason:-$(why_it_failed)}"
    exit 0 ;;
  *)
    echo "usage: $0 begin|settle|end" >&2
    exit 2 ;;
esac
