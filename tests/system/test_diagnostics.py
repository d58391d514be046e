"""The debug pages, the debug archive and the maintenance actions in the simulated device."""

import io
import re
import shutil
import subprocess
import tarfile
import threading

import pytest

from client import curl, login

HEAD = ("<html><head><meta name='viewport' content='width=device-width, initial-scale=1'>"
        "<meta charset='UTF-8'></head><body><p>")


def page(message: str, back: str | None = None) -> bytes:
    if back is None:
        return (HEAD + message + "</p></body></html>").encode()
    return (HEAD + message + "</p><input type='button' onclick=\"location.href='" + back +
            "' \" value='Back'></input></body></html>").encode()


def message(r, back: str) -> str:
    """The message of a page with a Back button to `back`."""
    body = r.body.decode()
    tail = "</p><input type='button' onclick=\"location.href='" + back + "' \" value='Back'></input></body></html>"
    assert r.status == 200 and body.startswith(HEAD) and body.endswith(tail), r
    return body[len(HEAD):-len(tail)]


@pytest.fixture(scope="module")
def device(build_dir, test_shadow):
    import device as sim
    from conftest import shadow_line
    # "Dev" differs from the privileged account in letter case only.
    with sim.Device() as dev:
        dev.start(build_dir, shadow_text=test_shadow + shadow_line("Dev", "Dev"))
        assert dev.running(), dev.stderr_text()
        yield dev


@pytest.fixture
def dev_token(device):
    return login(device, "dev", "dev")


def public(device) -> list[str]:
    return sorted(p.name for p in (device.home / "web" / "public").iterdir() if p.name != ".keep")


# ---- monitoring -----------------------------------------------------------------------------

NUMBER = r"(?:0|[1-9]\d*)"
PERCENT = NUMBER + r"(?:\.\d*[1-9])?"  # shortest form: no trailing zeros, no exponent
DISK = (r'Disk\("(?:[^"\\]|\\.)*"\)\[FS: \[\'[^\']\'(?:, \'[^\']\')*\]\]'
        r"\[Type: (?:HDD|SSD|Unknown\(-?\d+\))\]\[removable: (?:yes|no)\] "
        r'mounted on "(?:[^"\\]|\\.)*": ' + NUMBER + "/" + NUMBER + " B<br>")
REPORT = re.compile(
    r"System Monitoring: <br>=> disks:<br>(?P<disks>(?:" + DISK + r")*)"
    r"=> RAM usage:<br>total memory: (?P<total>\d+) bytes<br>used memory : \d+ bytes<br>"
    r"total swap  : \d+ bytes<br>used swap   : \d+ bytes<br>"
    r"=> CPU usage:<br>(?P<cpus>(?:cpu\d+: " + PERCENT + r"%<br>)+)"
    r"=> Services:<br>(?P<services>.*)", re.S)


def test_monitoring_report(device, dev_token):
    before = len(device.fake_log())
    r = curl(device, "/debug/monitor", cookie=dev_token)
    report = message(r, "/debug")
    m = REPORT.fullmatch(report)
    assert m, report
    assert int(m["total"]) > 0
    # The server's file systems are on storage (/home, holding the install tree); /proc and
    # /tmp are not.
    assert '"/home"' in m["disks"] and '"/proc"' not in m["disks"]
    with open("/proc/stat") as f:
        cores = [line.split()[0] for line in f if re.match(r"cpu\d+ ", line)]
    assert re.findall(r"(cpu\d+): ", m["cpus"]) == cores
    # Service state (the fake systemctl prints nothing), then date and uptime, lines as <br>.
    services = m["services"].split("<br>")
    assert len(services) == 3 and services[1].startswith("up ") and services[2] == "", services
    assert device.fake_log()[before:] == ["systemctl status"]

    out = device.home / "web" / "public"
    assert (out / "sysinfo.log").read_text() == report.replace("<br>", "\n")
    assert (out / "sysinfo.log").read_text().split("\n")[0] == "System Monitoring: "
    assert (out / "top.log").read_text().startswith("top - ")


def test_uptime_is_shown_unconverted(device, dev_token):
    text = message(curl(device, "/debug/uptime", cookie=dev_token), "/debug")
    assert text.startswith("up ") and text.endswith("\n") and "<br>" not in text


