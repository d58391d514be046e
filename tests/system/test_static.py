"""The static mounts and the file answer: types, validators, conditionals, ranges, and paths
that must not leave their directory."""

import gzip

import pytest

from client import TRANSPORTS, curl, login

PROBE = "<!doctype html><html><body><p>probe page \u00e9</p></body></html>\n" * 40


@pytest.fixture(scope="module")
def probe(device):
    """A page of our own in web/templates, so these tests do not depend on the real ones."""
    path = device.home / "web" / "templates" / "sysprobe.html"
    path.write_text(PROBE)
    (device.home / "web" / "templates" / ".hidden").write_text("hidden\n")
    (device.home / "web" / "templates" / "subdir").mkdir(exist_ok=True)
    (device.home / "web" / "fonts" / "probe.woff2").write_bytes(bytes(range(256)) * 4)
    css = device.home / "web" / "font-awesome-4.7.0" / "css"
    css.mkdir(parents=True, exist_ok=True)
    (css / "probe.css").write_text("p { color: black; }\n")
    return path


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_file_answer(device, probe, transport):
    r = curl(device, "/web/templates/sysprobe.html", **TRANSPORTS[transport])
    assert r.status == 200
    assert r.body == probe.read_bytes()
    assert r.header("content-type") == "text/html; charset=utf-8"
    disposition = r.header("content-disposition")
    assert disposition and disposition.startswith("inline"), disposition
    assert "sysprobe.html" in disposition
    assert r.header("etag")
    assert r.header("last-modified")
    assert int(r.header("content-length") or len(r.body)) == len(r.body)


@pytest.mark.parametrize("path, content_type, disposition", [
    ("/web/templates/sysprobe.html", "text/html; charset=utf-8", "inline"),
    ("/web/font-awesome-4.7.0/css/probe.css", "text/css; charset=utf-8", "inline"),
    ("/web/fonts/probe.woff2", None, "attachment"),
])
def test_content_type_and_disposition_follow_the_extension(device, probe, path, content_type,
                                                           disposition):
    r = curl(device, path)
    assert r.status == 200
    if content_type:
        assert r.header("content-type") == content_type
    else:
        assert not r.header("content-type").startswith("text/")
    assert r.header("content-disposition").startswith(disposition)


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_conditional_requests(device, probe, transport):
    t = TRANSPORTS[transport]
    first = curl(device, "/web/templates/sysprobe.html", **t)
    etag, modified = first.header("etag"), first.header("last-modified")

    for headers in ({"If-None-Match": etag}, {"If-None-Match": f'"other", {etag}'},
                    {"If-Modified-Since": modified}):
        r = curl(device, "/web/templates/sysprobe.html", headers=headers, **t)
        assert (r.status, r.body) == (304, b""), headers
        assert r.header("etag") == etag

    # A stale validator gets the whole file; If-None-Match wins over If-Modified-Since.
    r = curl(device, "/web/templates/sysprobe.html",
             headers={"If-None-Match": '"stale"', "If-Modified-Since": modified}, **t)
    assert (r.status, r.body) == (200, probe.read_bytes())


def test_changed_file_is_served_at_once(device, probe):
    before = curl(device, "/web/templates/sysprobe.html")
    try:
        probe.write_text(PROBE + "<p>changed</p>\n")
        after = curl(device, "/web/templates/sysprobe.html",
                     headers={"If-None-Match": before.header("etag")})
        assert after.status == 200
        assert after.body.endswith(b"<p>changed</p>\n")
        assert after.header("etag") != before.header("etag")
    finally:
        probe.write_text(PROBE)


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_range_requests(device, probe, transport):
    t = TRANSPORTS[transport]
    data = probe.read_bytes()
    size = len(data)
    r = curl(device, "/web/templates/sysprobe.html", headers={"Range": "bytes=0-9"}, **t)
    assert r.status == 206
    assert r.body == data[:10]
    assert r.header("content-range") == f"bytes 0-9/{size}"

    r = curl(device, "/web/templates/sysprobe.html", headers={"Range": "bytes=-5"}, **t)
    assert (r.status, r.body) == (206, data[-5:])

    r = curl(device, "/web/templates/sysprobe.html",
             headers={"Range": f"bytes={size + 10}-"}, **t)
    assert r.status == 416
    assert r.header("content-range") == f"bytes */{size}"


def test_head_answers_like_get_without_body(device, probe):
    r = curl(device, "/web/templates/sysprobe.html", head=True)
    assert r.status == 200
    assert r.body == b""
    assert int(r.header("content-length")) == len(probe.read_bytes())


@pytest.mark.parametrize("path, status", [
    ("/web/templates/", 404),
    ("/web/templates/subdir", 404),
    ("/web/templates/subdir/", 404),
    ("/web/templates/missing.html", 404),
    ("/web/templates/.hidden", 400),
    ("/web/templates/%2ehidden", 400),
    ("/web/templates/subdir/.x", 400),
    ("/web/fonts/", 404),
    ("/web/font-awesome-4.7.0/", 404),
])
def test_directories_missing_and_hidden_files(device, probe, path, status):
    r = curl(device, path)
    assert r.status == status
    assert b"hidden" not in r.body


