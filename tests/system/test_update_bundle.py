"""The web-server update: a signed bundle packed from this build tree, installed by
scripts/updatews.sh in the simulated device, and the server restarted from the new tree by the
device's systemctl. Bundles that are damaged, unsigned or reach out of their tree are refused
and the running server stays. The new server is on trial: one that exits, is never ready or does
not keep answering brings the previous tree back, and the device says so."""

import hashlib
import io
import json
import os
import re
import shutil
import signal
import subprocess
import tarfile
import time
from pathlib import Path

import pytest

from client import TRANSPORTS, curl, login
from conftest import PROJECT_DIR

BUNDLE = "WebserverZQ417.tar.gz"
BINARY = "webserver_zq417"
RESTART = "systemctl restart --no-block webserver.service"


@pytest.fixture(scope="module")
def signing_key(tmp_path_factory):
    """A throw-away signing key: (GNUPGHOME holding it, its fingerprint, public key)."""
    home = tmp_path_factory.mktemp("gnupg", numbered=True)
    os.chmod(home, 0o700)
    env = {**os.environ, "GNUPGHOME": str(home)}
    gpg = ["gpg", "--batch", "--quiet"]
    subprocess.run(gpg + ["--passphrase", "", "--quick-gen-key", "Bundle Test <bundle@test>",
                          "ed25519", "sign", "never"], env=env, check=True, capture_output=True)
    listing = subprocess.run(gpg + ["--with-colons", "--list-keys"], env=env, check=True,
                             capture_output=True, text=True).stdout
    fpr = re.search(r"^fpr:+([0-9A-F]{40}):", listing, re.M).group(1)
    public = subprocess.run(gpg + ["--export", "--armor", fpr], env=env, check=True,
                            capture_output=True).stdout
    yield home, fpr, public
    subprocess.run(["gpgconf", "--kill", "gpg-agent"], env=env, check=False)


@pytest.fixture(scope="module")
def bundle(build_dir, tmp_path_factory, signing_key) -> Path:
    """The bundle of this build tree as the bundle target packs it, signed."""
    home, fpr, _ = signing_key
    out = tmp_path_factory.mktemp("bundle")
    subprocess.run([PROJECT_DIR / "packaging" / "bundle.sh", "--version", "1.0.8", "--signer",
                    fpr, "--no-deb", build_dir, out], check=True, capture_output=True,
                   env={**os.environ, "GNUPGHOME": str(home)})
    return out / BUNDLE


@pytest.fixture
def device(make_device, signing_key):
    """A device whose installed tree accepts only bundles of the signing key."""
    _, fpr, public = signing_key
    dev = make_device()
    subprocess.run(["gpg", "--batch", "--quiet", "--import"], input=public, check=True,
                   capture_output=True, env={**os.environ, "GNUPGHOME": str(dev.gnupg_home)})
    (dev.home / "scripts" / "bundle-signer").write_text(fpr[:20] + "\n")
    return dev


def repack(bundle: Path, out: Path, change) -> Path:
    """A copy of the bundle whose member list change(members) rewrites; members are
    (TarInfo, bytes) pairs."""
    with tarfile.open(bundle) as t:
        members = [(m, t.extractfile(m).read() if m.isfile() else b"") for m in t.getmembers()]
    change(members)
    with tarfile.open(out, "w:gz") as t:
        for info, data in members:
            info.size = len(data) if info.isfile() else 0
            t.addfile(info, io.BytesIO(data) if info.isfile() else None)
    return out


def extra(name, data=b"x\n", **kw):
    info = tarfile.TarInfo(name)
    for k, v in kw.items():
        setattr(info, k, v)
    return info, data


def _edit_login_page(members):
    for i, (info, data) in enumerate(members):
        if info.name == "web/templates/login.html":
            members[i] = (info, data + b"<!-- changed -->\n")


def _edit_login_page_and_manifest(members):
    _edit_login_page(members)
    page = next(data for info, data in members if info.name == "web/templates/login.html")
    for i, (info, data) in enumerate(members):
        if info.name == "MANIFEST":
            line = f"{hashlib.sha256(page).hexdigest()}  web/templates/login.html\n".encode()
            members[i] = (info, re.sub(rb"(?m)^[0-9a-f]{64}  web/templates/login\.html\n",
                                       line, data))