def test_version_page_line_breaks(device, dev_token):
    kernel = subprocess.run(["uname", "-v"], capture_output=True, text=True, check=True).stdout
    text = message(curl(device, "/version", cookie=dev_token), "/landing")
    assert text == ("armada_util -i<br>simulated board utility<br>" + kernel.replace("\n", "<br>") +
                    "\nWebserver Version: 1.0.8")


# ---- debug data collection ------------------------------------------------------------------

LINK = re.compile(r"<a href='/web/public/(?P<name>[^']*_logs\.tar\.gz)' download>Download Logs</a>")
LOGS = "home/webserver/web/public/logs/"
EVERY_LOG = ["a.log", "pqtm8d_debugmem.log", "q.log", "r.log", "sysinfo.log", "top.log", "v.log",
             "vbrmd_debugmem.log"]


def daemon_logs(device):
    (device.tmp / "vbrmd_debugmem.log").write_text("vbrm debug\n")
    (device.tmp / "pqtm8d_debugmem.log").write_text("pqtm8 debug\n")


def collect(device, token) -> str:
    m = LINK.fullmatch(message(curl(device, "/debug/full", cookie=token, timeout=60), "/debug"))
    assert m
    return m["name"]


def archive_members(device, token, name) -> dict[str, bytes]:
    r = curl(device, "/web/public/" + name, cookie=token)
    assert r.status == 200 and r.header("cache-control") == "no-store"
    with tarfile.open(fileobj=io.BytesIO(r.body), mode="r:gz") as tar:
        return {m.name[len(LOGS):]: tar.extractfile(m).read()
                for m in tar.getmembers() if m.isfile() and m.name.startswith(LOGS)}


def test_archive_and_link_across_two_collections(device, dev_token):
    daemon_logs(device)
    first = collect(device, dev_token)
    stamp = first[:-len("_logs.tar.gz")]
    assert re.fullmatch(r"\S+", stamp) and "_" in stamp, stamp
    assert public(device) == [first, "logs"]
    members = archive_members(device, dev_token, first)
    assert sorted(members) == EVERY_LOG
    assert members["r.log"] == b"armada_util -r\nsimulated board utility\n"
    assert members["vbrmd_debugmem.log"] == b"vbrm debug\n"

    # A register dump in between puts r.log back; the next collection takes it again, and
    # its archive still holds everything the first moved into "logs".
    assert curl(device, "/debug/reg.txt", cookie=dev_token).status == 200
    (device.home / "web" / "public" / "logs" / "kept.log").write_text("from before\n")
    second = collect(device, dev_token)
    assert public(device) == [second, "logs"]
    assert sorted(archive_members(device, dev_token, second)) == sorted([*members, "kept.log"])
    # The archive is for logged-in browsers only.
    curl(device, "/logout")
    refused = curl(device, "/web/public/" + second)
    assert b"redirlog" in (refused.header("content-disposition") or "").encode()
    assert refused.header("cache-control") == "no-store"


