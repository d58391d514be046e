"""The access log: exactly one record per request, in the fixed layout, for every kind of
answer and both HTTP versions."""

from client import TRANSPORTS, access_lines, curl

# method, path, transport, extra headers, expected status
REQUESTS = [
    ("GET", "/web/templates/logprobe.html?v=1", "http/1.1:80",
     {"Referer": "http://10.0.0.2/config", "User-Agent": "probe-1"}, 200),
    ("GET", "/web/templates/logprobe.html", "h2:443", {"User-Agent": "probe-2"}, 200),
    ("GET", "/web/templates/logprobe.html", "http/1.1:443",
     {"User-Agent": "probe-3", "Range": "bytes=0-3"}, 206),
    ("HEAD", "/web/templates/logprobe.html", "http/1.1:80", {"User-Agent": "probe-4"}, 200),
    ("GET", "/no/such/path", "h2:443", {"User-Agent": "probe-5"}, 404),
    ("GET", "/login", "http/1.1:80", {"User-Agent": "probe-6"}, 405),
    ("POST", "/", "http/1.1:443", {"User-Agent": "probe-7"}, 404),
    ("GET", "/web/templates/.hidden", "h2:443", {"User-Agent": "probe-8"}, 400),
    ("GET", "/web/templates/logprobe.html", "http/1.1:80", {"User-Agent": ""}, 200),
]


def test_one_record_per_request(make_device):
    dev = make_device()
    page = b"<html><body>access log probe</body></html>\n"
    (dev.home / "web" / "templates" / "logprobe.html").write_bytes(page)

    answers = []
    for method, path, transport, headers, status in REQUESTS:
        r = curl(dev, path, method=None if method in ("GET", "HEAD") else method,
                 head=method == "HEAD", headers=headers, **TRANSPORTS[transport])
        assert r.status == status, (method, path)
        answers.append(r)
    # The graceful stop lets every record be written before the log is read.
    assert dev.stop() == 0

    records = access_lines(dev)
    assert len(records) == len(REQUESTS), [m.group(0) for m in records]
    by_agent = {m["agent"]: m for m in records}
    for (method, path, transport, headers, status), r in zip(REQUESTS, answers):
        agent = headers.get("User-Agent") or "-"
        m = by_agent[agent]
        version = "HTTP/2.0" if transport.startswith("h2") else "HTTP/1.1"
        assert m["addr"] == "10.0.0.2"
        assert m["request"] == f"{method} {path} {version}"
        assert int(m["status"]) == status
        assert int(m["bytes"]) == len(r.body)
        assert m["referer"] == headers.get("Referer", "-")
        assert float(m["seconds"]) >= 0

    # Handlers log nothing of their own: after the start line only access records follow.
    lines = dev.stderr_text().splitlines()
    assert "HTTP Server on 10.0.0.2:80" in lines[0]
    assert all("webserver_zq417::access]" in line for line in lines[1:]), lines

