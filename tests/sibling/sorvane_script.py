"""Control side of the scripted ``Sorvane`` stand-in used by the tests.

The stand-in modules ``Sorvane.account`` and ``Sorvane.channel`` hold no state
of their own: every call goes through the one ``script`` object below, which
records it and answers as the test has scripted.  Import it with
``from sorvane_script import script`` (``tests/sibling`` is on ``sys.path``).

Recording
    ``script.calls`` is a snapshot list of :class:`Call` records in call order.
    A record is a plain tuple of the call's name and arguments, e.g.
    ``("Channel", "127.0.0.1", 5672, "user", "secret")``, and carries the
    thread it ran on and the stand-in object it was called on as attributes.

Answers
    ``rtn_status``, ``status`` and ``check_time`` are read when a channel or a
    login object is made (``status`` at each ``get_status`` call); set one to
    ``MISSING`` to leave the attribute out.  ``fail(name, exc)`` makes calls of
    ``name`` raise.

Streams
    Each call of a channel generator method (``i020`` ... ``ohl``) plays one
    :class:`Feed`: the oldest one queued for that method with ``feed()`` or
    ``live()``, else a fresh live feed that yields whatever the test pushes.
    A feed that gets no command for ``Feed.idle_timeout`` seconds raises
    :class:`FeedTimeout`, so no thread waits forever.

Reset
    ``reset()`` restores every default, forgets the records and releases every
    waiting feed and held status check.  A released feed raises
    :class:`Released`, a ``SystemExit``, which ends a receive thread silently.
    Objects made before a reset are stale: their calls are not recorded, their
    failures are not scripted and their streams end at once with ``Released``.
"""

import queue
import threading
import time

GENERATOR_METHODS = (
    "i020", "i080", "i030", "i060", "kbar", "f06", "f03", "f03_tpex", "f04", "ohl",
)

#: Longest wait of any blocking stand-in call, in seconds.
MAX_WAIT = 10.0


class _Missing:
    def __repr__(self):
        return "MISSING"


#: Value of ``rtn_status`` / ``check_time`` that leaves the attribute out.
MISSING = _Missing()


class Released(SystemExit):
    """Raised by a feed that ``reset()`` released; ends a thread silently."""


class FeedTimeout(RuntimeError):
    """Raised by a feed that waited ``idle_timeout`` seconds for a command."""


class Call(tuple):
    """One recorded call: ``(name, *args)`` plus where it ran.

    Compares equal to the plain tuple.  Attributes: ``name``, ``args``,
    ``thread`` (the ``threading`` object of the calling thread),
    ``thread_id``, ``thread_name``, ``daemon``, ``target`` (the stand-in login
    or channel object, None for ``Login``/``Channel``) and, for generator
    method calls, ``feed`` (the :class:`Feed` that the call plays).
    """

    def __new__(cls, name, args, target=None):
        self = super().__new__(cls, (name,) + tuple(args))
        thread = threading.current_thread()
        self.thread = thread
        self.thread_id = threading.get_ident()
        self.thread_name = thread.name
        self.daemon = thread.daemon
        self.target = target
        self.feed = None
        return self

    @property
    def name(self):
        return self[0]

    @property
    def args(self):
        return tuple(self[1:])


class Feed:
    """The script of one generator call: a queue of commands played in order.

    ``push(*rows)`` adds rows, ``end()`` ends the iteration normally,
    ``fail(exc)`` makes it raise ``exc`` (instance or class).  ``started`` and
    ``done`` are events set when the iteration begins and when it is over;
    ``delivered`` counts the rows yielded so far.
    """

    idle_timeout = MAX_WAIT

    def __init__(self, name):
        self.name = name
        self.started = threading.Event()
        self.done = threading.Event()
        self._commands = queue.Queue()
        self._lock = threading.Lock()
        self._delivered = 0

    @property
    def delivered(self):
        with self._lock:
            return self._delivered

    def push(self, *rows):
        for row in rows:
            self._commands.put(("row", row))
        return self

    def end(self):
        self._commands.put(("end", None))
        return self

    def fail(self, exc):
        self._commands.put(("raise", exc))
        return self

    def release(self):
        self._commands.put(("release", None))

    def play(self):
        self.started.set()
        try:
            while True:
                try:
                    kind, value = self._commands.get(timeout=self.idle_timeout)
                except queue.Empty:
                    raise FeedTimeout(
                        f"stand-in {self.name}: no command for {self.idle_timeout} s"
                    ) from None
                if kind == "row":
                    with self._lock:
                        self._delivered += 1
                    yield value
                elif kind == "end":
                    return
                elif kind == "raise":
                    raise value
                else:
                    raise Released(f"stand-in {self.name} released")
        finally:
            self.done.set()