def test_two_collections_at_once(device, dev_token):
    daemon_logs(device)
    before = len(device.fake_log())
    names = []
    threads = [threading.Thread(target=lambda: names.append(collect(device, dev_token)))
               for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(names) == 2
    one = ["armada_util -r", "armada_util -a", "armada_util -q", "armada_util -v",
           "systemctl restart vbrm pqtm8", "systemctl status"]
    assert device.fake_log()[before:] == one + one  # one after the other, never interleaved
    archives = [n for n in public(device) if n.endswith(".tar.gz")]
    assert len(archives) == 1 and archives[0] in names
    assert set(EVERY_LOG) <= set(archive_members(device, dev_token, archives[0]))


# ---- access to every maintenance route ------------------------------------------------------

LR, WU, RD, OK = "Login required!", "Wrong User!", "redirect page", "runs"
# route: answer without login, for "user", for "Dev" (not privileged), for "dev"
ACCESS = {
    "/debug/monitor": (LR, OK, OK, OK),
    "/debug/uptime": (LR, OK, OK, OK),
    "/debug/full": (LR, OK, OK, OK),
    "/debug/reg.txt": (RD, OK, OK, OK),
    "/debug/avb_log.txt": (RD, OK, OK, OK),
    "/version": (LR, OK, OK, OK),
    "/reboot": (LR, OK, OK, OK),
    "/settings/environment": (LR, LR, LR, OK),
    "/settings/eeprom": (LR, LR, LR, OK),
    "/settings/checkmac": (WU, WU, WU, OK),
    "/settings/bootloader_activated": (LR, LR, LR, OK),
    "/settings/bootloader_deactivated": (LR, LR, LR, OK),
}


def answer_kind(r) -> str:
    if r.body in (page(LR), page(WU)):
        return r.body[len(HEAD):-len("</p></body></html>")].decode()
    if 'filename="redirlog.html"' in (r.header("content-disposition") or ""):
        return RD
    return OK if r.status == 200 else f"status {r.status}"


def test_every_route_by_access_level(device):
    daemon_logs(device)
    seen = {path: [] for path in ACCESS}
    for account in (None, "user", "Dev", "dev"):
        curl(device, "/logout")
        token = login(device, account, account) if account else None
        for path in ACCESS:
            files = public(device)
            ran = len(device.fake_log())
            kind = answer_kind(curl(device, path, cookie=token, timeout=60))
            if kind != OK:  # a refusal runs nothing and writes nothing
                assert (len(device.fake_log()), public(device)) == (ran, files), path
            seen[path].append(kind)
    assert seen == {path: list(kinds) for path, kinds in ACCESS.items()}


# ---- what the maintenance actions answer ----------------------------------------------------

def test_fixed_confirmations(device, dev_token):
    before = len(device.fake_log())
    assert curl(device, "/reboot", cookie=dev_token).body == page(
        "Reboot in progress <br> This could take up to 5 minutes.", "/logout")
    assert device.fake_log()[before:] == ["reboot"]
    # Without the boot loader tools (as here) the confirmation is the same: the script's
    # outcome is not examined.
    assert curl(device, "/settings/bootloader_activated", cookie=dev_token).body == page(
        "Bootloader will be available via netconsole on next boot", "/settings")
    assert curl(device, "/settings/bootloader_deactivated", cookie=dev_token).body == page(
        "Netconsole has been disabled", "/settings")


@pytest.mark.skipif(shutil.which("fw_printenv") is not None,
                    reason="this host has fw_printenv (the device sees a fake of it)")
def test_scripts_without_their_tools_say_so(device, dev_token):
    text = message(curl(device, "/settings/environment", cookie=dev_token), "/settings")
    assert text == "readenv: fw_printenv is not installed; the boot environment cannot be read.<br>"


@pytest.fixture
def script_output(device):
    """Replaces the three reading scripts with one that prints NUL-separated lines."""
    scripts = device.home / "scripts"
    saved = {n: (scripts / n).read_bytes() for n in ("readenv.sh", "readeep.sh", "checkmac.sh")}
    for n in saved:
        (scripts / n).write_text("#!/bin/bash\nprintf 'a=1\\0b=2\\nc\\n\\n'\n")
    yield
    for n, text in saved.items():
        (scripts / n).write_bytes(text)


def test_nul_and_line_feed_conversions(device, dev_token, script_output):
    for path in ("/settings/environment", "/settings/eeprom"):
        assert message(curl(device, path, cookie=dev_token), "/settings") == "a=1 b=2<br>c<br><br>"
    assert message(curl(device, "/settings/checkmac", cookie=dev_token), "/settings") == \
        "a=1\0b=2<br>c<br><br>"


def test_register_dump_is_served_as_text(device, dev_token):
    r = curl(device, "/debug/reg.txt", cookie=dev_token)
    assert r.body == b"armada_util -r\nsimulated board utility\n"
    assert r.header("content-type") == "text/plain; charset=utf-8"
    assert r.header("cache-control") == "no-store"
    # No daemon log to copy and none left from before: the missing-file answer.
    (device.tmp / "vbrmd_debugmem.log").unlink(missing_ok=True)
    (device.home / "web" / "public" / "vbrmd_debugmem.log").unlink(missing_ok=True)
    assert curl(device, "/debug/avb_log.txt", cookie=dev_token).status == 404
