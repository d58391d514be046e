"""Software update in the simulated device: storing uploads, gpg's signer check with the test
keys, the installation scripts (dpkg is a fake that records what it was given and the name and
version of what it installed, and dpkg-query shows it)."""

import errno
import functools
import hashlib
import json
import os
import re
import shutil
import sys
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import pytest

from client import TRANSPORTS, curl, login

KEYS = Path(__file__).resolve().parents[1] / "keys"
AVB = "kt9avb-armada_arm64.deb"
AVB_GPG = AVB + ".gpg"
BUNDLE = "WebserverZQ417.tar.gz"
UPLOAD_PATHS = ("/upload", "/update/avb/avbupdate", "/update/webserver/webserverupdate")
UNSIGNED = ("Only signed packages are installed. Upload the encrypted package "
            "kt9avb-armada_arm64.deb.gpg instead.")
HEAD = ("<html><head><meta name='viewport' content='width=device-width, initial-scale=1'>"
        "<meta charset='UTF-8'></head><body><p>")


def refer(message: str, target: str) -> str:
    return (HEAD + message + "</p><input type='button' onclick=\"location.href='" + target +
            "' \" value='Back'></input></body></html>")


def plain(message: str) -> str:
    return HEAD + message + "</p></body></html>"


def sha(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


@functools.cache
def deb(version: str) -> bytes:
    """The AVB software package of the given version, as dpkg-deb builds it."""
    with tempfile.TemporaryDirectory(dir="/var/tmp") as tmp:
        control = Path(tmp, "root", "DEBIAN", "control")
        control.parent.mkdir(parents=True)
        control.write_text(f"Package: kt9avb-armada\nVersion: {version}\nArchitecture: arm64\n"
                           "Maintainer: Packages <packages@switch.test>\n"
                           "Description: AVB software of the tests\n")
        out = Path(tmp, AVB)
        subprocess.run(["dpkg-deb", "--root-owner-group", "--build", str(control.parents[1]), str(out)],
                       check=True, capture_output=True)
        return out.read_bytes()


class Packager:
    """Seals packages as the vendor would, with the test keys (as of a date the signer's key
    was valid; it has expired since)."""

    def __init__(self):
        self.home = tempfile.mkdtemp(prefix="packager-", dir="/var/tmp")
        os.chmod(self.home, 0o700)
        keys = [str(KEYS / k) for k in ("signer.sec.asc", "other.sec.asc", "mimic.sec.asc",
                                         "device.pub.asc")]
        self._gpg("--import", *keys)

    def _gpg(self, *args, data: bytes = b"") -> bytes:
        return subprocess.run(["gpg", "--homedir", self.home, "--batch", "--quiet",
                               "--faked-system-time", "20230601T000000", "--trust-model", "always",
                               *args], input=data, capture_output=True, check=True).stdout

    def seal(self, payload: bytes, signer: str | None = "packages@switch.test") -> bytes:
        sign = ["--sign", "--local-user", signer] if signer else []
        return self._gpg(*sign, "--encrypt", "--recipient", "device@switch.test", data=payload)

    def close(self):
        subprocess.run(["gpgconf", "--homedir", self.home, "--kill", "gpg-agent"], check=False)
        shutil.rmtree(self.home, ignore_errors=True)


@pytest.fixture(scope="module")
def packager():
    p = Packager()
    yield p
    p.close()


@pytest.fixture
def dev(device):
    """The module's device, with an empty /tmp, a fresh fake log, a willing dpkg and a stand-in
    for the web-server update script that only records its call."""
    for entry in device.tmp.iterdir():
        if entry.is_dir() and not entry.is_symlink():
            shutil.rmtree(entry)
        else:
            entry.unlink()
    for entry in device.dpkg_dir.iterdir():
        entry.unlink()
    device.fake_log_path.write_text("")
    script = device.home / "scripts" / "updatews.sh"
    script.write_text(f"#!/bin/bash\necho updatews >> '{device.fake_log_path}'\n")
    script.chmod(0o755)
    return device


def post_file(dev, name: str, data: bytes, token: str | None, path: str = "/upload", **transport):
    """Posts one file through the upload form; the answer."""
    with tempfile.TemporaryDirectory(dir="/var/tmp") as tmp:
        f = Path(tmp, "file")
        f.write_bytes(data)
        return curl(dev, path, method="POST", cookie=token, timeout=60,
                    extra=["-F", f'file=@{f};filename="{name}"'], **transport)


def answer(dev, name: str, data: bytes, token: str | None, path: str = "/upload",
           **transport) -> tuple[str, str | None]:
    """Posts one file through the upload form; the page answered (status 200 asserted) and its
    outcome field."""
    r = post_file(dev, name, data, token, path, **transport)
    assert r.status == 200, r
    return r.body.decode(), r.header("x-outcome")


def upload(dev, name: str, data: bytes, token: str | None, path: str = "/upload",
           **transport) -> str:
    """The page answered to one upload."""
    return answer(dev, name, data, token, path, **transport)[0]


def tmp_names(dev) -> list[str]:
    return sorted(p.name for p in dev.tmp.iterdir())


def installed(dev) -> list[str]:
    f = dev.dpkg_dir / "installed"
    return f.read_text().split() if f.exists() else []


def assert_clock_untouched(dev):
    assert not [c for c in dev.fake_log() if c.startswith("date")]


def dpkg_knows(dev) -> str:
    """What the device's dpkg-query shows of the AVB software, as the state API asks it."""
    return dev.run_in_device(["dpkg-query", "-W", "-f=${db:Status-Abbrev}${Version}",
                              "kt9avb-armada"]).stdout


def avb_version(dev, token: str):
    r = curl(dev, "/api/state", cookie=token)
    assert r.status == 200, r
    return json.loads(r.body)["versions"]["avb"]


def test_signed_package_is_decrypted_checked_and_installed(dev, packager):
    token = login(dev, "user", "user")
    assert avb_version(dev, token) is None
    payload = deb("2.0-1")
    assert answer(dev, AVB_GPG, packager.seal(payload), token) == \
        (refer("Update successful!", "/landing"), "success")
    assert (dev.tmp / AVB).read_bytes() == payload
    assert installed(dev) == [sha(payload)]
    assert "dpkg --force-confdef --force-confnew -i /tmp/kt9avb-armada_arm64.deb" in dev.fake_log()
    assert dev.fake_log()[0] == "mount -o rw,remount /dev/mmcblk0p1 /"
    assert tmp_names(dev) == [AVB, AVB_GPG]  # gpg's private directory is gone
    assert_clock_untouched(dev)
    # The device knows the new version, and so does the page that shows it.
    assert dpkg_knows(dev) == "ii 2.0-1"
    assert avb_version(dev, token) == "2.0-1"

    assert answer(dev, AVB_GPG, packager.seal(deb("2.1-1")), token)[1] == "success"
    assert dpkg_knows(dev) == "ii 2.1-1"
    assert avb_version(dev, token) == "2.1-1"


@pytest.mark.parametrize("sealed", ["other key", "user ID holds the fingerprint", "not signed",
                                    "corrupt"])
def test_package_failing_the_check_is_never_installed(dev, packager, sealed):
    # A package from an earlier upload must not be installed in its place.
    assert upload(dev, AVB, b"earlier package", login(dev, "dev", "dev")) == \
        refer("Upload successful", "/landing")
    token = login(dev, "user", "user")
    data = {
        "other key": lambda: packager.seal(b"payload", "other@switch.test"),
        "user ID holds the fingerprint": lambda: packager.seal(b"payload", "mimic@switch.test"),
        "not signed": lambda: packager.seal(b"payload", None),
        "corrupt": lambda: bytes(b ^ 0x5A if 100 < i < 140 else b
                                 for i, b in enumerate(packager.seal(b"payload"))),
    }[sealed]()
    page, outcome = answer(dev, AVB_GPG, data, token)
    assert outcome == "failure"
    m = re.fullmatch(re.escape(HEAD) + r"Decryption failed!\n(.*)\n</p>.*", page, re.S)
    assert m, page
    assert re.fullmatch(r"-rw-r--r-- 1 root root %d .* /tmp/kt9avb-armada_arm64\.deb\.gpg"
                        % len(data), m.group(1)), m.group(1)
    assert page.endswith("location.href='/landing' \" value='Back'></input></body></html>")
    assert tmp_names(dev) == [AVB_GPG]
    assert installed(dev) == []
    assert_clock_untouched(dev)


@pytest.mark.parametrize("stderr,status,message,outcome", [
    ("", 0, "Update successful!", "success"),
    ("Configuration file '/etc/avb.conf'\nInstalling new config file as you requested.\n", 0,
     "Update successful!", "success"),
    ("dpkg: error processing archive /tmp/kt9avb-armada_arm64.deb (--install):\n", 1,
     "Update failed!", "failure"),
    ("", 2, "Update failed!", "failure"),  # the script reports dpkg's status itself
    ("dpkg: warning: downgrading kt9avb-armada from 2.0 to 1.0\n", 0, "Update failed!", "failure"),
    # A maintainer script that fails, as dpkg reports it.
    ("dpkg: error processing package kt9avb-armada (--install):\n installed kt9avb-armada package "
     "post-installation script subprocess returned error exit status 1\nErrors were encountered "
     "while processing:\n kt9avb-armada\n", 1, "Update failed!", "failure"),
])
def test_the_installation_script_decides_the_answer(dev, packager, stderr, status, message, outcome):
    (dev.dpkg_dir / "stderr").write_text(stderr)
    (dev.dpkg_dir / "exit-status").write_text(str(status))
    token = login(dev, "user", "user")
    assert answer(dev, AVB_GPG, packager.seal(deb("2.0-1")), token) == (refer(message, "/landing"), outcome)
    assert installed(dev) == [sha(deb("2.0-1"))]
    assert tmp_names(dev) == [AVB, AVB_GPG]
    # dpkg's own word on what it installed, whatever the page says.
    assert avb_version(dev, token) == ("2.0-1" if status == 0 else None)


def test_a_file_that_is_no_package_fails_as_with_dpkg(dev, packager):
    token = login(dev, "user", "user")
    assert answer(dev, AVB_GPG, packager.seal(b"not a package"), token) == \
        (refer("Update failed!", "/landing"), "failure")
    assert installed(dev) == [sha(b"not a package")]
    assert avb_version(dev, token) is None


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_upload_over_every_transport_and_path(dev, packager, transport):
    token = login(dev, "user", "user", **TRANSPORTS[transport])
    packages = [deb(f"3.{i}") for i in range(len(UPLOAD_PATHS))]
    for path, package in zip(UPLOAD_PATHS, packages):
        page = upload(dev, AVB_GPG, packager.seal(package), token, path, **TRANSPORTS[transport])
        assert page == refer("Update successful!", "/landing")
    assert installed(dev) == [sha(p) for p in packages]


def test_web_server_bundle(dev):
    token = login(dev, "user", "user")
    assert answer(dev, BUNDLE, b"bundle", token) == (refer("Updating server!", "/logout"), "success")
    assert (dev.tmp / BUNDLE).read_bytes() == b"bundle"
    assert dev.fake_log() == ["mount -o rw,remount /dev/mmcblk0p1 /"] * 2 + ["updatews"]

    # A missing script is a failure the shell reports; nothing restarts.
    (dev.home / "scripts" / "updatews.sh").unlink()
    assert answer(dev, BUNDLE, b"bundle", token) == (refer(
        "Server not updated: /bin/bash: line 1: /home/webserver/scripts/updatews.sh: "
        "No such file or directory.", "/update/webserver"), "failure")


@pytest.mark.parametrize("name,page", [
    # The bundle's own answer for a file that is not there.
    (BUNDLE, refer("File transmission failed!", "/update")),
    (AVB_GPG, refer("IO error.", "/landing")),
])
def test_upload_that_was_not_stored_installs_nothing(dev, name, page):
    # A symlink planted where the package goes leads to a package the installer would take.
    earlier = dev.home / "earlier"
    earlier.write_bytes(b"earlier package")
    (dev.tmp / name).symlink_to("/home/webserver/earlier")
    token = login(dev, "user", "user")
    assert answer(dev, name, b"new package", token) == (page, "failure")
    assert earlier.read_bytes() == b"earlier package"
    assert installed(dev) == []
    assert dev.fake_log() == ["mount -o rw,remount /dev/mmcblk0p1 /"]  # no dpkg, no updatews
    assert "could not store an upload: IOError(Too many levels of symbolic links" in dev.stderr_text()


@pytest.mark.parametrize("who,name,page", [
    ("user", AVB_GPG, refer("IO error.", "/landing")),
    ("user", BUNDLE, refer("File transmission failed!", "/update")),
    ("dev", "notes.txt", refer("IO error.", "/landing")),
])
def test_full_disk_says_so(dev, packager, who, name, page):
    token = login(dev, who, who)
    with dev.small_tmp("256k") as tmp:
        # Whatever fits is taken already.
        fd = os.open(tmp / "filler", os.O_WRONLY | os.O_CREAT, 0o644)
        try:
            with pytest.raises(OSError) as full:
                while True:
                    os.write(fd, bytes(64 << 10))
        finally:
            os.close(fd)
        assert full.value.errno == errno.ENOSPC
        r = post_file(dev, name, packager.seal(deb("2.0-1")) if name == AVB_GPG else b"x" * 100_000, token)
        assert (r.status, r.body.decode(), r.header("x-outcome")) == (200, page, "failure")
        assert r.header("x-failure-reason") == "no space left on the device"
        assert sorted(p.name for p in tmp.iterdir()) == ["filler"]
    assert installed(dev) == [] and "updatews" not in dev.fake_log()
    assert re.search(r"ERROR .*could not store an upload: IOError\(No space left on device",
                     dev.stderr_text())


@pytest.mark.parametrize("who,name,status,body", [
    # The installation could not run either: the request ends as any action without its shell.
    ("user", AVB_GPG, 500, b"IO error."),
    ("user", BUNDLE, 500, b"IO error."),
    # The privileged user's store is answered with its page, as for any file not stored.
    ("dev", "notes.txt", 200, refer("IO error.", "/landing").encode()),
])
def test_without_a_shell_nothing_is_stored_or_run(dev, packager, who, name, status, body):
    token = login(dev, who, who)
    with dev.without_shell():
        r = post_file(dev, name, packager.seal(deb("2.0-1")), token)
    assert (r.status, r.body, r.header("x-outcome")) == (status, body, "failure")
    if status == 500:
        assert r.header("content-type") == "text/plain; charset=utf-8"
    assert dev.fake_log() == [] and tmp_names(dev) == []


def test_name_with_the_stem_is_refused_and_installs_nothing(dev, packager):
    # /tmp holds a package of an earlier upload, decrypted and checked.
    assert upload(dev, AVB_GPG, packager.seal(b"signed"), login(dev, "dev", "dev")) == \
        refer("Upload successful", "/landing")
    dev.fake_log_path.write_text("")
    token = login(dev, "user", "user")
    assert answer(dev, "kt9avb-armada_arm64.zip", b"zip", token) == \
        (refer("Invalid File.", "/landing"), "failure")
    assert installed(dev) == [] and dev.fake_log() == []
    assert tmp_names(dev) == [AVB, AVB_GPG]


def test_privileged_user_stores_any_name_and_installs_nothing(dev, packager):
    token = login(dev, "dev", "dev")
    for name, data, signature in [
            ("notes.txt", b"notes", None), ("a b;$(id).txt", b"odd", None), (BUNDLE, b"bundle", None),
            (AVB, b"plain", None), (AVB_GPG, packager.seal(b"signed"), "valid")]:
        r = post_file(dev, name, data, token)
        assert (r.status, r.body.decode(), r.header("x-outcome")) == \
            (200, refer("Upload successful", "/landing"), "success"), name
        # The answer says whether the encrypted package would pass the check.
        assert r.header("x-package-signature") == signature, name
        assert (dev.tmp / name).read_bytes() == data
    # The encrypted package was decrypted and checked, but not installed.
    assert (dev.tmp / AVB).read_bytes() == b"signed"
    assert installed(dev) == []
    assert "updatews" not in dev.fake_log()

    r = post_file(dev, AVB_GPG, packager.seal(b"forged", "mimic@switch.test"), token)
    assert (r.body.decode(), r.header("x-outcome")) == (refer("Upload successful", "/landing"), "success")
    assert r.header("x-package-signature") == "invalid"
    assert not (dev.tmp / AVB).exists()


def test_planted_symlink_is_not_written_through(dev):
    victim = dev.home / "victim"
    victim.write_text("keep")
    (dev.tmp / "notes.txt").symlink_to("/home/webserver/victim")
    token = login(dev, "dev", "dev")
    assert answer(dev, "notes.txt", b"evil", token) == (refer("IO error.", "/landing"), "failure")
    assert victim.read_text() == "keep"


@pytest.mark.parametrize("who,name,page,outcome", [
    (None, AVB, plain("Login required!"), "refused"),
    (None, "notes.txt", plain("Login required!"), "refused"),
    ("user", "notes.txt", refer("Invalid File.", "/landing"), "failure"),
    ("user", "webserverzq417.tar.gz", refer("Invalid File.", "/landing"), "failure"),
    # The build installs signed packages only.
    ("user", AVB, refer(UNSIGNED, "/update/avb"), "failure"),
])
def test_refused_upload_stores_and_runs_nothing(dev, who, name, page, outcome):
    token = login(dev, who, who) if who else None
    dev.fake_log_path.write_text("")
    for path in UPLOAD_PATHS:
        assert answer(dev, name, b"data", token, path) == (page, outcome)
    assert tmp_names(dev) == []
    assert dev.fake_log() == []


def test_plain_package_never_installs_the_one_left_in_tmp(dev, packager):
    # The privileged user stored a decrypted package earlier.
    assert upload(dev, AVB_GPG, packager.seal(deb("2.0-1")), login(dev, "dev", "dev")) == \
        refer("Upload successful", "/landing")
    dev.fake_log_path.write_text("")
    token = login(dev, "user", "user")
    assert answer(dev, AVB, deb("9.9"), token) == (refer(UNSIGNED, "/update/avb"), "failure")
    assert (dev.tmp / AVB).read_bytes() == deb("2.0-1")
    assert installed(dev) == [] and dev.fake_log() == []


def test_refused_names_at_the_form(dev):
    token = login(dev, "dev", "dev")
    for name in ["../notes.txt", "x" * 256]:
        r = curl(dev, "/upload", method="POST", cookie=token,
                 extra=["-F", f'file=@/dev/null;filename="{name}"'])
        assert (r.status, r.body) == (500, b"Invalid File."), name
    assert tmp_names(dev) == []


def test_concurrent_uploads_do_not_interleave(dev, packager):
    (dev.dpkg_dir / "delay").write_text("1")
    token = login(dev, "user", "user")
    payloads = [deb("4.0"), deb("4.1")]
    sealed = [packager.seal(p) for p in payloads]
    pages = [None, None]

    def send(i):
        pages[i] = upload(dev, AVB_GPG, sealed[i], token)

    threads = [threading.Thread(target=send, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert pages == [refer("Update successful!", "/landing")] * 2
    assert sorted(installed(dev)) == sorted(sha(p) for p in payloads)


# Sends the head and the start of an upload, then holds the connection open until stdin closes.
HELD_UPLOAD = r'''
import socket, sys
token = sys.argv[1]
boundary = "heldupload"
start = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; "
         f"filename=\"kt9avb-armada_arm64.deb.gpg\"\r\n\r\n").encode() + b"x" * 1000
head = (f"POST /upload HTTP/1.1\r\nHost: 10.0.0.2\r\nCookie: login_token={token}\r\n"
        f"Content-Type: multipart/form-data; boundary={boundary}\r\n"
        f"Content-Length: {len(start) + 1000000}\r\n\r\n").encode()
s = socket.create_connection(("10.0.0.2", 80))
s.sendall(head + start)
print("SENT", flush=True)
sys.stdin.read()
'''


def test_third_upload_keeping_data_waits_for_a_free_slot(dev):
    token = login(dev, "user", "user")
    held = [dev.popen_in_netns([sys.executable, "-c", HELD_UPLOAD, token], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True) for _ in range(2)]
    try:
        for p in held:
            assert p.stdout.readline() == "SENT\n"
        # A held upload takes its slot once the server has read its head.
        deadline = time.monotonic() + 10
        while True:
            r = curl(dev, "/upload", method="POST", cookie=token, http2=True,
                     extra=["-F", "file=@/dev/null;filename=kt9avb-armada_arm64.deb"])
            if r.status == 503 or time.monotonic() > deadline:
                break
        assert r.status == 503
        assert r.header("retry-after") == "10"
        r = curl(dev, "/upload", method="POST", cookie=token,
                 extra=["-F", "file=@/dev/null;filename=kt9avb-armada_arm64.deb"])
        assert r.status == 503
        # One that keeps nothing is answered as always.
        assert upload(dev, AVB, b"x", None) == plain("Login required!")
    finally:
        for p in held:
            p.stdin.close()
            p.wait()
    # The slots come back with the connections.
    deadline = time.monotonic() + 10
    while True:
        r = curl(dev, "/upload", method="POST", cookie=token,
                 extra=["-F", "file=@/dev/null;filename=kt9avb-armada_arm64.deb"])
        if r.status != 503 or time.monotonic() > deadline:
            break
    assert r.status == 200


# Sends only the head of an upload declaring one byte more than the limit; prints the status line.
OVERSIZED_HEAD = r'''
import socket, sys
head = (f"POST /upload HTTP/1.1\r\nHost: 10.0.0.2\r\nCookie: login_token={sys.argv[1]}\r\n"
        f"Content-Type: multipart/form-data; boundary=x\r\n"
        f"Content-Length: {128 * 1024 * 1024 + 1}\r\n\r\n").encode()
s = socket.create_connection(("10.0.0.2", 80))
s.sendall(head)
s.settimeout(10)
print(s.recv(4096).split(b"\r\n", 1)[0].decode())
'''


def test_declared_length_over_the_limit_is_refused_before_the_body(dev, packager):
    token = login(dev, "user", "user")
    for _ in range(3):  # the slot taken at the head goes back each time
        r = dev.exec_in_netns([sys.executable, "-c", OVERSIZED_HEAD, token])
        assert r.stdout.strip() == "HTTP/1.1 413 Payload Too Large", r
    assert upload(dev, AVB_GPG, packager.seal(deb("2.0-1")), token) == refer("Update successful!", "/landing")


# ---- the file is written as it arrives, and named only once whole ----

def staged_files(dev) -> int:
    """Files the server holds open under /tmp: uploads being written."""
    n = 0
    for fd in Path(f"/proc/{dev.server_pid()}/fd").iterdir():
        try:
            n += os.readlink(fd).startswith("/tmp/")
        except OSError:
            pass
    return n


def wait_for(condition, timeout: float = 10.0) -> bool:
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_large_upload_lands_byte_exact(dev, transport):
    token = login(dev, "dev", "dev", **TRANSPORTS[transport])
    data = os.urandom(8 << 20)
    assert answer(dev, "big.bin", data, token, **TRANSPORTS[transport]) == \
        (refer("Upload successful", "/landing"), "success")
    assert (dev.tmp / "big.bin").read_bytes() == data
    assert tmp_names(dev) == ["big.bin"]
    assert staged_files(dev) == 0


# Sends an upload's head and the first half of its body, then, told on stdin, the rest ("rest")
# or nothing (the client goes away); prints the answer's status and page as JSON.
SPLIT_UPLOAD = r'''
import json, socket, sys
token, name, data = sys.argv[1], sys.argv[2], bytes(i * 7 % 251 for i in range(int(sys.argv[3])))
boundary = "splitupload"
body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{name}\"\r\n\r\n"
        .encode() + data + f"\r\n--{boundary}--\r\n".encode())
head = (f"POST /upload HTTP/1.1\r\nHost: 10.0.0.2\r\nCookie: login_token={token}\r\n"
        f"Content-Type: multipart/form-data; boundary={boundary}\r\n"
        f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode()
s = socket.create_connection(("10.0.0.2", 80))
s.sendall(head + body[:len(body) // 2])
print("SENT", flush=True)
if sys.stdin.readline().strip() == "rest":
    s.sendall(body[len(body) // 2:])
    got = b""
    while chunk := s.recv(65536):
        got += chunk
    head, _, page = got.partition(b"\r\n\r\n")
    print(json.dumps({"status": head.split(b" ")[1].decode(), "page": page.decode()}), flush=True)
s.close()
'''


def test_the_name_holds_the_earlier_file_until_the_upload_is_whole(dev):
    (dev.tmp / "notes.txt").write_bytes(b"earlier")
    token = login(dev, "dev", "dev")
    size = 1 << 20
    p = dev.popen_in_netns([sys.executable, "-c", SPLIT_UPLOAD, token, "notes.txt", str(size)],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert p.stdout.readline() == "SENT\n"
        # Half the file is being written, and nothing of it shows under a name.
        assert wait_for(lambda: staged_files(dev) == 1)
        assert (dev.tmp / "notes.txt").read_bytes() == b"earlier"
        assert [n for n in tmp_names(dev) if not n.startswith(".")] == ["notes.txt"]
        p.stdin.write("rest\n")
        p.stdin.flush()
        got = json.loads(p.stdout.readline())
    finally:
        p.stdin.close()
        p.wait(10)
    assert got == {"status": "200", "page": refer("Upload successful", "/landing")}
    assert (dev.tmp / "notes.txt").read_bytes() == bytes(i * 7 % 251 for i in range(size))
    assert tmp_names(dev) == ["notes.txt"]
    assert staged_files(dev) == 0


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_client_gone_mid_upload_leaves_nothing(dev, transport):
    t = TRANSPORTS[transport]
    token = login(dev, "dev", "dev", **t)
    with tempfile.TemporaryDirectory(dir="/var/tmp") as tmp:
        f = Path(tmp, "file")
        f.write_bytes(os.urandom(4 << 20))
        # Sends for two seconds at a trickle, then gives up mid-body.
        p = dev.popen_in_netns(["curl", "-sk", "--http2" if t.get("http2") else "--http1.1",
                                "--limit-rate", "256k", "--max-time", "2", "-o", "/dev/null",
                                "-b", f"login_token={token}", "-F", f"file=@{f};filename=notes.txt",
                                f"{t['scheme']}://10.0.0.2/upload"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            written = wait_for(lambda: staged_files(dev) > 0, 5)
        finally:
            p.wait(15)
    assert written, "the upload was never being written"
    assert p.returncode == 28  # curl's time-out: the body was not complete
    assert wait_for(lambda: staged_files(dev) == 0)
    assert tmp_names(dev) == []


def test_refused_forms_leave_nothing(dev, tmp_path):
    token = login(dev, "dev", "dev")
    data = bytes(200_000)
    (tmp_path / "file").write_bytes(data)
    boundary = "refused"
    start = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; "
             f"filename=\"notes.txt\"\r\n\r\n").encode() + data
    multipart = {"Content-Type": f"multipart/form-data; boundary={boundary}"}
    cases = [
        ("wrong field", dict(extra=["-F", f"upload=@{tmp_path / 'file'};filename=notes.txt"]), 500,
         b"Invalid File."),
        ("damaged after the file", dict(data=start + f"\r\n--{boundary}x\r\n".encode(), headers=multipart),
         400, b"Malformed multipart delimiter"),
        ("no closing delimiter", dict(data=start, headers=multipart), 400, b"Multipart stream is incomplete"),
    ]
    for what, request, status, text in cases:
        r = curl(dev, "/upload", method="POST", cookie=token, **request)
        assert (r.status, r.body) == (status, text), what
        assert wait_for(lambda: staged_files(dev) == 0), what
        assert tmp_names(dev) == [], what