# Each damaged bundle and the reason the script gives for refusing it.
BAD_BUNDLES = {
    "checksum": (_edit_login_page, "checksum mismatch"),
    "manifest_changed": (_edit_login_page_and_manifest, "bad signature"),
    "unsigned": (lambda m: m.remove(next(x for x in m if x[0].name == "MANIFEST.sig")),
                 "unsigned bundle"),
    "absolute_path": (lambda m: m.append(extra("/etc/evil.conf")), "leaves the tree"),
    "dotdot_member": (lambda m: m.append(extra("web/../../evil")), "leaves the tree"),
    "link_outside": (lambda m: m.append(extra("web/templates/shadow.html", b"",
                                              type=tarfile.SYMTYPE, linkname="/etc/shadow")),
                     "neither file nor directory"),
    "unlisted_file": (lambda m: m.append(extra("scripts/unlisted.sh")), "differ from MANIFEST"),
    "device_key": (lambda m: m.append(extra("key.pem")), "the device's own files"),
    "not_a_tar": (None, "not a gzip tar archive"),
}


def make_bad(bundle: Path, out: Path, case: str) -> Path:
    change = BAD_BUNDLES[case][0]
    if change is None:
        out.write_bytes(b"\x1f\x8b not really gzip")
        return out
    return repack(bundle, out, change)


def tree_id(dev) -> tuple:
    st = dev.home.stat()
    return st.st_dev, st.st_ino


def serves_login_page(dev) -> None:
    """The running server answers / with the login page over HTTP/1.1 (80, 443) and HTTP/2."""
    page = (dev.home / "web" / "templates" / "login.html").read_bytes()
    for name, transport in TRANSPORTS.items():
        r = curl(dev, "/", **transport)
        assert (r.status, r.version) == (200, "2" if transport.get("http2") else "1.1"), name
        assert r.body == page, name


def assert_stays(dev, pid, tree) -> None:
    """The update was refused: no restart, the same process and tree, no leftovers."""
    assert RESTART not in dev.fake_log()
    assert dev.server_pid() == pid and dev.running()
    assert tree_id(dev) == tree
    assert sorted(p.name for p in dev.homes.iterdir()) == ["webserver"]
    serves_login_page(dev)


def assert_switched(dev, old_pid, old_tree, old_key, marker, signer) -> None:
    """The old server exited after draining and a new one serves from the new tree, with the
    device's key, certificate and public files carried over."""
    # The unit differs from what the device had (none): it is installed and reloaded first.
    assert dev.fake_log()[-2:] == ["systemctl daemon-reload", RESTART]
    assert (dev.etc("systemd/system/webserver.service").read_bytes()
            == (PROJECT_DIR / "packaging" / "webserver.service").read_bytes())
    assert dev.wait(60) == 0  # SIGTERM: a clean stop
    new_pid = dev.wait_restarted(old_pid)
    assert tree_id(dev) != old_tree
    assert Path(f"/proc/{new_pid}/cwd").resolve() == Path("/home/webserver")
    assert (dev.home / "MANIFEST").read_text().startswith("# WebserverZQ417 1.0.8\n")
    assert (dev.home / "key.pem").read_bytes() == old_key
    assert (dev.home / "web" / "public" / "keep.log").read_text() == marker
    assert (dev.homes / "webserver.old" / "web" / "public" / "keep.log").exists()
    # The next update needs the same signer.
    assert (dev.home / "scripts" / "bundle-signer").read_text().strip() == signer
    serves_login_page(dev)


def place(dev, path: Path) -> None:
    shutil.copyfile(path, dev.tmp / BUNDLE)


# ---- the script itself, run as the update page runs it -----------------------------------

def test_script_installs_the_bundle_and_restarts_the_server(device, bundle, signing_key):
    dev = device
    old_pid, old_tree = dev.server_pid(), tree_id(dev)
    old_key = (dev.home / "key.pem").read_bytes()
    (dev.home / "web" / "public" / "keep.log").write_text("diagnostics\n")
    history = "entry 1\ntime 2026-01-01T00:00:00Z\nuser dev\naction milan\n\n"
    (dev.home / "history").write_text(history)
    # A change still waiting for its confirmation (far from its deadline) waits on.
    pending = ("entry 7\ntime 4102444800\nuser user\naction milan\nfile /etc/vbrm.conf\n"
               "before LEAVE_TIME 1000\nafter LEAVE_TIME 5000\n\n")
    (dev.home / "pending-change").write_text(pending)
    place(dev, bundle)

    r = dev.run_in_device(["/home/webserver/scripts/updatews.sh"])
    assert r.returncode == 0, r.stderr
    assert "installed version 1.0.8" in r.stderr
    assert_switched(dev, old_pid, old_tree, old_key, "diagnostics\n", signing_key[1])
    assert (dev.home / "history").read_text() == history
    assert (dev.home / "pending-change").read_text() == pending


