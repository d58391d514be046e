"""The read-only state interface in the simulated device: who may read it, what it reads from
the daemons' files (the same files the actions rewrite), and that reading changes nothing."""

import json

import pytest

import device as sim
from client import TRANSPORTS, curl, login

VBRM = "/etc/vbrm.conf"


@pytest.fixture(params=["http/1.1:80", "h2:443"])
def transport(request):
    return TRANSPORTS[request.param]


@pytest.fixture
def fresh(device):
    for path, text in ((VBRM, sim.VBRM_CONF), ("/etc/pqtm8.conf", sim.PQTM8_CONF),
                       ("/etc/netplan/01-eth1.yaml", sim.NETPLAN_YAML)):
        device.seen(path).write_text(text)
    device.fake_log_path.write_text("")
    return device


@pytest.mark.parametrize("path", ["/api/state", "/api/state/sfp", "/api/session"])
def test_without_a_login_the_answer_is_a_json_401(fresh, transport, path):
    for cookie in (None, "0" * 32):
        r = curl(fresh, path, cookie=cookie, **transport)
        assert (r.status, r.header("content-type"), r.header("cache-control")) == (
            401, "application/json", "no-store")
        assert json.loads(r.body) == {"error": "login required"}
    assert fresh.fake_log() == []


@pytest.mark.parametrize("user", ["user", "dev"])
def test_any_login_reads_the_state_of_the_files(fresh, transport, user):
    token = login(fresh, user, user, **transport)
    r = curl(fresh, "/api/state", cookie=token, **transport)
    assert (r.status, r.header("content-type"), r.header("cache-control")) == (
        200, "application/json", "no-store")
    state = json.loads(r.body)
    assert (state["user"], state["privileged"]) == (user, user == "dev")
    assert state["ports"][3] == {"port": 3, "vlans": [], "gptp": 1, "mvrp": 1, "msrp": 1}
    assert len(state["ports"]) == 8
    assert (state["leave_time"], state["milan"], state["ptp_threshold"]) == (1000, False, 800)
    assert state["eth1"] == {"mode": "dhcp", "address": None}
    assert state["vlan_range"] == {"min": 3, "max": 4094}
    assert state["versions"]["webserver"] == "1.0.8"
    assert state["versions"]["avb"] is None  # dpkg has not installed the AVB software
    assert state["problems"] == []
    assert state["memory"]["total"] > 0 and state["cpus"] and state["uptime_s"] >= 0
    # Reading never remounts, restarts or applies anything.
    assert fresh.fake_log() == []


def test_the_state_follows_each_change_and_unreadable_files(fresh, transport):
    token = login(fresh, "dev", "dev", **transport)

    def state():
        return json.loads(curl(fresh, "/api/state", cookie=token, **transport).body)

    post = dict(method="POST", cookie=token, **transport)
    assert curl(fresh, "/config/vlan_post", form={"vlanadd": "100", "ports": "3"}, **post).status == 200
    assert curl(fresh, "/config/avnu_milan_post", form={"mode": "MILAN"}, **post).status == 200
    assert curl(fresh, "/config/dhcp_static_post", form={"mode": "static", "ipaddr": "10.0.0.5"},
                **post).status == 200
    assert curl(fresh, "/settings/portconf", form={"ports": "7", "avbenable": "0"}, **post).status == 200
    s = state()
    assert s["ports"][3]["vlans"] == [100]
    assert (s["leave_time"], s["milan"]) == (5000, True)
    assert s["eth1"] == {"mode": "static", "address": "10.0.0.5"}
    assert {k: s["ports"][7][k] for k in ("gptp", "mvrp", "msrp")} == {"gptp": 0, "mvrp": 0, "msrp": 0}

    fresh.seen(VBRM).unlink()
    s = state()
    assert s["problems"] == [{"file": VBRM, "reason": "No such file or directory (os error 2)"}]
    assert s["ports"][3]["vlans"] is None and s["leave_time"] is None and s["milan"] is None
    assert s["eth1"]["mode"] == "static"


def test_the_sfp_speed_is_read_from_the_register_on_request(fresh):
    token = login(fresh, "user", "user")
    for data, speed in ((0x4B, "2.5G"), (0x4D, None)):
        smi = fresh.start_smi(data)
        try:
            r = curl(fresh, "/api/state/sfp", cookie=token)
            body = json.loads(r.body)
            assert (r.status, body["speed"]) == (200, speed)
            assert (body["problem"] is None) == (speed is not None)
            # One read command, nothing written.
            assert smi.events() == ["read"]
        finally:
            smi.stop()


def test_the_session_says_when_an_unused_login_ends(fresh, transport):
    token = login(fresh, "user", "user", **transport)
    session = json.loads(curl(fresh, "/api/session", cookie=token, **transport).body)
    assert (session["user"], session["privileged"]) == ("user", False)
    assert 0 < session["idle_seconds_left"] <= 30 * 60
    # The page's "keep" is a request of the user's own: the same answer, the login kept.
    r = curl(fresh, "/api/session", method="POST", cookie=token, **transport)
    assert r.status == 200 and json.loads(r.body)["user"] == "user"
