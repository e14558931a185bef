"""The hand-over of rows through ``queue_``: the receive thread's puts and the
readers' takes do exactly what the queue's own ``put`` and ``get`` do, whether
the module takes the step itself (a stock unbounded ``queue.Queue``) or leaves
it to the queue's methods (anything else)."""

import queue
import sys
import sysconfig
import threading
import time
from collections import Counter, deque

import pytest

from conftest import call_with_timeout, run_with_timeout
from sorvane_script import Released

#: Where the module takes the step itself: interpreters with the global lock
#: whose queue and threading modules the step was checked against.
TAKES_STEP = (3, 9) <= sys.version_info[:2] <= (3, 13) and not sysconfig.get_config_var("Py_GIL_DISABLED")
HAS_SHUTDOWN = hasattr(queue.Queue, "shutdown")

ROWS = [f"A,{i},09:00:0{i}" for i in range(6)]


class Log:
    """Calls recorded by a case's stand-ins and patches, for the queue ``q``
    (and its conditions) only."""

    def __init__(self):
        self.entries = []
        self.q = None

    def owns(self, target):
        q = self.q
        return target is q or target is getattr(q, "not_empty", None) or target is getattr(q, "not_full", None)


class OtherQueue:
    """Not a Queue: a caller's own object with put and get, kept in a real queue."""

    def __init__(self, log):
        self.log = log
        self.inner = queue.Queue()
        self.queue = self.inner.queue
        self.unfinished_tasks = "not kept"

    def put(self, item, *args):
        self.log.entries.append(("put", item) + args)
        self.inner.put(item, *args)

    def get(self, *args):
        self.log.entries.append(("get",) + args)
        return self.inner.get(*args)


class SubQueue(queue.Queue):
    pass


class SubDeque(deque):
    pass


class NotALock:
    """A waiter that the stock notify can release, though it is no lock."""

    def __init__(self, log):
        self.log = log

    def release(self):
        self.log.entries.append("released")


def with_attr(obj, name, value):
    setattr(obj, name, value)
    return obj


def with_conditions(q, lock):
    q.mutex = lock
    q.not_empty = threading.Condition(lock)
    q.not_full = threading.Condition(lock)
    q.all_tasks_done = threading.Condition(lock)
    return q


def on_instance(q, name, log):
    """Replaces q.name by a recorder that calls the class's method."""
    real = getattr(q, name)

    def recorder(*args):
        log.entries.append((name,) + args)
        return real(*args)

    setattr(q, name, recorder)
    return q


def on_class(monkeypatch, cls, name, log):
    real = getattr(cls, name)

    def recorder(self, *args, **kwargs):
        if log.owns(self):
            log.entries.append((name,) + args)
        return real(self, *args, **kwargs)

    monkeypatch.setattr(cls, name, recorder)


def waiters_in_front(q):
    """In each condition, a waiter lock already released (an interrupted
    notify left it behind), then more waiters that still wait than there are
    rows, so that each put or take leaves its mark on what stays held."""
    for condition in (q.not_empty, q.not_full):
        condition._waiters.append(threading.Lock())
        for _ in range(len(ROWS) + 2):
            waiting = threading.Lock()
            waiting.acquire()
            condition._waiters.append(waiting)
    return q


def waiter_no_lock(q, log):
    q.not_empty._waiters.append(NotALock(log))
    q.not_full._waiters.append(NotALock(log))
    return q


def shut_down(q):
    q.shutdown()
    return q


def patched_class(monkeypatch, log, cls, *names):
    for name in names:
        on_class(monkeypatch, cls, name, log)
    return queue.Queue()


