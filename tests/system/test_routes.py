"""Answers of the route table that need no login, over every listener and HTTP version."""

import pytest

from client import TRANSPORTS, curl

# method, path, status; all of these answers have an empty body.
EMPTY_ANSWERS = [
    ("GET", "/login", 405),
    ("PUT", "/landing", 405),
    ("POST", "/config", 405),
    ("POST", "/", 404),
    ("DELETE", "/", 404),
    ("GET", "/config/vlan_post", 404),
    ("GET", "/config/", 404),
    ("GET", "/login/", 404),
    ("GET", "/Login", 404),
    ("GET", "/settings/portconf", 404),
    ("GET", "/no/such/path", 404),
    ("GET", "/web", 404),
    ("DELETE", "/web/templates/login.html", 405),
    ("POST", "/web/fonts/any.woff2", 405),
]


@pytest.mark.parametrize("transport", TRANSPORTS)
@pytest.mark.parametrize("method, path, status", EMPTY_ANSWERS,
                         ids=[f"{m} {p}" for m, p, _ in EMPTY_ANSWERS])
def test_router_answers(device, transport, method, path, status):
    r = curl(device, path, method=method, **TRANSPORTS[transport])
    assert r.status == status
    assert r.body == b""


def test_query_string_is_not_part_of_the_path(device):
    assert curl(device, "/login?x=1").status == 405
    assert curl(device, "/config/vlan_post?a=b").status == 404


@pytest.mark.needs_templates
@pytest.mark.parametrize("path", ["/", "/web/templates/login.html", "/landing", "/config/vlan"])
def test_same_answer_on_both_listeners(device, path):
    answers = {name: curl(device, path, **t) for name, t in TRANSPORTS.items()}
    first = answers["http/1.1:80"]
    assert first.status == 200
    for name, r in answers.items():
        assert (r.status, r.header("content-type"), r.body) == \
               (first.status, first.header("content-type"), first.body), name


# Every answer forbids framing by another site and content sniffing, and keeps the referrer on
# its own origin, once each: pages, the router's own answers, static files with their 304 and
# 206, the API's JSON and the refusals the server makes before any route sees the request.
ANSWER_FIELDS = {
    "x-frame-options": "DENY",
    "content-security-policy": "frame-ancestors 'none'",
    "x-content-type-options": "nosniff",
    "referrer-policy": "same-origin",
}

ANSWER_KINDS = {
    "page": (dict(path="/"), 200),
    "redirect page": (dict(path="/landing"), 200),
    "static file": (dict(path="/web/templates/login.html"), 200),
    "static range": (dict(path="/web/templates/login.html", headers={"Range": "bytes=0-9"}), 206),
    "static not modified": (dict(path="/web/templates/login.html", etag=True), 304),
    "api refusal": (dict(path="/api/state"), 401),
    "no route": (dict(path="/no/such/path"), 404),
    "wrong method": (dict(path="/login"), 405),
    "bad authority": (dict(path="/", headers={"Host": "user@10.0.0.2"}), 400),
    "head too large": (dict(path="/", headers={"X-Big": "h" * 17 * 1024}), 431),
    "body too large": (dict(path="/login", method="POST", data=b"x" * 70000,
                            headers={"Content-Type": "multipart/form-data; boundary=b"}), 413),
}


@pytest.mark.needs_templates
@pytest.mark.parametrize("transport", TRANSPORTS)
@pytest.mark.parametrize("kind", ANSWER_KINDS)
def test_every_answer_carries_the_fixed_fields(device, transport, kind):
    request, status = ANSWER_KINDS[kind]
    if kind == "body too large" and TRANSPORTS[transport].get("http2"):
        # The 413 is followed by a reset of the stream still uploading (RFC 9113 8.1); curl
        # reports that as a framing error when the reset reaches it first. The 413 and its
        # fields are made in one place for both protocols; the HTTP/1 rows hold it.
        pytest.skip("curl may drop an HTTP/2 answer that a stream reset follows")
    request = dict(request)
    if request.pop("etag", False):
        etag = curl(device, request["path"], **TRANSPORTS[transport]).header("etag")
        request["headers"] = {"If-None-Match": etag}
    r = curl(device, **request, **TRANSPORTS[transport])
    assert r.status == status
    for name, value in ANSWER_FIELDS.items():
        assert r.header_all(name) == [value], (name, r.headers)
