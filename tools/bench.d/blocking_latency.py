#!/usr/bin/env python3
"""Latency of small static GETs while blocking work runs, idle vs loaded.

    tools/bench --blocking [--build-dir DIR] [--slow login|vlan]

Starts our server in a simulated device. Measures the p50/p99 latency of GETs for a small
template (a) on their own HTTP/1.1 connection and (b) on the same HTTP/2 connection as the
slow request, first idle, then while slow requests run back to back: `login` (a login of an
account with a yescrypt hash: the hash runs per request) or `vlan` (the VLAN action, with the
device's `mount` made to take 5 seconds).
"""
from __future__ import annotations

import argparse
import json
import os
import select
import socket
import ssl
import statistics
import subprocess
import sys
import time
from pathlib import Path

PROJECT_DIR = Path(__file__).resolve().parents[2]
ADDRESS = "10.0.0.2"
PAGE = "/web/templates/login.html"
SAMPLES = 200
PACE = 0.01  # seconds between samples: the loaded phase spans many slow requests


# ---- a minimal HTTP/2 client: literal HPACK out, frames in, no decoding needed ----------

def _frame(ftype: int, flags: int, stream: int, payload: bytes) -> bytes:
    n = len(payload)
    return bytes([n >> 16 & 255, n >> 8 & 255, n & 255, ftype, flags]) + stream.to_bytes(4, "big") + payload


def _hpack_int(value: int, prefix: int, first: int = 0) -> bytes:
    limit = (1 << prefix) - 1
    if value < limit:
        return bytes([first | value])
    out = [first | limit]
    value -= limit
    while value >= 128:
        out.append(value % 128 + 128)
        value //= 128
    out.append(value)
    return bytes(out)


def _headers_block(fields: list[tuple[str, str]]) -> bytes:
    block = b""
    for name, value in fields:  # literal without indexing, new name
        block += b"\x00" + _hpack_int(len(name), 7) + name.encode() + _hpack_int(len(value), 7) + value.encode()
    return block


class H2:
    def __init__(self):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        ctx.set_alpn_protocols(["h2"])
        raw = socket.create_connection((ADDRESS, 443))
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock = ctx.wrap_socket(raw)
        assert self.sock.selected_alpn_protocol() == "h2"
        # A wide window so that no answer waits for a WINDOW_UPDATE.
        settings = (4).to_bytes(2, "big") + (1 << 30).to_bytes(4, "big")
        self.sock.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + _frame(4, 0, 0, settings)
                          + _frame(8, 0, 0, (1 << 30).to_bytes(4, "big")))
        self.next_id = 1
        self.buf = b""
        self.done: set[int] = set()

    def request(self, method: str, path: str, extra=(), body: bytes = b"") -> int:
        sid = self.next_id
        self.next_id += 2
        fields = [(":method", method), (":scheme", "https"), (":authority", ADDRESS), (":path", path)]
        fields += list(extra)
        if body:
            fields.append(("content-length", str(len(body))))
        out = _frame(1, 4 | (0 if body else 1), sid, _headers_block(fields))
        for at in range(0, len(body), 16384):
            last = at + 16384 >= len(body)
            out += _frame(0, 1 if last else 0, sid, body[at:at + 16384])
        self.sock.sendall(out)
        return sid

    def pump(self, timeout: float) -> None:
        """Reads what arrives within timeout and records streams that ended."""
        r, _, _ = select.select([self.sock], [], [], timeout)
        if not r:
            return
        data = self.sock.recv(65536)
        if not data:
            raise ConnectionError("server closed the HTTP/2 connection")
        self.buf += data
        while len(self.buf) >= 9:
            n = int.from_bytes(self.buf[:3], "big")
            if len(self.buf) < 9 + n:
                break
            ftype, flags, sid = self.buf[3], self.buf[4], int.from_bytes(self.buf[5:9], "big") & 0x7FFFFFFF
            if ftype == 4 and not flags & 1:
                self.sock.sendall(_frame(4, 1, 0, b""))
            if ftype in (0, 1) and flags & 1 or ftype == 3:
                self.done.add(sid)
            self.buf = self.buf[9 + n:]
        # Anything pending in the TLS layer is read on the next call.
        if self.sock.pending():
            self.pump(0)


def multipart(fields: dict[str, str]) -> tuple[str, bytes]:
    boundary = "benchboundary"
    body = b""
    for k, v in fields.items():
        body += f"--{boundary}\r\nContent-Disposition: form-data; name=\"{k}\"\r\n\r\n{v}\r\n".encode()
    body += f"--{boundary}--\r\n".encode()
    return f"multipart/form-data; boundary={boundary}", body


