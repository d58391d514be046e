"""Clients that run inside a device's network namespace, and readers of the server's log."""

from __future__ import annotations

import os
import re
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

ADDRESS = "10.0.0.2"

START_LINE_RE = re.compile(
    r"^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ INFO  webserver_zq417\] "
    r"HTTP Server on 10\.0\.0\.2:80 and HTTPS Server on 10\.0\.0\.2:443\.$")

# %a "%r" %s %b "%{Referer}i" "%{User-Agent}i" %T
ACCESS_RE = re.compile(
    r'^\[(?P<time>\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ) INFO  webserver_zq417::access\] '
    r'(?P<addr>\S+) "(?P<request>[^"]*)" (?P<status>\d{3}) (?P<bytes>\d+) '
    r'"(?P<referer>[^"]*)" "(?P<agent>[^"]*)" (?P<seconds>\d+\.\d{6})$')


@dataclass
class Response:
    status: int
    version: str  # "1.1" or "2"
    headers: list[tuple[str, str]] = field(default_factory=list)
    body: bytes = b""

    def header(self, name: str) -> str | None:
        name = name.lower()
        for k, v in self.headers:
            if k.lower() == name:
                return v
        return None

    def header_all(self, name: str) -> list[str]:
        return [v for k, v in self.headers if k.lower() == name.lower()]


def _parse_head(raw: bytes) -> tuple[int, str, list[tuple[str, str]]]:
    """The last header block curl wrote (interim 1xx answers come first)."""
    blocks = [b for b in raw.replace(b"\r\n", b"\n").split(b"\n\n") if b.strip()]
    if not blocks:
        raise AssertionError("no response head")
    lines = blocks[-1].decode("latin-1").split("\n")
    m = re.match(r"HTTP/(\S+) (\d{3})", lines[0])
    if not m:
        raise AssertionError(f"bad status line {lines[0]!r}")
    headers = []
    for line in lines[1:]:
        if ":" in line:
            k, v = line.split(":", 1)
            headers.append((k.strip(), v.strip()))
    version = {"2": "2", "2.0": "2"}.get(m.group(1), m.group(1))
    return int(m.group(2)), version, headers


def curl(dev, path: str, *, scheme: str = "https", http2: bool = False, method: str | None = None,
         headers: dict | list = (), form: dict | None = None, data: bytes | None = None,
         cookie: str | None = None, path_as_is: bool = False, head: bool = False,
         extra: list[str] = (), timeout: float = 15) -> Response:
    """One request from inside the device's namespace. HTTP/1.1 unless http2 is set."""
    with tempfile.TemporaryDirectory(dir="/var/tmp") as tmp:
        head_file, body_file = Path(tmp, "head"), Path(tmp, "body")
        argv = ["curl", "-sS", "-k", "--max-time", str(timeout), "-D", head_file, "-o", body_file,
                "--http2" if http2 else "--http1.1"]
        if method:
            argv += ["-X", method]
        if head:
            argv += ["-I"]
        items = headers.items() if isinstance(headers, dict) else headers
        for k, v in items:
            argv += ["-H", f"{k}: {v}" if v else f"{k}:"]  # "Name:" drops the header
        for k, v in (form or {}).items():
            argv += ["--form-string", f"{k}={v}"]
        if data is not None:
            data_file = Path(tmp, "data")
            data_file.write_bytes(data)
            argv += ["--data-binary", f"@{data_file}"]
        if cookie is not None:
            argv += ["-b", f"login_token={cookie}"]
        if path_as_is:
            argv += ["--path-as-is"]
        argv += list(extra)
        argv.append(f"{scheme}://{ADDRESS}{path}")
        r = dev.exec_in_netns(argv, timeout=timeout + 5)
        if r.returncode != 0:
            raise AssertionError(f"curl {path} failed ({r.returncode}): {r.stderr}")
        status, version, hdrs = _parse_head(head_file.read_bytes())
        # curl -I writes the head where the body would go; a HEAD answer has no body.
        body = body_file.read_bytes() if body_file.exists() and not head else b""
        return Response(status, version, hdrs, body)


def curl_fails(dev, url: str, timeout: float = 5) -> bool:
    """True when no HTTP answer comes back (refused, reset, time-out)."""
    r = dev.exec_in_netns(["curl", "-sS", "-k", "--max-time", str(timeout), "-o", "/dev/null",
                           url], timeout=timeout + 5)
    return r.returncode != 0


# The three ways a browser reaches the server.
TRANSPORTS = {
    "http/1.1:80": dict(scheme="http"),
    "http/1.1:443": dict(scheme="https"),
    "h2:443": dict(scheme="https", http2=True),
}


def login(dev, user: str, password: str, **transport) -> str | None:
    """Posts the login form; the new login_token, or None when the login failed."""
    r = curl(dev, "/login", method="POST", form={"username": user, "password": password},
             **transport)
    assert r.status == 200, r
    for v in r.header_all("set-cookie"):
        m = re.match(r"login_token=([0-9a-f]*)", v)
        if m and m.group(1):
            return m.group(1)
    return None