# key.pem and cert.pem sit in the working directory, two levels above every mount.
ESCAPES = [
    "/web/templates/../../key.pem",
    "/web/templates/..%2f..%2fkey.pem",
    "/web/templates/..%2F..%2Fkey.pem",
    "/web/templates/%2e%2e/%2e%2e/key.pem",
    "/web/templates/%2e%2e%2f%2e%2e%2fkey.pem",
    "/web/templates/subdir/../../../key.pem",
    "/web/templates/..%5c..%5ckey.pem",
    "/web/templates/%252e%252e/%252e%252e/key.pem",
    "/web/fonts/..%2f..%2fcert.pem",
    "/web/font-awesome-4.7.0/css/..%2f..%2f..%2fkey.pem",
    "/web/templates/..%2f..%2f..%2f..%2fetc%2fshadow",
    "/web/templates/%2fetc%2fshadow",
    "/web/templates//etc/shadow",
]


@pytest.mark.parametrize("transport", ["http/1.1:80", "h2:443"])
@pytest.mark.parametrize("path", ESCAPES)
def test_paths_never_leave_the_mount(device, probe, transport, path):
    r = curl(device, path, path_as_is=True, **TRANSPORTS[transport])
    assert r.status in (400, 404), r.status
    for secret in (b"PRIVATE KEY", b"CERTIFICATE", b"root:"):
        assert secret not in r.body


@pytest.mark.needs_templates
def test_login_template_is_public(device):
    r = curl(device, "/web/templates/login.html")
    assert r.status == 200
    assert r.header("content-type") == "text/html; charset=utf-8"
    assert r.body == (device.home / "web" / "templates" / "login.html").read_bytes()
    assert b'name="username"' in r.body or b"name='username'" in r.body


@pytest.fixture(scope="module")
def public_files(device):
    public = device.home / "web" / "public"
    (public / "sysinfo.log").write_text("probe log\n")
    (public / ".hidden").write_text("hidden\n")
    return public


@pytest.mark.needs_login
def test_public_files_need_a_login(device, public_files):
    redirect = (device.home / "web" / "templates" / "redirlog.html").read_bytes()
    for path in ("/web/public/sysinfo.log", "/web/public/", "/web/public/.hidden"):
        r = curl(device, path)
        assert (r.status, r.body) == (200, redirect), path
        r = curl(device, path, cookie="0" * 32)
        assert (r.status, r.body) == (200, redirect), path


@pytest.mark.needs_login
def test_public_files_with_a_login(device, public_files):
    token = login(device, "user", "user")
    assert token
    r = curl(device, "/web/public/sysinfo.log", cookie=token)
    assert (r.status, r.body) == (200, b"probe log\n")
    assert r.header("content-type") == "text/plain; charset=utf-8"
    assert curl(device, "/web/public/", cookie=token).status == 404
    assert curl(device, "/web/public/.hidden", cookie=token).status == 400
    r = curl(device, "/web/public/..%2f..%2fkey.pem", cookie=token, path_as_is=True)
    assert r.status in (400, 404) and b"PRIVATE KEY" not in r.body


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_text_assets_and_pages_go_gzip_coded_to_a_browser_only(device, transport):
    t = TRANSPORTS[transport]
    for path, installed in (("/web/templates/style.css", "web/templates/style.css"),
                            ("/web/font-awesome-4.7.0/css/font-awesome.min.css",
                             "web/font-awesome-4.7.0/css/font-awesome.min.css"),
                            ("/", "web/templates/login.html")):
        plain = curl(device, path, **t)
        assert plain.body == (device.home / installed).read_bytes()
        assert (plain.header("content-encoding"), plain.header("vary")) == (None, None)
        coded = curl(device, path, headers={"Accept-Encoding": "gzip, deflate, br"}, **t)
        assert (coded.status, coded.header("content-encoding"), coded.header("vary")) == (
            200, "gzip", "Accept-Encoding"), path
        assert coded.header("content-type") == plain.header("content-type")
        assert coded.header("etag") != plain.header("etag")
        assert gzip.decompress(coded.body) == plain.body
        again = curl(device, path, headers={"Accept-Encoding": "gzip", "If-None-Match": coded.header("etag")}, **t)
        assert again.status == 304


def test_fonts_are_small_and_kept_a_day(device):
    fonts = [("/web/fonts/Inter-Regular-latin.woff2", 40_000),
             ("/web/fonts/Inter-SemiBold-latin.woff2", 40_000),
             ("/web/font-awesome-4.7.0/fonts/fontawesome-webfont.woff2", 20_000)]
    for path, at_most in fonts:
        r = curl(device, path)
        assert (r.status, r.header("cache-control")) == (200, "max-age=86400"), path
        assert 1000 < len(r.body) <= at_most, (path, len(r.body))
    assert curl(device, "/web/templates/style.css").header("cache-control") is None
