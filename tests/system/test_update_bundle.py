"""The web-server update: a signed bundle packed from this build tree, installed by
scripts/updatews.sh in the simulated device, and the server restarted from the new tree by the
device's systemctl. Bundles that are damaged, unsigned or reach out of their tree are refused
and the running server stays."""

import hashlib
import io
import os
import re
import shutil
import subprocess
import tarfile
from pathlib import Path

import pytest

from client import TRANSPORTS, curl, login
from conftest import PROJECT_DIR

BUNDLE = "WebserverZQ417.tar.gz"
RESTART = "systemctl restart --no-block webserver.service"


@pytest.fixture(scope="module")
def signing_key(tmp_path_factory):
    """A throw-away signing key: (GNUPGHOME holding it, its fingerprint, public key)."""
    home = tmp_path_factory.mktemp("gnupg", numbered=True)
    os.chmod(home, 0o700)
    env = {**os.environ, "GNUPGHOME": str(home)}
    gpg = ["gpg", "--batch", "--quiet"]
    subprocess.run(gpg + ["--passphrase", "", "--quick-gen-key", "Bundle Test <bundle@test>",
                          "ed25519", "sign", "never"], env=env, check=True, capture_output=True)
    listing = subprocess.run(gpg + ["--with-colons", "--list-keys"], env=env, check=True,
                             capture_output=True, text=True).stdout
    fpr = re.search(r"^fpr:+([0-9A-F]{40}):", listing, re.M).group(1)
    public = subprocess.run(gpg + ["--export", "--armor", fpr], env=env, check=True,
                            capture_output=True).stdout
    yield home, fpr, public
    subprocess.run(["gpgconf", "--kill", "gpg-agent"], env=env, check=False)


@pytest.fixture(scope="module")
def bundle(build_dir, tmp_path_factory, signing_key) -> Path:
    """The bundle of this build tree as the bundle target packs it, signed."""
    home, fpr, _ = signing_key
    out = tmp_path_factory.mktemp("bundle")
    subprocess.run([PROJECT_DIR / "packaging" / "bundle.sh", "--version", "1.0.8", "--signer",
                    fpr, "--no-deb", build_dir, out], check=True, capture_output=True,
                   env={**os.environ, "GNUPGHOME": str(home)})
    return out / BUNDLE


@pytest.fixture
def device(make_device, signing_key):
    """A device whose installed tree accepts only bundles of the signing key."""
    _, fpr, public = signing_key
    dev = make_device()
    subprocess.run(["gpg", "--batch", "--quiet", "--import"], input=public, check=True,
                   capture_output=True, env={**os.environ, "GNUPGHOME": str(dev.gnupg_home)})
    (dev.home / "scripts" / "bundle-signer").write_text(fpr[:20] + "\n")
    return dev


def repack(bundle: Path, out: Path, change) -> Path:
    """A copy of the bundle whose member list change(members) rewrites; members are
    (TarInfo, bytes) pairs."""
    with tarfile.open(bundle) as t:
        members = [(m, t.extractfile(m).read() if m.isfile() else b"") for m in t.getmembers()]
    change(members)
    with tarfile.open(out, "w:gz") as t:
        for info, data in members:
            info.size = len(data) if info.isfile() else 0
            t.addfile(info, io.BytesIO(data) if info.isfile() else None)
    return out


def extra(name, data=b"x\n", **kw):
    info = tarfile.TarInfo(name)
    for k, v in kw.items():
        setattr(info, k, v)
    return info, data


def _edit_login_page(members):
    for i, (info, data) in enumerate(members):
        if info.name == "web/templates/login.html":
            members[i] = (info, data + b"<!-- changed -->\n")


def _edit_login_page_and_manifest(members):
    _edit_login_page(members)
    page = next(data for info, data in members if info.name == "web/templates/login.html")
    for i, (info, data) in enumerate(members):
        if info.name == "MANIFEST":
            line = f"{hashlib.sha256(page).hexdigest()}  web/templates/login.html\n".encode()
            members[i] = (info, re.sub(rb"(?m)^[0-9a-f]{64}  web/templates/login\.html\n",
                                       line, data))


