"""The change history in the simulated device: what the actions record, reverting an entry with
the access its action needs, the backup download and a restore from it, also one killed in the
middle."""

import hashlib
import io
import json
import re
import subprocess
import tarfile
import tempfile
import time
from pathlib import Path

import pytest

import device as sim
from client import TRANSPORTS, curl, login

REMOUNT = "mount -o rw,remount /dev/mmcblk0p1 /"
RESTART = "systemctl restart vbrm pqtm8 rstpd"
NETPLAN = ["netplan generate", "netplan apply"]
VBRM = "/etc/vbrm.conf"
PQTM8 = "/etc/pqtm8.conf"
NETPLAN_YAML = "/etc/netplan/01-eth1.yaml"
HISTORY = "/home/webserver/history"
T = TRANSPORTS["http/1.1:443"]


@pytest.fixture
def dev(device):
    for path, text in ((VBRM, sim.VBRM_CONF), (PQTM8, sim.PQTM8_CONF), (NETPLAN_YAML, sim.NETPLAN_YAML)):
        device.seen(path).write_text(text)
    device.seen(HISTORY).unlink(missing_ok=True)
    device.fake_log_path.write_text("")
    return device


def post(dev, token, path, form=None, file=None):
    extra = []
    if file is not None:
        tmp = Path(tempfile.mkdtemp(dir="/var/tmp")) / "backup.tar.gz"
        tmp.write_bytes(file)
        extra = ["-F", f"file=@{tmp};filename=backup.tar.gz"]
    return curl(dev, path, method="POST", form=form, cookie=token, extra=extra, **T)


def history(dev, token):
    r = curl(dev, "/api/history", cookie=token, **T)
    assert (r.status, r.header("content-type"), r.header("cache-control")) == (
        200, "application/json", "no-store")
    return json.loads(r.body)["entries"]


def test_changes_are_recorded_and_reverted_with_the_access_of_their_action(dev):
    user = login(dev, "user", "user", **T)
    r = post(dev, user, "/config/vlan_post", {"vlanadd": "100", "ports": "3"})
    assert r.header("x-outcome") == "success"
    [entry] = history(dev, user)
    assert (entry["user"], entry["action"], entry["needs_privileged"]) == ("user", "vlan", False)
    assert entry["changes"] == [{"file": VBRM, "before": "StaticVlanIds[5] {2,-1}",
                                 "after": "StaticVlanIds[5] {2,100,-1}"}]
    assert entry["time"].endswith("Z")

    dev.fake_log_path.write_text("")
    r = post(dev, user, "/config/revert", {"id": str(entry["id"])})
    assert (r.status, r.header("x-outcome")) == (200, "success")
    assert dev.seen(VBRM).read_text() == sim.VBRM_CONF
    assert dev.fake_log() == [REMOUNT, RESTART]
    assert [e["action"] for e in history(dev, user)] == ["revert", "vlan"]

    # Reverting the same entry again: its line no longer reads as it left it.
    r = post(dev, user, "/config/revert", {"id": str(entry["id"])})
    assert r.header("x-outcome") == "failure"
    assert "StaticVlanIds[5] {2,100,-1}" in r.body.decode() and "has changed since" in r.body.decode()

    # The port action's entries need the privileged account.
    root = login(dev, "dev", "dev", **T)
    post(dev, root, "/settings/portconf", {"ports": "3", "ptpthresh": "900"})
    ports = history(dev, root)[0]
    assert (ports["action"], ports["needs_privileged"]) == ("ports", True)
    user = login(dev, "user", "user", **T)
    r = post(dev, user, "/config/revert", {"id": str(ports["id"])})
    assert r.header("x-outcome") == "refused"
    assert "CONF_NEIGHBOR_PROPDELAY_THRESH 900" in dev.seen(PQTM8).read_text()


def test_without_a_login(dev):
    r = curl(dev, "/api/history", **T)
    assert (r.status, json.loads(r.body)) == (401, {"error": "login required"})
    for path in ("/config/history", "/config/backup"):
        r = curl(dev, path, **T)
        assert r.header("content-type").startswith("text/html") and b"login" in r.body.lower()
    r = post(dev, None, "/config/revert", {"id": "1"})
    assert r.header("x-outcome") == "refused"
    assert dev.fake_log() == []


