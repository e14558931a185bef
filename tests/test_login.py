"""Sorvane_Login and the login state, and the two checks that read it:
IsPermission and CheckFull."""

import threading
import types

import pytest

from conftest import LOGIN_STATE
from sorvane_script import MISSING

NAMES = list(LOGIN_STATE)

ACCOUNT, PASSWORD = "u2", "p2"
IP_LOGIN, IP_QUERY, IP_REC, IP_BAS = "login.test:443", "127.0.0.1:5672", "rec.test:443", "bas.test:443"
STATUS, CHECK_TIME = "ok 7", "2024-01-02 09:00:00"

#: What a completed login leaves in each global (login: see ``is_new_login``).
NEW = {"global_user": ACCOUNT, "pwd": PASSWORD, "ip": IP_QUERY, "ip_rec": IP_REC, "ip_bas": IP_BAS,
       "ip_login_": IP_LOGIN, "account_status": 1, "mc_status": STATUS}

#: The globals a call has replaced when it fails at each step.
AFTER_LOGIN = ["global_user", "pwd"]
AFTER_VERSION = AFTER_LOGIN + ["login"]
AFTER_ADDRESSES = AFTER_VERSION + ["ip", "ip_rec", "ip_bas", "ip_login_"]
AFTER_STATUS = AFTER_ADDRESSES + ["account_status"]
ALL = NAMES


class OldLogin:
    """The login object of an earlier login."""


def is_new_login(value):
    return type(value).__name__ == "LoginSession" and (value.account, value.password) == (ACCOUNT, PASSWORD)


class FakeThread:
    def __init__(self, owner, args, kwargs):
        self.owner, self.args, self.kwargs = owner, args, kwargs

    def start(self, *args, **kwargs):
        self.owner.starts.append((self, args, kwargs))
        if self.owner.fail_start is not None:
            raise self.owner.fail_start


class FakeThreading:
    """Stand-in of the module global ``threading``: records the threads asked for; runs none."""

    def __init__(self):
        self.made, self.starts = [], []
        self.fail_make = self.fail_start = None

    def Thread(self, *args, **kwargs):
        if self.fail_make is not None:
            raise self.fail_make
        thread = FakeThread(self, args, kwargs)
        self.made.append(thread)
        return thread


@pytest.fixture
def earlier(base, script, monkeypatch):
    """The nine globals hold the marks of an earlier login (restored afterwards)."""
    marks = {name: f"old-{name}" for name in NAMES}
    marks["login"] = OldLogin()
    for name, value in marks.items():
        monkeypatch.setattr(base, name, value)
    script.rtn_status, script.status, script.check_time = 1, STATUS, CHECK_TIME
    return marks


@pytest.fixture
def fake_threading(base, monkeypatch):
    fake = FakeThreading()
    monkeypatch.setattr(base, "threading", fake)
    return fake


def login(base, **changes):
    arguments = dict(account=ACCOUNT, password=PASSWORD, ip_login=IP_LOGIN, ip_query=IP_QUERY,
                     ip_recovery=IP_REC, ip_basic=IP_BAS)
    arguments.update(changes)
    return base.Sorvane_Login(*arguments.values())


def replaced_globals(base, marks):
    """Names of the globals that no longer hold the earlier login's marks."""
    return [name for name in NAMES if getattr(base, name) is not marks[name]]


# ----- a login that completes ---------------------------------------------

@pytest.mark.parametrize("rtn_status, logged_in", [
    (1, True), (True, True), (1.0, True),
    (0, False), (2, False), (-1, False), ("1", False), (None, False),
])
def test_login_by_channel_status(base, script, earlier, fake_threading, capsys, rtn_status, logged_in):
    script.rtn_status = rtn_status
    result = login(base)
    assert result is rtn_status and base.account_status is rtn_status
    expected = [("Login", ACCOUNT, PASSWORD, IP_LOGIN), ("check_version", ACCOUNT, "0.0.17"),
                ("Channel", "127.0.0.1", 5672, ACCOUNT, PASSWORD)]
    if logged_in:
        expected.append(("check_login_status", ACCOUNT, 0))
    expected += [("get_status", "stat"), ("close",)]
    calls = script.calls
    assert calls == expected
    assert {c.thread_id for c in calls} == {threading.get_ident()}
    assert calls[-1].target is script.calls_of("get_status")[0].target, "the login channel is closed"
    assert set(replaced_globals(base, earlier)) == set(ALL)
    assert is_new_login(base.login)
    assert {n: getattr(base, n) for n in NEW if n != "account_status"} == {
        n: v for n, v in NEW.items() if n != "account_status"}
    assert len(fake_threading.made) == 1 and len(fake_threading.starts) == 1
    assert base.IsPermission("") == (1 if logged_in else -1)
    assert capsys.readouterr() == ("", "")


