"""The simulated device: the unmodified server binary in namespaces of its own.

A Device owns one network namespace (loopback up, 10.0.0.2/32 on it) and runs the server there
in a private mount namespace that holds an overlay on /etc, a fresh /tmp, /home bound to a
sandbox directory holding the install tree /home/webserver, a sparse file for /dev/mem and fake device commands (see device-init).
Clients reach the server by running inside the network namespace (exec_in_netns).

Everything a Device creates (processes, namespace, veth pair, state directory) is removed by
close(), which is safe to call more than once and after any failure.
"""

from __future__ import annotations

import grp
import itertools
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
from contextlib import contextmanager
from pathlib import Path

PROJECT_DIR = Path(__file__).resolve().parents[2]
SIM_DIR = Path(__file__).resolve().parent
BINARY_NAME = "webserver_zq417"
ADDRESS = "10.0.0.2"
HOST_ADDRESS = "10.0.0.1"
PORTS = (80, 443)

# Physical address of the SMI management register; the sparse file must reach past its page.
MEM_FILE_SIZE = 4 << 30

# Default place of state directories; not under /tmp, which the server sees as a fresh tmpfs.
STATE_BASE = "/var/tmp"

DEFAULT_SHADOW = "root:*:19700:0:99999:7:::\n"

_DEVICE_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"

# One program for every fake: appends its name and its arguments, separated by blanks, as one
# line to the log.
_FAKE_COMMAND = """#!/bin/bash
# Fake device command of the simulated device: records the call, does nothing else.
printf '%s\\n' "$(basename "$0")${*:+ $*}" >> {log}
exit 0
"""

# The board utility also prints something, as the real one does, so that the pages and files
# that show its output have lines to show.
_FAKE_ARMADA_UTIL = """#!/bin/bash
# armada_util of the simulated device: records the call and prints two lines.
printf '%s\\n' "$(basename "$0")${*:+ $*}" >> {log}
printf 'armada_util%s\\n' "${*:+ $*}"
echo 'simulated board utility'
"""

# systemctl records every call like the other fakes. What concerns webserver.service
# (start, stop, restart, daemon-reload) goes to the device's service manager
# (tests/sim/service-manager), which runs the unit as systemd would: its readiness
# notification, start time-out, watchdog, ExecStartPre/ExecStartPost/ExecStopPost and
# Restart=. It adopts the server the device started; webserver.pid holds the pid of the server
# now running, webserver.manager the manager's while the unit is active or about to start
# again, and webserver.exits a line "PID STATUS" for each server it started that ended.
_FAKE_SYSTEMCTL = """#!/bin/bash
# Fake systemctl of the simulated device: records the call; webserver.service is the device's
# service manager's.
printf '%s\\n' "$(basename "$0")${*:+ $*}" >> {log}
[ "$(basename "$0")" = systemctl ] || exit 0
for a in "$@"; do
  case "$a" in
    daemon-reload|webserver|webserver.service) exec {manager} {state} client "$@" ;;
  esac
done
exit 0
"""

# date reads the clock as usual but never sets it.
_FAKE_DATE = """#!/bin/bash
# date of the simulated device: reading the clock works, setting it is refused and recorded.
for a in "$@"; do
  case "$a" in
    -s|-s*|--set|--set=*)
      printf '%s\\n' "date $*" >> {log}
      echo "date: cannot set date: Operation not permitted" >&2
      exit 1;;
  esac
done
exec {real} "$@"
"""

# dpkg records the call, appends the SHA-256 of the package it was given to dpkg/installed,
# takes dpkg/delay seconds (default none), complains when the package changed meanwhile, writes
# what the test put in dpkg/stderr to standard error and exits with dpkg/exit-status (default
# 0). A file that is no Debian package fails as it would on the device. A package installed
# with status 0 is recorded in dpkg/status ("name version" lines) for dpkg-query, replaced
# as dpkg replaces its database; nothing is unpacked and no maintainer script runs. The device
# sees dpkg/ as /var/lib/dpkg, so the server finds the database where dpkg keeps it.
_FAKE_DPKG = """#!/bin/bash
# dpkg of the simulated device: records the call and the package's name and version.
printf '%s\\n' "dpkg${*:+ $*}" >> {log}
package=
for a in "$@"; do case "$a" in *.deb) package=$a;; esac; done
if [ -n "$package" ]; then
  before=$(sha256sum < "$package" | cut -d' ' -f1)
  echo "$before" >> {dir}/installed
  [ -f {dir}/delay ] && sleep "$(cat {dir}/delay)"
  after=$(sha256sum < "$package" | cut -d' ' -f1)
  [ "$before" = "$after" ] || echo "dpkg: $package changed during the installation" >&2
  if ! fields=$(dpkg-deb -f "$package" Package Version); then
    printf '%s\\n' "dpkg: error processing archive $package (--install):" \\
      " dpkg-deb --control subprocess returned error exit status 2" \\
      "Errors were encountered while processing:" " $package" >&2
    exit 1
  fi
  name=$(sed -n 's/^Package: //p' <<< "$fields")
  version=$(sed -n 's/^Version: //p' <<< "$fields")
fi
[ -f {dir}/stderr ] && cat {dir}/stderr >&2
status=$(cat {dir}/exit-status 2>/dev/null || echo 0)
if [ "$status" = 0 ] && [ -n "$package" ]; then
  { grep -v "^$name " {dir}/status 2>/dev/null; echo "$name $version"; } > {dir}/status-new
  mv {dir}/status-new {dir}/status
fi
exit "$status"
"""