def test_backup_and_restore(dev):
    root = login(dev, "dev", "dev", **T)
    r = curl(dev, "/config/backup", cookie=root, **T)
    assert (r.status, r.header("content-type")) == (200, "application/gzip")
    assert r.header("content-disposition").startswith('attachment; filename="')
    assert r.header("content-disposition").endswith('.tar.gz"')
    backup = r.body
    with tarfile.open(fileobj=io.BytesIO(backup)) as tar:
        files = {m.name: tar.extractfile(m).read() for m in tar.getmembers()}
    assert files["vbrm.conf"] == sim.VBRM_CONF.encode()
    for line in files["MANIFEST"].decode().splitlines()[1:]:
        digest, name = line.split("  ")
        assert hashlib.sha256(files[name]).hexdigest() == digest

    post(dev, root, "/config/avnu_milan_post", {"mode": "MILAN"})
    post(dev, root, "/config/dhcp_static_post", {"mode": "static", "ipaddr": "10.0.0.5"})
    changed = (dev.seen(VBRM).read_text(), dev.seen(NETPLAN_YAML).read_text())

    # Only the privileged account restores; a foreign archive changes nothing.
    user = login(dev, "user", "user", **T)
    assert post(dev, user, "/config/restore", file=backup).header("x-outcome") == "refused"
    root = login(dev, "dev", "dev", **T)
    r = post(dev, root, "/config/restore", file=b"\x1f\x8b not really")
    assert r.header("x-outcome") == "failure" and b"Nothing restored" in r.body
    # Far larger than any backup: refused before it is read.
    r = post(dev, root, "/config/restore", file=b"\0" * (2 << 20))
    assert (r.status, r.body) == (413, b"Request body too large.")
    dev.fake_log_path.write_text("")
    r = post(dev, root, "/config/restore", file=backup)
    assert r.header("x-outcome") == "success"
    page = r.body.decode()
    assert "LEAVE_TIME 5000" in page and "LEAVE_TIME 1000" in page
    assert (dev.seen(VBRM).read_text(), dev.seen(NETPLAN_YAML).read_text()) == changed
    assert dev.fake_log() == []

    token = page.split("name='id' value='")[1].split("'")[0]
    r = post(dev, root, "/config/restore_confirm", {"id": token})
    assert r.header("x-outcome") == "success"
    assert dev.seen(VBRM).read_text() == sim.VBRM_CONF
    assert dev.seen(NETPLAN_YAML).read_text() == sim.NETPLAN_YAML
    assert dev.fake_log() == [REMOUNT, RESTART, *NETPLAN]
    assert history(dev, root)[0]["action"] == "restore"
    # A confirmation is taken once.
    assert post(dev, root, "/config/restore_confirm", {"id": token}).header("x-outcome") == "failure"


def test_a_change_that_cannot_be_recorded_still_happens_and_says_so(dev):
    dev.seen(HISTORY).mkdir()
    try:
        user = login(dev, "user", "user", **T)
        r = post(dev, user, "/config/vlan_post", {"vlanadd": "100", "ports": "3"})
        assert r.header("x-outcome") == "success"
        assert b"VLAN configured!<br>The change was not recorded in the history: Is a directory" in r.body
        assert "StaticVlanIds[5] {2,100,-1}" in dev.seen(VBRM).read_text()
        r = curl(dev, "/api/history", cookie=user, **T)
        assert json.loads(r.body)["problem"] == "Is a directory (os error 21)"
    finally:
        dev.seen(HISTORY).rmdir()


# What a restore writes, each by a rename, in this order.
RESTORE_RENAMES = ["journal", "vbrm.conf", "pqtm8.conf", "01-eth1.yaml", "history"]
# The names a killed rewrite may leave beside its file.
LEFTOVER = re.compile(r"\.(.+\.)?new-\d+-\d+")


def kill_at_rename(dev, n, log):
    """Attaches strace to the running server so that it is killed (SIGKILL) as it enters its n-th
    renameat (counted per thread: one thread makes a whole restore). Returns the strace process
    once it is attached to every thread."""
    pid = dev.server_pid()
    tracer = subprocess.Popen(["strace", "-f", "-p", str(pid), "-e", "trace=renameat",
                               "-e", f"inject=renameat:signal=KILL:when={n}"],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=open(log, "w"))
    deadline = time.monotonic() + 10
    while "attached" not in log.read_text():
        assert tracer.poll() is None and time.monotonic() < deadline, log.read_text()
        time.sleep(0.02)
    return tracer


def leftovers(dev):
    return [p.name for d in (dev.etc_upper, dev.etc_upper / "netplan", dev.home) for p in d.iterdir()
            if LEFTOVER.fullmatch(p.name)]


def last_rename(log):
    """The name the last renameat of the strace log gave, the one the kill stopped."""
    calls = re.findall(r'renameat\(\d+, "[^"]*", \d+, "([^"]*)"', log.read_text())
    return calls[-1] if calls else None