@dataclass
class TlsResult:
    returncode: int
    output: str  # s_client's report and whatever the server sent

    @property
    def protocol(self) -> str | None:
        m = re.search(r"^New, (\S+), Cipher is (\S+)", self.output, re.M)
        return m.group(1) if m and m.group(2) != "(NONE)" else None

    @property
    def alpn(self) -> str | None:
        m = re.search(r"^ALPN protocol: (\S+)", self.output, re.M)
        return m.group(1) if m else None


def s_client(dev, *args: str, request: bytes | None = None, timeout: float = 15) -> TlsResult:
    """openssl s_client to port 443 with the given options, optionally sending one request
    (which should close the connection) and reading until the server closes."""
    argv = ["openssl", "s_client", "-connect", f"{ADDRESS}:443", "-servername", ADDRESS,
            *args]
    if request is not None:
        argv.append("-ign_eof")
    r = dev.exec_in_netns(argv, input=request or b"", text=False, timeout=timeout)
    return TlsResult(r.returncode, (r.stdout + r.stderr).decode("latin-1"))


def http11_get(path: str) -> bytes:
    return (f"GET {path} HTTP/1.1\r\nHost: {ADDRESS}\r\nConnection: close\r\n\r\n").encode()


# ---- the log ---------------------------------------------------------------------------------

def access_lines(dev) -> list[re.Match]:
    """Every access-log record in the server's standard error, parsed."""
    out = []
    for line in dev.stderr_text().splitlines():
        if "webserver_zq417::access]" in line:
            m = ACCESS_RE.match(line)
            assert m, f"access line out of layout: {line!r}"
            out.append(m)
    return out


def wait_access_lines(dev, count: int, timeout: float = 10) -> list[re.Match]:
    """Waits until at least count records are logged (they follow the sent response)."""
    deadline = time.monotonic() + timeout
    while True:
        lines = access_lines(dev)
        if len(lines) >= count or time.monotonic() > deadline:
            return lines
        time.sleep(0.05)


# ---- a client that sends its request body slowly ----------------------------------------------

SLOW_POST = r'''
import socket, sys, time
path, chunks, pause = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
boundary = "sysboundary7f3a"
body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"username\"\r\n\r\nnobody\r\n"
        f"--{boundary}\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\n"
        + "x" * 64 + f"\r\n--{boundary}--\r\n").encode()
head = (f"POST {path} HTTP/1.1\r\nHost: 10.0.0.2\r\nUser-Agent: slow-client\r\n"
        f"Content-Type: multipart/form-data; boundary={boundary}\r\n"
        f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode()
s = socket.create_connection(("10.0.0.2", 80))
step = -(-len(body) // chunks)
try:
    s.sendall(head + body[:step])
    print("SENDING", s.getsockname()[1], flush=True)
    for i in range(step, len(body), step):
        time.sleep(pause)
        s.sendall(body[i:i + step])
    print("SENT", flush=True)
    answer = b""
    while True:
        b = s.recv(65536)
        if not b:
            break
        answer += b
except OSError as e:
    print("ERROR", e, flush=True)
    answer = b""
print("ANSWER", answer.split(b"\r\n", 1)[0].decode("latin-1") if answer else "none", flush=True)
'''


def _server_has_read(pid: int, client_port: int) -> bool:
    """True when the server holds the connection from client_port to port 80 as an open file
    and has nothing unread on it."""
    remote = "0200000A:%04X" % client_port
    try:
        fds = {os.readlink(f"/proc/{pid}/fd/{fd}") for fd in os.listdir(f"/proc/{pid}/fd")}
        with open(f"/proc/{pid}/net/tcp") as f:
            rows = [line.split() for line in f.readlines()[1:]]
    except OSError:
        return False
    for row in rows:
        if row[1] == "0200000A:0050" and row[2] == remote and row[3] == "01":
            rx_queue = int(row[4].split(":")[1], 16)
            return rx_queue == 0 and f"socket:[{row[9]}]" in fds
    return False


class SlowPost:
    """A POST whose body arrives in `chunks` pieces `pause` seconds apart."""

    def __init__(self, dev, path: str = "/login", chunks: int = 8, pause: float = 0.5):
        self.dev = dev
        self.proc = dev.popen_in_netns([sys.executable, "-c", SLOW_POST, path, chunks, pause],
                                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                       text=True)

    def wait_sending(self) -> None:
        """Returns once the server has accepted the connection and read everything sent so
        far: the head and the first piece of the body."""
        line = self.proc.stdout.readline()
        assert line.startswith("SENDING"), line
        port = int(line.split()[1])
        deadline = time.monotonic() + 10
        while not _server_has_read(self.dev.pid, port):
            assert time.monotonic() < deadline, "the server never read the request"
            time.sleep(0.02)

    def finish(self, timeout: float = 60) -> str:
        """The client's remaining report: SENT/ERROR lines and the answer's status line."""
        try:
            out, _ = self.proc.communicate(timeout=timeout)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
        return out

    def kill(self) -> None:
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
