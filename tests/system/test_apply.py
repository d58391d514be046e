"""Changes with a safety net in the simulated device: a change made with X-Apply-Timeout is
put back, with its restarts again, unless it is confirmed in time; confirm keeps it, undo
undoes it, another change meanwhile waits with 409, and a restart never keeps an unconfirmed
change."""

import json
import signal
import time

import pytest

import device as sim
from client import curl, login

VBRM = "/etc/vbrm.conf"
PQTM8 = "/etc/pqtm8.conf"
NETPLAN_YAML = "/etc/netplan/01-eth1.yaml"
RESTART = "systemctl restart vbrm pqtm8 rstpd"
NETPLAN = ["netplan generate", "netplan apply"]
FILES = (VBRM, PQTM8, NETPLAN_YAML)

# Each configuration action that writes lines: its form, the account it needs, the file it
# changes and what its rollback runs again.
LINE_ACTIONS = {
    "vlan": ("/config/vlan_post", {"vlanadd": "100", "ports": "3"}, "user", VBRM, [RESTART]),
    "ports": ("/settings/portconf", {"ports": "2", "vlanadd": "7", "vlandel": "", "avbenable": "0",
                                     "ptpthresh": "", "mrpleave": ""}, "dev", VBRM, [RESTART]),
    "milan": ("/config/avnu_milan_post", {"mode": "MILAN"}, "user", VBRM, [RESTART]),
    "address": ("/config/dhcp_static_post", {"mode": "static", "ipaddr": "10.0.0.5"}, "user",
                NETPLAN_YAML, NETPLAN),
}


@pytest.fixture
def dev(device):
    for path, text in zip(FILES, (sim.VBRM_CONF, sim.PQTM8_CONF, sim.NETPLAN_YAML)):
        device.seen(path).write_text(text)
    device.seen("/home/webserver/history").unlink(missing_ok=True)
    device.fake_log_path.write_text("")
    yield device
    # Nothing may wait into the next test.
    token = login(device, "dev", "dev")
    pending = json.loads(curl(device, "/api/apply", cookie=token).body)["pending"]
    if pending:
        curl(device, f"/api/apply/{pending['id']}/confirm", method="POST", cookie=token)


def files(dev):
    return [dev.seen(p).read_text() for p in FILES]


def apply(dev, token, path, form, timeout="2"):
    headers = {"X-Apply-Timeout": timeout} if timeout is not None else {}
    return curl(dev, path, method="POST", form=form, cookie=token, headers=headers)


def pending(dev, token):
    return json.loads(curl(dev, "/api/apply", cookie=token).body)["pending"]


def wait_for(condition, timeout=10.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.2)
    return False


@pytest.mark.parametrize("kind", LINE_ACTIONS)
def test_an_unconfirmed_change_is_put_back_with_its_restarts(dev, kind):
    path, form, user, changed_file, restarts = LINE_ACTIONS[kind]
    token = login(dev, user, user)
    before = files(dev)
    started = time.monotonic()
    r = apply(dev, token, path, form, timeout="2")
    assert r.header("x-outcome") == "success", r.body
    apply_id = r.header("x-apply-id")
    assert apply_id and apply_id.isdigit()
    assert dev.seen(changed_file).read_text() != before[FILES.index(changed_file)]
    waiting = pending(dev, token)
    assert (str(waiting["id"]), waiting["action"], waiting["account"]) == (apply_id, kind, user)
    assert 0 < waiting["seconds_left"] <= 2 and waiting["changes"]

    dev.fake_log_path.write_text("")
    assert wait_for(lambda: files(dev) == before), "not put back"
    took = time.monotonic() - started
    assert 2 <= took < 6, took
    assert wait_for(lambda: dev.fake_log()[-len(restarts):] == restarts)
    assert pending(dev, token) is None
    entries = json.loads(curl(dev, "/api/history", cookie=token).body)["entries"]
    assert (entries[0]["action"], entries[0]["user"]) == ("rollback", "system")
    assert entries[1]["action"] == kind