# name, how the queue is made (from a Log and monkeypatch), where the module
# takes the step itself ("both", "get" or "neither"); each case runs the same
# way for puts and for takes.
CASES = [
    ("stock unbounded", lambda log, mp: queue.Queue(), "both"),
    ("negative maxsize", lambda log, mp: queue.Queue(-1), "both"),
    ("items put by outside code", lambda log, mp: with_attr(queue.Queue(), "queue", deque(["old,1", "old,2"])),
     "both"),
    ("an attribute of the caller's", lambda log, mp: with_attr(queue.Queue(), "note", "x"), "both"),
    ("new lock and conditions", lambda log, mp: with_conditions(queue.Queue(), threading.Lock()), "both"),
    ("released waiter in front", lambda log, mp: waiters_in_front(queue.Queue()), "both"),
    ("bounded", lambda log, mp: queue.Queue(100), "neither"),
    ("maxsize not an int", lambda log, mp: with_attr(queue.Queue(), "maxsize", 0.0), "neither"),
    ("subclass", lambda log, mp: SubQueue(), "neither"),
    ("put and get patched on the instance",
     lambda log, mp: on_instance(on_instance(queue.Queue(), "put", log), "get", log), "neither"),
    ("_put and _get patched on the instance",
     lambda log, mp: on_instance(on_instance(queue.Queue(), "_put", log), "_get", log), "neither"),
    ("put and get patched on the class", lambda log, mp: patched_class(mp, log, queue.Queue, "put", "get"), "neither"),
    ("notify patched on Condition", lambda log, mp: patched_class(mp, log, threading.Condition, "notify"), "neither"),
    ("replaced by another object", lambda log, mp: OtherQueue(log), "neither"),
    ("deque subclass", lambda log, mp: with_attr(queue.Queue(), "queue", SubDeque()), "neither"),
    ("re-entrant lock", lambda log, mp: with_conditions(queue.Queue(), threading.RLock()), "neither"),
    ("conditions over other locks",
     lambda log, mp: with_attr(with_attr(queue.Queue(), "not_empty", threading.Condition(threading.Lock())),
                               "not_full", threading.Condition(threading.Lock())), "neither"),
    # A take never reads the task count.
    ("task count not an int", lambda log, mp: with_attr(queue.Queue(), "unfinished_tasks", 0.0), "get"),
    ("a waiter that is no lock", lambda log, mp: waiter_no_lock(queue.Queue(), log), "neither"),
]
if HAS_SHUTDOWN:
    CASES.append(("shut down", lambda log, mp: shut_down(queue.Queue()), "neither"))


def state(q, waiters_before):
    """What a put or a take leaves behind: the items, the task count, the
    waiters left and which of the earlier waiter locks are still held."""
    return {
        "items": list(q.queue),
        "unfinished_tasks": q.unfinished_tasks,
        "not_empty waiters": len(q.not_empty._waiters) if hasattr(q, "not_empty") else None,
        "not_full waiters": len(q.not_full._waiters) if hasattr(q, "not_full") else None,
        "held": [w.locked() for w in waiters_before if hasattr(w, "locked")],
    }


def earlier_waiters(q):
    if not hasattr(q, "not_empty"):
        return []
    return list(q.not_empty._waiters) + list(q.not_full._waiters)


def profiled(func, target, counts):
    """func run with every Python-level method call on ``target`` made on its
    thread counted by the method's name."""

    def run(*args):
        def profile(frame, event, arg):
            if event == "call" and frame.f_locals.get("self") is target:
                counts[frame.f_code.co_name] += 1

        sys.setprofile(profile)
        try:
            return func(*args)
        finally:
            sys.setprofile(None)

    return run


def error_of(func):
    try:
        func()
    except Exception as exc:  # the stock outcome the module must match
        return exc
    return None


def same_error(module_error, stock_error):
    return type(module_error) is type(stock_error) and str(module_error) == str(stock_error)


@pytest.fixture
def console(base, monkeypatch):
    """The module's console, every printed object kept."""
    printed = []
    monkeypatch.setattr(base, "print", printed.append, raising=False)
    return printed


@pytest.fixture
def run_at_once(base, monkeypatch):
    monkeypatch.setattr(base, "_thread", RunAtOnce())


class RunAtOnce:
    """Stand-in of ``_thread`` that runs a receive thread's body to its end
    inside the start, so that a reader begins with its producer gone."""

    def start_new_thread(self, func, args):
        try:
            func(*args)
        except BaseException:  # the end of a scripted stream
            pass
        return 0


def two_queues(make, monkeypatch):
    """The case's queue made twice, for the stock calls and for the module."""
    made = []
    for _ in range(2):
        log = Log()
        log.q = make(log, monkeypatch)
        made.append((log.q, log, earlier_waiters(log.q)))
    return made


