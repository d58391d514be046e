"""The HTTPS listener: protocol versions and the choice of HTTP version by ALPN."""

import re

import pytest

from client import curl, http11_get, s_client


def test_tls12_is_accepted_and_tls13_refused(device):
    tls12 = s_client(device, "-tls1_2", request=http11_get("/nothing-here"))
    assert tls12.protocol == "TLSv1.2", tls12.output
    assert re.search(r"^HTTP/1\.1 404 ", tls12.output, re.M), tls12.output

    tls13 = s_client(device, "-tls1_3")
    assert tls13.returncode != 0
    assert tls13.protocol is None, tls13.output


def test_default_client_gets_tls12(device):
    r = s_client(device)
    assert r.protocol == "TLSv1.2", r.output


@pytest.mark.parametrize("offer, selected", [
    ("h2,http/1.1", "h2"),
    ("http/1.1,h2", "h2"),
    ("h2", "h2"),
    ("http/1.1", "http/1.1"),
    ("spdy/3,foo", None),
    (None, None),
], ids=["h2-first", "h2-second", "h2-only", "http1-only", "unknown", "no-alpn"])
def test_alpn_selection(device, offer, selected):
    args = ["-alpn", offer] if offer else []
    r = s_client(device, *args, request=None if selected == "h2" else http11_get("/nothing"))
    assert r.protocol, r.output
    assert r.alpn == selected, r.output
    if selected != "h2":
        # Without h2 the connection speaks HTTP/1.1.
        assert re.search(r"^HTTP/1\.1 404 ", r.output, re.M), r.output


def test_h2_by_alpn_serves_requests(device):
    r = curl(device, "/nothing-here", http2=True)
    assert (r.version, r.status) == ("2", 404)
    r = device.exec_in_netns(["nghttp", "-v", "--timeout=10", "https://10.0.0.2/config/"],
                             timeout=20)
    assert "h2" in r.stdout and ":status: 404" in r.stdout, r.stdout + r.stderr


def test_a_session_resumes_with_its_ticket(device, tmp_path_factory):
    session = tmp_path_factory.mktemp("tls", numbered=True) / "session.pem"
    first = s_client(device, "-sess_out", str(session), request=http11_get("/nothing"))
    assert first.protocol == "TLSv1.2", first.output
    assert re.search(r"TLS session ticket:\s*\n\s*0000 - ", first.output), first.output
    again = s_client(device, "-sess_in", str(session), request=http11_get("/nothing"))
    assert re.search(r"^Reused, TLSv1\.2", again.output, re.M), again.output
