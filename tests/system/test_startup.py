"""Start-up: the start line, failures before anything is served, the log filter."""

import subprocess

import pytest

from client import ACCESS_RE, START_LINE_RE, access_lines, curl, curl_fails


def test_start_line_is_the_first_record(device):
    lines = device.stderr_text().splitlines()
    assert lines, "nothing logged"
    assert START_LINE_RE.match(lines[0]), lines[0]
    assert sum(bool(START_LINE_RE.match(line)) for line in lines) == 1


def _other_key() -> str:
    return subprocess.run(["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt",
                           "ec_paramgen_curve:prime256v1"],
                          check=True, capture_output=True, text=True).stdout


@pytest.mark.parametrize("key", [
    False,
    "this is not a PEM file\n",
    None,  # a valid key that does not belong to cert.pem
], ids=["missing", "not-pem", "mismatch"])
def test_bad_key_stops_start_up_before_any_port(make_device, key):
    dev = make_device(key=_other_key() if key is None else key)
    assert dev.wait(timeout=15) != 0
    lines = dev.stderr_text().splitlines()
    assert START_LINE_RE.match(lines[0]), lines
    failure = "\n".join(lines[1:])
    assert "key" in failure.lower(), failure
    assert not access_lines(dev)
    for url in ("http://10.0.0.2/", "https://10.0.0.2/"):
        assert curl_fails(dev, url)


@pytest.mark.parametrize("mode, warned", [(0o600, False), (0o400, False), (0o640, True),
                                         (0o644, True)], ids=oct)
def test_warns_when_the_key_is_readable_by_others(make_device, mode, warned):
    dev = make_device(key_mode=mode)
    assert dev.running(), dev.stderr_text()
    assert curl(dev, "/").status == 200  # a warning, not a refusal
    warnings = [line for line in dev.stderr_text().splitlines() if " WARN  " in line]
    assert bool(warnings) == warned, warnings
    if warned:
        assert "key.pem" in warnings[0] and f"mode {mode:04o}" in warnings[0]
    key_lines = (dev.home / "key.pem").read_text().splitlines()
    assert not any(k in dev.stderr_text() for k in key_lines if "-----" not in k)


def test_without_the_address_exits_with_status_1(make_device):
    dev = make_device(address=False)
    assert dev.wait(timeout=15) == 1
    lines = dev.stderr_text().splitlines()
    assert START_LINE_RE.match(lines[0]), lines
    assert len(lines) > 1, "the bind error is not reported"


@pytest.mark.parametrize("env, start_line, access", [
    ({}, True, True),
    ({"WEBSERVER_LOG": "info"}, True, True),
    ({"WEBSERVER_LOG": "warn"}, False, False),
    ({"WEBSERVER_LOG": "error"}, False, False),
], ids=["unset", "info", "warn", "error"])
def test_log_filter(make_device, env, start_line, access):
    dev = make_device(env=env)
    assert dev.running(), dev.stderr_text()
    for path in ("/web/templates/", "/nothing-here"):
        assert curl(dev, path, scheme="http").status == 404
    assert dev.stop() == 0
    lines = dev.stderr_text().splitlines()
    assert any(START_LINE_RE.match(line) for line in lines) == start_line
    assert sum(bool(ACCESS_RE.match(line)) for line in lines) == (2 if access else 0)
    if not start_line:
        assert not any(" INFO " in line for line in lines), lines