@pytest.mark.parametrize("name, make, takes_step", CASES, ids=[c[0] for c in CASES])
class TestLikeTheStockCalls:
    def test_receive_thread_puts(self, new_sorvane, script, console, monkeypatch, name, make, takes_step):
        (stock_q, stock_log, stock_waiters), (module_q, module_log, module_waiters) = two_queues(make, monkeypatch)

        def stock_puts():
            for row in ROWS:
                stock_q.put(row)

        stock_error = error_of(stock_puts)

        obj = new_sorvane("A")
        obj.queue_ = module_q
        script.feed("i020", ROWS, then=Released("stream over"))
        counts = Counter()
        outcome = run_with_timeout(profiled(obj._Sorvane__MQ_receive1, module_q, counts))

        if stock_error is None:
            assert isinstance(outcome.error, Released) and console == []
        else:  # the pass failed on the put, as the stock put fails
            assert outcome.error is None and obj.is_disconnected is True
            assert same_error(console[0], stock_error)
        assert state(module_q, module_waiters) == state(stock_q, stock_waiters)
        assert module_log.entries == stock_log.entries
        if takes_step == "both" and TAKES_STEP:
            assert counts["put"] == 0
        else:
            assert counts["put"] >= 1

    def test_reader_takes(self, new_sorvane, script, run_at_once, monkeypatch, name, make, takes_step):
        (stock_q, stock_log, stock_waiters), (module_q, module_log, module_waiters) = two_queues(make, monkeypatch)
        for q in (stock_q, module_q):
            q.queue.extend(ROWS)

        stock_taken = []

        def stock_takes():
            while True:
                try:
                    stock_taken.append(stock_q.get(False))
                except queue.Empty:
                    return

        stock_error = error_of(stock_takes)

        obj = new_sorvane("A")
        obj.queue_ = module_q
        script.feed("i020", [], then=Released("stream over"))
        counts = Counter()
        taken = []

        def read():
            for item in obj.quote_on_notify():
                taken.append(item)

        module_error = error_of(lambda: call_with_timeout(profiled(read, module_q, counts)))

        assert taken[:len(stock_taken)] == [row.split(",") for row in stock_taken]
        if stock_error is None:
            assert module_error is None and taken[len(stock_taken):] == [-4]
        else:  # the reader ends on the error the stock get raises
            assert same_error(module_error, stock_error) and len(taken) == len(stock_taken)
        assert state(module_q, module_waiters) == state(stock_q, stock_waiters)
        # Past the stock calls' last look, the reader's own last looks at the empty queue.
        assert module_log.entries[:len(stock_log.entries)] == stock_log.entries
        assert set(module_log.entries[len(stock_log.entries):]) <= {("get", False)}
        if takes_step in ("both", "get") and TAKES_STEP:
            assert counts["_get"] == 0 and counts["get"] <= 2  # only the last looks, at the empty queue
        else:
            # The stock take step ran (a waiter that is no lock is gone after the first take).
            assert counts["_get"] >= 1 or module_log.entries


def producer(obj, script, rows, then):
    """The object's receive thread, started on a thread of the test's own."""
    script.feed("i020", rows, then=then)

    def body():
        try:
            obj._Sorvane__MQ_receive1()
        except Released:  # the end of the scripted stream
            pass

    thread = threading.Thread(target=body, daemon=True)
    thread.start()
    return thread