# Each damaged bundle and the reason the script gives for refusing it.
BAD_BUNDLES = {
    "checksum": (_edit_login_page, "checksum mismatch"),
    "manifest_changed": (_edit_login_page_and_manifest, "bad signature"),
    "unsigned": (lambda m: m.remove(next(x for x in m if x[0].name == "MANIFEST.sig")),
                 "unsigned bundle"),
    "absolute_path": (lambda m: m.append(extra("/etc/evil.conf")), "leaves the tree"),
    "dotdot_member": (lambda m: m.append(extra("web/../../evil")), "leaves the tree"),
    "link_outside": (lambda m: m.append(extra("web/templates/shadow.html", b"",
                                              type=tarfile.SYMTYPE, linkname="/etc/shadow")),
                     "neither file nor directory"),
    "unlisted_file": (lambda m: m.append(extra("scripts/unlisted.sh")), "differ from MANIFEST"),
    "device_key": (lambda m: m.append(extra("key.pem")), "the device's own files"),
    "not_a_tar": (None, "not a gzip tar archive"),
}


def make_bad(bundle: Path, out: Path, case: str) -> Path:
    change = BAD_BUNDLES[case][0]
    if change is None:
        out.write_bytes(b"\x1f\x8b not really gzip")
        return out
    return repack(bundle, out, change)


def tree_id(dev) -> tuple:
    st = dev.home.stat()
    return st.st_dev, st.st_ino


def serves_login_page(dev) -> None:
    """The running server answers / with the login page over HTTP/1.1 (80, 443) and HTTP/2."""
    page = (dev.home / "web" / "templates" / "login.html").read_bytes()
    for name, transport in TRANSPORTS.items():
        r = curl(dev, "/", **transport)
        assert (r.status, r.version) == (200, "2" if transport.get("http2") else "1.1"), name
        assert r.body == page, name


def assert_stays(dev, pid, tree) -> None:
    """The update was refused: no restart, the same process and tree, no leftovers."""
    assert RESTART not in dev.fake_log()
    assert dev.server_pid() == pid and dev.running()
    assert tree_id(dev) == tree
    assert sorted(p.name for p in dev.homes.iterdir()) == ["webserver"]
    serves_login_page(dev)


def assert_switched(dev, old_pid, old_tree, old_key, marker, signer) -> None:
    """The old server exited after draining and a new one serves from the new tree, with the
    device's key, certificate and public files carried over."""
    # The unit differs from what the device had (none): it is installed and reloaded first.
    assert dev.fake_log()[-2:] == ["systemctl daemon-reload", RESTART]
    assert (dev.etc("systemd/system/webserver.service").read_bytes()
            == (PROJECT_DIR / "packaging" / "webserver.service").read_bytes())
    assert dev.wait(60) == 0  # SIGTERM: a clean stop
    new_pid = dev.wait_restarted(old_pid)
    assert tree_id(dev) != old_tree
    assert Path(f"/proc/{new_pid}/cwd").resolve() == Path("/home/webserver")
    assert (dev.home / "MANIFEST").read_text().startswith("# WebserverZQ417 1.0.8\n")
    assert (dev.home / "key.pem").read_bytes() == old_key
    assert (dev.home / "web" / "public" / "keep.log").read_text() == marker
    assert (dev.homes / "webserver.old" / "web" / "public" / "keep.log").exists()
    # The next update needs the same signer.
    assert (dev.home / "scripts" / "bundle-signer").read_text().strip() == signer
    serves_login_page(dev)


def place(dev, path: Path) -> None:
    shutil.copyfile(path, dev.tmp / BUNDLE)


# ---- the script itself, run as the update page runs it -----------------------------------

def test_script_installs_the_bundle_and_restarts_the_server(device, bundle, signing_key):
    dev = device
    old_pid, old_tree = dev.server_pid(), tree_id(dev)
    old_key = (dev.home / "key.pem").read_bytes()
    (dev.home / "web" / "public" / "keep.log").write_text("diagnostics\n")
    history = "entry 1\ntime 2026-01-01T00:00:00Z\nuser dev\naction milan\n\n"
    (dev.home / "history").write_text(history)
    # A change still waiting for its confirmation (far from its deadline) waits on.
    pending = ("entry 7\ntime 4102444800\nuser user\naction milan\nfile /etc/vbrm.conf\n"
               "before LEAVE_TIME 1000\nafter LEAVE_TIME 5000\n\n")
    (dev.home / "pending-change").write_text(pending)
    place(dev, bundle)

    r = dev.run_in_device(["/home/webserver/scripts/updatews.sh"])
    assert r.returncode == 0, r.stderr
    assert "installed version 1.0.8" in r.stderr
    assert_switched(dev, old_pid, old_tree, old_key, "diagnostics\n", signing_key[1])
    assert (dev.home / "history").read_text() == history
    assert (dev.home / "pending-change").read_text() == pending


