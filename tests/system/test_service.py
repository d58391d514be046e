"""The server as its unit runs it (the device's service manager does with packaging's
webserver.service what systemd does): a start is over once the server says it is ready, the
server feeds the watchdog while its loops turn, and one whose loops stop is aborted and started
again."""

import os
import signal
import time

from client import TRANSPORTS, curl

WATCHDOG_SEC = 20  # packaging/webserver.service


def serves(dev) -> bool:
    return all(curl(dev, "/", **t).status == 200 for t in TRANSPORTS.values())


def test_a_server_that_turns_stays_and_a_stuck_one_is_started_again(make_device):
    dev = make_device()
    first = dev.server_pid()
    # Without --no-block, systemctl returns once the start is over: the server listens by then.
    r = dev.run_in_device(["systemctl", "restart", "webserver.service"])
    assert r.returncode == 0, r.stderr
    pid = dev.server_pid()
    assert pid != first and dev.listening(80) and dev.listening(443)

    # Longer than the watchdog's time: it is fed.
    time.sleep(WATCHDOG_SEC + 5)
    assert dev.server_pid() == pid and serves(dev)

    # Loops that do not turn: the watchdog's SIGABRT waits for the process to go on, then
    # ends it, and the unit starts a new server.
    os.kill(pid, signal.SIGSTOP)
    time.sleep(WATCHDOG_SEC + 2)
    os.kill(pid, signal.SIGCONT)
    again = dev.wait_restarted(pid, timeout=30)
    assert dev._recorded_exit(pid, timeout=5) == -signal.SIGABRT
    assert again != pid and serves(dev)
