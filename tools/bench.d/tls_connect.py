#!/usr/bin/env python3
"""Connection load of tools/bench: a TLS 1.2 connection per GET.

    tls_connect.py HOST PORT PATH --mode new|resume (--seconds S | --count N) [--clients C]
                   [--ciphers LIST]

Each of C client processes opens connections one after the other; every connection does one
handshake and one GET with "Connection: close", and reads the answer to its end. --mode new
offers no session, so every handshake is a full one; --mode resume first makes one full
handshake per client (not counted) and then offers the last session it was given (ticket or id)
on every connection. Prints one JSON object: connections made, answers that were 200 with the
whole body, handshakes the server resumed (and how many of them from a session ticket), errors (with the first one), and the protocol and
cipher negotiated.
"""

from __future__ import annotations

import argparse
import json
import multiprocessing
import re
import socket
import ssl
import sys
import time


def context(ciphers: str | None) -> ssl.SSLContext:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.minimum_version = ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    if ciphers:
        ctx.set_ciphers(ciphers)
    return ctx


def one_get(ctx, host: str, port: int, request: bytes, session):
    """One connection: (whole 200 answer?, resumed?, resumed by a ticket?, session to offer next,
    version, cipher)."""
    with socket.create_connection((host, port), timeout=10) as raw:
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with ctx.wrap_socket(raw, server_hostname=host, session=session) as tls:
            tls.sendall(request)
            data = bytearray()
            while True:
                chunk = tls.recv(65536)
                if not chunk:
                    break
                data += chunk
            head, _, body = bytes(data).partition(b"\r\n\r\n")
            m = re.match(rb"HTTP/1\.[01] (\d{3})", head)
            length = re.search(rb"(?im)^content-length:\s*(\d+)\s*$", head)
            whole = bool(m and m.group(1) == b"200" and length and int(length.group(1)) == len(body))
            ticket = tls.session_reused and session is not None and session.has_ticket
            return (whole, tls.session_reused, ticket, tls.session, tls.version(),
                    tls.cipher()[0])


def client(args, deadline: float, count: int, queue) -> None:
    ctx = context(args.ciphers)
    request = (f"GET {args.path} HTTP/1.1\r\nHost: {args.host}\r\nUser-Agent: tools/bench\r\n"
               "Connection: close\r\n\r\n").encode()
    result = {"connections": 0, "ok": 0, "resumed": 0, "tickets": 0, "errors": 0, "first_error": "",
              "protocol": "", "cipher": ""}
    session = None
    try:
        if args.mode == "resume":
            session = one_get(ctx, args.host, args.port, request, None)[3]
    except (OSError, ssl.SSLError) as e:
        result["errors"] += 1
        result["first_error"] = f"{type(e).__name__}: {e}"
    while (time.monotonic() < deadline) if count == 0 else (result["connections"] < count):
        result["connections"] += 1
        try:
            whole, reused, ticket, new_session, version, cipher = one_get(
                ctx, args.host, args.port, request, session if args.mode == "resume" else None)
        except (OSError, ssl.SSLError) as e:
            result["errors"] += 1
            result["first_error"] = result["first_error"] or f"{type(e).__name__}: {e}"
            continue
        result["ok"] += whole
        result["resumed"] += reused
        result["tickets"] += ticket
        result["protocol"], result["cipher"] = version, cipher
        if args.mode == "resume" and new_session is not None:
            session = new_session
    queue.put(result)


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("host")
    parser.add_argument("port", type=int)
    parser.add_argument("path")
    parser.add_argument("--mode", choices=("new", "resume"), required=True)
    parser.add_argument("--seconds", type=float, default=0)
    parser.add_argument("--count", type=int, default=0, help="connections per client")
    parser.add_argument("--clients", type=int, default=2)
    parser.add_argument("--ciphers")
    args = parser.parse_args()
    if (args.seconds > 0) == (args.count > 0):
        parser.error("give one of --seconds and --count")
    queue = multiprocessing.Queue()
    started = time.monotonic()
    deadline = started + args.seconds
    procs = [multiprocessing.Process(target=client, args=(args, deadline, args.count, queue))
             for _ in range(args.clients)]
    for p in procs:
        p.start()
    results = [queue.get() for _ in procs]
    for p in procs:
        p.join()
    elapsed = time.monotonic() - started
    total = {k: sum(r[k] for r in results) for k in ("connections", "ok", "resumed", "tickets", "errors")}
    total["seconds"] = elapsed
    total["first_error"] = next((r["first_error"] for r in results if r["first_error"]), "")
    total["protocol"] = next((r["protocol"] for r in results if r["protocol"]), "")
    total["cipher"] = next((r["cipher"] for r in results if r["cipher"]), "")
    print(json.dumps(total))
    return 0


if __name__ == "__main__":
    sys.exit(main())
