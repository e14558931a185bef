import importlib
import os
import signal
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


#: A product type as the caller gives it, and as it must reach the server: one path
#: segment, every character outside A-Z a-z 0-9 - . _ ~ percent-encoded from UTF-8.
PATH_SEGMENT_CASES = [
    ("Stock", "Stock"),
    ("Warrant", "Warrant"),
    ("A-Z_a.z~09", "A-Z_a.z~09"),
    ("../x", "..%2Fx"),
    ("a/b", "a%2Fb"),
    ("a?b=1", "a%3Fb%3D1"),
    ("a#b", "a%23b"),
    ("a%2F", "a%252F"),
    ("a b", "a%20b"),
    ("股票", "%E8%82%A1%E7%A5%A8"),
]


@pytest.fixture
def logged_out(base, https, monkeypatch):
    """The initial login state, but with every server on the test server, so
    that a request that should not happen would be seen."""
    for name, value in LOGIN_STATE.items():
        monkeypatch.setattr(base, name, value)
    for name in ("ip_rec", "ip_bas", "ip_login_"):
        monkeypatch.setattr(base, name, https.address)
    return base


@pytest.fixture
def made_queues(base, monkeypatch):
    """Replaces ``base.Queue``; records the arguments of every call and the
    real queue it handed out."""
    made = []
    real = base.Queue

    def recording_queue(*args, **kwargs):
        made.append((args, kwargs, real(*args, **kwargs)))
        return made[-1][2]

    monkeypatch.setattr(base, "Queue", recording_queue)
    return made


class FailingRequests:
    """Stand-in of the ``requests`` package whose ``get`` and ``post`` raise."""

    def __init__(self, error):
        self.error = error
        self.calls = []

    def get(self, *args, **kwargs):
        self.calls.append(("get", args, kwargs))
        raise self.error

    def post(self, *args, **kwargs):
        self.calls.append(("post", args, kwargs))
        raise self.error


def terminal_signals():
    """``preexec_fn`` of a child program that plays one run from a terminal, where Ctrl-C is at
    its default: a runner started in the background may hand its children an ignored SIGINT,
    and the interpreter then never turns SIGINT into KeyboardInterrupt."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


@pytest.fixture(scope="session", autouse=True)
def interruptible():
    """Ctrl-C (and ``_thread.interrupt_main``) raises KeyboardInterrupt in this process too,
    also when the runner was started with SIGINT ignored."""
    previous = signal.getsignal(signal.SIGINT)
    if previous in (signal.SIG_IGN, signal.SIG_DFL, None):
        signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    if previous is not None:
        signal.signal(signal.SIGINT, previous)


def child_environment(module):
    """The environment of a child program that is to import this very ``module``; the rest,
    the sanitizer settings and REQUESTS_CA_BUNDLE included, passes on as it is."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [os.path.dirname(module.__file__)] + [p for p in [env.get("PYTHONPATH")] if p])
    return env


# ----- helpers of the streaming tests -------------------------------------

import _thread as _real_thread  # noqa: E402
import queue  # noqa: E402
import threading  # noqa: E402
import time  # noqa: E402


class Outcome:
    """How a call run by ``run_with_timeout`` ended: ``value`` or ``error``."""

    def __init__(self):
        self.value = None
        self.error = None


def run_with_timeout(func, *args, timeout=5.0):
    """Run ``func(*args)`` on a daemon thread and return its :class:`Outcome`;
    fail the test if it is still running after ``timeout`` seconds."""
    outcome = Outcome()

    def body():
        try:
            outcome.value = func(*args)
        except BaseException as exc:  # the outcome is what the test looks at
            outcome.error = exc

    thread = threading.Thread(target=body, daemon=True)
    thread.start()
    thread.join(timeout)
    if thread.is_alive():
        pytest.fail(f"{func!r} still running after {timeout} s")
    return outcome


def ask(generator, timeout=5.0):
    """The generator's next item, or the StopIteration class once the
    iteration ended; its other exceptions are raised here."""
    outcome = run_with_timeout(next, generator, timeout=timeout)
    if isinstance(outcome.error, StopIteration):
        return StopIteration
    if outcome.error is not None:
        raise outcome.error
    return outcome.value


def drain(generator, timeout=5.0):
    """Every item of a generator that ends by itself."""
    return call_with_timeout(lambda: list(generator), timeout=timeout)


