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


def message(r, back: str, outcome: str = "success") -> str:
    """The message of a page with a Back button to `back`, whose outcome field says `outcome`."""
    body = r.body.decode()
    tail = "</p><input type='button' onclick=\"location.href='" + back + "' \" value='Back'></input></body></html>"
    assert r.status == 200 and body.startswith(HEAD) and body.endswith(tail), r
    assert r.header("x-outcome") == outcome, r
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

def test_reboot_confirmation(device, dev_token):
    before = len(device.fake_log())
    text = message(curl(device, "/reboot", cookie=dev_token), "/logout")
    assert text == "Reboot in progress <br> This could take up to 5 minutes."
    assert device.fake_log()[before:] == ["reboot"]


SCRIPT_OF = {
    "/settings/environment": "readenv.sh",
    "/settings/eeprom": "readeep.sh",
    "/settings/checkmac": "checkmac.sh",
    "/settings/bootloader_activated": "togglencflag.sh",
    "/settings/bootloader_deactivated": "togglencflag.sh",
}
CONFIRMATION = {
    "/settings/bootloader_activated": "Bootloader will be available via netconsole on next boot",
    "/settings/bootloader_deactivated": "Netconsole has been disabled",
}


@pytest.fixture
def stand_in(device):
    """Replaces every settings script with one running the given bash lines; the real scripts
    come back afterwards."""
    scripts = device.home / "scripts"
    saved = {n: (scripts / n).read_bytes() for n in set(SCRIPT_OF.values())}

    def put(lines: str):
        for n in saved:
            (scripts / n).write_text("#!/bin/bash\n" + lines + "\n")
    yield put
    for n, text in saved.items():
        (scripts / n).write_bytes(text)


# What a settings route answers for how its script ended: the script's lines, then the message
# per route (or one for all) and the outcome.
SUCCESS_OUTPUT = "printf 'a=1\\0b=2\\nc\\n\\n'; printf 'warning\\n' >&2"


@pytest.mark.parametrize("lines,messages,outcome", [
    # NUL as a space on two pages, kept on the third; line feeds as <br>; stderr is no failure.
    (SUCCESS_OUTPUT, {"/settings/environment": "a=1 b=2<br>c<br><br>",
                      "/settings/eeprom": "a=1 b=2<br>c<br><br>",
                      "/settings/checkmac": "a=1\0b=2<br>c<br><br>", **CONFIRMATION}, "success"),
    # Failed: its standard error is the message, never what it printed on standard output.
    ("echo 'a=1'; printf 'flash unreadable\\nretry later\\n' >&2; exit 3",
     "flash unreadable<br>retry later<br>", "failure"),
    ("echo 'a=1'; exit 1", "{script} failed (exit status 1).", "failure"),
    ("echo 'a=1'; kill -KILL $$", "{script} failed (killed by signal 9).", "failure"),
], ids=["exit 0", "exit 3 with stderr", "exit 1 silent", "killed"])
def test_settings_scripts_answer_by_how_they_ended(device, dev_token, stand_in, lines, messages,
                                                    outcome):
    stand_in(lines)
    for path, script in SCRIPT_OF.items():
        want = messages[path] if isinstance(messages, dict) else messages.format(script=script)
        assert message(curl(device, path, cookie=dev_token), "/settings", outcome) == want, path


WITHOUT_FW_TOOLS = pytest.mark.skipif(
    shutil.which("fw_printenv") is not None or shutil.which("fw_setenv") is not None,
    reason="this host has the boot environment tools (the device sees fakes of them)")


@WITHOUT_FW_TOOLS
def test_scripts_without_their_tools_fail_and_say_so(device, dev_token):
    for path, text in [
        ("/settings/environment",
         "readenv: fw_printenv is not installed; the boot environment cannot be read.<br>"),
        ("/settings/bootloader_activated",
         "togglencflag: fw_setenv is not installed; the boot environment was not changed.<br>"),
        ("/settings/bootloader_deactivated",
         "togglencflag: fw_setenv is not installed; the boot environment was not changed.<br>"),
    ]:
        assert message(curl(device, path, cookie=dev_token), "/settings", "failure") == text


# The real scripts, run in the device with a file as the EEPROM and the loopback interface
# (address 00:00:00:00:00:00): errors on standard error with a non-zero status, results on
# standard output.
NODE = "/tmp/eeprom"
ZERO_MAC = "00:00:00:00:00:00"


@pytest.mark.parametrize("argv,eeprom,status,out,err", [
    (["readeep.sh"], None, 1, "",
     f"readeep: EEPROM node {NODE} not found; is the at24 driver loaded?\n"),
    (["readeep.sh"], b"sn=7\0mac=02:11:22:33:44:55\0\xff\xff", 0, "sn=7\0mac=02:11:22:33:44:55\0", ""),
    (["checkmac.sh"], None, 1, "",
     f"checkmac: EEPROM node {NODE} not found; is the at24 driver loaded?\n"),
    (["checkmac.sh"], b"sn=7\0mac=00:00:00:00:00:00\0", 0,
     f"EEPROM: {ZERO_MAC}\nlo: {ZERO_MAC}\nMAC OK\n", ""),
    (["checkmac.sh"], b"sn=7\0mac=02:11:22:33:44:55\0", 2, "",
     f"EEPROM: 02:11:22:33:44:55\nlo: {ZERO_MAC}\nMAC MISMATCH\n"),
    (["checkmac.sh"], b"sn=7\0", 1, "",
     f"checkmac: no MAC address found in the EEPROM ({NODE}).\nlo: {ZERO_MAC}\n"),
    (["togglencflag.sh", "6", "x"], None, 2, "",
     "usage: togglencflag.sh BOOTDELAY NCFLAG (seconds, 0 or 1)\n"),
    pytest.param(["readenv.sh"], None, 1, "",
                 "readenv: fw_printenv is not installed; the boot environment cannot be read.\n",
                 marks=WITHOUT_FW_TOOLS),
    pytest.param(["togglencflag.sh", "6", "1"], None, 1, "",
                 "togglencflag: fw_setenv is not installed; the boot environment was not changed.\n",
                 marks=WITHOUT_FW_TOOLS),
])
def test_scripts_report_errors_on_standard_error(device, argv, eeprom, status, out, err):
    node = device.tmp / "eeprom"
    node.unlink(missing_ok=True)
    if eeprom is not None:
        node.write_bytes(eeprom)
    r = device.run_in_device(["env", f"EEPROM_NODE={NODE}", "MAC_IFACE=lo",
                              "./scripts/" + argv[0], *argv[1:]])
    assert (r.returncode, r.stdout, r.stderr) == (status, out, err)


def test_register_dump_is_served_as_text(device, dev_token):
    r = curl(device, "/debug/reg.txt", cookie=dev_token)
    assert r.body == b"armada_util -r\nsimulated board utility\n"
    assert r.header("content-type") == "text/plain; charset=utf-8"
    assert r.header("cache-control") == "no-store"
    assert r.header("x-outcome") == "success"
    daemon_logs(device)
    r = curl(device, "/debug/avb_log.txt", cookie=dev_token)
    assert (r.body, r.header("x-outcome")) == (b"vbrm debug\n", "success")
    # No daemon log to copy and none left from before: the missing-file answer.
    (device.tmp / "vbrmd_debugmem.log").unlink(missing_ok=True)
    (device.home / "web" / "public" / "vbrmd_debugmem.log").unlink(missing_ok=True)
    r = curl(device, "/debug/avb_log.txt", cookie=dev_token)
    assert (r.status, r.header("x-outcome")) == (404, None)
