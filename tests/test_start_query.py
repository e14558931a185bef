"""``start_query`` of ``Sorvane`` and ``Sorvane2``: the permission gate, the
start of the receive threads, the callback loop and its endings."""

import threading
import time

import pytest

from conftest import Callbacks, Outcome, call_with_timeout
from sorvane_script import Released

QUOTA_LINE = "訂閱數超過上限，剩餘 "


@pytest.fixture(params=["Sorvane", "Sorvane2"])
def subscription(request, logged_in, new_sorvane):
    """A complete object of either class for the product "A" and the table
    code "I020"; its callback is a fresh :class:`Callbacks`."""
    calls = Callbacks()
    if request.param == "Sorvane":
        obj = new_sorvane("A")
        obj.set_call_back_function(calls)
    else:
        obj = logged_in.Sorvane2("A", calls)
        obj.set_query("I020")
    return obj


def receive_method(obj):
    return getattr(obj, f"_{type(obj).__name__}__MQ_receive1")


def in_background(func):
    """Starts ``func()`` on a daemon thread; returns (thread, Outcome)."""
    outcome = Outcome()

    def body():
        try:
            outcome.value = func()
        except BaseException as exc:  # the outcome is what the test looks at
            outcome.error = exc

    thread = threading.Thread(target=body, daemon=True)
    thread.start()
    return thread, outcome


def finish(thread, outcome, timeout=5.0):
    thread.join(timeout)
    assert not thread.is_alive(), f"start_query still running after {timeout} s"
    return outcome


def iterate_then_fail():
    yield "I020"
    raise LookupError("tables broke")


class TestPermissionGate:
    @pytest.mark.parametrize("refuse, expected", [
        (lambda base, monkeypatch: monkeypatch.setattr(base, "login", None), -1),
        (lambda base, monkeypatch: monkeypatch.setattr(base, "account_status", 0), -1),
        (lambda base, monkeypatch: monkeypatch.setattr(base, "IsPermission", lambda p: 0), 0),
        (lambda base, monkeypatch: monkeypatch.setattr(base, "IsPermission", lambda p: "1"), "1"),
    ], ids=["no-login-object", "login-failed", "answer-0", "answer-text-1"])
    def test_refusal_is_the_only_callback_and_starts_nothing(
            self, subscription, logged_in, script, threads, monkeypatch, capsys, refuse,
            expected):
        subscription.queue_.put("waiting")
        refuse(logged_in, monkeypatch)
        assert call_with_timeout(subscription.start_query) is None
        assert subscription.call_back_function.copies == [[expected]]
        assert threads.asked == [] and script.calls == []
        assert list(subscription.queue_.queue) == ["waiting"]
        assert capsys.readouterr().out == ""

    def test_permission_asked_with_the_product_type(self, subscription, logged_in, monkeypatch):
        asked = []
        monkeypatch.setattr(logged_in, "IsPermission", lambda p: (asked.append(p), -1)[1])
        subscription.ptype = "Warrant"
        call_with_timeout(subscription.start_query)
        assert asked == ["Warrant"]


class TestThreadStart:
    @pytest.mark.parametrize("error", [RuntimeError("can't start new thread"), KeyboardInterrupt()])
    def test_failed_start_gives_minus_4(self, subscription, script, threads, capsys, error):
        threads.failures[0] = error
        assert call_with_timeout(subscription.start_query) is None
        assert subscription.call_back_function.copies == [[-4]]
        assert threads.started == [] and script.calls == []
        assert capsys.readouterr().out == ""

    def test_sorvane_starts_its_receive_method_without_arguments(self, new_sorvane, script,
                                                                 threads):
        script.feed("i020", ["-4"], then="block")
        obj = new_sorvane("A")
        obj.set_call_back_function(Callbacks())
        assert call_with_timeout(obj.start_query) is None
        assert threads.asked == [(obj._Sorvane__MQ_receive1, ())]

    def test_second_of_three_tables_failing_leaves_the_first_running(self, logged_in, script,
                                                                     threads):
        feed = script.live("i020")
        calls = Callbacks()
        obj = logged_in.Sorvane2("A", calls)
        for table in ("I020", "I080", "I030"):
            obj.set_query(table)
        threads.failures[1] = RuntimeError("can't start new thread")
        assert call_with_timeout(obj.start_query) is None
        assert calls.copies == [[-4]]
        assert [args for _, args in threads.asked] == [("I020",), ("I080",)]
        assert feed.started.wait(5)
        feed.push("later")
        assert obj.queue_.get(timeout=5) == "later"
        assert not threads.started[0].done.is_set()

    @pytest.mark.parametrize("tables, started", [(5, 0), (iterate_then_fail, 1)],
                             ids=["not-iterable", "fails-midway"])
    def test_sorvane2_tables_that_fail_give_minus_4(self, logged_in, script, threads, tables,
                                                   started):
        calls = Callbacks()
        obj = logged_in.Sorvane2("A", calls)
        obj.tables = tables() if callable(tables) else tables
        assert call_with_timeout(obj.start_query) is None
        assert calls.copies == [[-4]]
        assert len(threads.started) == started

    def test_failed_start_is_not_counted_as_a_producer(self, subscription, logged_in, threads,
                                                      monkeypatch, capsys):
        threads.failures[0] = RuntimeError("can't start new thread")
        call_with_timeout(subscription.start_query)
        # The next call's thread is refused the quota; its reader must not wait
        # for the thread that never started.
        monkeypatch.setattr(logged_in, "mc_status", "ok 0")
        assert call_with_timeout(subscription.start_query, timeout=3) is None
        assert subscription.call_back_function.copies == [[-4], [-4]]
        assert capsys.readouterr().out == f"{QUOTA_LINE}0\n"

    def test_thread_that_begins_late_is_waited_for(self, subscription, script, threads):
        threads.delay = 0.8
        script.feed("i020", ["1,a"], then=Released("over"))
        assert call_with_timeout(subscription.start_query) is None
        assert subscription.call_back_function.copies == [["1", "a"], [-4]]


