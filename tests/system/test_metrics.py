"""The metrics page: who may read it, that Prometheus' own checker takes it, and that it counts."""

import re
import subprocess

from client import TRANSPORTS, curl, login

PROMTOOL = "/opt/webserver-tools/bin/promtool"


def samples(text):
    return {m.group(1): float(m.group(2))
            for m in re.finditer(r"^([a-z_]+(?:\{[^}]*\})?) (\S+)$", text, re.M)}


def test_metrics_need_a_login(device):
    r = curl(device, "/metrics")
    assert r.status == 401


def test_metrics_pass_promtool_and_count_what_happens(device):
    token = login(device, "user", "user")
    login(device, "user", "wrong")
    curl(device, "/no/such/page", **TRANSPORTS["h2:443"])
    r = curl(device, "/metrics", cookie=token)
    assert (r.status, r.header("content-type"), r.header("cache-control")) == (
        200, "text/plain; version=0.0.4; charset=utf-8", "no-store")
    checked = subprocess.run([PROMTOOL, "check", "metrics"], input=r.body, capture_output=True)
    assert checked.returncode == 0, checked.stdout + checked.stderr

    first = samples(r.body.decode())
    assert first['webserver_login_attempts_total{outcome="success"}'] == 1
    assert first['webserver_login_attempts_total{outcome="failure"}'] == 1
    assert first['webserver_http_requests_total{protocol="HTTP/2",code="404"}'] == 1
    assert first["webserver_connections_open"] >= 1
    assert first["device_uptime_seconds"] > 0
    assert first['device_memory_bytes{kind="total"}'] > 0
    assert any(k.startswith("device_cpu_seconds_total") for k in first)
    assert any(k.startswith("device_filesystem_bytes") for k in first)

    again = samples(curl(device, "/metrics", cookie=token).body.decode())
    ok = 'webserver_http_requests_total{protocol="HTTP/1.1",code="200"}'
    assert again[ok] == first[ok] + 1
