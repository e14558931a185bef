"""The count of receive threads that readers wait on: it keeps no object alive once its
readers are gone, and a forked child, where the parent's threads do not exist, starts without it."""

import gc
import json
import os
import subprocess
import sys
import time
import weakref

import pytest

from conftest import call_with_timeout, child_environment

FORK_CHILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fork_child.py")


class NeverStarts:
    """Stand-in of ``_thread`` whose start_new_thread accepts and runs nothing."""

    def __init__(self):
        self.asked = []

    def start_new_thread(self, func, args, *rest):
        self.asked.append(func.__name__)  # the name only: the test must not hold the object
        return 1


class Stop(Exception):
    pass


def read_one_by_generator(obj):
    reader = obj.quote_on_notify()
    row = call_with_timeout(next, reader)
    reader.close()
    return row


def read_one_by_callback(obj):
    given = []

    def callback(fields):
        given.append(fields)
        raise Stop

    obj.set_call_back_function(callback)
    with pytest.raises(Stop):
        call_with_timeout(obj.start_query)
    return given[0]


def thread_never_starts(base, monkeypatch):
    monkeypatch.setattr(base, "_thread", NeverStarts())


def receive_method_replaced(base, monkeypatch):
    # The real thread runs a receive method that returns at once, without counting itself.
    monkeypatch.setattr(base.Sorvane, "_Sorvane__MQ_receive1", lambda self: None)


def wait_dead(ref, timeout=5.0):
    """True once the weak reference is dead; a thread may still be dropping its arguments."""
    deadline = time.monotonic() + timeout
    while ref() is not None and time.monotonic() < deadline:
        gc.collect()
        time.sleep(0.01)
    return ref() is None


@pytest.mark.parametrize("start", [thread_never_starts, receive_method_replaced])
@pytest.mark.parametrize("read_one", [read_one_by_generator, read_one_by_callback])
def test_announced_thread_that_never_counts_itself_keeps_nothing_alive(
        new_sorvane, logged_in, monkeypatch, start, read_one):
    obj = new_sorvane("A")
    start(logged_in, monkeypatch)
    obj.queue_.put("A,1")  # the reader takes it at once, then the reader is gone
    assert read_one(obj) == ["A", "1"]
    ref = weakref.ref(obj)
    del obj
    assert wait_dead(ref)


#: reader in the forked child: what it is given, the stream's end (-4) last.
FORK_CASES = {
    "same": [-4],
    "generator": [["A", "child", "1"], ["A", "child", "2"], -4],
    "callback": [["A", "child", "1"], ["A", "child", "2"], [-4]],
}


@pytest.mark.parametrize("reader", list(FORK_CASES))
def test_forked_child_waits_for_no_thread_of_its_parent(base, https, reader):
    https.route("GET", "/api/sorvane/getList_Stock.php", json=["A"])
    done = subprocess.run([sys.executable, FORK_CHILD, reader, https.address],
                          env=child_environment(base), capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[-1] == "child status 0", done.stdout + done.stderr
    assert json.loads(lines[-2]) == FORK_CASES[reader]
