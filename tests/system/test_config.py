"""The configuration actions in the simulated device: the files they leave, the device commands
they run (as the fakes logged them, in order) and the page they answer, over HTTP/1.1 and
HTTP/2; the SFP register through the emulated SMI controller; and config files that survive the
server being killed in the middle of a rewrite."""

import os
import random
import re
import signal
import stat
import subprocess
import time

import pytest

import device as sim
from client import ADDRESS, TRANSPORTS, curl, login

HEAD = ("<html><head><meta name='viewport' content='width=device-width, initial-scale=1'>"
        "<meta charset='UTF-8'></head><body><p>")

REMOUNT = "mount -o rw,remount /dev/mmcblk0p1 /"
RESTART = "systemctl restart vbrm pqtm8 rstpd"  # bash expanded {vbrm,pqtm8,rstpd}
NETPLAN = ["netplan generate", "netplan apply"]

VBRM = "/etc/vbrm.conf"
PQTM8 = "/etc/pqtm8.conf"
NETPLAN_YAML = "/etc/netplan/01-eth1.yaml"


def refer(message: str, target: str) -> bytes:
    return (HEAD + message + "</p><input type='button' onclick=\"location.href='" + target +
            "' \" value='Back'></input></body></html>").encode()


def page(message: str) -> bytes:
    return (HEAD + message + "</p></body></html>").encode()


def replaced(text: str, old: str, new: str) -> str:
    assert old in text
    return text.replace(old, new, 1)


# Both protocols, both listeners.
@pytest.fixture(params=["http/1.1:80", "h2:443"])
def transport(request):
    return TRANSPORTS[request.param]


class Session:
    """The shared device with fresh configuration files, an empty command log and a login."""

    def __init__(self, dev, transport, user="dev"):
        self.dev = dev
        self.transport = transport
        self.write(VBRM, sim.VBRM_CONF)
        self.write(PQTM8, sim.PQTM8_CONF)
        self.write(NETPLAN_YAML, sim.NETPLAN_YAML)
        os.chmod(dev.seen(NETPLAN_YAML), 0o600)
        self.token = login(dev, user, user, **transport)
        assert self.token
        dev.fake_log_path.write_text("")

    def write(self, path, text):
        self.dev.seen(path).write_text(text)

    def read(self, path):
        return self.dev.seen(path).read_text()

    def post(self, path, form, cookie=True):
        r = curl(self.dev, path, method="POST", form=form,
                 cookie=self.token if cookie else None, **self.transport)
        assert r.version == ("2" if self.transport.get("http2") else "1.1")
        return r

    def commands(self):
        return self.dev.fake_log()


@pytest.fixture
def session(device, transport):
    return Session(device, transport)


def test_vlan_sets_one_port_between_remount_and_restart(session):
    r = session.post("/config/vlan_post", {"vlanadd": "100", "ports": "3"})
    assert (r.status, r.header("content-type"), r.body) == (
        200, "text/html", refer("VLAN configured!", "/config"))
    assert session.read(VBRM) == replaced(sim.VBRM_CONF, "StaticVlanIds[5] {2,-1}",
                                          "StaticVlanIds[5] {2,100,-1}")
    assert session.commands() == [REMOUNT, RESTART]

    r = session.post("/config/vlan_post", {"vlanadd": "0", "ports": "3"})
    assert r.body == refer("VLAN configured!", "/config")
    assert session.read(VBRM) == sim.VBRM_CONF


@pytest.mark.parametrize("path,form,file,text,message", [
    ("/config/vlan_post", {"vlanadd": "100", "ports": "3"}, VBRM,
     sim.VBRM_CONF.replace("StaticVlanIds[5] {2,-1}\n", ""),
     "VLAN not configured: there is no line StaticVlanIds[5] {2,…,-1} for port 3 in /etc/vbrm.conf."),
    ("/config/avnu_milan_post", {"mode": "MILAN"}, VBRM,
     sim.VBRM_CONF.replace("LEAVE_TIME 1000\n", ""),
     "Mode not switched: there is no LEAVE_TIME line in /etc/vbrm.conf."),
    ("/config/dhcp_static_post", {"mode": "static", "ipaddr": "10.0.0.5"}, NETPLAN_YAML,
     "network:\n version: 2\n", "eth1 not switched: there is no eth1 block in /etc/netplan/01-eth1.yaml."),
])
def test_a_change_that_did_not_happen_is_a_failure(session, path, form, file, text, message):
    session.write(file, text)
    r = session.post(path, form)
    assert (r.status, r.header("x-outcome"), r.body) == (200, "failure", refer(message, "/config"))
    # The rewrite and the restart ran as for a success; the file is as it was.
    assert session.read(file) == text
    assert session.commands()[-1:] in ([RESTART], [NETPLAN[-1]])


