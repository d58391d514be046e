"""Changing a password in the simulated device: the rules, the expired password at login, and
how /etc/shadow is rewritten (one line, under the password files' lock, whole after a kill)."""

import datetime
import json
import os
import re
import signal
import subprocess
import time

import pytest

from client import curl, login

OLD = "old password 1"
NEW = "new password 2"
TODAY = int(time.time()) // 86400
SHADOW = "/etc/shadow"
REMOUNT = "mount -o rw,remount /dev/mmcblk0p1 /"
# The names a killed rewrite may leave beside its file.
LEFTOVER = re.compile(r"\.(.+\.)?new-\d+-\d+")


def mkpasswd(password: str) -> str:
    return subprocess.run(["mkpasswd", "-m", "yescrypt", "--stdin"], input=password, check=True,
                          capture_output=True, text=True).stdout.strip()


def day_text(day: int) -> str:
    return (datetime.date(1970, 1, 1) + datetime.timedelta(days=day)).isoformat()


# Accounts with the password OLD and these shadow(5) fields after the hash (last change, min,
# max, warn, inactive, expire, reserved).
AGEING = {
    "margarethe": "19700:0:99999:7:::",
    "recent": f"{TODAY - 1}:7:99999:7:::",          # changed yesterday, 7 days minimum
    "pwexpired": f"{TODAY - 40}:0:30:7:::",          # past its maximum age
    "mustchange": "0:0:99999:7:::",                  # "passwd -e"
    "pwinactive": f"{TODAY - 40}:0:30:7:5::",        # and past the inactivity period
    "expiredacct": f"19700:0:99999:7::{TODAY}:",     # "chage -E": the account itself
    **{f"first{i}": "0:0:99999:7:::" for i in range(4)},
}


@pytest.fixture(scope="module")
def shadow_text() -> bytes:
    hashed = mkpasswd(OLD)
    lines = ["root:*:19700:0:99999:7:::"] + [f"{u}:{hashed}:{f}" for u, f in AGEING.items()]
    return ("\n".join(lines) + "\n").encode()


@pytest.fixture(scope="module")
def device(build_dir, shadow_text):
    import device as sim
    with sim.Device() as dev:
        dev.start(build_dir, shadow_text=shadow_text.decode())
        assert dev.running(), dev.stderr_text()
        yield dev


@pytest.fixture
def fresh(device, shadow_text):
    """The device with its accounts as they began, no history and an empty command log."""
    write_shadow(device, shadow_text)
    (device.home / "history").unlink(missing_ok=True)
    device.fake_log_path.write_text("")
    return device


def write_shadow(dev, text: bytes) -> None:
    # Through the server's own view, so that the overlay sees the change.
    dev.seen(SHADOW).write_bytes(text)


def shadow(dev) -> bytes:
    return dev.seen(SHADOW).read_bytes()


def line_of(text: bytes, user: str) -> bytes:
    return next(line for line in text.split(b"\n") if line.startswith(user.encode() + b":"))


def change(dev, body: dict, cookie: str | None = None, **kwargs):
    return curl(dev, "/api/password", method="POST", data=json.dumps(body).encode(),
                headers={"Content-Type": "application/json"}, cookie=cookie, **kwargs)


def answer(r) -> tuple[int, dict]:
    assert r.header("content-type") == "application/json", r
    return r.status, json.loads(r.body)


def refusal(dev, user: str) -> str | None:
    r = curl(dev, "/login", method="POST", form={"username": user, "password": OLD})
    return r.header("x-login-refused")


# Logged in as the account; the current and the new password; the answer.
RULES = [
    ("wrong current", "margarethe", "wrong password", NEW, 403, "wrong-current"),
    ("too short", "margarethe", OLD, "seven 7", 422, "too-short"),
    ("the user name", "margarethe", OLD, "Margarethe", 422, "same-as-user"),
    ("the current one", "margarethe", OLD, OLD, 422, "same-as-current"),
    ("minimum age not passed", "recent", OLD, NEW, 403, "too-soon"),
]


@pytest.mark.parametrize("name, user, current, new, status, rule", RULES, ids=[r[0] for r in RULES])
def test_each_rule_is_named_and_nothing_is_written(fresh, shadow_text, name, user, current, new,
                                                   status, rule):
    token = login(fresh, user, OLD)
    got_status, got = answer(change(fresh, {"current": current, "new": new}, token))
    assert (got_status, got["rule"]) == (status, rule), got
    assert got["error"]
    if rule == "too-soon":
        assert got["allowed_from"] == day_text(TODAY + 6)
        assert day_text(TODAY + 6) in got["error"]
    assert shadow(fresh) == shadow_text
    # Nothing was made writable for a change that was not made.
    assert fresh.fake_log() == []
    assert login(fresh, user, OLD)


