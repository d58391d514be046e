"""The device's network interfaces in the simulated device: its port eth1 is a veth pair whose far
end sits in a namespace of its own, so the counters move only by the frames a test sends. The
state reads them on request; the sampler records the last hour every five seconds."""

import json
import subprocess
import threading
import time

import pytest

from client import TRANSPORTS, curl, login

PORT = "eth1"


def wait_for(what, timeout: float, step: float = 0.1):
    deadline = time.monotonic() + timeout
    while True:
        value = what()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(step)


@pytest.fixture
def linked(make_device):
    return make_device(link=True)


def state(dev, token, **transport) -> dict:
    r = curl(dev, "/api/state", cookie=token, **transport)
    assert r.status == 200, r
    return json.loads(r.body)


def port(dev, token) -> dict:
    (found,) = [i for i in state(dev, token)["interfaces"] if i["name"] == PORT]
    return found


def series(dev, token, query: str = "") -> dict:
    r = curl(dev, "/api/series" + query, cookie=token)
    assert (r.status, r.header("content-type"), r.header("cache-control")) == (
        200, "application/json", "no-store"), r
    return json.loads(r.body)


@pytest.mark.parametrize("transport", ["http/1.1:80", "h2:443"])
def test_the_counters_move_by_the_frames_sent_over_the_link(linked, transport):
    t = TRANSPORTS[transport]
    token = login(linked, "user", "user", **t)
    interfaces = state(linked, token, **t)["interfaces"]
    # Every interface of the device but its loopback.
    assert [i["name"] for i in interfaces] == [PORT]
    before = interfaces[0]
    link = subprocess.run(["ip", "-n", linked.name, "-j", "link", "show", PORT], check=True,
                          capture_output=True, text=True).stdout
    assert before["mac"] == json.loads(link)[0]["address"]
    assert (before["up"], before["carrier"], before["speed_mbps"], before["duplex"], before["mtu"]) == (
        True, True, 10000, "full", 1500)

    linked.send_frames(25, 150)
    linked.send_frames(7, 90, into_device=False)
    after = state(linked, token, **t)["interfaces"][0]
    moved = {k: after[k] - before[k] for k in ("rx_packets", "rx_bytes", "tx_packets", "tx_bytes")}
    assert moved == {"rx_packets": 25, "rx_bytes": 25 * 150, "tx_packets": 7, "tx_bytes": 7 * 90}
    assert (after["rx_errors"], after["tx_errors"], after["tx_dropped"]) == (0, 0, 0)


def test_a_pulled_cable_and_a_port_set_down(linked):
    token = login(linked, "user", "user")
    # The far end goes down: no carrier. The kernel tells the link's state a moment later.
    linked.set_link(False)
    down = wait_for(lambda: (p := port(linked, token))["up"] is False and p, 5)
    assert down and down["carrier"] is False

    # The port itself down: its driver no longer says carrier, speed or duplex.
    linked.set_port(False)
    off = wait_for(lambda: (p := port(linked, token))["carrier"] is None and p, 5)
    assert off and (off["up"], off["speed_mbps"], off["duplex"]) == (False, None, None)
    assert off["mtu"] == 1500 and off["rx_bytes"] == 0

    linked.set_port(True)
    linked.set_link(True)
    up = wait_for(lambda: (p := port(linked, token))["up"] and p, 5)
    assert up and (up["carrier"], up["speed_mbps"]) == (True, 10000)


def test_interfaces_that_vanish_while_they_are_read(linked):
    """Interfaces come and go while the state and the sampler read them: a file gone between the
    listing and its reading leaves a field null, never a failed answer."""
    token = login(linked, "user", "user")
    churn = subprocess.Popen(["ip", "-n", linked.name, "-force", "-batch", "-"], stdin=subprocess.PIPE,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, text=True)

    def feed():
        try:
            for _ in range(20000):
                churn.stdin.write("link add wszchurn type veth peer name wszchurnb\nlink del wszchurn\n")
            churn.stdin.close()
        except (BrokenPipeError, ValueError):
            pass  # ended by the test

    feeder = threading.Thread(target=feed)
    feeder.start()
    try:
        for _ in range(60):
            r = curl(linked, "/api/state", cookie=token)
            assert r.status == 200, r
            for i in json.loads(r.body)["interfaces"]:
                if i["name"].startswith("wszchurn"):
                    for field, value in i.items():
                        assert value is None or isinstance(value, (bool, int, str)), (field, value)
            if churn.poll() is not None:
                break
    finally:
        churn.kill()
        churn.wait()
        feeder.join()
    assert port(linked, token)["up"]
    assert series(linked, token)["interval_s"] == 5


def test_a_sample_every_five_seconds_and_only_the_newer_ones_since(linked):
    token = login(linked, "user", "user")
    # The first sample comes one interval after the start.
    first = wait_for(lambda: series(linked, token)["samples"], 12, 0.5)
    assert first, "no sample after 12 s"
    s = first[-1]
    assert set(s) == {"t", "cpu", "mem_used", "mem_available", "interfaces"}
    assert 0 <= s["cpu"] <= 100 and s["mem_used"] > 0 and s["mem_available"] > 0
    assert set(s["interfaces"]) == {PORT}
    assert set(s["interfaces"][PORT]) == {"rx_bps", "tx_bps", "errors"}

    # Frames sent now show in the rates of the next sample: 400 frames of 1000 bytes.
    linked.send_frames(400, 1000)
    newer = wait_for(lambda: series(linked, token, f"?since={s['t']}")["samples"], 8, 0.5)
    assert newer, "no new sample within 8 s"
    assert all(n["t"] > s["t"] for n in newer)
    assert 4 <= newer[0]["t"] - s["t"] <= 6
    # A rate is over the interval as measured: a timer late on a busy machine stretches it.
    received = sum(n["interfaces"][PORT]["rx_bps"] * 5 / 8 for n in newer)
    assert received == pytest.approx(400 * 1000, rel=0.1)
    assert all(n["interfaces"][PORT]["errors"] == 0 for n in newer)

    everything = series(linked, token)["samples"]
    last = everything[-1]["t"]
    # Nothing, unless the next sample came meanwhile.
    assert all(n["t"] > last for n in series(linked, token, f"?since={last}")["samples"])
    assert series(linked, token, f"?since={everything[-2]['t']}")["samples"][0] == everything[-1]
    # A time ahead of the newest sample is another clock's: the reader gets them all.
    assert series(linked, token, f"?since={last + 3600}")["samples"][: len(everything)] == everything
    r = curl(linked, "/api/series?since=soon", cookie=token)
    assert (r.status, json.loads(r.body)) == (400, {"error": "since must be a whole number of seconds"})
    for cookie in (None, "0" * 32):
        r = curl(linked, "/api/series", cookie=cookie)
        assert (r.status, json.loads(r.body)) == (401, {"error": "login required"})