def wait_until(predicate, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            pytest.fail("condition not met in time")
        time.sleep(0.001)


class TestWaiters:
    def test_reader_blocked_in_get_is_woken_by_a_put(self, new_sorvane, script):
        obj = new_sorvane("A")
        q = obj.queue_
        got = []
        reader = threading.Thread(target=lambda: got.append(q.get(timeout=5)), daemon=True)
        reader.start()
        wait_until(lambda: len(q.not_empty._waiters) == 1)
        producer(obj, script, ["A,1"], Released("stream over")).join(5)
        reader.join(5)
        assert got == ["A,1"] and len(q.not_empty._waiters) == 0 and q.unfinished_tasks == 1

    def test_waiter_on_not_full_is_woken_by_a_take(self, new_sorvane, script, threads):
        obj = new_sorvane("A")
        q = obj.queue_
        q.put("A,1")
        woke = []

        def wait_for_room():
            with q.not_full:
                woke.append(q.not_full.wait(5))

        waiter = threading.Thread(target=wait_for_room, daemon=True)
        waiter.start()
        wait_until(lambda: len(q.not_full._waiters) == 1)
        script.feed("i020", [], then="block")
        stream = obj.quote_on_notify()
        assert call_with_timeout(next, stream) == ["A", "1"]
        waiter.join(5)
        assert woke == [True] and len(q.not_full._waiters) == 0
        stream.close()

    def test_task_done_and_join_after_the_module_s_puts(self, new_sorvane, script, run_at_once):
        obj = new_sorvane("A")
        q = obj.queue_
        producer(obj, script, ROWS, Released("stream over")).join(5)
        script.feed("i020", [], then=Released("stream over"))
        assert q.unfinished_tasks == len(ROWS)
        assert call_with_timeout(lambda: list(obj.quote_on_notify())) == [r.split(",") for r in ROWS] + [-4]
        joined = threading.Thread(target=q.join, daemon=True)
        joined.start()
        for _ in ROWS[1:]:
            q.task_done()
        joined.join(0.05)
        assert joined.is_alive()  # one task is still open
        q.task_done()
        joined.join(5)
        assert not joined.is_alive()
        with pytest.raises(ValueError):
            q.task_done()

    def test_held_mutex_is_waited_for_and_no_half_done_put_is_seen(self, new_sorvane, script):
        obj = new_sorvane("A")
        q = obj.queue_
        with q.mutex:
            thread = producer(obj, script, ROWS, Released("stream over"))

            def waits_in_stock_put():
                frame = sys._current_frames().get(thread.ident)
                while frame is not None:
                    if frame.f_code.co_name == "put" and frame.f_code.co_filename == queue.__file__:
                        return True
                    frame = frame.f_back
                return False

            wait_until(waits_in_stock_put)
            assert list(q.queue) == [] and q.unfinished_tasks == 0
        thread.join(5)
        assert list(q.queue) == ROWS and q.unfinished_tasks == len(ROWS)


class TestClassChanges:
    def test_a_patch_and_its_undoing_take_effect_after_use(self, new_sorvane, script, monkeypatch):
        obj = new_sorvane("A")
        log = Log()
        log.q = obj.queue_
        puts = []
        for patched in (False, True, False):
            if patched:
                on_class(monkeypatch, queue.Queue, "_put", log)
            else:
                monkeypatch.undo()
            script.feed("i020", ["A,1"], then=Released("stream over"))
            counts = Counter()
            run_with_timeout(profiled(obj._Sorvane__MQ_receive1, obj.queue_, counts))
            puts.append(counts["put"])
        assert obj.queue_.get_nowait() == "A,1" and len(log.entries) == 1
        if TAKES_STEP:
            assert puts == [0, 1, 0]
        else:
            assert puts == [1, 1, 1]


def shadow_put(q, log):
    q.put = lambda item: log.entries.append(("put", item))


def bound(q, log):
    q.maxsize = 10


def shadow_notify(q, log):
    q.not_empty.notify = lambda n=1: log.entries.append(("notify", n))


def other_lock(q, log):
    q.not_empty._lock = threading.Lock()


def other_deque(q, log):
    q.queue = SubDeque(q.queue)


# An assignment made after the module has handed rows over through the queue, by code that
# the interpreter has by then specialised for such objects, and what the next put then does:
# the calls recorded, the items then queued, the stock Queue.put calls, the error of the pass.
CHANGES = [
    (shadow_put, [("put", "A,2")], ["A,1"], 0, None),
    (bound, [], ["A,1", "A,2"], 1, None),
    (shadow_notify, [("notify", 1)], ["A,1", "A,2"], 1, None),
    (other_lock, [], ["A,1", "A,2"], 1, RuntimeError),
    (other_deque, [], ["A,1", "A,2"], 1, None),
]


class TestChangesAfterUse:
    @pytest.mark.parametrize("change, logged, items, stock_puts, error", CHANGES,
                             ids=[c[0].__name__ for c in CHANGES])
    def test_the_next_put_follows_the_change(self, new_sorvane, script, console, change, logged, items,
                                             stock_puts, error):
        obj = new_sorvane("A")
        q = obj.queue_
        script.feed("i020", ["A,1"], then=Released("stream over"))
        run_with_timeout(obj._Sorvane__MQ_receive1)
        log = Log()
        for _ in range(64):  # long enough for the interpreter to specialise the assignment
            change(queue.Queue(), Log())
        change(q, log)
        script.feed("i020", ["A,2"], then=Released("stream over"))
        counts = Counter()
        run_with_timeout(profiled(obj._Sorvane__MQ_receive1, q, counts))
        assert log.entries == logged and list(q.queue) == items
        assert counts["put"] == stock_puts
        if error is None:
            assert console == []
        else:
            assert type(console[0]) is error and obj.is_disconnected is True


class TestReaderWaits:
    def test_blocked_reader_is_interrupted(self, new_sorvane, script, threads):
        obj = new_sorvane("A")
        script.feed("i020", [], then="block")
        stream = obj.quote_on_notify()
        timer = threading.Timer(0.3, __import__("_thread").interrupt_main)
        timer.start()
        try:
            with pytest.raises(KeyboardInterrupt):
                next(stream)
        finally:
            timer.cancel()
