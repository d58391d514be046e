"""The Debian package of this build tree: lintian finds nothing but the installation directory
its override names, its links lead into packages it depends on, and the tree it installs,
with the fonts linked to Debian's font packages, runs and serves the interface's fonts."""

import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

import device as sim
from client import curl
from conftest import PROJECT_DIR


@pytest.fixture(scope="module")
def package(build_dir, tmp_path_factory) -> Path:
    out = tmp_path_factory.mktemp("deb")
    r = subprocess.run([PROJECT_DIR / "packaging" / "bundle.sh", "--signer", "", build_dir, out],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    return next(out.glob("webserver-zq417_*.deb"))


@pytest.fixture(scope="module")
def unpacked(package, tmp_path_factory) -> Path:
    root = tmp_path_factory.mktemp("root")
    subprocess.run(["dpkg-deb", "-x", package, root], check=True)
    return root


def field(package: Path, name: str) -> str:
    return subprocess.run(["dpkg-deb", "-f", package, name], check=True, capture_output=True,
                          text=True).stdout.strip()


def test_lintian_reports_nothing(package):
    """Errors and warnings fail; the installation directory is overridden in the package."""
    r = subprocess.run(["lintian", "--fail-on", "error,warning", package], capture_output=True,
                       text=True)
    assert r.returncode == 0 and not re.search(r"^[EW]: ", r.stdout, re.M), r.stdout + r.stderr


def test_links_lead_into_packages_it_depends_on(package, unpacked):
    depends = {d.split()[0] for d in field(package, "Depends").split(", ")}
    links = [p for p in unpacked.rglob("*") if p.is_symlink()]
    assert links
    for link in links:
        target = os.readlink(link)
        owner = subprocess.run(["dpkg-query", "-S", target], capture_output=True, text=True)
        assert owner.returncode == 0, (link, owner.stderr)
        assert owner.stdout.split(":")[0] in depends, (link, owner.stdout)


# What the interface loads, and the Debian file it must arrive as.
FONTS = [
    ("/web/fonts/Inter-Regular.otf", "/usr/share/fonts/opentype/inter/Inter-Regular.otf"),
    ("/web/fonts/Inter-SemiBold.otf", "/usr/share/fonts/opentype/inter/Inter-SemiBold.otf"),
    ("/web/font-awesome-4.7.0/css/font-awesome.min.css",
     "/usr/share/fonts-font-awesome/css/font-awesome.min.css"),
    ("/web/font-awesome-4.7.0/fonts/fontawesome-webfont.woff2",
     "/usr/share/fonts-font-awesome/fonts/fontawesome-webfont.woff2"),
]


def test_installed_tree_runs_and_serves_the_linked_fonts(unpacked, test_shadow):
    tree = unpacked / "home" / "webserver"
    with sim.Device() as dev:
        dev.start(tree, shadow_text=test_shadow)  # the packaged, stripped binary
        for name in ("fonts", "font-awesome-4.7.0"):
            place = dev.home / "web" / name
            shutil.rmtree(place)
            place.symlink_to(os.readlink(tree / "web" / name))
        # The server resolves its static folders when it starts.
        assert dev.stop() == 0
        dev.restart()
        for path, source in FONTS:
            r = curl(dev, path)
            assert r.status == 200 and r.body == Path(source).read_bytes(), path