class Script:
    """Scripted answers and call records of the stand-in; thread-safe."""

    def __init__(self):
        self._cond = threading.Condition(threading.RLock())
        self.generation = 0
        self._live = []
        self.reset()

    # ----- setup -------------------------------------------------------

    def reset(self):
        """Back to defaults; forget records; release everything that waits."""
        with self._cond:
            self.generation += 1
            for feed in self._live:
                feed.release()
            held = getattr(self, "_status_hold", None)
            if held is not None:
                held.set()
            self._live = []
            self._queued = {name: [] for name in GENERATOR_METHODS}
            self._failures = {}
            self._calls = []
            self._status_hold = None
            self.rtn_status = 1
            self.status = "ok 100"
            self.check_time = "2024-01-02 09:00:00"
            self._cond.notify_all()

    def clear_calls(self):
        with self._cond:
            self._calls = []

    def fail(self, name, exc, *, skip=0, times=None):
        """Calls of ``name`` raise ``exc``: after ``skip`` calls, ``times`` of them
        (None: all).  Names: Login, check_version, check_login_status, Channel,
        get_status, close, set_product_info and the generator methods (the
        method call itself raises, before any iteration)."""
        with self._cond:
            self._failures[name] = [exc, skip, times]

    def feed(self, name, rows=(), then="end"):
        """Queue the script of the next un-scripted call of generator ``name``:
        yield ``rows``, then ``"end"`` normally, ``"block"`` (wait for more
        commands on the returned feed) or raise ``then`` (an exception)."""
        feed = self.live(name)
        feed.push(*rows)
        if then == "end":
            feed.end()
        elif then != "block":
            feed.fail(then)
        return feed

    def live(self, name):
        """Queue an empty feed for the next call of ``name`` and return it."""
        if name not in GENERATOR_METHODS:
            raise ValueError(f"not a channel generator method: {name!r}")
        feed = Feed(name)
        with self._cond:
            self._queued[name].append(feed)
            self._live.append(feed)
        return feed

    def hold_status_thread(self):
        """Make ``check_login_status(msg, 1)`` (the daemon-thread call) wait
        until ``release_status_thread()``, ``reset()`` or ``MAX_WAIT``."""
        with self._cond:
            if self._status_hold is None:
                self._status_hold = threading.Event()

    def release_status_thread(self):
        with self._cond:
            if self._status_hold is not None:
                self._status_hold.set()

    # ----- records -----------------------------------------------------

    @property
    def calls(self):
        with self._cond:
            return list(self._calls)

    def calls_of(self, name):
        return [c for c in self.calls if c.name == name]

    def wait_for(self, predicate, timeout=5.0):
        """Wait until ``predicate(calls)`` is true; return the calls then.
        Fails the test with the records so far when ``timeout`` passes."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while not predicate(list(self._calls)):
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(
                        f"stand-in: condition not met in {timeout} s; calls: {self._calls!r}"
                    )
                self._cond.wait(left)
            return list(self._calls)

    def wait_calls(self, name, count=1, timeout=5.0):
        """Wait until ``name`` was called ``count`` times; return those calls."""
        calls = self.wait_for(
            lambda calls: sum(c.name == name for c in calls) >= count, timeout)
        return [c for c in calls if c.name == name]

    # ----- used by the stand-in modules --------------------------------

    def enter(self, name, args, target=None):
        """Record a call and raise its scripted failure.  Returns the record,
        or None for a call on an object from before the last reset."""
        with self._cond:
            if target is not None and target.generation != self.generation:
                return None
            call = Call(name, args, target)
            if name in GENERATOR_METHODS:
                queued = self._queued[name]
                call.feed = queued.pop(0) if queued else Feed(name)
                if call.feed not in self._live:
                    self._live.append(call.feed)
            self._calls.append(call)
            self._cond.notify_all()
            failure = self._failures.get(name)
            if failure is not None:
                exc, skip, times = failure
                if skip > 0:
                    failure[1] = skip - 1
                elif times is None or times > 0:
                    if times is not None:
                        failure[2] = times - 1
                    raise exc
            return call

    def status_hold(self):
        with self._cond:
            return self._status_hold


script = Script()
