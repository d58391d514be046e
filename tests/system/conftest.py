"""Fixtures of the system tests: the server binary, test accounts and simulated devices."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

PROJECT_DIR = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(PROJECT_DIR / "tests" / "sim"))
sys.path.insert(0, str(Path(__file__).resolve().parent))

import device as sim  # noqa: E402

# Accounts of the default test shadow: an ordinary user and the privileged one.
ACCOUNTS = {"user": "user", "dev": "dev"}


def pytest_configure(config):
    config.addinivalue_line("markers", "needs_login: needs the login route and its templates")
    config.addinivalue_line("markers", "needs_templates: needs the templates under web/")


@pytest.fixture(scope="session", autouse=True)
def _stale_devices():
    """Devices of an earlier run that was killed are removed before this one starts."""
    if os.geteuid() == 0:
        sim.sweep_stale()


@pytest.fixture(scope="session")
def build_dir() -> Path:
    d = Path(os.environ.get("WEBSERVER_BUILD_DIR", PROJECT_DIR / "build" / "release"))
    if not (d / sim.BINARY_NAME).is_file():
        pytest.fail(f"no {sim.BINARY_NAME} in {d} (set WEBSERVER_BUILD_DIR)")
    if os.geteuid() != 0:
        pytest.fail("the simulated device needs root")
    return d


def shadow_line(user: str, password: str) -> str:
    hashed = subprocess.run(["mkpasswd", "-m", "yescrypt", password], check=True,
                            capture_output=True, text=True).stdout.strip()
    return f"{user}:{hashed}:19700:0:99999:7:::\n"


@pytest.fixture(scope="session")
def test_shadow() -> str:
    return sim.DEFAULT_SHADOW + "".join(shadow_line(u, p) for u, p in ACCOUNTS.items())


@pytest.fixture
def make_device(build_dir, test_shadow):
    """Starts devices on demand (Device.start's keywords); all are closed after the test."""
    devices = []

    def make(**kwargs):
        kwargs.setdefault("shadow_text", test_shadow)
        dev = sim.Device()
        devices.append(dev)
        dev.start(build_dir, **kwargs)
        return dev

    yield make
    for dev in devices:
        dev.close()


@pytest.fixture(scope="module")
def device(build_dir, test_shadow):
    """One running device shared by the tests of a module that only send requests."""
    with sim.Device() as dev:
        dev.start(build_dir, shadow_text=test_shadow)
        assert dev.running(), dev.stderr_text()
        yield dev