def test_outcome_field_of_successes_and_refusals(session):
    r = session.post("/config/vlan_post", {"vlanadd": "100", "ports": "3"})
    assert (r.header("x-outcome"), r.body) == ("success", refer("VLAN configured!", "/config"))
    r = session.post("/config/vlan_post", {"vlanadd": "100", "ports": "3"}, cookie=False)
    assert (r.header("x-outcome"), r.body) == ("refused", page("Login required!"))


def test_vlan_missing_file_shows_the_error_and_restarts(session):
    session.dev.seen(VBRM).unlink()
    r = session.post("/config/vlan_post", {"vlanadd": "100", "ports": "3"})
    assert r.body == refer("No such file or directory (os error 2)", "/config")
    assert session.commands() == [REMOUNT, RESTART]
    assert not session.dev.seen(VBRM).exists()


def test_vlan_bad_form_changes_nothing(session):
    r = session.post("/config/vlan_post", {"vlanadd": "4095", "ports": "3"})
    assert (r.status, r.body) == (
        500, b"VLAN ID outside of expected range. Please enter a value between 3 and 4094.")
    assert session.read(VBRM) == sim.VBRM_CONF
    assert session.commands() == []


def test_ports_rewrite_both_daemons(session):
    form = {"ports": "3", "vlanadd": "0100", "vlandel": "", "avbenable": "0",
            "ptpthresh": "900", "mrpleave": "3000"}
    r = session.post("/settings/portconf", form)
    assert r.body == refer("Ports configured!", "/settings/ports")
    vbrm = replaced(sim.VBRM_CONF, "StaticVlanIds[5] {2,-1}", "StaticVlanIds[5] {2,0100,-1}")
    vbrm = replaced(vbrm, "MVRP_ENABLE=1,1,1,1", "MVRP_ENABLE=1,1,1,0")
    vbrm = replaced(vbrm, "MSRP_ENABLE=1,1,1,1", "MSRP_ENABLE=1,1,1,0")
    vbrm = replaced(vbrm, "LEAVE_TIME 1000", "LEAVE_TIME 3000")
    pqtm8 = replaced(sim.PQTM8_CONF, "{1,1,1,1", "{1,1,1,0")
    pqtm8 = replaced(pqtm8, "THRESH 800", "THRESH 900")
    assert session.read(VBRM) == vbrm
    assert session.read(PQTM8) == pqtm8
    assert session.commands() == [REMOUNT, RESTART]


@pytest.mark.parametrize("form", [
    {"ports": "3", "vlanadd": "5000"},
    {"ports": "3", "vlanadd": "2", "mrpleave": "3000"},
    {"ports": "x", "mrpleave": "3000"},
    {"ports": "3", "avbenable": "10"},
    {"ports": "3", "mrpleave": "1${1}"},
])
def test_ports_bad_field_touches_no_file(session, form):
    r = session.post("/settings/portconf", form)
    assert r.body == page("Something went wrong while configuring the ports.")
    assert session.read(VBRM) == sim.VBRM_CONF
    assert session.read(PQTM8) == sim.PQTM8_CONF
    assert session.commands() == [REMOUNT]


def test_ports_need_the_privileged_user(device, transport):
    s = Session(device, transport, user="user")
    r = s.post("/settings/portconf", {"ports": "3", "mrpleave": "3000"})
    assert r.body == page("Login required!")
    assert s.read(VBRM) == sim.VBRM_CONF
    assert s.commands() == []


@pytest.mark.parametrize("mode,leave,shown", [
    ("MILAN", "5000", "MILAN"),
    ("milan", "1000", "milan"),
    ("<i>&", "1000", "&lt;i&gt;&amp;"),
])
def test_milan_switch(session, mode, leave, shown):
    r = session.post("/config/avnu_milan_post", {"mode": mode})
    assert r.body == refer(f"Switched to {shown}!", "/config")
    assert session.read(VBRM) == replaced(sim.VBRM_CONF, "LEAVE_TIME 1000", "LEAVE_TIME " + leave)
    assert session.commands() == [RESTART]


def test_address_mode_static_and_back(session):
    r = session.post("/config/dhcp_static_post", {"mode": "static", "ipaddr": "+10.0.0.05"})
    assert r.body == refer("Switched eth1 to static!", "/config")
    static = replaced(sim.NETPLAN_YAML, "  eth1:\n   dhcp4: yes\n",
                      "  eth1:\n   dhcp4: no\n   addresses: [10.0.0.5/24]\n")
    assert session.read(NETPLAN_YAML) == static
    assert session.commands() == NETPLAN
    # netplan refuses a file that others can read: the mode must survive the rewrite.
    assert stat.S_IMODE(session.dev.seen(NETPLAN_YAML).stat().st_mode) == 0o600

    r = session.post("/config/dhcp_static_post", {"mode": "dhcp", "ipaddr": "0.0.0.0"})
    assert r.body == refer("Switched eth1 to dhcp!", "/config")
    assert session.read(NETPLAN_YAML) == sim.NETPLAN_YAML + "\n"
    assert session.commands() == NETPLAN * 2