def test_confirm_keeps_undo_undoes_and_a_second_change_waits(dev):
    token = login(dev, "user", "user")
    path, form, *_ = LINE_ACTIONS["vlan"]
    before = files(dev)

    kept = apply(dev, token, path, form, timeout="600").header("x-apply-id")
    after = files(dev)
    # While it waits, every other change is refused with what waits, and changes nothing.
    r = apply(dev, token, "/config/avnu_milan_post", {"mode": "MILAN"}, timeout=None)
    assert (r.status, r.header("x-outcome")) == (409, "refused")
    assert b"The VLAN change by user waits for its confirmation" in r.body
    r = curl(dev, "/config/revert", method="POST", form={"id": "1"}, cookie=token)
    assert r.status == 409 and files(dev) == after
    assert curl(dev, "/api/apply/1/confirm", method="POST", cookie=token).status == 404
    r = curl(dev, f"/api/apply/{kept}/confirm", method="POST", cookie=token)
    assert (r.status, json.loads(r.body)["outcome"]) == (200, "success")
    assert pending(dev, token) is None and files(dev) == after

    # Undo puts the next one back now.
    form = dict(form, vlanadd="200")
    undone = apply(dev, token, path, form, timeout="600").header("x-apply-id")
    assert files(dev) != after
    r = curl(dev, f"/api/apply/{undone}/undo", method="POST", cookie=token)
    assert (r.status, json.loads(r.body)["outcome"]) == (200, "success")
    assert files(dev) == after and pending(dev, token) is None
    assert files(dev) != before


def test_the_timeout_header_is_checked_and_no_change_arms_nothing(dev):
    token = login(dev, "user", "user")
    path, form, *_ = LINE_ACTIONS["vlan"]
    before = files(dev)
    for bad in ("0", "601", "abc", "-5", "1.5", "9999"):
        r = apply(dev, token, path, form, timeout=bad)
        assert (r.status, r.header("x-outcome")) == (400, "failure"), bad
    assert files(dev) == before and dev.fake_log() == []
    # A change that changes nothing has nothing to wait for.
    r = apply(dev, token, path, {"vlanadd": "0", "ports": "3"}, timeout="60")
    assert r.header("x-outcome") == "success" and r.header("x-apply-id") is None
    assert pending(dev, token) is None


def test_the_ports_change_needs_the_privileged_account_to_confirm(dev):
    root = login(dev, "dev", "dev")
    path, form, *_ = LINE_ACTIONS["ports"]
    apply_id = apply(dev, root, path, form, timeout="600").header("x-apply-id")
    user = login(dev, "user", "user")
    assert curl(dev, f"/api/apply/{apply_id}/confirm", method="POST", cookie=user).status == 403
    root = login(dev, "dev", "dev")
    assert curl(dev, f"/api/apply/{apply_id}/confirm", method="POST", cookie=root).status == 200


def test_a_restart_never_keeps_an_unconfirmed_change(make_device):
    dev = make_device()
    before = files(dev)
    token = login(dev, "user", "user")
    path, form, *_ = LINE_ACTIONS["milan"]
    assert apply(dev, token, path, form, timeout="3").header("x-apply-id")
    changed = files(dev)
    # Down past its deadline: put back at start, before the server answers.
    dev.stop(signal.SIGKILL)
    time.sleep(3.5)
    dev.fake_log_path.write_text("")
    dev.restart()
    assert files(dev) == before != changed
    assert RESTART in dev.fake_log()

    # Down with time left: it waits again for what is left, then goes back.
    token = login(dev, "user", "user")
    assert apply(dev, token, path, form, timeout="6").header("x-apply-id")
    dev.stop(signal.SIGKILL)
    dev.restart()
    assert files(dev) == changed
    token = login(dev, "user", "user")
    assert 0 < pending(dev, token)["seconds_left"] <= 6
    assert wait_for(lambda: files(dev) == before)


def test_an_unconfirmed_sfp_speed_goes_back_to_the_earlier_code(dev):
    smi = dev.start_smi(0x0049)  # 1G
    try:
        token = login(dev, "user", "user")
        r = apply(dev, token, "/config/sfp_speed_post", {"mode": "2.5G"}, timeout="2")
        assert r.header("x-outcome") == "success" and r.header("x-apply-id")
        assert pending(dev, token)["changes"] == [
            {"file": "/dev/mem", "before": "1G", "after": "2.5G"}]
        assert wait_for(lambda: pending(dev, token) is None)
        r = curl(dev, "/api/state/sfp", cookie=token)
        assert json.loads(r.body)["speed"] == "1G"
        assert "write 0x000A0049" in smi.events()
    finally:
        smi.stop()
