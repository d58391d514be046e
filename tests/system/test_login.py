"""Logging in against the device's shadow file, the one-login rule, and what each kind of
account is answered on every template route."""

import os
import re
import signal
import subprocess
import time

import pytest

from client import TRANSPORTS, curl, login

PASSWORD = "s3cret pass"


def mkpasswd(method: str, password: str = PASSWORD) -> str:
    return subprocess.run(["mkpasswd", "-m", method, password], check=True, capture_output=True,
                          text=True).stdout.strip()


def openssl_passwd(flag: str, password: str = PASSWORD) -> str:
    return subprocess.run(["openssl", "passwd", flag, password], check=True,
                          capture_output=True, text=True).stdout.strip()


def schemes() -> dict[str, str]:
    bcrypt = mkpasswd("bcrypt")
    return {
        "des": mkpasswd("descrypt"),
        "bsdi": mkpasswd("bsdicrypt"),
        "md5": mkpasswd("md5crypt"),
        "md5ossl": openssl_passwd("-1"),
        "bcrypt2b": bcrypt,
        "bcrypt2a": "$2a$" + bcrypt[4:],
        "bcrypt2y": "$2y$" + bcrypt[4:],
        "sha256": mkpasswd("sha256crypt"),
        "sha512": mkpasswd("sha512crypt"),
        "sha512ossl": openssl_passwd("-6"),
        "yescrypt": mkpasswd("yescrypt"),
    }


REFUSED = {  # accounts that never log in, whatever the password
    "lockedbang": lambda: "!" + mkpasswd("sha512crypt"),
    "lockedstar": lambda: "*",
    "emptyhash": lambda: "",
    "gostyes": lambda: mkpasswd("gost-yescrypt"),
}


TODAY = int(time.time()) // 86400

# Accounts with the right password and shadow(5) ageing fields (last change, min, max, warn,
# inactive, expire; days since 1970), and why each is refused (None: it logs in).
AGEING = {
    "expiredzero": ("19700:0:99999:7::0", "account-expired"),  # "chage -E 0"
    "expiredtoday": (f"19700:0:99999:7::{TODAY}", "account-expired"),
    "expirestomorrow": (f"19700:0:99999:7::{TODAY + 2}", None),
    "mustchange": ("0:0:99999:7::", "must-change"),
    "pwexpired": (f"{TODAY - 40}:0:30:7::", "expired"),
    "pwgrace": (f"{TODAY - 33}:0:30:7:5:", "expired"),
    "pwinactive": (f"{TODAY - 40}:0:30:7:5:", "inactive"),
    "noageing": (":::::", None),
}


@pytest.fixture(scope="module")
def accounts():
    return {**schemes(), **{u: make() for u, make in REFUSED.items()}}


@pytest.fixture(scope="module")
def device(build_dir, test_shadow, accounts):
    import device as sim
    shadow = test_shadow + "".join(f"{u}:{h}:19700:0:99999:7:::\n" for u, h in accounts.items())
    shadow += "".join(f"{u}:{mkpasswd('yescrypt')}:{fields}:\n"
                      for u, (fields, _) in AGEING.items())
    with sim.Device() as dev:
        dev.start(build_dir, shadow_text=shadow)
        assert dev.running(), dev.stderr_text()
        yield dev


def template_name(r) -> str:
    """Which template answered: the name from Content-Disposition."""
    m = re.search(r'filename="([^"]+)\.html"', r.header("content-disposition") or "")
    return m.group(1) if m else f"<{r.status} {r.body[:60]!r}>"


@pytest.mark.parametrize("user", [
    "des", "bsdi", "md5", "md5ossl", "bcrypt2b", "bcrypt2a", "bcrypt2y", "sha256", "sha512",
    "sha512ossl", "yescrypt"])
def test_every_scheme_logs_in_with_the_right_password_only(device, user):
    # Differs within the first eight characters, all that traditional DES reads.
    assert login(device, user, "x" + PASSWORD) is None
    token = login(device, user, PASSWORD)
    assert token and re.fullmatch(r"[0-9a-f]{32}", token)
    assert template_name(curl(device, "/", cookie=token)) == "landing"