@pytest.mark.parametrize("case", BAD_BUNDLES)
def test_script_refuses_a_bad_bundle(device, bundle, tmp_path, case):
    dev = device
    pid, tree = dev.server_pid(), tree_id(dev)
    place(dev, make_bad(bundle, tmp_path / BUNDLE, case))

    r = dev.run_in_device(["/home/webserver/scripts/updatews.sh"])
    assert r.returncode != 0
    assert re.search(rf"^updatews: refused: .*{BAD_BUNDLES[case][1]}", r.stderr, re.M), r.stderr
    assert_stays(dev, pid, tree)
    assert not (Path("/proc") / str(pid) / "root" / "etc" / "evil.conf").exists()


# Members that spell the device's own files in ways tar still resolves to them, and names
# that only look alike (those reach the later checks), with the reason for the refusal.
OWN_FILES = "the device's own files"
MEMBER_NAMES = [
    (".//key.pem/x", tarfile.REGTYPE, OWN_FILES),
    ("key.pem/", tarfile.DIRTYPE, OWN_FILES),
    ("./cert.pem/.", tarfile.DIRTYPE, OWN_FILES),
    ("web//public/x", tarfile.REGTYPE, OWN_FILES),
    ("./web/./public", tarfile.DIRTYPE, OWN_FILES),
    ("././/web/public//./keep.log", tarfile.REGTYPE, OWN_FILES),
    ("web/public/", tarfile.DIRTYPE, OWN_FILES),
    ("web/publicity.txt", tarfile.REGTYPE, "differ from MANIFEST"),
    ("web/templates/key.pem", tarfile.REGTYPE, "differ from MANIFEST"),
]


def test_script_refuses_every_spelling_of_the_device_files(device, bundle, tmp_path):
    dev = device
    pid, tree = dev.server_pid(), tree_id(dev)
    key = (dev.home / "key.pem").read_bytes()
    for name, kind, reason in MEMBER_NAMES:
        path = tmp_path / f"{len(list(tmp_path.iterdir()))}.tar.gz"
        place(dev, repack(bundle, path, lambda m: m.append(extra(name, type=kind))))
        r = dev.run_in_device(["/home/webserver/scripts/updatews.sh"])
        assert r.returncode != 0, name
        assert re.search(rf"^updatews: refused: .*{reason}", r.stderr, re.M), (name, r.stderr)
        assert_stays(dev, pid, tree)
        assert (dev.home / "key.pem").read_bytes() == key, name


# ---- the loop closed: through the update page ----------------------------------------------

def upload(dev, token, path: Path, **transport):
    return curl(dev, "/update/webserver/webserverupdate", method="POST", cookie=token,
                extra=["-F", f"file=@{path};filename={BUNDLE};type=application/gzip"],
                timeout=60, **transport)


def test_update_page_refuses_bad_bundles_then_installs_a_good_one(device, bundle, signing_key,
                                                                   tmp_path):
    dev = device
    pid, tree = dev.server_pid(), tree_id(dev)
    old_key = (dev.home / "key.pem").read_bytes()
    (dev.home / "web" / "public" / "keep.log").write_text("kept\n")
    token = login(dev, "user", "user")
    assert token

    for case in ("checksum", "absolute_path", "dotdot_member", "not_a_tar"):
        r = upload(dev, token, make_bad(bundle, tmp_path / f"{case}.tar.gz", case))
        # A failure page with the script's reason, and no wait for a restart that won't come.
        assert (r.status, r.header("x-outcome")) == (200, "failure"), case
        assert b"Updating server!" not in r.body and b"/logout" not in r.body, case
        assert re.search(rb"Server not updated: [^<]*" + BAD_BUNDLES[case][1].encode(), r.body), (case, r.body)
        assert_stays(dev, pid, tree)

    r = upload(dev, token, bundle, **TRANSPORTS["h2:443"])
    assert r.status == 200
    assert b"Updating server!" in r.body and b"/logout" in r.body
    assert_switched(dev, pid, tree, old_key, "kept\n", signing_key[1])