# dpkg-query answers --show (-W) with a format (-f) from what the fake dpkg installed, and
# "no packages found" for anything else, as dpkg-query does.
_FAKE_DPKG_QUERY = """#!/bin/bash
# dpkg-query of the simulated device: shows what its dpkg installed.
format='${Package}\\t${Version}\\n' names=() show=0
while [ $# -gt 0 ]; do
  case "$1" in
    -W|--show) show=1 ;;
    -f|--showformat) format=$2; shift ;;
    -f*) format=${1#-f}; format=${format#=} ;;
    --showformat=*) format=${1#--showformat=} ;;
    -*) echo "dpkg-query: the simulated device has no option $1" >&2; exit 2 ;;
    *) names+=("$1") ;;
  esac
  shift
done
((show)) || { echo "dpkg-query: the simulated device knows only --show" >&2; exit 2; }
status=0
for name in "${names[@]}"; do
  version=$(sed -n "s/^$name //p" {dir}/status 2>/dev/null)
  if [ -z "$version" ]; then
    echo "dpkg-query: no packages found matching $name" >&2
    status=1
    continue
  fi
  out=${format//'${db:Status-Abbrev}'/ii }
  out=${out//'${Status}'/install ok installed}
  out=${out//'${binary:Package}'/$name}
  out=${out//'${Package}'/$name}
  out=${out//'${Version}'/$version}
  printf '%b' "$out"
done
exit $status
"""

# mount(2) and umount2(2) through ctypes: "mount SOURCE TARGET FSTYPE FLAGS DATA" or
# "umount TARGET" (detached, so a file still open does not keep it).
_MOUNT_CALL = r"""
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
what, args = sys.argv[1], sys.argv[2:]
if what == "mount":
    source, target, fstype, flags, data = args
    r = libc.mount(source.encode(), target.encode(), fstype.encode() or None, int(flags),
                   data.encode() or None)
else:
    r = libc.umount2(args[0].encode(), 2)
if r != 0:
    sys.exit(f"{what} {args}: {os.strerror(ctypes.get_errno())}")
"""
_MS_NOSUID, _MS_NODEV, _MS_BIND = 2, 4, 4096

# The device's port and the far end of its cable.
LINK_DEVICE = "eth1"
LINK_FAR = "eth0"

# Sends COUNT Ethernet frames of SIZE bytes out of DEV to the address TO: "DEV TO COUNT SIZE".
# Of the local experimental type 0x88B5, which no protocol of the receiver takes.
_SEND_FRAMES = r"""
import socket, sys
dev, to, count, size = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
s.bind((dev, 0))
frame = bytes.fromhex(to.replace(":", "")) + s.getsockname()[4] + b"\x88\xb5"
frame += bytes(size - len(frame))
for _ in range(count):
    s.send(frame)
"""

# The package keys of the tests: the device decrypts with its own secret key and knows the
# public keys of the signer and of two others (never the device's real key).
KEYS_DIR = PROJECT_DIR / "tests" / "keys"
DEVICE_KEYS = ("device.sec.asc", "signer.pub.asc", "other.pub.asc", "mimic.pub.asc")

# Sample daemon configurations, in the shapes the configuration actions edit.
VBRM_CONF = """\
# vbrm: MRP daemon (MVRP/MSRP) configuration
JOIN_TIME 200
LEAVE_TIME 1000
LEAVEALL_TIME 10000
MVRP_ENABLE=1,1,1,1,1,1,1,1
MSRP_ENABLE=1,1,1,1,1,1,1,1
StaticVlanIds[0] {2,-1}
StaticVlanIds[1] {2,-1}
StaticVlanIds[2] {2,-1}
StaticVlanIds[3] {2,-1}
StaticVlanIds[4] {2,-1}
StaticVlanIds[5] {2,-1}
StaticVlanIds[6] {2,-1}
StaticVlanIds[7] {2,-1}
StaticVlanIds[8] {2,-1}
StaticVlanIds[9] {2,-1}
"""

PQTM8_CONF = """\
# pqtm8: gPTP daemon configuration
CONF_PTP_PORT_ENABLED {1,1,1,1,1,1,1,1}
CONF_NEIGHBOR_PROPDELAY_THRESH 800
CONF_SYNC_INTERVAL -3
CONF_ANNOUNCE_INTERVAL 0
"""

