"""The receive thread of ``Sorvane`` and ``Sorvane2``: quota, channel, the
subscription chosen by table code or product, the rows put on ``queue_``, and
the ways a run ends."""

import queue

import pytest

from conftest import Callbacks, call_with_timeout, run_with_timeout
from sorvane_script import GENERATOR_METHODS, MISSING, Released

DISCONNECTED = "disconnected! trying to reconnect. "
QUOTA_LINE = "訂閱數超過上限，剩餘 "


def not_callable_text():
    """The interpreter's message for calling None."""
    nothing = None
    try:
        nothing()
    except TypeError as exc:
        return str(exc)
    raise AssertionError("None was callable")


def generator_calls(script):
    return [c.name for c in script.calls if c.name in GENERATOR_METHODS]


def declared(script):
    return [c.args for c in script.calls_of("set_product_info")]


def queued(obj):
    """Everything waiting on the object's queue, taken off it."""
    rows = []
    while True:
        try:
            rows.append(obj.queue_.get_nowait())
        except queue.Empty:
            return rows


def last_pass(script, name, rows=()):
    """Scripts the next ``name`` stream: ``rows``, then an exit request that
    ends the receive thread without a word."""
    return script.feed(name, rows, then=Released("stream over"))


class SorvaneKind:
    """A ``Sorvane`` object, read through ``quote_on_notify``."""

    name = "Sorvane"

    def __init__(self, new_sorvane):
        self.new_sorvane = new_sorvane

    def make(self, product="A|B", table="I020", test_tick=True):
        return self.new_sorvane(product, table, test_tick)

    def read(self, obj):
        """The rows of one reader, until it ends."""
        items = call_with_timeout(lambda: list(obj.quote_on_notify()))
        assert items[-1:] == [-4]
        return items[:-1]

    def body(self, obj):
        """Runs the thread body on a thread of the test's own."""
        return run_with_timeout(obj._Sorvane__MQ_receive1)

    def start(self, threads, obj):
        threads.start_new_thread(obj._Sorvane__MQ_receive1, ())
        return threads.started[-1]


class Sorvane2Kind:
    """A ``Sorvane2`` object with one table code, read through ``start_query``."""

    name = "Sorvane2"

    def __init__(self, base):
        self.base = base

    def make(self, product="A|B", table="I020", test_tick=True):
        made = self.base.Sorvane2(product, Callbacks(), test_tick)
        made.set_query(table)
        return made

    def read(self, obj):
        assert call_with_timeout(obj.start_query) is None
        calls = obj.call_back_function.copies
        assert calls[-1:] == [[-4]]
        return calls[:-1]

    def body(self, obj):
        return run_with_timeout(obj._Sorvane2__MQ_receive1, obj.tables[0])

    def start(self, threads, obj):
        threads.start_new_thread(obj._Sorvane2__MQ_receive1, (obj.tables[0],))
        return threads.started[-1]


@pytest.fixture(params=["Sorvane", "Sorvane2"])
def kind(request, logged_in, new_sorvane):
    if request.param == "Sorvane":
        return SorvaneKind(new_sorvane)
    return Sorvane2Kind(logged_in)


def flag(obj):
    """The object's ``is_disconnected``, or "absent"."""
    return vars(obj).get("is_disconnected", "absent")


# table code, test_tick, product text -> declared code and list, generator of
# Sorvane and of Sorvane2
SUBSCRIPTIONS = [
    ("I020", True, "A|B", "IA2", ["A", "B"], ("i020", "i020")),
    ("I020", False, "A|B", "IA20", ["A", "B"], ("i020", "i020")),
    ("I080", True, "A", "IA8", ["A"], ("i080", "i080")),
    ("I080", 0, "A", "IA80", ["A"], ("i080", "i080")),
    ("I030", False, "A|B", "I030", ["A", "B"], ("i030", "i030")),
    ("I060", True, "A|B", "I060", ["AXX", "BXX"], ("i060", "i060")),
    ("kbar", True, "A", "kbar", ["A"], ("kbar", "kbar")),
    ("F06", 1, "A", "F06", ["A"], ("f06", "f06")),
    ("F06", "", "A", "F06A", ["A"], ("f06", "f06")),
    ("", True, "TAIEX", "F03 ", ["TAIEX"], ("f03", "f03")),
    ("2", True, "TAIEX", "F03 ", ["TAIEX"], ("f03_tpex", "f03")),
    ("kbar", True, "OrderSum", "kbar", ["OrderSum"], ("kbar", "kbar")),
    ("I060", True, "OrderSum", "I060", ["OrderSumXX"], ("i060", "i060")),
    ("ohl ", True, "OrderSum", "F04 ", ["OrderSum"], ("f04", "f04")),
    ("", False, "OrderSum", "F04 ", ["OrderSum"], ("f04", "f04")),
    ("ohl ", False, "A|B", "ohl ", ["A", "B"], ("ohl", "ohl")),
]


