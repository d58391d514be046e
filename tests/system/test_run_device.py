"""The simulated device as the demo runs it (tests/sim/run-device): it stays up when the server
is restarted through the device's systemctl, as a web-server update does, and stopping it ends
whichever server runs."""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from conftest import PROJECT_DIR

RUN_DEVICE = PROJECT_DIR / "tests" / "sim" / "run-device"


def wait_for(what, timeout: float):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = what()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError(f"timed out after {timeout} s")


def described_pid(path: Path) -> int | None:
    try:
        return json.loads(path.read_text())["server_pid"]
    except (OSError, ValueError):
        return None  # not written yet, or being written


def gone(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except OSError:
        return True


def status_code(netns: str, url: str) -> str:
    return subprocess.run(["ip", "netns", "exec", netns, "curl", "-sk", "--max-time", "10", "-o",
                           "/dev/null", "-w", "%{http_code}", url],
                          capture_output=True, text=True, stdin=subprocess.DEVNULL).stdout


def stop(proc: subprocess.Popen, sig: int) -> None:
    """Ends a run-device still running: `sig` first, then SIGKILL after a minute."""
    if proc.poll() is not None:
        return
    proc.send_signal(sig)
    try:
        proc.wait(60)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def test_device_follows_the_restarted_server_and_stops_it(build_dir, test_shadow):
    base = Path(tempfile.mkdtemp(prefix="run-device-", dir="/var/tmp"))
    state = base / "device"
    (base / "shadow").write_text(test_shadow)
    proc = subprocess.Popen([sys.executable, RUN_DEVICE, "--build-dir", build_dir, "--state-dir",
                             state, "--shadow", base / "shadow"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    try:
        description = state / "device.json"
        first = wait_for(lambda: proc.poll() is None and described_pid(description), 60)
        netns = json.loads(description.read_text())["netns"]
        # Its port, cabled to a namespace of its own.
        assert json.loads(description.read_text())["link"] == {
            "device": "eth1", "far_netns": f"{netns}-far", "far": "eth0"}

        # As the update script does: the device's systemctl, run by the server's own kind of
        # process (its namespaces and environment), restarts it without waiting.
        environ = Path(f"/proc/{first}/environ").read_bytes().split(b"\0")
        env = dict(e.decode().split("=", 1) for e in environ if e)
        r = subprocess.run(["nsenter", "-t", str(first), "-m", "-n", "--",
                            state / "sim" / "bin" / "systemctl", "restart", "--no-block",
                            "webserver.service"],
                           env=env, capture_output=True, text=True, stdin=subprocess.DEVNULL,
                           timeout=30)
        assert r.returncode == 0, r.stderr

        # run-device follows: the description names the new server once it listens.
        second = wait_for(lambda: (described_pid(description) or first) != first and
                          described_pid(description), 60)
        assert proc.poll() is None
        assert gone(first)
        for url in ("https://10.0.0.2/", "http://10.0.0.2/"):
            assert status_code(netns, url) == "200", url

        proc.send_signal(signal.SIGTERM)
        out, _ = proc.communicate(timeout=60)
        assert proc.returncode == 0, out
        assert f"server restarted, pid {second}" in out
        assert gone(second)
        # SIGTERM, then a clean exit, as the process that started the server recorded it.
        assert f"{second} 0" in (state / "sim" / "webserver.exits").read_text().splitlines()
        assert not description.exists()
        # The namespace at the far end of its port goes with it.
        namespaces = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
        assert netns not in namespaces and f"{netns}-far" not in namespaces
    finally:
        stop(proc, signal.SIGTERM)
        shutil.rmtree(base, ignore_errors=True)



DEMO_KEY = PROJECT_DIR / "tools" / "demo.d" / "demo-package-key"
DEVICE_PUBLIC_KEY = PROJECT_DIR / "tests" / "keys" / "device.pub.asc"


def seal_with_demo_key(payload: Path, out: Path, fingerprint: str) -> None:
    """As the README tells a newcomer: signed with the demo key by today's clock, encrypted
    for the device."""
    home = Path(tempfile.mkdtemp(prefix="newcomer-", dir="/var/tmp"))
    env = {**os.environ, "GNUPGHOME": str(home)}
    gpg = ["gpg", "--batch", "--quiet"]
    try:
        os.chmod(home, 0o700)
        subprocess.run(gpg + ["--import", f"{DEMO_KEY}.sec.asc", DEVICE_PUBLIC_KEY], env=env,
                       check=True, capture_output=True)
        subprocess.run(gpg + ["--trust-model", "always", "--local-user", fingerprint,
                              "--recipient", "device@switch.test", "--sign", "--encrypt",
                              "--output", out, payload], env=env, check=True, capture_output=True)
    finally:
        subprocess.run(["gpgconf", "--kill", "gpg-agent"], env=env, check=False)
        shutil.rmtree(home, ignore_errors=True)


def sfp_speed(netns: str) -> dict:
    """The SFP port's speed as the page reads it, for the test account "user"."""
    def run(*argv):
        return subprocess.run(["ip", "netns", "exec", netns, "curl", "-sk", "--max-time", "10", *argv],
                              capture_output=True, text=True, stdin=subprocess.DEVNULL).stdout
    head = run("-D", "-", "-o", "/dev/null", "-F", "username=user", "-F", "password=user",
               "https://10.0.0.2/login")
    token = re.search(r"login_token=([0-9a-f]+)", head).group(1)
    return json.loads(run("-b", f"login_token={token}", "https://10.0.0.2/api/state/sfp"))


def test_demo_device_accepts_packages_of_the_demo_key(build_dir, test_shadow):
    """The device started as tools/demo starts it decrypts a package sealed with the demo key
    and finds the demo key's good signature as of the date the server judges signatures at
    (gpg as the server runs it); web-server bundles must carry that key's signature too. Its
    SFP port answers through the emulated controller."""
    fingerprint = Path(f"{DEMO_KEY}.fingerprint").read_text().strip()
    base = Path(tempfile.mkdtemp(prefix="run-device-", dir="/var/tmp"))
    state = base / "device"
    (base / "shadow").write_text(test_shadow)
    (base / "payload").write_bytes(b"demo package\n")
    seal_with_demo_key(base / "payload", base / "package.gpg", fingerprint)
    proc = subprocess.Popen([sys.executable, RUN_DEVICE, "--build-dir", build_dir, "--state-dir",
                             state, "--shadow", base / "shadow", "--trust-key",
                             f"{DEMO_KEY}.pub.asc", "--bundle-signer", fingerprint, "--smi", "49"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    try:
        pid = wait_for(lambda: proc.poll() is None and described_pid(state / "device.json"), 60)
        environ = Path(f"/proc/{pid}/environ").read_bytes().split(b"\0")
        env = dict(e.decode().split("=", 1) for e in environ if e)
        r = subprocess.run(["nsenter", "-t", str(pid), "-m", "-n", "--", "gpg", "--batch",
                            "--no-tty", "--yes", "--no-auto-key-retrieve", "--faked-system-time",
                            "20231010T000000", "--status-fd", "1", "--output", base / "out",
                            "--decrypt", base / "package.gpg"],
                           env=env, capture_output=True, text=True, stdin=subprocess.DEVNULL,
                           timeout=60)
        assert r.returncode == 0, r.stderr
        assert (base / "out").read_bytes() == b"demo package\n"
        assert re.search(r"^\[GNUPG:\] GOODSIG ", r.stdout, re.M), r.stdout
        assert re.search(rf"^\[GNUPG:\] VALIDSIG .* {fingerprint}$", r.stdout, re.M), r.stdout
        assert (state / "homes" / "webserver" / "scripts" / "bundle-signer").read_text() == \
            fingerprint + "\n"
        netns = json.loads((state / "device.json").read_text())["netns"]
        assert sfp_speed(netns) == {"speed": "1G", "problem": None}
    finally:
        stop(proc, signal.SIGINT)
        shutil.rmtree(base, ignore_errors=True)
