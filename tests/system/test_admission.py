"""Admission when a crowd of addresses holds every connection the server allows."""

import os
import signal
import subprocess
import sys
import time
from pathlib import Path

CROWD = Path(__file__).resolve().parent / "slow_crowd.py"
CLIENT = "10.0.2.1"


def established(dev) -> int:
    out = dev.exec_in_netns(["ss", "-Htn", "state", "established",
                             "( sport = :80 or sport = :443 )"]).stdout
    return len(out.splitlines())


def once_a_second(dev, seconds: int, *args) -> subprocess.Popen:
    """A client asking for the first page once a second; prints each answer's status."""
    loop = ('for i in $(seq "$0"); do curl -sk -o /dev/null -w "%{http_code}\\n" --max-time 5 '
            f'--interface {CLIENT} "$@"; sleep 1; done')
    return dev.popen_in_netns(["bash", "-c", loop, str(seconds), *args], stdout=subprocess.PIPE,
                              text=True, start_new_session=True)


def test_a_crowd_of_256_addresses_does_not_keep_a_client_out(device):
    # Every address of 10.1.0.0/16 belongs to the namespace, the client's too.
    device.exec_in_netns(["ip", "route", "add", "local", "10.1.0.0/16", "dev", "lo"])
    device.exec_in_netns(["ip", "addr", "add", f"{CLIENT}/32", "dev", "lo"])
    crowd = device.popen_in_netns([sys.executable, str(CROWD), "10.1.0.1", "256", "45"],
                                  stdout=subprocess.DEVNULL, start_new_session=True)
    try:
        time.sleep(5)
        assert established(device) >= 250, "the crowd did not fill the server"
        clients = [once_a_second(device, 30, "http://10.0.0.2/"),
                   once_a_second(device, 30, "--http2", "https://10.0.0.2/")]
        answers = [c.communicate(timeout=200)[0].split() for c in clients]
        assert established(device) >= 250, "the crowd did not hold the server full"
    finally:
        os.killpg(crowd.pid, signal.SIGKILL)
        crowd.wait()
    for protocol, codes in zip(("HTTP/1.1", "HTTP/2"), answers):
        assert len(codes) == 30
        assert codes.count("200") >= 29, (protocol, codes)