@pytest.mark.parametrize("case", BAD_BUNDLES)
def test_script_refuses_a_bad_bundle(device, bundle, tmp_path, case):
    dev = device
    pid, tree = dev.server_pid(), tree_id(dev)
    place(dev, make_bad(bundle, tmp_path / BUNDLE, case))

    r = dev.run_in_device(["/home/webserver/scripts/updatews.sh"])
    assert r.returncode != 0
    assert re.search(rf"^updatews: refused: .*{BAD_BUNDLES[case][1]}", r.stderr, re.M), r.stderr
    assert_stays(dev, pid, tree)
    assert not (Path("/proc") / str(pid) / "root" / "etc" / "evil.conf").exists()


# Members that spell the device's own files in ways tar still resolves to them, and names
# that only look alike (those reach the later checks), with the reason for the refusal.
OWN_FILES = "the device's own files"
MEMBER_NAMES = [
    (".//key.pem/x", tarfile.REGTYPE, OWN_FILES),
    ("key.pem/", tarfile.DIRTYPE, OWN_FILES),
    ("./cert.pem/.", tarfile.DIRTYPE, OWN_FILES),
    ("web//public/x", tarfile.REGTYPE, OWN_FILES),
    ("./web/./public", tarfile.DIRTYPE, OWN_FILES),
    ("././/web/public//./keep.log", tarfile.REGTYPE, OWN_FILES),
    ("web/public/", tarfile.DIRTYPE, OWN_FILES),
    ("web/publicity.txt", tarfile.REGTYPE, "differ from MANIFEST"),
    ("web/templates/key.pem", tarfile.REGTYPE, "differ from MANIFEST"),
]


def test_script_refuses_every_spelling_of_the_device_files(device, bundle, tmp_path):
    dev = device
    pid, tree = dev.server_pid(), tree_id(dev)
    key = (dev.home / "key.pem").read_bytes()
    for name, kind, reason in MEMBER_NAMES:
        path = tmp_path / f"{len(list(tmp_path.iterdir()))}.tar.gz"
        place(dev, repack(bundle, path, lambda m: m.append(extra(name, type=kind))))
        r = dev.run_in_device(["/home/webserver/scripts/updatews.sh"])
        assert r.returncode != 0, name
        assert re.search(rf"^updatews: refused: .*{reason}", r.stderr, re.M), (name, r.stderr)
        assert_stays(dev, pid, tree)
        assert (dev.home / "key.pem").read_bytes() == key, name


# ---- the loop closed: through the update page ----------------------------------------------

def upload(dev, token, path: Path, **transport):
    return curl(dev, "/update/webserver/webserverupdate", method="POST", cookie=token,
                extra=["-F", f"file=@{path};filename={BUNDLE};type=application/gzip"],
                timeout=60, **transport)


def test_update_page_refuses_bad_bundles_then_installs_a_good_one(device, bundle, signing_key,
                                                                   tmp_path):
    dev = device
    pid, tree = dev.server_pid(), tree_id(dev)
    old_key = (dev.home / "key.pem").read_bytes()
    (dev.home / "web" / "public" / "keep.log").write_text("kept\n")
    token = login(dev, "user", "user")
    assert token

    for case in ("checksum", "absolute_path", "dotdot_member", "not_a_tar"):
        r = upload(dev, token, make_bad(bundle, tmp_path / f"{case}.tar.gz", case))
        # A failure page with the script's reason, and no wait for a restart that won't come.
        assert (r.status, r.header("x-outcome")) == (200, "failure"), case
        assert b"Updating server!" not in r.body and b"/logout" not in r.body, case
        assert re.search(rb"Server not updated: [^<]*" + BAD_BUNDLES[case][1].encode(), r.body), (case, r.body)
        assert_stays(dev, pid, tree)

    r = upload(dev, token, bundle, **TRANSPORTS["h2:443"])
    assert r.status == 200
    assert b"Updating server!" in r.body and b"/logout" in r.body
    assert_switched(dev, pid, tree, old_key, "kept\n", signing_key[1])


# ---- the trial: the new server must be ready and keep answering, or the old one returns ----

RESTORED = "1.0.8"  # the version of the tree the device starts with (the build's own)
ROLLBACK = "webserver-rollback"