def test_status_thread_is_made_with_target_args_daemon(base, script, earlier, fake_threading):
    login(base)
    [thread] = fake_threading.made
    assert thread.args == ()
    assert list(thread.kwargs) == ["target", "args", "daemon"]
    target = thread.kwargs["target"]
    assert target.__self__ is base.login and target.__func__ is type(base.login).check_login_status
    assert type(thread.kwargs["args"]) is tuple and thread.kwargs["args"] == (ACCOUNT + "." + CHECK_TIME, 1)
    assert thread.kwargs["daemon"] is True
    assert fake_threading.starts == [(thread, (), {})]


@pytest.mark.parametrize("check_time", ["", " 09:00 ", "a.b", "時間"])
def test_post_msg_is_account_dot_check_time(base, script, earlier, fake_threading, check_time):
    script.check_time = check_time
    login(base)
    assert fake_threading.made[0].kwargs["args"][0] == ACCOUNT + "." + check_time


def test_post_msg_reads_global_user_at_that_moment(base, script, earlier, fake_threading, monkeypatch):
    real = base.ac

    def Login(account, password, ip_login):
        base.global_user = "changed"
        return real.Login(account, password, ip_login)

    monkeypatch.setattr(base, "ac", types.SimpleNamespace(Login=Login))
    login(base)
    assert fake_threading.made[0].kwargs["args"][0] == "changed." + CHECK_TIME
    assert script.calls_of("Login") == [("Login", ACCOUNT, PASSWORD, IP_LOGIN)]


def test_status_thread_runs_on_a_daemon_thread(base, script, earlier):
    login(base)
    [here, there] = script.wait_calls("check_login_status", 2)
    assert here == ("check_login_status", ACCOUNT, 0) and here.thread_id == threading.get_ident()
    assert there == ("check_login_status", ACCOUNT + "." + CHECK_TIME, 1)
    assert there.thread_id != threading.get_ident() and there.daemon
    assert there.target is base.login


def test_failed_login_still_starts_the_status_thread(base, script, earlier):
    script.rtn_status = 0
    assert login(base) == 0
    [there] = script.wait_calls("check_login_status", 1)
    assert there == ("check_login_status", ACCOUNT + "." + CHECK_TIME, 1) and there.daemon


def test_two_logins_start_two_threads(base, script, earlier):
    script.hold_status_thread()
    login(base)
    login(base, account="u3", password="p3")
    held = [c for c in script.wait_calls("check_login_status", 4) if c.args[1] == 1]
    assert [c.args for c in held] == [(ACCOUNT + "." + CHECK_TIME, 1), ("u3." + CHECK_TIME, 1)]
    assert held[0].thread_id != held[1].thread_id
    assert all(c.thread.is_alive() for c in held), "the first thread is not stopped by the second login"
    assert (base.global_user, base.pwd, base.login.account) == ("u3", "p3", "u3")
    script.release_status_thread()
    for call in held:
        call.thread.join(5)
        assert not call.thread.is_alive()


def test_second_login_failing_at_login_keeps_the_first_login(base, script, earlier, fake_threading):
    assert login(base) == 1
    first = base.login
    script.fail("Login", RuntimeError("refused"))
    with pytest.raises(RuntimeError, match="refused"):
        login(base, account="u3", password="p3")
    assert base.login is first and base.account_status == 1 and base.IsPermission("") == 1
    assert (base.global_user, base.pwd) == ("u3", "p3")
    assert (base.ip, base.mc_status) == (IP_QUERY, STATUS)


# ----- failures, step by step ---------------------------------------------

def script_failure(name, exc=None):
    def setup(script, fake):
        script.fail(name, exc or RuntimeError(name))
    return setup


def script_missing(attribute):
    def setup(script, fake):
        setattr(script, attribute, MISSING)
    return setup


def check_time_not_text(script, fake):
    script.check_time = 5


def thread_cannot_be_made(script, fake):
    fake.fail_make = RuntimeError("Thread")


def thread_cannot_start(script, fake):
    fake.fail_start = RuntimeError("can't start new thread")


NO_CHANGE = {}