def test_address_mode_refusals(session):
    r = session.post("/config/dhcp_static_post", {"mode": "DHCP", "ipaddr": "0.0.0.0"})
    assert r.body == page("Something went wrong during configuration.")
    r = session.post("/config/dhcp_static_post", {"mode": "static", "ipaddr": "1.2.3.256"})
    assert (r.status, r.body) == (500, b"Invalid Ip Address.")
    assert session.read(NETPLAN_YAML) == sim.NETPLAN_YAML
    assert session.commands() == []


@pytest.mark.parametrize("path,form", [
    ("/config/vlan_post", {"vlanadd": "100", "ports": "3"}),
    ("/config/avnu_milan_post", {"mode": "MILAN"}),
    ("/config/dhcp_static_post", {"mode": "static", "ipaddr": "1.2.3.4"}),
    ("/config/sfp_speed_post", {"mode": "2.5G"}),
    ("/settings/portconf", {"ports": "3", "mrpleave": "3000"}),
])
def test_actions_refused_without_login(session, path, form):
    smi = session.dev.start_smi(0x49)
    try:
        r = session.post(path, form, cookie=False)
        assert (r.status, r.body) == (200, page("Login required!"))
        assert smi.events() == []
    finally:
        smi.stop()
    for f, text in ((VBRM, sim.VBRM_CONF), (PQTM8, sim.PQTM8_CONF),
                    (NETPLAN_YAML, sim.NETPLAN_YAML)):
        assert session.read(f) == text
    assert session.commands() == []


def test_requests_from_another_site_run_nothing(session):
    own = f"{session.transport['scheme']}://{ADDRESS}"
    for headers in ({"Origin": "https://evil.example"}, {"Sec-Fetch-Site": "cross-site"},
                    {"Origin": "null"}):
        r = curl(session.dev, "/config/vlan_post", method="POST", headers=headers,
                 form={"vlanadd": "100", "ports": "3"}, cookie=session.token, **session.transport)
        assert (r.status, r.header("content-type")) == (403, "text/plain; charset=utf-8"), headers
        r = curl(session.dev, "/reboot", headers=headers, cookie=session.token,
                 **session.transport)
        assert r.status == 403, headers
    assert session.read(VBRM) == sim.VBRM_CONF
    assert session.commands() == []

    # The device's own pages send their origin and are served.
    r = curl(session.dev, "/config/vlan_post", method="POST",
             headers={"Origin": own, "Sec-Fetch-Site": "same-origin"},
             form={"vlanadd": "100", "ports": "3"}, cookie=session.token, **session.transport)
    assert r.body == refer("VLAN configured!", "/config")
    assert session.commands() == [REMOUNT, RESTART]


# A config file as large as a rewrite could plausibly meet, so that a kill lands inside one.
def big_vbrm(leave: str) -> str:
    filler = "".join(f"# reserved entry {i:07d} " + "x" * 40 + "\n" for i in range(100000))
    return sim.VBRM_CONF.replace("LEAVE_TIME 1000", "LEAVE_TIME " + leave) + filler


def test_killed_during_rewrites_the_file_is_old_or_new(make_device):
    dev = make_device()
    contents = {big_vbrm("1000"), big_vbrm("5000")}
    dev.seen(VBRM).write_text(big_vbrm("1000"))
    rng = random.Random(7)
    kills = 30
    changed = 0
    last = big_vbrm("1000")
    for i in range(kills):
        token = login(dev, "dev", "dev", scheme="http")
        # Alternate the modes without pause until the kill.
        loop = dev.popen_in_netns(
            ["bash", "-c",
             "while :; do for m in MILAN AVB; do curl -s -o /dev/null -b login_token=$0 "
             "-F mode=$m http://10.0.0.2/config/avnu_milan_post; done; done", token],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            time.sleep(rng.uniform(0.05, 0.6))
            dev.send_signal(signal.SIGKILL)
            dev.wait(10)
        finally:
            loop.kill()
            loop.wait()
        text = dev.etc("vbrm.conf").read_text()
        assert text in contents, f"kill {i}: the file is neither the old nor the new content"
        changed += text != last
        last = text
        # A kill between naming the new file and renaming it leaves it; the restart removes it.
        dev.restart()
        leftovers = [p.name for p in dev.etc_upper.iterdir() if re.fullmatch(r"\.(vbrm\.conf\.)?new-\d+-\d+", p.name)]
        assert leftovers == [], f"kill {i}: temporary files left: {leftovers}"
    # The kills did land among rewrites, not before the first of them.
    assert changed > 0