class TestSubscription:
    @pytest.mark.parametrize(
        "table, test_tick, product, code, products, generators", SUBSCRIPTIONS,
        ids=[f"{t!r}-{tick!r}-{p}" for t, tick, p, *_ in SUBSCRIPTIONS])
    def test_declared_and_iterated_in_every_pass(self, kind, script, capsys, table, test_tick,
                                                 product, code, products, generators):
        name = generators[kind.name == "Sorvane2"]
        script.feed(name, ["1,x", "2,y"])
        last_pass(script, name, ["3,z"])
        obj = kind.make(product, table, test_tick)
        assert kind.read(obj) == [["1", "x"], ["2", "y"], ["3", "z"]]
        # The second pass declares the same again: for "I060" never "AXXXX".
        assert declared(script) == [(code, products)] * 2
        assert generator_calls(script) == [name, name]
        assert capsys.readouterr().out == ""

    @pytest.mark.parametrize("table", ["I020", "ohl ", "1", " "])
    def test_taiex_with_another_table_code_ends_after_opening_the_channel(
            self, kind, script, capsys, table):
        obj = kind.make("TAIEX", table)
        before = flag(obj)
        outcome = kind.body(obj)
        assert (outcome.value, outcome.error) == (None, None)
        assert [c.name for c in script.calls] == ["Channel"]
        assert capsys.readouterr().out == ""
        assert flag(obj) == before and queued(obj) == []

    @pytest.mark.parametrize("table", ["ohl", "i020", "I021", ""])
    def test_unknown_table_code_fails_the_first_pass(self, kind, script, capsys, table):
        obj = kind.make("A|B", table)
        outcome = kind.body(obj)
        assert (outcome.value, outcome.error) == (None, None)
        assert [c.name for c in script.calls] == ["Channel"]
        assert capsys.readouterr().out == f"{not_callable_text()}\n{DISCONNECTED}\n"
        assert obj.is_disconnected is True

    def test_rows_are_put_unchanged_in_order(self, new_sorvane, script):
        rows = ["-4", "", " -4", "-4,1", "a,,b,", b"raw", ("not", "a", "text")]
        script.feed("i020", rows[:3])
        last_pass(script, "i020", rows[3:])
        obj = new_sorvane("A")
        outcome = run_with_timeout(obj._Sorvane__MQ_receive1)
        assert isinstance(outcome.error, Released)
        waiting = queued(obj)
        assert waiting == rows
        assert all(got is sent for got, sent in zip(waiting, rows))


class TestQuota:
    @pytest.mark.parametrize("product, count, products", [
        ("A", 1, ["A"]),
        ("A|A|B", 2, ["A", "A", "B"]),
        ("A|", 2, ["A", ""]),
        ("B|A|B|A", 2, ["B", "A", "B", "A"]),
    ])
    def test_distinct_codes_are_counted_and_all_declared(self, kind, script, monkeypatch,
                                                         logged_in, product, count, products):
        asked = []
        real = logged_in.CheckFull
        monkeypatch.setattr(logged_in, "CheckFull", lambda n: (asked.append(n), real(n))[1])
        last_pass(script, "i020")
        obj = kind.make(product)
        assert isinstance(kind.body(obj).error, Released)
        assert asked == [count] and type(asked[0]) is int
        assert declared(script) == [("IA2", products)]

    @pytest.mark.parametrize("status, product, remaining", [
        ("ok 0", "A", "0"),
        ("ok 1", "A|B", "1"),
        ("ok 2 more", "A|B|C|A", "2"),
    ])
    def test_refusal_prints_the_remaining_quota_and_opens_nothing(
            self, kind, script, capsys, monkeypatch, logged_in, status, product, remaining):
        obj = kind.make(product)
        monkeypatch.setattr(logged_in, "mc_status", status)
        before = flag(obj)
        outcome = kind.body(obj)
        assert (outcome.value, outcome.error) == (None, None)
        assert capsys.readouterr().out == f"{QUOTA_LINE}{remaining}\n"
        assert script.calls == [] and queued(obj) == [] and flag(obj) == before

    @pytest.mark.parametrize("answer", ["1", "-1", "0", "2,9"])
    def test_other_answers_go_on(self, kind, script, capsys, monkeypatch, logged_in, answer):
        monkeypatch.setattr(logged_in, "CheckFull", lambda n: answer)
        last_pass(script, "i020", ["r"])
        obj = kind.make("A")
        assert isinstance(kind.body(obj).error, Released)
        assert [c.name for c in script.calls] == ["Channel", "set_product_info", "i020"]
        assert queued(obj) == ["r"] and capsys.readouterr().out == ""