class TestDelivery:
    def test_failure_marker_ends_the_loop_and_the_thread_goes_on(self, subscription, script,
                                                                 threads):
        feed = script.feed("i020", ["1,a", "-4", "2,b"], then="block")
        assert call_with_timeout(subscription.start_query) is None
        assert subscription.call_back_function.copies == [["1", "a"], [-4]]
        assert subscription.queue_.get(timeout=5) == "2,b"
        feed.push("3,c")
        assert subscription.queue_.get(timeout=5) == "3,c"
        assert not threads.started[0].done.is_set()

    # row -> field list
    ROWS = [
        ("1,A,100", ["1", "A", "100"]),
        ("a,,b", ["a", "", "b"]),
        ("a,b,", ["a", "b", ""]),
        (",", ["", ""]),
        ("", [""]),
        ("plain", ["plain"]),
        (" -4", [" -4"]),
        ("-4 ", ["-4 "]),
        ("-4,1", ["-4", "1"]),
        ("-4-4", ["-4-4"]),
        (" a , b ", [" a ", " b "]),
        ("商品,成交", ["商品", "成交"]),
    ]

    def test_rows_are_split_at_every_comma(self, subscription, script, threads):
        script.feed("i020", [row for row, _ in self.ROWS] + ["-4"], then="block")
        assert call_with_timeout(subscription.start_query) is None
        assert subscription.call_back_function.copies == [
            fields for _, fields in self.ROWS] + [[-4]]

    def test_every_call_gets_a_new_list(self, subscription, script, threads):
        kept = []

        def spoil(fields):
            kept.append((list(fields), fields))
            fields.append("spoilt")

        subscription.call_back_function = spoil
        feed = script.feed("i020", ["a,b", "a,b", "-4"], then="block")
        assert call_with_timeout(subscription.start_query) is None
        script.feed("i020", [], then="block")
        feed.push("-4")
        assert call_with_timeout(subscription.start_query) is None
        assert [seen for seen, _ in kept] == [["a", "b"], ["a", "b"], [-4], [-4]]
        assert len({id(fields) for _, fields in kept}) == 4

    def test_callback_error_reaches_the_caller_and_rows_wait(self, subscription, script,
                                                            threads):
        got = []

        def third_fails(fields):
            got.append(fields)
            if len(got) == 3:
                raise ValueError("callback broke")

        subscription.call_back_function = third_fails
        feed = script.feed("i020", ["r1", "r2", "r3"], then="block")
        with pytest.raises(ValueError, match="callback broke"):
            call_with_timeout(subscription.start_query)
        assert got == [["r1"], ["r2"], ["r3"]]
        feed.push("r4", "r5")
        for _ in range(50):
            if subscription.queue_.qsize() == 2:
                break
            time.sleep(0.02)
        assert list(subscription.queue_.queue) == ["r4", "r5"]
        assert not threads.started[0].done.is_set()
        # A second call starts another thread and first delivers what waited.
        calls = Callbacks()
        subscription.call_back_function = calls
        script.feed("i020", ["r6", "-4"], then="block")
        assert call_with_timeout(subscription.start_query) is None
        assert calls.copies == [["r4"], ["r5"], ["r6"], [-4]]
        assert len(threads.started) == 2

    def test_callback_that_replaces_itself(self, subscription, script, threads):
        second = Callbacks()

        def first(fields):
            subscription.call_back_function = second

        subscription.call_back_function = first
        script.feed("i020", ["r1", "r2", "-4"], then="block")
        assert call_with_timeout(subscription.start_query) is None
        assert second.copies == [["r2"], [-4]]

    def test_rows_of_two_threads_reach_one_callback_in_arrival_order(self, logged_in, script,
                                                                    threads):
        feeds = {"i020": script.live("i020"), "i080": script.live("i080")}
        calls = Callbacks()
        obj = logged_in.Sorvane2("A|B", calls)
        obj.set_query("I020")
        obj.set_query("I080")
        thread, outcome = in_background(obj.start_query)
        for count, (name, row) in enumerate(
                [("i020", "a"), ("i080", "b"), ("i020", "c"), ("i080", "d")], 1):
            feeds[name].push(row)
            calls.wait(count)
        feeds["i080"].push("-4")
        assert finish(thread, outcome).error is None
        assert calls.copies == [["a"], ["b"], ["c"], ["d"], [-4]]
        assert [args for _, args in threads.asked] == [("I020",), ("I080",)]


