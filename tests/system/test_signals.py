"""Stopping: SIGTERM lets running requests finish, SIGINT and SIGQUIT stop at once; exit 0."""

import signal

import pytest

from client import SlowPost, access_lines, curl_fails


def test_idle_server_stops_with_status_0(make_device):
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGQUIT):
        dev = make_device()
        assert dev.stop(sig, timeout=40) == 0, sig


@pytest.mark.needs_login
def test_sigterm_lets_a_running_request_finish(make_device):
    dev = make_device()
    client = SlowPost(dev, "/login", chunks=10, pause=0.5)
    try:
        client.wait_sending()
        dev.send_signal(signal.SIGTERM)
        # While the upload still trickles in, no new connection is taken.
        assert curl_fails(dev, "http://10.0.0.2/", timeout=3)
        report = client.finish(timeout=45)
    finally:
        client.kill()
    status = dev.wait(timeout=40)
    assert "SENT" in report and "ANSWER HTTP/1.1 200" in report, (report, status)
    assert status == 0
    posts = [m for m in access_lines(dev) if m["agent"] == "slow-client"]
    assert len(posts) == 1 and posts[0]["request"] == "POST /login HTTP/1.1"


@pytest.mark.needs_login
@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGQUIT], ids=["SIGINT", "SIGQUIT"])
def test_sigint_and_sigquit_do_not_wait_for_requests(make_device, sig):
    dev = make_device()
    # The upload would take 20 s; stopping at once means it never gets its answer.
    client = SlowPost(dev, "/login", chunks=40, pause=0.5)
    try:
        client.wait_sending()
        dev.send_signal(sig)
        assert dev.wait(timeout=40) == 0
        report = client.finish(timeout=30)
    finally:
        client.kill()
    assert "ANSWER none" in report, report