FAILURES = [
    # id, setup, arguments, error, globals replaced, channel opened, channel closed, thread made
    ("Login", script_failure("Login"), NO_CHANGE, RuntimeError, AFTER_LOGIN, False, False, False),
    ("check_version", script_failure("check_version"), NO_CHANGE, RuntimeError, AFTER_VERSION,
     False, False, False),
    ("no-colon", None, {"ip_query": "127.0.0.1"}, IndexError, AFTER_ADDRESSES, False, False, False),
    ("port-not-integer", None, {"ip_query": "h:x"}, ValueError, AFTER_ADDRESSES, False, False, False),
    ("port-empty", None, {"ip_query": "h:"}, ValueError, AFTER_ADDRESSES, False, False, False),
    ("port-hex", None, {"ip_query": "h:0x10"}, ValueError, AFTER_ADDRESSES, False, False, False),
    ("Channel", script_failure("Channel"), NO_CHANGE, RuntimeError, AFTER_ADDRESSES, True, False, False),
    ("rtn_status-missing", script_missing("rtn_status"), NO_CHANGE, AttributeError, AFTER_ADDRESSES,
     True, False, False),
    ("check_login_status", script_failure("check_login_status"), NO_CHANGE, RuntimeError, AFTER_STATUS,
     True, False, False),
    ("get_status", script_failure("get_status"), NO_CHANGE, RuntimeError, AFTER_STATUS, True, False, False),
    ("close", script_failure("close"), NO_CHANGE, RuntimeError, ALL, True, True, False),
    ("check_time-missing", script_missing("check_time"), NO_CHANGE, AttributeError, ALL, True, True, False),
    ("check_time-not-text", check_time_not_text, NO_CHANGE, TypeError, ALL, True, True, False),
    ("Thread", thread_cannot_be_made, NO_CHANGE, RuntimeError, ALL, True, True, False),
    ("start", thread_cannot_start, NO_CHANGE, RuntimeError, ALL, True, True, True),
]


@pytest.mark.parametrize("setup, arguments, error, replaced, opened, closed, made",
                         [row[1:] for row in FAILURES], ids=[row[0] for row in FAILURES])
def test_failure_leaves_what_was_written(base, script, earlier, fake_threading,
                                         setup, arguments, error, replaced, opened, closed, made):
    if setup is not None:
        setup(script, fake_threading)
    with pytest.raises(error):
        login(base, **arguments)
    assert set(replaced_globals(base, earlier)) == set(replaced)
    for name in replaced:
        value = getattr(base, name)
        if name == "login":
            assert is_new_login(value)
        elif name in ("ip", "ip_login_", "ip_rec", "ip_bas"):
            assert value == {"ip": arguments.get("ip_query", IP_QUERY), "ip_login_": IP_LOGIN,
                             "ip_rec": IP_REC, "ip_bas": IP_BAS}[name]
        else:
            assert value == NEW[name]
    assert bool(script.calls_of("Channel")) is opened
    assert bool(script.calls_of("close")) is closed
    assert bool(fake_threading.made) is made
    assert [c for c in script.calls if c.name == "check_login_status" and c.args[1] == 1] == []
    if made:
        assert len(fake_threading.starts) == 1


# ----- the message-queue address -------------------------------------------

@pytest.mark.parametrize("ip_query, host, port", [
    ("127.0.0.1:5672", "127.0.0.1", 5672),
    ("mq.test:5672:9", "mq.test", 5672),
    (":7", "", 7),
    ("h: 9 ", "h", 9),
    ("h:0005", "h", 5),
])
def test_channel_is_opened_on_host_and_integer_port(base, script, earlier, fake_threading,
                                                    ip_query, host, port):
    assert login(base, ip_query=ip_query) == 1
    [opened] = script.calls_of("Channel")
    assert opened == ("Channel", host, port, ACCOUNT, PASSWORD)
    assert type(opened.args[0]) is str and type(opened.args[1]) is int
    assert base.ip == ip_query


def test_no_colon_keeps_account_status(base, script, earlier, fake_threading):
    with pytest.raises(IndexError):
        login(base, ip_query="no-port-here")
    assert base.account_status is earlier["account_status"]
    assert base.ip == "no-port-here" and script.calls_of("Channel") == []


def test_channel_class_is_fetched_before_the_address_is_split(base, script, earlier, fake_threading,
                                                              monkeypatch):
    monkeypatch.setattr(base, "channel", types.SimpleNamespace())
    with pytest.raises(AttributeError, match="Channel"):
        login(base, ip_query="no-port-here")


def test_result_is_account_status_read_at_the_end(base, script, earlier, fake_threading):
    def start(*args):
        base.account_status = "set while starting"

    fake_threading.Thread = lambda **kwargs: types.SimpleNamespace(start=start)
    assert login(base) == "set while starting"


# ----- module names read at the moment of use ------------------------------

def test_replaced_module_names_take_effect(base, script, earlier, fake_threading, monkeypatch):
    seen = []

    class Channel:
        rtn_status = 1

        def __init__(self, *args):
            seen.append(("Channel",) + args)

        def get_status(self, what):
            seen.append(("get_status", what))
            return "x 9"

        def close(self):
            seen.append(("close",))

    def fake_int(text):
        seen.append(("int", text))
        return 4242

    monkeypatch.setattr(base, "channel", types.SimpleNamespace(Channel=Channel))
    monkeypatch.setattr(base, "int", fake_int, raising=False)
    assert login(base, ip_query="mq.test:abc") == 1
    assert seen == [("int", "abc"), ("Channel", "mq.test", 4242, ACCOUNT, PASSWORD),
                    ("get_status", "stat"), ("close",)]
    assert base.mc_status == "x 9" and script.calls_of("Channel") == []
    seen.clear()
    assert base.CheckFull(5000) == "3,4242"
    assert seen == [("int", "9")]