NETPLAN_YAML = """\
network:
 version: 2
 renderer: networkd
 ethernets:
  eth1:
   dhcp4: yes
"""

_counter = itertools.count()


class DeviceError(RuntimeError):
    pass


def _run(argv, check=True, **kwargs):
    return subprocess.run(argv, check=check, stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, **kwargs)


def _listening(pid: int, port: int) -> bool:
    """True when a socket of the process's network namespace listens on ADDRESS:port."""
    want = "0200000A:%04X" % port  # /proc shows the address in host byte order
    try:
        with open(f"/proc/{pid}/net/tcp") as f:
            next(f)
            for line in f:
                fields = line.split()
                if fields[1] == want and fields[3] == "0A":
                    return True
    except (OSError, StopIteration):
        pass
    return False


class Device:
    """One simulated device. Use as a context manager, or call close() yourself."""

    def __init__(self, state_dir: str | os.PathLike | None = None, keep_state: bool = False):
        n = next(_counter)
        self.name = f"wsz-{os.getpid()}-{n}"
        # Interface names are limited to 15 characters.
        tag = f"{os.getpid() % 100000}{n % 100}"
        self.veth_host = f"wszh{tag}"
        # The device's port, in its own namespace, and the namespace at its far end.
        self.veth_device = LINK_DEVICE
        self.far_netns = f"{self.name}-far"
        if state_dir is None:
            # Not under /tmp: the server's /tmp is a fresh tmpfs.
            self.state = Path(tempfile.mkdtemp(prefix=f"{self.name}-", dir=STATE_BASE))
            self._own_state = not keep_state
        else:
            self.state = Path(state_dir).resolve()
            self.state.mkdir(parents=True, exist_ok=True)
            self._own_state = False
        self.proc: subprocess.Popen | None = None
        self.veth = False
        self.link = False
        self._far_made = False
        self._netns_made = False
        self._veth_made = False
        self._files = []
        self._helpers: list[subprocess.Popen] = []

    # ---- paths -------------------------------------------------------------------------

    @property
    def homes(self) -> Path:
        """The sandbox directory seen inside as /home (the update renames trees in it)."""
        return self.state / "homes"

    @property
    def home(self) -> Path:
        """The sandbox install tree, seen inside as /home/webserver."""
        return self.homes / "webserver"

    @property
    def etc_upper(self) -> Path:
        """Upper layer of the /etc overlay: vbrm.conf, pqtm8.conf, netplan/, shadow."""
        return self.state / "etc-upper"

    @property
    def tmp(self) -> Path:
        """The server's /tmp, reachable while the server runs."""
        return Path(f"/proc/{self.server_pid()}/root/tmp")

    @property
    def mem_file(self) -> Path:
        """The sparse file bound over /dev/mem."""
        return self.state / "sim" / "mem"

    @property
    def gnupg_home(self) -> Path:
        return self.state / "sim" / "gnupg"

    @property
    def dpkg_dir(self) -> Path:
        """The fake dpkg's files, seen inside as /var/lib/dpkg: stderr, exit-status and delay
        (how it answers), installed (the SHA-256 of each package it was given, one a line) and
        status (its database: what dpkg-query shows)."""
        return self.state / "sim" / "dpkg"

    @property
    def fake_log_path(self) -> Path:
        return self.state / "sim" / "fake.log"

    @property
    def stdout_path(self) -> Path:
        return self.state / "server.stdout"

    @property
    def stderr_path(self) -> Path:
        return self.state / "server.stderr"

    @property
    def pid(self) -> int:
        if self.proc is None:
            raise DeviceError("device not started")
        return self.proc.pid

    def etc(self, relative: str) -> Path:
        """A file of the device's /etc as the overlay's upper layer holds it."""
        return self.etc_upper / relative.lstrip("/")

    def seen(self, path: str) -> Path:
        """A path as the running server sees it (through its mount namespace), for reading and
        writing the device's files while it runs."""
        return Path(f"/proc/{self.server_pid()}/root") / path.lstrip("/")

    # ---- life cycle --------------------------------------------------------------------

    def start(self, build_dir, shadow_text: str | None = None, env: dict | None = None,
              key: bool | str = True, veth: bool = False, address: bool = True,
              ready_timeout: float = 15.0, key_mode: int | None = None,
              link: bool = False) -> "Device":
        """Prepares the sandbox, starts the server and waits until both ports listen or the
        server has exited (for example without key.pem).

        env entries override the server's environment; a value of None removes the variable.
        key: True for a generated key.pem, False for none, or PEM text to install as key.pem.
        key_mode: permission bits given to key.pem (default: as written, 0600 when generated).
        address: False leaves 10.0.0.2 off the namespace (the server cannot bind).
        veth: the host reaches the device through a veth pair (its port eth1).
        link: without veth, the device's port eth1 is a veth pair whose far end sits in a
        namespace of its own (far_netns), where nothing sends unless a test does."""
        if self.proc is not None:
            raise DeviceError("device already started")
        binary = Path(build_dir) / BINARY_NAME
        if not binary.is_file():
            raise DeviceError(f"no server binary at {binary}")
        try:
            self._prepare(binary, shadow_text, key)
            if key_mode is not None and (self.home / "key.pem").exists():
                os.chmod(self.home / "key.pem", key_mode)
            self._make_netns(veth, address, link)
            self._launch(env or {})
            self.wait_ready(ready_timeout)
        except BaseException:
            self.close()
            raise
        return self

    def _prepare(self, binary: Path, shadow_text: str | None, key: bool) -> None:
        for d in ("homes/webserver", "etc-upper/netplan", "etc-work", "sim/bin", "sim/gnupg", "sim/dpkg"):
            (self.state / d).mkdir(parents=True, exist_ok=True)
        os.chmod(self.gnupg_home, 0o700)
        self.fake_log_path.touch()

        home = self.home
        shutil.copy2(binary, home / BINARY_NAME)
        web_src = PROJECT_DIR / "web"
        if web_src.is_dir():
            shutil.copytree(web_src, home / "web", symlinks=True, dirs_exist_ok=True)
        for d in ("templates", "public", "fonts", "font-awesome-4.7.0/css"):
            (home / "web" / d).mkdir(parents=True, exist_ok=True)
        assets = PROJECT_DIR / "tools" / "install-web-assets"
        if os.access(assets, os.X_OK):
            _run([str(assets), str(home / "web")])
        scripts = PROJECT_DIR / "scripts"
        if scripts.is_dir():
            shutil.copytree(scripts, home / "scripts", symlinks=True, dirs_exist_ok=True)
        else:
            (home / "scripts").mkdir(exist_ok=True)
        self._make_tls(key)

        self.etc("vbrm.conf").write_text(VBRM_CONF)
        self.etc("pqtm8.conf").write_text(PQTM8_CONF)
        self.etc("netplan/01-eth1.yaml").write_text(NETPLAN_YAML)
        os.chmod(self.etc("netplan/01-eth1.yaml"), 0o600)
        self.write_shadow(shadow_text if shadow_text is not None else DEFAULT_SHADOW)

        log = self.fake_log_path
        fake = _FAKE_COMMAND.replace("{log}", _shell_quote(str(log)))
        for name in ("mount", "netplan", "reboot"):
            _write_exec(self.state / "sim" / "bin" / name, fake)
        _write_exec(self.state / "sim" / "bin" / "dpkg",
                    _FAKE_DPKG.replace("{log}", _shell_quote(str(log)))
                              .replace("{dir}", _shell_quote(str(self.dpkg_dir))))
        _write_exec(self.state / "sim" / "bin" / "dpkg-query",
                    _FAKE_DPKG_QUERY.replace("{dir}", _shell_quote(str(self.dpkg_dir))))
        self._import_keys()
        _write_exec(self.state / "sim" / "bin" / "armada_util",
                    _FAKE_ARMADA_UTIL.replace("{log}", _shell_quote(str(log))))
        manager = self.state / "sim" / "bin" / "service-manager"
        shutil.copy2(SIM_DIR / "service-manager", manager)
        _write_exec(self.state / "sim" / "bin" / "systemctl",
                    _FAKE_SYSTEMCTL.replace("{log}", _shell_quote(str(log)))
                                   .replace("{manager}", _shell_quote(str(manager)))
                                   .replace("{state}", _shell_quote(str(self.state))))
        # The unit the package installs; an update may put its own under /etc/systemd/system.
        shutil.copy2(PROJECT_DIR / "packaging" / "webserver.service",
                     self.state / "sim" / "webserver.service")
        real_date = self.state / "sim" / "real-date"
        shutil.copy2(shutil.which("date", path=_DEVICE_PATH), real_date)
        _write_exec(self.state / "sim" / "bin" / "date",
                    _FAKE_DATE.replace("{log}", _shell_quote(str(log)))
                              .replace("{real}", _shell_quote(str(real_date))))

        with open(self.mem_file, "wb") as f:
            f.truncate(MEM_FILE_SIZE)

    def _import_keys(self) -> None:
        keys = [str(KEYS_DIR / k) for k in DEVICE_KEYS if (KEYS_DIR / k).is_file()]
        if not keys:
            return
        home = str(self.gnupg_home)
        try:
            _run(["gpg", "--homedir", home, "--batch", "--quiet", "--import", *keys])
        finally:
            # Importing a secret key starts an agent for this home; the device starts its own.
            _run(["gpgconf", "--homedir", home, "--kill", "gpg-agent"], check=False)

    def _make_tls(self, key: bool | str) -> None:
        key_path = self.home / "key.pem"
        _run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
              "ec_paramgen_curve:prime256v1", "-nodes", "-days", "30",
              "-subj", f"/CN={ADDRESS}", "-addext", f"subjectAltName=IP:{ADDRESS}",
              "-keyout", str(key_path), "-out", str(self.home / "cert.pem")])
        if isinstance(key, str):
            key_path.write_text(key)
        elif not key:
            key_path.unlink()

    def write_shadow(self, text: str) -> None:
        path = self.etc("shadow")
        path.write_text(text)
        os.chmod(path, 0o640)
        try:
            os.chown(path, 0, grp.getgrnam("shadow").gr_gid)
        except KeyError:
            pass

    def _make_netns(self, veth: bool, address: bool, link: bool = False) -> None:
        _run(["ip", "netns", "add", self.name])
        self._netns_made = True
        ns = ["ip", "-n", self.name]
        _run(ns + ["link", "set", "lo", "up"])
        if address:
            _run(ns + ["addr", "add", f"{ADDRESS}/32", "dev", "lo"])
        if veth:
            self._make_veth()
        elif link:
            self._make_far_link()

    def _make_far_link(self) -> None:
        """eth1 of the device, cabled to eth0 of a namespace of its own. Neither end has an
        address or IPv6, so no frame crosses unless a test sends it: counters move only by what
        the test sent."""
        _run(["ip", "netns", "add", self.far_netns])
        self._far_made = True
        _run(["ip", "-n", self.name, "link", "add", LINK_DEVICE, "type", "veth", "peer", "name",
              LINK_FAR, "netns", self.far_netns])
        for netns, dev in ((self.name, LINK_DEVICE), (self.far_netns, LINK_FAR)):
            _run(["ip", "netns", "exec", netns, "sysctl", "-qw",
                  f"net.ipv6.conf.{dev}.disable_ipv6=1"])
            _run(["ip", "-n", netns, "link", "set", dev, "up"])
        self.link = True

    def _link_end(self) -> tuple[list[str], str]:
        """Where the far end of the device's port is: the argv prefix that runs there, and
        its interface."""
        if self.veth:
            return [], self.veth_host
        if self.link:
            return ["ip", "netns", "exec", self.far_netns], LINK_FAR
        raise DeviceError("the device has no link (start it with link=True or veth=True)")

    def set_link(self, up: bool) -> None:
        """The cable of the device's port is plugged in (up) or pulled: its far end goes up or
        down, and the device sees its carrier come or go."""
        prefix, dev = self._link_end()
        _run(prefix + ["ip", "link", "set", dev, "up" if up else "down"])

    def set_port(self, up: bool) -> None:
        """The device's port itself is set up or down, as an administrator would."""
        _run(["ip", "-n", self.name, "link", "set", LINK_DEVICE, "up" if up else "down"])

    def send_frames(self, count: int, size: int, *, into_device: bool = True) -> None:
        """Sends `count` Ethernet frames of `size` bytes over the device's port: from its far
        end into the device, or from the device out to the far end. They are addressed to the
        receiving end, of a type no protocol takes, so nothing answers them."""
        if into_device:
            prefix, dev = self._link_end()
            to_argv = ["ip", "-n", self.name, "link", "show", LINK_DEVICE]
        else:
            prefix, dev = ["ip", "netns", "exec", self.name], LINK_DEVICE
            far_prefix, far_dev = self._link_end()
            to_argv = far_prefix + ["ip", "link", "show", far_dev]
        mac = re.search(r"link/ether (\S+)", _run(to_argv).stdout).group(1)
        _run(prefix + [sys.executable, "-c", _SEND_FRAMES, dev, mac, str(count), str(size)])

    def _make_veth(self) -> None:
        """A veth pair to the host with one /32 route on each side and nothing wider."""
        for addr in (ADDRESS, HOST_ADDRESS):
            out = _run(["ip", "-4", "-o", "addr", "show", "to", f"{addr}/32"]).stdout
            if out.strip():
                raise DeviceError(f"{addr} is already configured on this host: {out.strip()}")
        routes = _run(["ip", "-4", "route", "show", "exact", f"{ADDRESS}/32"]).stdout
        if routes.strip():
            raise DeviceError(f"a route to {ADDRESS}/32 exists already: {routes.strip()}")
        _run(["ip", "link", "add", self.veth_host, "type", "veth", "peer", "name",
              self.veth_device, "netns", self.name])
        self.link = True
        self._veth_made = True
        ns = ["ip", "-n", self.name]
        _run(ns + ["addr", "add", f"{ADDRESS}/32", "dev", self.veth_device])
        _run(ns + ["link", "set", self.veth_device, "up"])
        _run(ns + ["route", "add", f"{HOST_ADDRESS}/32", "dev", self.veth_device])
        _run(["ip", "addr", "add", f"{HOST_ADDRESS}/32", "dev", self.veth_host])
        _run(["ip", "link", "set", self.veth_host, "up"])
        _run(["ip", "route", "add", f"{ADDRESS}/32", "dev", self.veth_host,
              "src", HOST_ADDRESS])
        self.veth = True

    def _launch(self, env_overrides: dict) -> None:
        # What a restart of an earlier run left names processes that are gone.
        for name in ("webserver.manager", "webserver.exits", "manager.sock"):
            (self.state / "sim" / name).unlink(missing_ok=True)
        env = {
            "PATH": f"{self.state}/sim/bin:{_DEVICE_PATH}",
            "HOME": "/root",
            "LANG": "C.UTF-8",
            "GNUPGHOME": str(self.gnupg_home),
        }
        for k, v in env_overrides.items():
            if v is None:
                env.pop(k, None)
            else:
                env[k] = str(v)
        self._env = env
        # The device's environment, as the service manager gives it to what it starts.
        (self.state / "sim" / "environment").write_text("".join(f"{k}={v}\n" for k, v in env.items()))
        # Appended to, as a restarted server's output is, so neither writes over the other.
        self.stdout_path.write_bytes(b"")
        self.stderr_path.write_bytes(b"")
        out = open(self.stdout_path, "ab")
        err = open(self.stderr_path, "ab")
        self._files += [out, err]
        # ip netns exec and unshare both exec in place, so the pid is the server's.
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", self.name, "unshare", "--mount", "--propagation",
             "private", "--", "/bin/bash", str(SIM_DIR / "device-init"), str(self.state)],
            env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
            start_new_session=True)

    def restart(self, env: dict | None = None, ready_timeout: float = 15.0) -> "Device":
        """Starts the server again after it ended (a crash, a kill), on the same state: the
        device's files are as the last run left them."""
        if self.running():
            raise DeviceError("device still running")
        # Whatever still runs in the namespace (commands of the old server) goes first, so the
        # old mount namespace and its overlay are gone before the new one is mounted.
        self._kill_netns_processes()
        self._launch(env or {})
        self.wait_ready(ready_timeout)
        return self

    def start_smi(self, data: int, after_write: int | None = None) -> "SmiEmulator":
        """Starts the emulation of the SMI controller on the /dev/mem file, with the PHY's
        register holding `data`; with after_write, a PHY that holds that instead of what is
        written. Ended by close()."""
        emulator = SmiEmulator(self, data, after_write)
        self._helpers.append(emulator.proc)
        return emulator

    def server_pid(self) -> int:
        """The pid of the server now running: the first one, or the one the fake systemctl
        started last."""
        return self._sim_pid("webserver.pid") or self.pid

    def _sim_pid(self, name: str) -> int | None:
        try:
            return int((self.state / "sim" / name).read_text())
        except (OSError, ValueError):
            return None

    def _in_device(self, pid: int) -> bool:
        """True when pid is a live process (no zombie) in this device's network namespace, so
        a pid that was reused by anything else never counts."""
        try:
            with open(f"/proc/{pid}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X"):
                    return False
            return (os.stat(f"/proc/{pid}/ns/net").st_ino
                    == os.stat(f"/run/netns/{self.name}").st_ino)
        except (OSError, IndexError):
            return False

    def _live_server(self) -> int | None:
        """The process to signal to stop the device: the first server while it runs; after a
        restart through the fake systemctl, the server the service manager started or, while
        none runs, the manager itself (stopping, starting, or about to start it again). None
        when no server runs or is being started."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            return self.proc.pid
        for name in ("webserver.pid", "webserver.manager"):
            pid = self._sim_pid(name)
            if pid and pid != self.proc.pid and self._in_device(pid):
                return pid
        return None

    def _recorded_exit(self, pid: int, timeout: float = 0.0) -> int | None:
        """The exit status of a restarted server, as the service manager recorded it (a
        signal as its negative number, as for the first server); None when not recorded."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                lines = (self.state / "sim" / "webserver.exits").read_text().splitlines()
            except OSError:
                lines = []
            for line in reversed(lines):
                recorded, status = map(int, line.split())
                if recorded == pid:
                    return -(status - 128) if status > 128 else status
            if time.monotonic() >= deadline:
                return None
            time.sleep(0.05)

    def wait_restarted(self, old_pid: int, timeout: float = 60.0) -> int:
        """Waits until a server other than old_pid listens on both ports; its pid."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            pid = self.server_pid()
            if pid != old_pid and all(_listening(pid, p) for p in PORTS):
                return pid
            time.sleep(0.05)
        raise DeviceError(f"no new server after {timeout} s:\n{self.stderr_text()}")

    def run_in_device(self, argv, timeout: float = 60.0) -> subprocess.CompletedProcess:
        """Runs a command in the server's namespaces with the server's environment, as a
        command the server runs would be (device commands reach only the fakes there)."""
        return subprocess.run(
            ["nsenter", "-t", str(self.server_pid()), "-m", "-n", "--", "/bin/bash", "-c",
             'cd /home/webserver && exec "$@"', "-", *map(str, argv)],
            env=self._env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
            timeout=timeout)

    def _mount_in_device(self, *args: str) -> None:
        """mount(2) or umount2(2) in the server's mount namespace. The mount program there is
        the fake, so the call is made directly."""
        subprocess.run(["nsenter", "-t", str(self.server_pid()), "-m", "--", sys.executable, "-c",
                        _MOUNT_CALL, *args], check=True, capture_output=True, text=True, timeout=30)

    @contextmanager
    def without_shell(self):
        """For the server, /bin/bash cannot be run (an empty file without execute permission
        covers it), as on a device whose shell is gone."""
        blank = self.state / "sim" / "no-shell"
        blank.write_bytes(b"")
        blank.chmod(0o644)
        self._mount_in_device("mount", str(blank), "/bin/bash", "", str(_MS_BIND), "")
        try:
            yield self
        finally:
            self._mount_in_device("umount", "/bin/bash")

    @contextmanager
    def small_tmp(self, size: str):
        """A tmpfs of `size` (as tmpfs reads it: "64k") over the server's /tmp, removed again
        afterwards with all it holds; the fresh /tmp under it comes back as it was."""
        self._mount_in_device("mount", "tmpfs", "/tmp", "tmpfs", str(_MS_NOSUID | _MS_NODEV),
                              f"size={size},mode=1777")
        try:
            yield self.tmp
        finally:
            self._mount_in_device("umount", "/tmp")

    def wait_ready(self, timeout: float = 15.0) -> bool:
        """True when both ports listen; False when the server exited first."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            if all(_listening(self.pid, p) for p in PORTS):
                return True
            time.sleep(0.02)
        raise DeviceError(f"server not listening after {timeout} s:\n{self.stderr_text()}")

    def listening(self, port: int) -> bool:
        pid = self._live_server()
        return pid is not None and _listening(pid, port)

    def running(self) -> bool:
        """True while a server runs: the first one, or one that the fake systemctl restarted
        (also while it is being restarted)."""
        return self._live_server() is not None

    def send_signal(self, sig: int) -> None:
        pid = self._live_server()
        if pid is not None:
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass

    def wait(self, timeout: float | None = None) -> int:
        return self.proc.wait(timeout)

    def stop(self, sig: int = signal.SIGTERM, timeout: float = 40.0) -> int | None:
        """Sends sig to the running server, whichever it is, and waits for it to exit; SIGKILL
        when it outlives timeout. A server a restart was starting meanwhile is stopped too.
        The exit status of the last server stopped."""
        if self.proc is None:
            raise DeviceError("device not started")
        deadline = time.monotonic() + timeout
        status = self.proc.returncode
        while (pid := self._live_server()) is not None:
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
            if pid == self.proc.pid:
                try:
                    status = self.proc.wait(max(0.0, deadline - time.monotonic()))
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait()
                    raise DeviceError(f"server did not exit within {timeout} s after signal {sig}")
                continue
            while self._in_device(pid):
                if time.monotonic() >= deadline:
                    os.kill(pid, signal.SIGKILL)
                    raise DeviceError(f"server {pid} did not exit within {timeout} s after "
                                      f"signal {sig}")
                time.sleep(0.05)
            if pid == self._sim_pid("webserver.pid"):
                status = self._recorded_exit(pid, timeout=5.0)
        return status

    @property
    def returncode(self) -> int | None:
        """None while a server runs; else the exit status of the last one."""
        if self.proc is None or self.running():
            return None
        pid = self.server_pid()
        if pid == self.proc.pid:
            return self.proc.poll()
        return self._recorded_exit(pid)

    def close(self) -> None:
        """Ends every process of the device (by pid: the first server, then every process in
        the namespace, a restarted server included), removes the namespace, the veth pair and
        the state directory. The mounts live only in the server's mount namespace and vanish
        with its last process."""
        for helper in self._helpers:
            if helper.poll() is None:
                helper.kill()
            helper.wait()
        self._helpers = []
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
        if self.proc is not None:
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                pass
        if self._netns_made:
            self._kill_netns_processes()
            if self._veth_made:
                _run(["ip", "link", "del", self.veth_host], check=False)
                self._veth_made = False
            _run(["ip", "netns", "del", self.name], check=False)
            self._netns_made = False
        if self._far_made:
            # The pair goes with the device's namespace; the far one holds no process.
            _run(["ip", "netns", "del", self.far_netns], check=False)
            self._far_made = False
        for f in self._files:
            f.close()
        self._files = []
        if self._own_state:
            shutil.rmtree(self.state, ignore_errors=True)
            self._own_state = False

    def _kill_netns_processes(self) -> None:
        for _ in range(50):
            out = _run(["ip", "netns", "pids", self.name], check=False).stdout.split()
            pids = [int(p) for p in out if p.isdigit() and int(p) != os.getpid()]
            if not pids:
                return
            for p in pids:
                try:
                    os.kill(p, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            time.sleep(0.1)

    def __enter__(self) -> "Device":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    # ---- what the tests read -----------------------------------------------------------

    def stderr_text(self) -> str:
        return self.stderr_path.read_text(errors="replace") if self.stderr_path.exists() else ""

    def stdout_text(self) -> str:
        return self.stdout_path.read_text(errors="replace") if self.stdout_path.exists() else ""

    def fake_log(self) -> list[str]:
        """One entry per fake device command run: its name and arguments."""
        return self.fake_log_path.read_text().splitlines()

    # ---- clients -----------------------------------------------------------------------

    def netns_argv(self, argv) -> list[str]:
        return ["ip", "netns", "exec", self.name, *map(str, argv)]

    def exec_in_netns(self, argv, *, input=None, timeout: float = 30.0, text: bool = True,
                      check: bool = False, env: dict | None = None) -> subprocess.CompletedProcess:
        """Runs a client inside the device's network namespace and collects its output."""
        return subprocess.run(self.netns_argv(argv), input=input, capture_output=True,
                              timeout=timeout, text=text, check=check, env=env,
                              stdin=None if input is not None else subprocess.DEVNULL)

    def popen_in_netns(self, argv, **kwargs) -> subprocess.Popen:
        return subprocess.Popen(self.netns_argv(argv), **kwargs)

    def describe(self) -> dict:
        return {
            "netns": self.name,
            "server_pid": self.server_pid(),
            "address": ADDRESS,
            "urls": [f"https://{ADDRESS}/", f"http://{ADDRESS}/"],
            "state_dir": str(self.state),
            "home": str(self.home),
            "etc_upper": str(self.etc_upper),
            "tmp": str(self.tmp),
            "mem_file": str(self.mem_file),
            "gnupg_home": str(self.gnupg_home),
            "fake_log": str(self.fake_log_path),
            "dpkg_dir": str(self.dpkg_dir),
            "stdout": str(self.stdout_path),
            "stderr": str(self.stderr_path),
            "cert": str(self.home / "cert.pem"),
            "veth": {"host": self.veth_host, "host_address": HOST_ADDRESS} if self.veth else None,
            "link": ({"device": LINK_DEVICE, "far_netns": None if self.veth else self.far_netns,
                      "far": self.veth_host if self.veth else LINK_FAR} if self.link else None),
        }

    def write_description(self, path) -> None:
        Path(path).write_text(json.dumps(self.describe(), indent=2) + "\n")


class SmiEmulator:
    """The SMI controller behind the device's /dev/mem register (see smi-emulator)."""

    def __init__(self, dev: Device, data: int, after_write: int | None = None):
        self.log_path = dev.state / "sim" / f"smi-{next(_counter)}.log"
        self.log_path.touch()
        extra = [] if after_write is None else [f"{after_write:04X}"]
        self.proc = subprocess.Popen(
            [sys.executable, str(SIM_DIR / "smi-emulator"), str(dev.mem_file), f"{data:04X}",
             str(self.log_path), *extra],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
        if self.proc.stdout.readline().strip() != "ready":
            raise DeviceError("smi-emulator did not start")

    def events(self) -> list[str]:
        """"read" per answered read command, "write 0x000A00XX" per write command."""
        return self.log_path.read_text().splitlines()

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


def sweep_stale() -> list[str]:
    """Removes what devices of processes that no longer exist left behind (a test run that was
    killed): their namespaces, the processes still inside them, their state directories."""
    removed = []
    names = _run(["ip", "netns", "list"], check=False).stdout.split()
    for name in names:
        m = re.fullmatch(r"wsz-(\d+)-\d+(?:-far)?", name)
        if not m or Path(f"/proc/{m.group(1)}").exists():
            continue
        for p in _run(["ip", "netns", "pids", name], check=False).stdout.split():
            try:
                os.kill(int(p), signal.SIGKILL)
            except (ProcessLookupError, ValueError):
                pass
        _run(["ip", "netns", "del", name], check=False)
        removed.append(name)
    for d in Path(STATE_BASE).glob("wsz-*-*-*"):
        m = re.fullmatch(r"wsz-(\d+)-\d+-\w+", d.name)
        if m and d.is_dir() and not Path(f"/proc/{m.group(1)}").exists():
            shutil.rmtree(d, ignore_errors=True)
            removed.append(str(d))
    return removed


def _write_exec(path: Path, text: str) -> None:
    path.write_text(text)
    path.chmod(path.stat().st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)


def _shell_quote(s: str) -> str:
    return "'" + s.replace("'", "'\\''") + "'"