class TestMissingCallback:
    @pytest.fixture
    def bare(self, new_sorvane):
        """A complete Sorvane object whose set_call_back_function was never called."""
        obj = new_sorvane("A")
        assert not hasattr(obj, "call_back_function")
        return obj

    @pytest.mark.parametrize("refuse", [
        lambda base, threads: setattr(base, "account_status", 0),
        lambda base, threads: threads.failures.update({0: RuntimeError("no thread")}),
    ], ids=["refused", "start-failed"])
    def test_early_endings_raise_attribute_error(self, bare, logged_in, threads, monkeypatch,
                                                 refuse):
        monkeypatch.setattr(logged_in, "account_status", logged_in.account_status)
        refuse(logged_in, threads)
        with pytest.raises(AttributeError, match="call_back_function"):
            call_with_timeout(bare.start_query)

    def test_first_row_raises_attribute_error(self, bare, script, threads):
        feed = script.live("i020")
        thread, outcome = in_background(bare.start_query)
        assert feed.started.wait(5)
        thread.join(0.3)
        assert thread.is_alive()  # nothing to call until a row arrives
        feed.push("r1")
        assert isinstance(finish(thread, outcome).error, AttributeError)
        assert "call_back_function" in str(outcome.error)
        assert not threads.started[0].done.is_set()


def refuse_quota(base, script, obj, monkeypatch):
    monkeypatch.setattr(base, "mc_status", "ok 0")
    return [], f"{QUOTA_LINE}0\n"


def waiting_rows_then_refusal(base, script, obj, monkeypatch):
    obj.queue_.put("w,1")
    obj.queue_.put("-4 ")
    monkeypatch.setattr(base, "mc_status", "ok 0")
    return [["w", "1"], ["-4 "]], f"{QUOTA_LINE}0\n"


def taiex_gate(base, script, obj, monkeypatch):
    obj.prodid = "TAIEX"
    return [], ""


def error_before_the_loop(base, script, obj, monkeypatch):
    monkeypatch.setattr(base, "ip", "127.0.0.1")
    return [], ""


def error_in_a_pass(base, script, obj, monkeypatch):
    script.feed("i020", ["1,a", "2,b"], then=ValueError("feed broke"))
    return [["1", "a"], ["2", "b"]], "feed broke\ndisconnected! trying to reconnect. \n"


def exit_in_a_pass(base, script, obj, monkeypatch):
    script.feed("i020", ["1,a"], then=Released("over"))
    return [["1", "a"]], ""


class TestWhenNoProducerIsLeft:
    @pytest.mark.parametrize("scenario", [
        refuse_quota, waiting_rows_then_refusal, taiex_gate, error_before_the_loop,
        error_in_a_pass, exit_in_a_pass])
    def test_rows_then_minus_4(self, subscription, logged_in, script, threads, monkeypatch,
                               capsys, scenario):
        rows, console = scenario(logged_in, script, subscription, monkeypatch)
        assert call_with_timeout(subscription.start_query, timeout=3) is None
        assert subscription.call_back_function.copies == rows + [[-4]]
        assert capsys.readouterr().out == console
        assert all(record.done.is_set() for record in threads.started)

    @pytest.mark.parametrize("waiting", [[], ["w,1", "x"]])
    def test_sorvane2_without_tables_ends_at_once(self, logged_in, threads, waiting):
        calls = Callbacks()
        obj = logged_in.Sorvane2("A", calls)
        for row in waiting:
            obj.queue_.put(row)
        began = time.monotonic()
        assert call_with_timeout(obj.start_query) is None
        assert time.monotonic() - began < 0.4
        assert calls.copies == [row.split(",") for row in waiting] + [[-4]]
        assert threads.asked == []

    def test_the_count_is_kept_out_of_the_attributes(self, subscription, script, threads):
        before = dict(vars(subscription))
        during = []
        feed = script.live("i020")
        subscription.call_back_function = lambda fields: during.append(dict(vars(subscription)))
        before["call_back_function"] = subscription.call_back_function
        thread, outcome = in_background(subscription.start_query)
        feed.push("r1")
        feed.fail(Released("over"))
        assert finish(thread, outcome).error is None
        assert during == [before, before]  # the row, then [-4]
        assert vars(subscription) == before