def rebuilt(bundle: Path, out: Path, fingerprint: str, gnupg: Path, version: str,
            files: dict[str, bytes]) -> Path:
    """The bundle with `files` (executable) put in and its MANIFEST made anew for `version` and
    signed again, as the packer would have made it."""
    with tarfile.open(bundle) as t:
        members = {m.name: (m, t.extractfile(m).read() if m.isfile() else b"") for m in t.getmembers()}
    for name, data in files.items():
        info = members[name][0] if name in members else tarfile.TarInfo(name)
        info.mode = 0o755
        members[name] = (info, data)
    listed = sorted(n for n, (i, _) in members.items() if i.isfile() and n not in ("MANIFEST", "MANIFEST.sig"))
    manifest = "".join([f"# WebserverZQ417 {version}\n", "# check in the tree: sha256sum --check --strict MANIFEST\n"]
                       + [f"{hashlib.sha256(members[n][1]).hexdigest()}  {n}\n" for n in listed]).encode()
    signature = subprocess.run(["gpg", "--batch", "--yes", "--quiet", "--local-user", fingerprint,
                                "--detach-sign", "--output", "-"], input=manifest, check=True,
                               capture_output=True, env={**os.environ, "GNUPGHOME": str(gnupg)}).stdout
    members["MANIFEST"] = (members["MANIFEST"][0], manifest)
    members["MANIFEST.sig"] = (members["MANIFEST.sig"][0], signature)
    with tarfile.open(out, "w:gz") as t:
        for info, data in members.values():
            info.size = len(data) if info.isfile() else 0
            t.addfile(info, io.BytesIO(data) if info.isfile() else None)
    return out


def device_files(dev) -> dict[str, bytes]:
    """The device's own files, given contents an update must keep whichever way it goes."""
    home = dev.home
    (home / "history").write_text("entry 1\ntime 2026-01-01T00:00:00Z\nuser dev\naction milan\n"
                                  "file /etc/vbrm.conf\nbefore LEAVE_TIME 1000\nafter LEAVE_TIME 5000\n\n")
    (home / "pending-change").write_text(
        "entry 7\ntime 4102444800\nuser user\naction milan\nfile /etc/vbrm.conf\n"
        "before LEAVE_TIME 1000\nafter LEAVE_TIME 5000\n\n")
    (home / "tokens").write_text("a token store to come\n")
    (home / "web" / "public" / "keep.log").write_text("diagnostics\n")
    return {name: (home / name).read_bytes()
            for name in ("key.pem", "cert.pem", "pending-change", "tokens", "web/public/keep.log")}


def assert_kept(dev, files: dict[str, bytes]) -> None:
    for name, data in files.items():
        assert (dev.home / name).read_bytes() == data, name


def record(dev) -> dict[str, str]:
    text = (dev.homes / "webserver.update").read_text()
    return dict(line.split(" ", 1) for line in text.splitlines() if " " in line)


def wait_decided(dev, timeout: float) -> float:
    """Seconds until the trial is decided and a server listens on both ports again."""
    start = time.monotonic()
    while time.monotonic() - start < timeout:
        if record(dev).get("state") in ("kept", "rolled back", "failed") and \
                all(dev.listening(p) for p in (80, 443)):
            return time.monotonic() - start
        time.sleep(0.1)
    raise AssertionError(f"undecided after {timeout} s: {record(dev)}\n{dev.stderr_text()[-3000:]}")


def outcome(dev, ticket: str):
    r = curl(dev, f"/api/update/{ticket}")
    return r.status, json.loads(r.body)


def history(dev, token: str) -> list[dict]:
    return json.loads(curl(dev, "/api/history", cookie=token).body)["entries"]


@pytest.fixture
def trial(device, bundle, signing_key, tmp_path):
    """Uploads a bundle rebuilt with (version, files) through the update page as an ordinary
    user: (its ticket, the tree it replaced, the device's files, seconds the page took)."""
    home, fpr, _ = signing_key

    def run(version: str, files: dict[str, bytes]):
        files_before = device_files(device)
        tree = tree_id(device)
        path = rebuilt(bundle, tmp_path / BUNDLE, fpr, home, version, files)
        token = login(device, "user", "user")
        r = upload(device, token, path)
        assert (r.status, r.header("x-outcome")) == (200, "success"), r.body
        assert b"Updating server!" in r.body
        ticket = r.header("x-update-ticket")
        assert re.fullmatch(r"[0-9a-f]{32}", ticket or ""), r.headers
        return ticket, tree, files_before

    return run


