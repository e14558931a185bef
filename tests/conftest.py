import importlib
import os
import sys

import pytest

# The scripted sibling package must win over any installed one, and must be
# in place before anything imports ``base``.
SIBLING_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sibling")
if sys.path[:1] != [SIBLING_DIR]:
    sys.path.insert(0, SIBLING_DIR)

import https_server  # noqa: E402
from sorvane_script import script as _script  # noqa: E402

#: The nine login-state globals of ``base`` and their values after import.
LOGIN_STATE = {
    "ip": "",
    "ip_rec": "",
    "ip_bas": "",
    "ip_login_": "",
    "login": None,
    "global_user": "",
    "pwd": "",
    "mc_status": "",
    "account_status": -1,
}


@pytest.fixture
def script():
    """Control of the scripted sibling package, at its defaults."""
    _script.reset()
    yield _script
    _script.reset()


@pytest.fixture(scope="session")
def https_session():
    with https_server.serve() as server:
        yield server


@pytest.fixture
def https(https_session):
    """The session's HTTPS server with an empty route table and log."""
    https_session.clear()
    yield https_session
    https_session.clear()


@pytest.fixture
def base():
    """The extension module under test."""
    return importlib.import_module("base")


@pytest.fixture
def logged_in(base, script, https):
    """A completed login (channel status "ok 100"); all four HTTPS servers are
    the test server.  The login's own stand-in calls, the daemon thread's
    status check included, are cleared before the test body runs."""
    script.rtn_status = 1
    script.status = "ok 100"
    result = base.Sorvane_Login(
        "user", "secret", https.address, "127.0.0.1:5672", https.address, https.address)
    assert result == 1
    script.wait_for(lambda calls: ("check_login_status", "user." + script.check_time, 1) in calls)
    script.clear_calls()
    try:
        yield base
    finally:
        for name, value in LOGIN_STATE.items():
            setattr(base, name, value)