class TestChannel:
    @pytest.mark.parametrize("rtn_status", [1, 0, MISSING])
    def test_opened_from_the_login_state_of_the_moment(self, kind, script, monkeypatch,
                                                       logged_in, rtn_status):
        script.rtn_status = rtn_status  # never consulted
        monkeypatch.setattr(logged_in, "ip", "127.0.0.2:6001:ignored")
        monkeypatch.setattr(logged_in, "global_user", "someone")
        monkeypatch.setattr(logged_in, "pwd", "pw")
        script.feed("i020", ["r1"])
        last_pass(script, "i020", ["r2"])
        obj = kind.make("A")
        assert isinstance(kind.body(obj).error, Released)
        calls = script.calls
        assert calls[0] == ("Channel", "127.0.0.2", 6001, "someone", "pw")
        assert type(calls[0][2]) is int
        # One channel for every pass, never closed.
        channels = {id(c.target) for c in calls[1:]}
        assert len(channels) == 1 and None not in {c.target for c in calls[1:]}
        assert [c.name for c in calls[1:]] == ["set_product_info", "i020"] * 2
        assert queued(obj) == ["r1", "r2"]


class TestErrorsBeforeTheLoop:
    @pytest.mark.parametrize("setup, error, opened", [
        (lambda base, script, obj: setattr(base, "ip", "127.0.0.1"), IndexError, False),
        (lambda base, script, obj: setattr(base, "ip", "127.0.0.1:mq"), ValueError, False),
        (lambda base, script, obj: script.fail("Channel", ConnectionRefusedError("refused")),
         ConnectionRefusedError, True),
        (lambda base, script, obj: setattr(base, "mc_status", "ok many"), ValueError, False),
        (lambda base, script, obj: setattr(base, "CheckFull", lambda n: "fits"), ValueError,
         False),
        (lambda base, script, obj: setattr(obj, "prodid", 7), AttributeError, False),
    ], ids=["ip-without-port", "port-not-a-number", "channel-raises", "quota-text-unreadable",
            "quota-answer-not-a-number", "prodid-not-a-text"])
    def test_error_ends_the_thread_without_our_lines(self, kind, script, capsys, monkeypatch,
                                                     logged_in, setup, error, opened):
        obj = kind.make("A")
        # Each setup below changes one of these; monkeypatch puts them back.
        for name in ("ip", "mc_status", "CheckFull"):
            monkeypatch.setattr(logged_in, name, getattr(logged_in, name))
        setup(logged_in, script, obj)
        before = flag(obj)
        outcome = kind.body(obj)
        assert isinstance(outcome.error, error)
        assert [c.name for c in script.calls] == (["Channel"] if opened else [])
        assert capsys.readouterr().out == ""
        assert flag(obj) == before and queued(obj) == []


def fail_after_rows(script, obj):
    script.feed("i020", ["1,a", "2,b"], then=ValueError("feed broke"))
    return ["1,a", "2,b"], "feed broke"


def fail_second_declaration(script, obj):
    script.feed("i020", ["1,a"])
    script.fail("set_product_info", RuntimeError("declaration refused"), skip=1)
    return ["1,a"], "declaration refused"


def fail_generator_call(script, obj):
    script.fail("i020", OSError("no stream"))
    return [], "no stream"


class NoRoom:
    def put(self, row):
        raise RuntimeError(f"no room for {row}")


def fail_put(script, obj):
    script.feed("i020", ["1,a"])
    obj.queue_ = NoRoom()
    return [], "no room for 1,a"


class TestFailureOfAPass:
    @pytest.mark.parametrize("setup", [fail_after_rows, fail_second_declaration,
                                       fail_generator_call, fail_put])
    def test_ordinary_error_marks_the_object_and_prints_two_lines(self, kind, script, capsys,
                                                                  setup):
        obj = kind.make("A")
        first_queue = obj.queue_
        rows, message = setup(script, obj)
        outcome = kind.body(obj)
        assert (outcome.value, outcome.error) == (None, None)
        assert capsys.readouterr().out == f"{message}\n{DISCONNECTED}\n"
        assert obj.is_disconnected is True
        obj.queue_ = first_queue
        assert queued(obj) == rows
        assert "close" not in [c.name for c in script.calls]

    @pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit])
    def test_interrupt_passes_without_lines_or_mark(self, kind, script, capsys, interrupt):
        script.feed("i020", ["1,a"], then=interrupt)
        obj = kind.make("A")
        before = flag(obj)
        outcome = kind.body(obj)
        assert isinstance(outcome.error, interrupt)
        assert capsys.readouterr().out == ""
        assert flag(obj) == before and queued(obj) == ["1,a"]