def test_a_good_bundle_passes_its_trial_and_stays(device, trial):
    dev = device
    ticket, old_tree, files = trial("1.0.9", {})
    took = wait_decided(dev, 60)
    print(f"\nA good bundle was kept {took:.1f} s after the update's answer")

    assert record(dev)["state"] == "kept"
    assert tree_id(dev) != old_tree
    assert (dev.home / "MANIFEST").read_text().startswith("# WebserverZQ417 1.0.9\n")
    assert (dev.homes / "webserver.old").is_dir() and not (dev.homes / "webserver.failed").exists()
    assert outcome(dev, ticket) == (200, {"version": "1.0.9", "update": {
        "version": "1.0.9", "state": "kept", "reason": None, "time": record(dev)["time"]}})
    assert outcome(dev, "0" * 32)[0] == 404
    assert_kept(dev, files)
    token = login(dev, "user", "user")
    assert all(e["action"] != ROLLBACK for e in history(dev, token))
    state = json.loads(curl(dev, "/api/state", cookie=token).body)
    assert state["versions"]["webserver"] == "1.0.9" and state["update"]["state"] == "kept"
    assert "passed its trial" in dev.stderr_text()


# Servers that fail their trial, and the reason the switch gives. The real server run without
# the service manager's socket binds and answers, but never says it is ready.
FAILING = {
    "exits_at_once": ({"webserver_zq417": b"#!/bin/sh\nexit 1\n"}, "the new server exited with status 1"),
    "never_ready": ({"webserver_zq417": b"#!/bin/sh\nunset NOTIFY_SOCKET\nexec ./webserver_zq417.real\n",
                     "webserver_zq417.real": None},
                    "the new server was not ready within the start's time-out"),
}
# When each comes back at the latest: a start that fails is tried again after RestartSec (2 s);
# one never ready is given TimeoutStartSec (60 s) and then stopped.
RETURN_WITHIN = {"exits_at_once": 20, "never_ready": 60 + 20}


@pytest.mark.parametrize("case", FAILING)
def test_a_server_that_fails_its_trial_brings_the_previous_one_back(device, trial, build_dir, case):
    dev = device
    files, reason = FAILING[case]
    files = {n: d if d is not None else (Path(build_dir) / BINARY).read_bytes() for n, d in files.items()}
    version = f"1.0.9-{case.replace('_', '-')}"
    ticket, old_tree, kept = trial(version, files)
    took = wait_decided(dev, RETURN_WITHIN[case] + 30)
    print(f"\n{case}: the previous server answered again {took:.1f} s after the update's answer")
    assert took < RETURN_WITHIN[case]

    assert record(dev)["state"] == "rolled back" and record(dev)["reason"] == reason
    assert tree_id(dev) == old_tree
    assert not (dev.homes / "webserver.old").exists()
    assert (dev.homes / "webserver.failed" / "MANIFEST").read_text().startswith(f"# WebserverZQ417 {version}\n")
    assert_kept(dev, kept)
    # The version shown is the one that answers, with the update that did not stay.
    assert outcome(dev, ticket) == (200, {"version": RESTORED, "update": {
        "version": version, "state": "rolled back", "reason": reason, "time": record(dev)["time"]}})
    token = login(dev, "user", "user")
    state = json.loads(curl(dev, "/api/state", cookie=token).body)
    assert state["versions"]["webserver"] == RESTORED and state["update"]["state"] == "rolled back"
    # The server log says it, the history has it, by "system", once, and offers no revert.
    log = dev.stderr_text()
    assert f"update-trial: the update to {version} was rolled back: {reason}" in log
    assert f"WARN  webserver_zq417] The web-server update to {version} was rolled back: {reason}." in log
    entries = history(dev, token)
    assert [e["id"] for e in entries] == [2, 1]
    assert {k: entries[0][k] for k in ("user", "action", "changes", "revertable")} == {
        "user": "system", "action": ROLLBACK, "revertable": False,
        "changes": [{"file": "/home/webserver", "before": f"{version} ({reason})", "after": RESTORED}]}
    assert entries[1]["revertable"] is True

    # A later start records nothing more.
    pid = dev.server_pid()
    r = dev.run_in_device(["systemctl", "restart", "webserver.service"])
    assert r.returncode == 0, r.stderr
    dev.wait_restarted(pid)
    assert [e["id"] for e in history(dev, login(dev, "user", "user"))] == [2, 1]


def test_a_server_that_ends_while_it_settles_brings_the_previous_one_back(device, trial):
    dev = device
    old_pid = dev.server_pid()
    ticket, old_tree, kept = trial("1.0.9", {})
    # Ready and answering, but not yet kept: then it is killed.
    new_pid = dev.wait_restarted(old_pid)
    assert record(dev)["state"] == "trial"
    os.kill(new_pid, signal.SIGKILL)
    wait_decided(dev, 30)
    reason = "the new server was killed by signal KILL"
    assert record(dev)["state"] == "rolled back" and record(dev)["reason"] == reason
    assert tree_id(dev) == old_tree and dev.server_pid() != new_pid
    assert outcome(dev, ticket)[1]["version"] == RESTORED
    assert_kept(dev, kept)