# ----- IsPermission ---------------------------------------------------------

class EqualsNone:
    def __eq__(self, other):
        return other is None

    __hash__ = object.__hash__


class TruthyEquals:
    """Equality answers a truthy non-boolean."""

    def __eq__(self, other):
        return "yes"

    __hash__ = object.__hash__


class RaisesOnCompare:
    def __eq__(self, other):
        raise LookupError("eq")

    def __ne__(self, other):
        raise LookupError("ne")

    __hash__ = object.__hash__


class LikeOne:
    def __ne__(self, other):
        return other != 1

    __hash__ = object.__hash__


@pytest.mark.parametrize("login, status, expected", [
    (None, -1, -1),
    (None, 1, -1),
    (OldLogin(), 1, 1),
    (OldLogin(), True, 1),
    (OldLogin(), 1.0, 1),
    (OldLogin(), LikeOne(), 1),
    (OldLogin(), -1, -1),
    (OldLogin(), 0, -1),
    (OldLogin(), 2, -1),
    (OldLogin(), "1", -1),
    (OldLogin(), None, -1),
    (EqualsNone(), 1, -1),
    (TruthyEquals(), 1, -1),
    (None, RaisesOnCompare(), -1),  # account_status is not read without a login object
], ids=["initial", "no-login-object", "logged-in", "status-True", "status-1.0", "equal-to-1",
        "failed", "status-0", "status-2", "status-text", "status-None", "login-equals-None",
        "login-truthy-equality", "status-not-read"])
def test_is_permission(base, monkeypatch, login, status, expected):
    monkeypatch.setattr(base, "login", login)
    monkeypatch.setattr(base, "account_status", status)
    for argument in ("", "Stock", None, 5, object()):
        result = base.IsPermission(argument)
        assert result == expected and type(result) is int


@pytest.mark.parametrize("login, status", [(RaisesOnCompare(), 1), (OldLogin(), RaisesOnCompare())])
def test_is_permission_lets_comparison_errors_through(base, monkeypatch, login, status):
    monkeypatch.setattr(base, "login", login)
    monkeypatch.setattr(base, "account_status", status)
    with pytest.raises(LookupError):
        base.IsPermission("")


def test_is_permission_reads_the_globals_at_each_call(base, monkeypatch):
    monkeypatch.setattr(base, "login", OldLogin())
    monkeypatch.setattr(base, "account_status", 1)
    assert base.IsPermission("") == 1
    base.account_status = 0
    assert base.IsPermission("") == -1
    base.account_status = 1
    base.login = None
    assert base.IsPermission("") == -1


# ----- CheckFull ------------------------------------------------------------

@pytest.mark.parametrize("mc_status, number, expected", [
    ("", 0, "-1"),
    ("", 10 ** 6, "-1"),
    ("ok", 1, "-1"),
    ("ok\t5", 9, "-1"),      # only a blank separates
    ("ok 5", 5, "1"),
    ("ok 5", 6, "3,5"),
    ("ok 5", 0, "1"),
    ("ok 0", 0, "1"),
    ("ok 0", 1, "3,0"),
    ("ok -2", 0, "3,-2"),
    ("ok 05", 6, "3,5"),
    ("ok 5 ", 5, "1"),
    ("ok 5 x 99", 6, "3,5"),  # fields after the second are not read
    ("x 5 7", 7, "3,5"),
    (" 5", 6, "3,5"),         # the first piece is empty
    ("ok 100", 100, "1"),
], ids=lambda v: repr(v))
def test_check_full(base, monkeypatch, mc_status, number, expected):
    monkeypatch.setattr(base, "mc_status", mc_status)
    result = base.CheckFull(number)
    assert result == expected and type(result) is str


@pytest.mark.parametrize("mc_status", ["ok  5", "ok x", "ok 5.0", "ok "])
def test_check_full_quota_not_an_integer(base, monkeypatch, mc_status):
    monkeypatch.setattr(base, "mc_status", mc_status)
    with pytest.raises(ValueError):
        base.CheckFull(1)


def test_check_full_reads_mc_status_at_each_call(base, monkeypatch):
    monkeypatch.setattr(base, "mc_status", "ok 3")
    assert base.CheckFull(4) == "3,3"
    base.mc_status = "ok 4"
    assert base.CheckFull(4) == "1"
