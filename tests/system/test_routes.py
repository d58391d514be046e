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