def percentiles(values: list[float]) -> dict[str, float]:
    values = sorted(values)
    return {"p50_ms": round(statistics.median(values) * 1000, 2),
            "p99_ms": round(values[min(len(values) - 1, int(len(values) * 0.99))] * 1000, 2)}


def client(slow: str, cookie: str) -> dict:
    # The right password: a hash per request and no slowing down of failed attempts.
    ctype, login_body = multipart({"username": "bench", "password": "bench"})
    vtype, vlan_body = multipart({"vlanadd": "100", "ports": "1"})
    slow_req = (("POST", "/login", [("content-type", ctype)], login_body) if slow == "login" else
                ("POST", "/config/vlan_post", [("content-type", vtype), ("cookie", cookie)], vlan_body))

    def h1_get_latencies(loaded: bool, h2: H2 | None, slow_state: dict) -> tuple[list[float], list[float]]:
        s = socket.create_connection((ADDRESS, 80))
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        h1, h2l = [], []
        req = f"GET {PAGE} HTTP/1.1\r\nHost: {ADDRESS}\r\n\r\n".encode()
        for _ in range(SAMPLES):
            if loaded and (slow_state["id"] is None or slow_state["id"] in h2.done):
                slow_state["id"] = h2.request(*slow_req)
                slow_state["count"] += 1
            t = time.perf_counter()
            s.sendall(req)
            got = b""
            while True:
                got += s.recv(65536)
                head, _, rest = got.partition(b"\r\n\r\n")
                if _ and b"Content-Length:" in head:
                    length = int(head.split(b"Content-Length: ")[1].split(b"\r\n")[0])
                    if len(rest) >= length:
                        break
            assert got.startswith(b"HTTP/1.1 200 "), got[:100]
            h1.append(time.perf_counter() - t)
            t = time.perf_counter()
            sid = h2.request("GET", PAGE)
            while sid not in h2.done:
                h2.pump(1.0)
            h2l.append(time.perf_counter() - t)
            pause = time.perf_counter() + PACE
            while time.perf_counter() < pause:
                h2.pump(max(0.0, pause - time.perf_counter()))
        s.close()
        return h1, h2l

    h2 = H2()
    state = {"id": None, "count": 0}
    idle_h1, idle_h2 = h1_get_latencies(False, h2, state)
    busy_h1, busy_h2 = h1_get_latencies(True, h2, state)
    while state["id"] is not None and state["id"] not in h2.done:
        h2.pump(1.0)
    return {"slow": slow, "slow_requests": state["count"],
            "idle": {"h1_other_connection": percentiles(idle_h1), "h2_same_connection": percentiles(idle_h2)},
            "busy": {"h1_other_connection": percentiles(busy_h1), "h2_same_connection": percentiles(busy_h2)}}


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", type=Path, default=PROJECT_DIR / "build" / "release")
    parser.add_argument("--slow", choices=["login", "vlan"], default="login")
    parser.add_argument("--client", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--cookie", default="", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.client:
        print(json.dumps(client(args.slow, args.cookie)))
        return 0

    sys.path.insert(0, str(PROJECT_DIR / "tests" / "sim"))
    from device import Device  # noqa: E402
    hashed = subprocess.run(["mkpasswd", "-m", "yescrypt", "bench"], capture_output=True, text=True,
                            check=True).stdout.strip()
    device = Device()
    try:
        device.start(args.build_dir, shadow_text=f"root:*:19700:0:99999:7:::\nbench:{hashed}:19700:0:99999:7:::\n")
        cookie = ""
        if args.slow == "vlan":
            # The action's first command takes five seconds.
            mount = device.state / "sim" / "bin" / "mount"
            mount.write_text("#!/bin/bash\nsleep 5\n")
            out = device.exec_in_netns(
                ["curl", "-sk", "-D-", "-o/dev/null", "-F", "username=bench", "-F", "password=bench",
                 f"https://{ADDRESS}/login"]).stdout
            cookie = next(line.split(":", 1)[1].split(";")[0].strip()
                          for line in out.splitlines() if line.lower().startswith("set-cookie"))
        result = device.exec_in_netns([sys.executable, __file__, "--client", "--slow", args.slow,
                                       "--cookie", cookie], timeout=600)
        if result.returncode != 0:
            print(result.stderr, file=sys.stderr)
            return 1
        print(json.dumps(json.loads(result.stdout), indent=2))
    finally:
        try:
            device.stop(__import__("signal").SIGINT, timeout=5)
        except Exception:
            pass
        device.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
