"""The SFP port speed through the SMI register of the simulated device (tests/sim/smi-emulator
plays the controller and the PHY behind it), over HTTP/1.1 and HTTP/2."""

import pytest

from client import TRANSPORTS, curl, login

HEAD = ("<html><head><meta name='viewport' content='width=device-width, initial-scale=1'>"
        "<meta charset='UTF-8'></head><body><p>")


def refer(message: str, target: str) -> bytes:
    return (HEAD + message + "</p><input type='button' onclick=\"location.href='" + target +
            "' \" value='Back'></input></body></html>").encode()


def page(message: str) -> bytes:
    return (HEAD + message + "</p></body></html>").encode()


@pytest.fixture(params=["http/1.1:80", "h2:443"])
def post(device, request):
    """Posts the SFP form as a logged-in user over one transport; the response."""
    transport = TRANSPORTS[request.param]
    token = login(device, "user", "user", **transport)
    device.fake_log_path.write_text("")

    def send(speed: str):
        return curl(device, "/config/sfp_speed_post", method="POST", form={"mode": speed},
                    cookie=token, **transport)
    return send


CHANGED = ["read", "read", "write 0x000A004B", "read"]  # read, toggle, read back


@pytest.mark.parametrize("data,after_write,speed,events,message,outcome", [
    (0x0049, None, "1G", ["read"], "SFP port is already set to 1G", "success"),
    (0x0049, None, "2.5G", CHANGED, "Set speed of SFP port to 2.5G", "success"),
    (0x204B, None, "1G", ["read", "read", "write 0x000A0049", "read"],
     "Set speed of SFP port to 1G", "success"),
    # An unknown code is left alone: a toggle would only lead to another unknown one.
    (0x004D, None, "1G", ["read"],
     "The speed of the SFP port is unknown (code 0x4D); nothing was changed.", "failure"),
    # The PHY did not take the write: the register reads the old speed back.
    (0x0049, 0x0049, "2.5G", CHANGED, "The SFP port did not change to 2.5G; it now reads 1G.",
     "failure"),
    (0x0049, 0x004F, "2.5G", CHANGED,
     "The SFP port did not change to 2.5G; it now reads unknown (code 0x4F).", "failure"),
])
def test_sfp_speed_through_the_register(device, post, data, after_write, speed, events, message,
                                        outcome):
    smi = device.start_smi(data, after_write)
    try:
        r = post(speed)
        assert (r.body, r.header("x-outcome")) == (refer(message, "/config"), outcome)
        assert smi.events() == events
        if message.startswith("Set speed"):
            # The toggle is now the speed the register reads back.
            r = post(speed)
            assert r.body == refer("SFP port is already set to " + speed, "/config")
            assert r.header("x-outcome") == "success"
    finally:
        smi.stop()
    assert device.fake_log() == []  # no file, no daemon: only the register


@pytest.mark.parametrize("speed", ["10G", "1g", ""])
def test_sfp_refused_speed_never_touches_the_register(device, post, speed):
    smi = device.start_smi(0x49)
    try:
        r = post(speed)
        assert r.body == page("Something went wrong during configuration.")
        assert smi.events() == []
    finally:
        smi.stop()