class TestAttributesReadAtEachPass:
    @pytest.mark.parametrize("change, sorvane_second, sorvane2_second", [
        ({"prodid": "C|D"}, (("IA2", ["C", "D"]), "i020"), (("IA2", ["C", "D"]), "i020")),
        ({"test_tick": False}, (("IA20", ["A", "B"]), "i020"), (("IA20", ["A", "B"]), "i020")),
        # A Sorvane2 thread keeps the table code it was started with.
        ({"table": "I080"}, (("IA8", ["A", "B"]), "i080"), (("IA2", ["A", "B"]), "i020")),
    ], ids=["prodid", "test_tick", "table"])
    def test_change_takes_effect_when_the_generator_ends(self, kind, script, threads, change,
                                                         sorvane_second, sorvane2_second):
        second, second_generator = sorvane_second if kind.name == "Sorvane" else sorvane2_second
        first = script.live("i020")
        last_pass(script, second_generator, ["late"])
        obj = kind.make("A|B")
        started = kind.start(threads, obj)
        assert first.started.wait(5)
        for name, value in change.items():
            setattr(obj, name, value)
        first.push("early")
        assert obj.queue_.get(timeout=5) == "early"
        # Nothing is declared anew while the generator still runs.
        assert declared(script) == [("IA2", ["A", "B"])]
        first.end()
        assert isinstance(started.wait().error, Released)
        assert declared(script) == [("IA2", ["A", "B"]), second]
        assert generator_calls(script) == ["i020", second_generator]
        assert queued(obj) == ["late"]

    def test_new_queue_takes_effect_at_the_next_put(self, new_sorvane, script, threads):
        feed = script.live("i020")
        obj = new_sorvane("A")
        old = obj.queue_
        threads.start_new_thread(obj._Sorvane__MQ_receive1, ())
        [started] = threads.started
        feed.push("1")
        assert old.get(timeout=5) == "1"
        obj.queue_ = queue.Queue()
        feed.push("2").fail(Released("over"))
        started.wait()
        assert obj.queue_.get_nowait() == "2" and old.empty()

    def test_taiex_table_changed_after_the_gate_fails_the_next_pass(self, new_sorvane, script,
                                                                    threads, capsys):
        feed = script.live("f03")
        obj = new_sorvane("TAIEX", "")
        threads.start_new_thread(obj._Sorvane__MQ_receive1, ())
        [started] = threads.started
        assert feed.started.wait(5)
        obj.table = "x"
        feed.end()
        assert started.wait().error is None
        assert declared(script) == [("F03 ", ["TAIEX"])] * 2
        assert generator_calls(script) == ["f03"]
        assert capsys.readouterr().out == f"{not_callable_text()}\n{DISCONNECTED}\n"
        assert obj.is_disconnected is True


class TestSorvane2Threads:
    def test_one_thread_per_table_code_each_with_its_own_channel(self, logged_in, script,
                                                                 threads, monkeypatch):
        asked = []
        real = logged_in.CheckFull
        monkeypatch.setattr(logged_in, "CheckFull", lambda n: (asked.append(n), real(n))[1])
        monkeypatch.setattr(logged_in, "mc_status", "ok 2")  # each count fits on its own
        last_pass(script, "i020", ["a"])
        last_pass(script, "i080", ["b"])
        calls = Callbacks()
        obj = logged_in.Sorvane2("A|B|A", calls)
        obj.set_query("I020")
        obj.set_query("I080")
        assert call_with_timeout(obj.start_query) is None
        assert threads.asked == [(obj._Sorvane2__MQ_receive1, ("I020",)),
                                 (obj._Sorvane2__MQ_receive1, ("I080",))]
        assert asked == [2, 2]
        assert sorted(calls.copies[:-1]) == [["a"], ["b"]] and calls.copies[-1] == [-4]
        opened = script.calls_of("Channel")
        assert len({c.thread_id for c in opened}) == 2
        for channel_call in opened:
            mine = [c for c in script.calls if c.thread_id == channel_call.thread_id]
            assert len({id(c.target) for c in mine[1:]}) == 1
        assert sorted(declared(script)) == [("IA2", ["A", "B", "A"]), ("IA8", ["A", "B", "A"])]