@pytest.mark.parametrize("user", list(REFUSED) + ["nosuchuser", ""])
def test_refused_accounts_get_the_login_page(device, user):
    r = curl(device, "/login", method="POST", form={"username": user, "password": PASSWORD})
    assert r.status == 200
    assert template_name(r) == "login"
    assert not r.header_all("set-cookie")
    assert r.header("x-outcome") == "failure"


@pytest.mark.parametrize("user", list(AGEING))
def test_password_ageing(device, user):
    refused = AGEING[user][1]
    r = curl(device, "/login", method="POST", form={"username": user, "password": PASSWORD})
    assert r.status == 200
    tokens = [v for v in r.header_all("set-cookie") if v.startswith("login_token=")]
    if refused is None:
        assert template_name(r) == "landing" and tokens
        assert r.header("x-outcome") == "success"
        return
    assert template_name(r) == "login" and not tokens
    assert r.header("x-outcome") == "failure"
    assert r.header("x-login-refused") == refused
    # The page's script learns the reason from a cookie it can read.
    assert f"login_refused={refused}; Max-Age=60; Path=/; SameSite=Strict" in r.header_all("set-cookie")


def add_addresses(dev, addresses):
    for a in addresses:
        subprocess.run(["ip", "-n", dev.name, "addr", "add", f"{a}/32", "dev", "lo"], check=True)


def test_a_correct_login_gets_through_while_many_addresses_guess(device):
    guessers = [f"10.0.1.{i}" for i in range(1, 17)]
    newcomer = "10.0.2.1"
    add_addresses(device, guessers + [newcomer])
    # Three loops per address, each guessing as fast as it is answered, for at most 40 s. Most
    # of their attempts are turned away unchecked and never fail: they must still not rank
    # with a newcomer's.
    guess = ('end=$((SECONDS+40)); while [ $SECONDS -lt $end ]; do curl -sk -o /dev/null '
             '--max-time 10 --interface "$0" --form-string username=user '
             '--form-string password=wrong https://10.0.0.2/login; sleep 0.2; done')
    procs = [device.popen_in_netns(["bash", "-c", guess, a], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, start_new_session=True)
             for a in guessers for _ in range(3)]
    try:
        time.sleep(3)  # every guesser has tried a few times and keeps the queue busy
        for _ in range(5):
            r = curl(device, "/login", method="POST", form={"username": "user", "password": "user"},
                     extra=["--interface", newcomer])
            assert (r.status, template_name(r)) == (200, "landing")
            # The guessers' failures leave the new login in force.
            token = re.search(r"login_token=([0-9a-f]{32})", r.header("set-cookie")).group(1)
            time.sleep(1)
            assert template_name(curl(device, "/landing", cookie=token)) == "landing"
    finally:
        for p in procs:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()


def test_login_answer_and_cookie(device):
    r = curl(device, "/login", method="POST", form={"username": "user", "password": "user"})
    assert template_name(r) == "landing"
    assert r.header("x-outcome") == "success"
    cookies = r.header_all("set-cookie")
    assert len(cookies) == 1
    m = re.fullmatch(r"login_token=([0-9a-f]{32}); Path=/; HttpOnly; SameSite=Strict", cookies[0])
    assert m, cookies
    assert "expires" not in cookies[0].lower() and "max-age" not in cookies[0].lower()

    r = curl(device, "/logout", cookie=m.group(1))
    assert template_name(r) == "login"
    assert re.search(r"login_token=;.*Max-Age=0", r.header("set-cookie"))
    assert "Path=/" in r.header("set-cookie")


def test_privileged_login_lands_on_its_own_page(device):
    r = curl(device, "/login", method="POST", form={"username": "dev", "password": "dev"})
    assert template_name(r) == "landingdebug"