def test_a_change_rewrites_one_line_and_keeps_the_login(fresh, shadow_text):
    token = login(fresh, "margarethe", OLD)
    status, got = answer(change(fresh, {"current": OLD, "new": NEW}, token))
    assert (status, got) == (200, {"outcome": "success", "message": "The password was changed."})

    after = shadow(fresh)
    changed = line_of(after, "margarethe")
    name, hashed, day, rest = changed.split(b":", 3)
    assert hashed.startswith(b"$y$j9T$") and day == str(TODAY).encode() and rest == b"0:99999:7:::"
    assert after == shadow_text.replace(line_of(shadow_text, "margarethe"), changed)
    st = os.stat(fresh.seen(SHADOW))
    assert (st.st_mode & 0o7777, st.st_uid) == (0o640, 0)
    # The root file system was made writable; the lock was taken in the device's own /etc.
    assert fresh.fake_log() == [REMOUNT]
    assert fresh.etc(".pwd.lock").exists()

    # The login in force stays; the next one takes the new password only.
    assert 'filename="landing.html"' in curl(fresh, "/landing", cookie=token).header("content-disposition")
    assert login(fresh, "margarethe", OLD) is None
    assert login(fresh, "margarethe", NEW)

    # Recorded by account, with nothing that could be put back and no hash.
    entries = json.loads(curl(fresh, "/api/history", cookie=login(fresh, "margarethe", NEW)).body)["entries"]
    assert [(e["user"], e["action"], e["changes"], e["revertable"]) for e in entries] == [
        ("margarethe", "password", [], False)]
    assert b"$" not in (fresh.home / "history").read_bytes()


# The body is read the same over either protocol.
@pytest.mark.parametrize("user, reason, http2", [("pwexpired", "expired", False), ("mustchange", "must-change", True)])
def test_an_expired_password_is_changed_at_login(fresh, shadow_text, user, reason, http2):
    assert refusal(fresh, user) == reason
    # The step needs the current password; and no other account is changed this way.
    assert answer(change(fresh, {"user": user, "current": "wrong password", "new": NEW}))[1]["rule"] == \
        "wrong-current"
    assert answer(change(fresh, {"user": "margarethe", "current": OLD, "new": NEW}))[1]["rule"] == \
        "not-expired"
    assert shadow(fresh) == shadow_text

    r = change(fresh, {"user": user, "current": OLD, "new": NEW}, http2=http2)
    assert r.version == ("2" if http2 else "1.1")
    status, got = answer(r)
    assert (status, got["outcome"]) == (200, "success")
    assert line_of(shadow(fresh), user).split(b":")[2] == str(TODAY).encode()
    assert refusal(fresh, user) is None
    assert login(fresh, user, NEW)


@pytest.mark.parametrize("user, reason", [("pwinactive", "inactive"), ("expiredacct", "account-expired")])
def test_inactive_and_expired_accounts_stay_refused(fresh, shadow_text, user, reason):
    assert refusal(fresh, user) == reason
    status, got = answer(change(fresh, {"user": user, "current": OLD, "new": NEW}))
    assert (status, got["rule"]) == (403, reason)
    assert "ask an administrator" in got["error"]
    assert shadow(fresh) == shadow_text
    assert refusal(fresh, user) == reason
    assert fresh.fake_log() == []


def test_other_lines_stay_byte_for_byte(fresh):
    hashed = mkpasswd(OLD)
    text = (b"root:*:19700:0:99999:7:::\n"
            b"j\xf6rg:$6$notutf8$x:19700:0:99999:7:::\n"          # Latin-1, not UTF-8
            + f"margarethe:{hashed}:19700:0:99999:7::99999:\n".encode()
            + b"\n"
            + f"mustchange:{hashed}:0:0:99999:7:::".encode())     # no line feed at the end
    write_shadow(fresh, text)
    assert answer(change(fresh, {"user": "mustchange", "current": OLD, "new": NEW}))[0] == 200
    token = login(fresh, "margarethe", OLD)
    assert answer(change(fresh, {"current": OLD, "new": NEW}, token))[0] == 200

    after = shadow(fresh)
    expected = text
    for user in ("margarethe", "mustchange"):
        old, new = line_of(text, user).split(b":"), line_of(after, user).split(b":")
        assert new[1] != old[1] and new[2] == str(TODAY).encode()
        assert new[:1] + new[3:] == old[:1] + old[3:]
        expected = expected.replace(line_of(text, user), line_of(after, user))
    assert after == expected
    assert not after.endswith(b"\n")


def kill_at_rename(dev, log):
    """Attaches strace to the running server so that it is killed (SIGKILL) as it enters its
    first renameat: a new file written and synced, not yet in place."""
    tracer = subprocess.Popen(["strace", "-f", "-p", str(dev.server_pid()), "-e", "trace=renameat",
                               "-e", "inject=renameat:signal=KILL:when=1"],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=open(log, "w"))
    deadline = time.monotonic() + 10
    while "attached" not in log.read_text():
        assert tracer.poll() is None and time.monotonic() < deadline, log.read_text()
        time.sleep(0.02)
    return tracer


