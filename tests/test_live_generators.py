"""``quote_on_notify`` and ``queue_on_taiex``: the generator readers of a
``Sorvane`` object's live rows."""

import threading

import pytest

from conftest import PERMISSION_REFUSALS, ask, call_with_timeout, wait_queued

METHODS = ["quote_on_notify", "queue_on_taiex"]


@pytest.fixture(params=METHODS)
def method(request):
    return request.param


class TestBeforeTheFirstRequest:
    def test_nothing_runs_until_asked(self, new_sorvane, logged_in, script, threads,
                                      monkeypatch, method):
        obj = new_sorvane("A")
        asked = []
        real = logged_in.IsPermission
        monkeypatch.setattr(logged_in, "IsPermission", lambda p: (asked.append(p), real(p))[1])
        dropped = getattr(obj, method)()
        closed = getattr(obj, method)()
        closed.close()
        del dropped
        assert asked == [] and threads.asked == [] and script.calls == []
        assert ask(closed) is StopIteration
        assert asked == [] and threads.asked == []
        script.feed("i020", ["1,a"], then="block")
        generator = getattr(obj, method)()
        assert ask(generator) == ["1", "a"]
        assert asked == ["Stock"]
        assert threads.asked == [(obj._Sorvane__MQ_receive1, ())]

    def test_object_without_attributes_fails_only_when_asked(self, logged_in, threads,
                                                             monkeypatch, capsys, method):
        monkeypatch.setattr(logged_in, "login", None)
        obj = logged_in.Sorvane("A", "Stock", "I020")
        assert capsys.readouterr().out == "Not Login\n"
        generator = getattr(obj, method)()
        with pytest.raises(AttributeError, match="ptype"):
            ask(generator)
        assert threads.asked == []
        assert ask(generator) is StopIteration

    def test_names(self, new_sorvane, method):
        generator = getattr(new_sorvane("A"), method)()
        assert (generator.__name__, generator.__qualname__) == (method, f"Sorvane.{method}")


class TestCodes:
    @pytest.mark.parametrize("refuse, code", PERMISSION_REFUSALS)
    def test_permission_refused(self, new_sorvane, logged_in, script, threads, monkeypatch,
                                capsys, method, refuse, code):
        obj = new_sorvane("A")
        refuse(logged_in, monkeypatch)
        generator = getattr(obj, method)()
        assert ask(generator) == code
        assert ask(generator) is StopIteration
        assert ask(generator) is StopIteration
        assert threads.asked == [] and script.calls == []
        assert capsys.readouterr().out == ""

    # Every reader that starts a receive thread, with the table it needs.
    @pytest.mark.parametrize("reader, table", [
        ("quote_on_notify", "I020"), ("queue_on_taiex", "I020"), ("recover_on_notify", "I020"),
        ("quote_on_kbar", "kbar"),
    ])
    @pytest.mark.parametrize("error", [RuntimeError("can't start new thread"), KeyboardInterrupt()])
    def test_failed_start(self, quiet_sorvane, https, script, threads, capsys, reader, table, error):
        threads.failures[0] = error
        generator = getattr(quiet_sorvane("A", table), reader)()
        item = ask(generator)
        assert item == -4 and type(item) is int
        assert ask(generator) is StopIteration
        assert len(threads.asked) == 1 and threads.started == []
        assert script.calls == [] and https.requests == []
        assert capsys.readouterr().out == ""


class TestStreaming:
    def test_items_and_the_wait_for_the_next_row(self, new_sorvane, script, threads, method):
        feed = script.feed("i020", ["1,a", "-4", "x"], then="block")
        generator = getattr(new_sorvane("A"), method)()
        items = [ask(generator) for _ in range(3)]
        assert items == [["1", "a"], -4, ["x"]] and type(items[1]) is int
        # The stream goes on after the marker and waits for the next row.
        pending = {}
        waiting = threading.Thread(target=lambda: pending.update(item=next(generator)),
                                   daemon=True)
        waiting.start()
        waiting.join(0.3)
        assert waiting.is_alive() and pending == {}
        feed.push(" -4", "", "a,,b,", "-4,1")
        waiting.join(5)
        assert pending == {"item": [" -4"]}
        assert [ask(generator) for _ in range(3)] == [[""], ["a", "", "b", ""], ["-4", "1"]]
        assert len(threads.started) == 1 and not threads.started[0].done.is_set()

    def test_closed_generator_leaves_its_thread_and_rows(self, new_sorvane, script, threads,
                                                         method):
        first_feed = script.feed("i020", ["r1", "r2", "r3"], then="block")
        obj = new_sorvane("A")
        first = getattr(obj, method)()
        assert [ask(first) for _ in range(3)] == [["r1"], ["r2"], ["r3"]]
        first.close()
        assert ask(first) is StopIteration
        first_feed.push("r4", "r5")
        assert wait_queued(obj, 2) == ["r4", "r5"]
        assert not threads.started[0].done.is_set()
        # A new reader starts another thread and first yields what waited.
        second_feed = script.live("i020")
        second = getattr(obj, method)()
        assert [ask(second) for _ in range(2)] == [["r4"], ["r5"]]
        assert len(threads.started) == 2
        second_feed.push("r6")
        assert ask(second) == ["r6"]


def error_in_a_pass(base, script, obj, monkeypatch):
    script.feed("i020", ["1,a", "-4"], then=ValueError("feed broke"))
    return [["1", "a"], -4]


def quota_refused_with_rows_waiting(base, script, obj, monkeypatch):
    obj.queue_.put("w")
    monkeypatch.setattr(base, "mc_status", "ok 0")
    return [["w"]]


def taiex_gate(base, script, obj, monkeypatch):
    obj.prodid = "TAIEX"
    return []


class TestWhenNoProducerIsLeft:
    @pytest.mark.parametrize("scenario", [
        error_in_a_pass, quota_refused_with_rows_waiting, taiex_gate])
    def test_rows_then_minus_4_once(self, new_sorvane, logged_in, script, threads, monkeypatch,
                                    method, scenario):
        obj = new_sorvane("A")
        rows = scenario(logged_in, script, obj, monkeypatch)
        generator = getattr(obj, method)()
        items = call_with_timeout(lambda: list(generator), timeout=3)
        assert items == rows + [-4]
        assert ask(generator) is StopIteration
        assert all(record.done.is_set() for record in threads.started)