def test_only_the_latest_login_counts(device):
    first = login(device, "user", "user")
    second = login(device, "user", "user")
    assert first != second
    assert template_name(curl(device, "/landing", cookie=first)) == "redirlog"
    assert template_name(curl(device, "/landing", cookie=second)) == "landing"

    # A stranger's failed attempt, or a logout without the token or with another one, leaves
    # the login in force; its own logout ends it.
    assert login(device, "user", "wrong") is None
    curl(device, "/logout")
    curl(device, "/logout", cookie=first)
    assert template_name(curl(device, "/landing", cookie=second)) == "landing"
    curl(device, "/logout", cookie=second)
    assert template_name(curl(device, "/landing", cookie=second)) == "redirlog"


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_login_works_over_every_transport(device, transport):
    token = login(device, "dev", "dev", **TRANSPORTS[transport])
    assert template_name(curl(device, "/settings", cookie=token, **TRANSPORTS[transport])) == \
        "settings"


# path, logged out, ordinary account, privileged account
PAGES = [
    ("/update", "redirlog", "userupdate", "update"),
    ("/update/avb", "redirlog", "useravbupdate", "avbupdate"),
    ("/update/webserver", "redirlog", "userwebserverupdate", "webserverupdate"),
    ("/debug", "redirlog", "userdebug", "userdebug"),
    ("/config", "redirlog", "usersettings", "usersettings"),
    ("/config/vlan", "redirlog", "uservlan", "uservlan"),
    ("/config/avnu_milan", "redirlog", "useravnumilan", "useravnumilan"),
    ("/config/dhcp_static", "redirlog", "userdhcpstatic", "userdhcpstatic"),
    ("/config/sfp_speed", "redirlog", "usersfpspeed", "usersfpspeed"),
    ("/settings", "redirlog", "redirlog", "settings"),
    ("/settings/bootloader", "redirlog", "redirlog", "bootloader"),
    ("/settings/ports", "redirlog", "redirlog", "ports"),
    ("/landing", "redirlog", "landing", "landingdebug"),
    ("/", "login", "landing", "landingdebug"),
]


def test_template_routes_by_account(device):
    curl(device, "/logout")
    seen = {p: [template_name(curl(device, p))] for p, *_ in PAGES}
    token = login(device, "user", "user")
    for p, *_ in PAGES:
        seen[p].append(template_name(curl(device, p, cookie=token)))
    token = login(device, "dev", "dev")
    for p, *_ in PAGES:
        seen[p].append(template_name(curl(device, p, cookie=token)))
    assert seen == {p: list(expected) for p, *expected in PAGES}


def test_public_downloads_need_a_login(device):
    (device.home / "web" / "public" / "sysinfo.log").write_text("disk\n")
    curl(device, "/logout")
    assert template_name(curl(device, "/web/public/sysinfo.log")) == "redirlog"
    token = login(device, "user", "user")
    r = curl(device, "/web/public/sysinfo.log", cookie=token)
    assert (r.status, r.body) == (200, b"disk\n")
    assert r.header("content-type") == "text/plain; charset=utf-8"


# Bad forms are answered before the handler runs, and leave the login as it was.
BAD_FORMS = [
    (dict(form={"username": "user.name", "password": "x"}), 500, b"Invalid Username."),
    (dict(form={"username": "a b", "password": "x"}), 500, b"Invalid Username."),
    (dict(data=b"username=user", headers={"Content-Type": ""}), 400,
     b"No Content-Type header found"),
    (dict(data=b"x", headers={"Content-Type": "multipart/form-data"}), 400,
     b"Multipart boundary is not found"),
    (dict(data=b"--b\r\nContent-Disposition: form-data; name=\"username\"\r\n\r\nuser",
          headers={"Content-Type": "multipart/form-data; boundary=b"}), 400,
     b"Multipart stream is incomplete"),
]


@pytest.mark.parametrize("kwargs, status, body", BAD_FORMS,
                         ids=[b.decode() + str(i) for i, (_, _, b) in enumerate(BAD_FORMS)])
def test_bad_login_forms(device, kwargs, status, body):
    token = login(device, "user", "user")
    r = curl(device, "/login", method="POST", **kwargs)
    assert (r.status, r.body) == (status, body)
    assert r.header("content-type") == "text/plain; charset=utf-8"
    assert template_name(curl(device, "/landing", cookie=token)) == "landing"


def test_unicode_user_name_passes_the_form_check(device):
    r = curl(device, "/login", method="POST", form={"username": "Jörg7", "password": "x"})
    assert template_name(r) == "login"