def test_killed_between_write_and_rename_the_old_file_stays_whole(make_device, shadow_text, tmp_path):
    dev = make_device(shadow_text=shadow_text.decode())
    log = tmp_path / "strace.log"
    tracer = kill_at_rename(dev, log)
    r = dev.exec_in_netns(["curl", "-sS", "-k", "--max-time", "15", "-H", "Content-Type: application/json",
                           "--data-binary", json.dumps({"user": "mustchange", "current": OLD, "new": NEW}),
                           "https://10.0.0.2/api/password"])
    assert r.returncode != 0, r.stdout
    assert dev.wait(10) == -9
    tracer.wait(10)
    killed = [line for line in log.read_text().splitlines() if "renameat(" in line][-1]
    assert killed.endswith('"shadow") = ?'), log.read_text()
    assert dev.etc("shadow").read_bytes() == shadow_text

    # The next start removes what the kill left beside the file, and changes go on.
    dev.restart()
    assert [p.name for p in dev.etc_upper.iterdir() if LEFTOVER.fullmatch(p.name)] == []
    assert shadow(dev) == shadow_text
    assert refusal(dev, "mustchange") == "must-change"
    assert answer(change(dev, {"user": "mustchange", "current": OLD, "new": NEW}))[0] == 200
    assert login(dev, "mustchange", NEW)


def add_addresses(dev, addresses):
    for a in addresses:
        subprocess.run(["ip", "-n", dev.name, "addr", "add", f"{a}/32", "dev", "lo"], check=True)


def changes_at_once(dev, requests):
    """Sends each (address, body) at the same moment; their (status, answer) in order."""
    procs = [dev.popen_in_netns(
        ["curl", "-sS", "-k", "--max-time", "30", "--interface", address, "-w", "\n%{http_code}",
         "-H", "Content-Type: application/json", "--data-binary", json.dumps(body),
         "https://10.0.0.2/api/password"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        for address, body in requests]
    out = []
    for p in procs:
        stdout, stderr = p.communicate(timeout=40)
        assert p.returncode == 0, stderr
        body, status = stdout.rsplit("\n", 1)
        out.append((int(status), json.loads(body)))
    return out


def test_changes_at_once_are_serialised(fresh, shadow_text):
    addresses = [f"10.0.3.{i}" for i in range(1, 7)]
    add_addresses(fresh, addresses)
    # Four accounts at once: each change keeps the others'.
    got = changes_at_once(fresh, [(addresses[i], {"user": f"first{i}", "current": OLD, "new": f"{NEW} {i}"})
                                  for i in range(4)])
    assert [s for s, _ in got] == [200] * 4, got
    after = shadow(fresh)
    for user in AGEING:
        assert (line_of(after, user) != line_of(shadow_text, user)) == user.startswith("first"), user
    for i in range(4):
        assert login(fresh, f"first{i}", f"{NEW} {i}")

    # One account twice with the same current password: one change only, the other is told.
    got = changes_at_once(fresh, [(addresses[4], {"user": "mustchange", "current": OLD, "new": "winner one"}),
                                  (addresses[5], {"user": "mustchange", "current": OLD, "new": "winner two"})])
    statuses = sorted(s for s, _ in got)
    assert statuses[0] == 200 and statuses[1] in (403, 409), got
    winner = "winner one" if got[0][0] == 200 else "winner two"
    assert login(fresh, "mustchange", winner)


LOCK_HOLDER = r"""
import fcntl, os, sys
fd = os.open("/etc/.pwd.lock", os.O_WRONLY | os.O_CREAT, 0o600)
fcntl.lockf(fd, fcntl.LOCK_EX)
print("locked", flush=True)
sys.stdin.read()
"""


def test_another_programs_lock_is_waited_for(fresh, shadow_text):
    # passwd, chpasswd and vipw take the same lock in the device's /etc.
    holder = subprocess.Popen(["nsenter", "-t", str(fresh.server_pid()), "-m", "--", "/usr/bin/python3",
                               "-c", LOCK_HOLDER], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "locked"
        started = time.monotonic()
        waiting = fresh.popen_in_netns(
            ["curl", "-sS", "-k", "--max-time", "40", "-w", "\n%{http_code}", "-H", "Content-Type: application/json",
             "--data-binary", json.dumps({"user": "mustchange", "current": OLD, "new": NEW}),
             "https://10.0.0.2/api/password"], stdout=subprocess.PIPE, text=True)
        time.sleep(2)
        assert waiting.poll() is None
        assert shadow(fresh) == shadow_text
        # Logins go on meanwhile: the wait holds no turn to check a password.
        assert login(fresh, "margarethe", OLD)

        # The system's lock gives up after its 15 s; the change is not made.
        stdout, _ = waiting.communicate(timeout=30)
        body, status = stdout.rsplit("\n", 1)
        assert 14 < time.monotonic() - started < 25
        assert (int(status), json.loads(body)) == (
            503, {"error": "the password files are locked by another program: try again in a moment"})
        assert shadow(fresh) == shadow_text
    finally:
        holder.stdin.close()
        holder.wait(10)
    assert answer(change(fresh, {"user": "mustchange", "current": OLD, "new": NEW}))[0] == 200