def test_a_restore_killed_at_any_rename_is_finished_by_the_restart(make_device, tmp_path):
    dev = make_device()
    root = login(dev, "dev", "dev", **T)
    backup = curl(dev, "/config/backup", cookie=root, **T).body
    saved = {VBRM: sim.VBRM_CONF, PQTM8: sim.PQTM8_CONF, NETPLAN_YAML: sim.NETPLAN_YAML}
    # Each of the three files differs from the backup, so that the restore renames all three.
    changed = {VBRM: sim.VBRM_CONF.replace("LEAVE_TIME 1000", "LEAVE_TIME 5000"),
               PQTM8: sim.PQTM8_CONF.replace("THRESH 800", "THRESH 900"),
               NETPLAN_YAML: sim.NETPLAN_YAML.replace("dhcp4: yes", "dhcp4: no\n   addresses: [10.0.0.9/24]")}
    for n, renamed in enumerate(RESTORE_RENAMES, 1):
        for path, text in changed.items():
            dev.seen(path).write_text(text)
        dev.seen(HISTORY).unlink(missing_ok=True)
        root = login(dev, "dev", "dev", **T)
        r = post(dev, root, "/config/restore", file=backup)
        token = r.body.decode().split("name='id' value='")[1].split("'")[0]

        log = tmp_path / f"strace-{n}.log"
        tracer = kill_at_rename(dev, n, log)
        # The server dies before it answers.
        r = dev.exec_in_netns(["curl", "-sS", "-k", "--max-time", "15", "-b", f"login_token={root}",
                               "--form-string", f"id={token}", "https://10.0.0.2/config/restore_confirm"])
        assert r.returncode != 0, r.stdout
        assert dev.wait(10) == -9
        tracer.wait(10)
        assert last_rename(log) == renamed, log.read_text()

        dev.fake_log_path.write_text("")
        dev.restart()
        # Killed before the journal was in place, nothing happened; after it, the restart
        # finishes the restore and restarts what reads the files, as the restore would.
        expected = changed if n == 1 else saved
        assert {path: dev.seen(path).read_text() for path in saved} == expected, f"killed at {renamed}"
        entries = history(dev, login(dev, "dev", "dev", **T))
        assert [(e["user"], e["action"]) for e in entries] == ([] if n == 1 else [("dev", "restore")])
        if n > 1:
            assert dev.fake_log()[-3:] == [RESTART, *NETPLAN]
        else:
            # Only the journal's new file, left unnamed, was removed.
            assert dev.fake_log() == [REMOUNT]
        assert not (dev.home / "journal").exists()
        assert leftovers(dev) == [], f"killed at {renamed}"


def test_a_ports_change_killed_at_any_rename_is_finished_by_the_restart(make_device, tmp_path):
    dev = make_device()
    # It rewrites both daemons' files: as one change, journal first.
    form = {"ports": "3", "avbenable": "0", "ptpthresh": "900", "mrpleave": "3000"}
    changed = {VBRM: sim.VBRM_CONF.replace("MVRP_ENABLE=1,1,1,1", "MVRP_ENABLE=1,1,1,0")
                                   .replace("MSRP_ENABLE=1,1,1,1", "MSRP_ENABLE=1,1,1,0")
                                   .replace("LEAVE_TIME 1000", "LEAVE_TIME 3000"),
               PQTM8: sim.PQTM8_CONF.replace("{1,1,1,1", "{1,1,1,0", 1).replace("THRESH 800", "THRESH 900")}
    for n, renamed in enumerate(["journal", "pqtm8.conf", "vbrm.conf", "history"], 1):
        dev.seen(VBRM).write_text(sim.VBRM_CONF)
        dev.seen(PQTM8).write_text(sim.PQTM8_CONF)
        dev.seen(HISTORY).unlink(missing_ok=True)
        root = login(dev, "dev", "dev", **T)
        log = tmp_path / f"strace-{n}.log"
        tracer = kill_at_rename(dev, n, log)
        fields = [a for k, v in form.items() for a in ("--form-string", f"{k}={v}")]
        r = dev.exec_in_netns(["curl", "-sS", "-k", "--max-time", "15", "-b", f"login_token={root}",
                               *fields, "https://10.0.0.2/settings/portconf"])
        assert r.returncode != 0, r.stdout
        assert dev.wait(10) == -9
        tracer.wait(10)
        assert last_rename(log) == renamed, log.read_text()

        dev.fake_log_path.write_text("")
        dev.restart()
        expected = {VBRM: sim.VBRM_CONF, PQTM8: sim.PQTM8_CONF} if n == 1 else changed
        assert {path: dev.seen(path).read_text() for path in expected} == expected, f"killed at {renamed}"
        entries = history(dev, login(dev, "dev", "dev", **T))
        assert [(e["user"], e["action"]) for e in entries] == ([] if n == 1 else [("dev", "ports")])
        assert dev.fake_log()[-1:] == ([REMOUNT] if n == 1 else [RESTART])
        assert not (dev.home / "journal").exists()
        assert leftovers(dev) == [], f"killed at {renamed}"