def wait_queued(obj, count, timeout=5.0):
    """What waits on ``obj.queue_`` once ``count`` rows are there (or the time is up)."""
    deadline = time.monotonic() + timeout
    while obj.queue_.qsize() < count and time.monotonic() < deadline:
        time.sleep(0.01)
    return list(obj.queue_.queue)


#: Ways the login state refuses permission after an object was made, and the
#: gate's answer then, which a gated method hands back unchanged.
PERMISSION_REFUSALS = [
    pytest.param(lambda base, monkeypatch: monkeypatch.setattr(base, "login", None), -1,
                 id="no-login-object"),
    pytest.param(lambda base, monkeypatch: monkeypatch.setattr(base, "account_status", 0), -1,
                 id="login-failed"),
    pytest.param(lambda base, monkeypatch: monkeypatch.setattr(base, "IsPermission", lambda p: 0), 0,
                 id="answer-0"),
]


def call_with_timeout(func, *args, timeout=5.0):
    """``run_with_timeout``, then its value, or its ordinary exception raised
    here; an interrupt or exit request fails the test instead."""
    outcome = run_with_timeout(func, *args, timeout=timeout)
    if outcome.error is None:
        return outcome.value
    if isinstance(outcome.error, Exception):
        raise outcome.error
    pytest.fail(f"{func!r} raised {outcome.error!r}")


class Callbacks:
    """A callback that keeps a copy of every list it is called with;
    ``wait(n)`` waits for the n-th call."""

    def __init__(self):
        self.copies = []
        self._cond = threading.Condition()

    def __call__(self, fields):
        with self._cond:
            self.copies.append(list(fields))
            self._cond.notify_all()

    def wait(self, count, timeout=5.0):
        with self._cond:
            if not self._cond.wait_for(lambda: len(self.copies) >= count, timeout):
                pytest.fail(f"callback: {len(self.copies)} of {count} calls: {self.copies!r}")
            return list(self.copies)


class StartedThread:
    """One receive thread started through :class:`ThreadLog`."""

    def __init__(self, func, args):
        self.func = func
        self.args = args
        self.result = None
        self.error = None
        self.done = threading.Event()

    def wait(self, timeout=5.0):
        if not self.done.wait(timeout):
            pytest.fail(f"thread {self.func!r}{self.args!r} still running after {timeout} s")
        return self


class ThreadLog:
    """Stand-in of the module global ``_thread``.  Each ``start_new_thread``
    is recorded in ``asked``; the starts listed in ``failures`` (index from 0:
    exception) raise, the others run the body on a real thread after
    ``delay`` seconds and are recorded in ``started`` with how the body ended."""

    def __init__(self):
        self.asked = []
        self.started = []
        self.failures = {}
        self.delay = 0.0

    def start_new_thread(self, func, args, *rest):
        index = len(self.asked)
        self.asked.append((func, args) + tuple(rest))
        if index in self.failures:
            raise self.failures[index]
        record = StartedThread(func, args)
        self.started.append(record)
        delay = self.delay

        def body():
            try:
                if delay:
                    time.sleep(delay)
                record.result = func(*args)
            except BaseException as exc:  # the record is what the test looks at
                record.error = exc
            finally:
                record.done.set()

        return _real_thread.start_new_thread(body, ())

    def wait_all(self, timeout=5.0):
        for record in self.started:
            record.wait(timeout)
        return self.started


@pytest.fixture
def threads(base, monkeypatch):
    """Puts a :class:`ThreadLog` in place of ``base._thread``."""
    log = ThreadLog()
    monkeypatch.setattr(base, "_thread", log)
    return log


@pytest.fixture
def new_sorvane(logged_in, https):
    """Makes complete ``Sorvane`` objects of type "Stock": the basic-data
    server lists every code of the product text, so that none is dropped."""

    def make(qkey="A", table="I020", test_tick=True):
        https.route("GET", "/api/sorvane/getList_Stock.php", json=qkey.split("|"))
        made = logged_in.Sorvane(qkey, "Stock", table, test_tick)
        assert made.prodid == qkey and isinstance(made.queue_, queue.Queue)
        return made

    return make


@pytest.fixture
def quiet_sorvane(new_sorvane, https, capsys):
    """``new_sorvane``, then the server's request log and the console emptied."""

    def make(qkey="A", table="I020"):
        made = new_sorvane(qkey, table)
        https.clear()
        capsys.readouterr()
        return made

    return make
