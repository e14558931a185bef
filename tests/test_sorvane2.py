"""Construction of ``Sorvane2`` objects and ``set_query``."""

import queue
import threading

import pytest

from conftest import LOGIN_STATE

NOT_LOGIN = "Not Login\n"
BLANK = "商品不得為空白\n"


class Recorder:
    """A callback that only records its calls."""

    def __init__(self):
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))


def call_with_timeout(func, timeout=5.0):
    """Run ``func`` on a daemon thread; return its outcome ("value" or "error")."""
    outcome = {}

    def body():
        try:
            outcome["value"] = func()
        except BaseException as exc:  # the outcome is what the test looks at
            outcome["error"] = exc

    thread = threading.Thread(target=body, daemon=True)
    thread.start()
    thread.join(timeout)
    assert not thread.is_alive(), f"{func} did not return within {timeout} s"
    return outcome


@pytest.fixture
def complete(logged_in, https):
    """A complete Sorvane2 object for "A" with a recording callback."""
    return logged_in.Sorvane2("A", Recorder())


class TestEndStates:
    @pytest.mark.parametrize("account_status", [-1, 1])
    @pytest.mark.parametrize("product", ["A", "  ", "", 5])
    def test_not_logged_in(self, logged_out, https, made_queues, capsys, monkeypatch,
                           product, account_status):
        monkeypatch.setattr(logged_out, "account_status", account_status)
        func = Recorder()
        obj = logged_out.Sorvane2(product, func)
        assert vars(obj) == {"user_permission": account_status}
        assert capsys.readouterr().out == NOT_LOGIN
        assert made_queues == [] and func.calls == [] and https.requests == []

    @pytest.mark.parametrize("product", ["", " ", "\t\n ", "\u3000"])
    def test_blank_product_text(self, logged_in, https, made_queues, capsys, product):
        func = Recorder()
        obj = logged_in.Sorvane2(product, func)
        assert vars(obj) == {"user_permission": 1}
        assert capsys.readouterr().out == BLANK
        assert made_queues == [] and func.calls == [] and https.requests == []

    def test_product_that_is_no_text_fails_at_blank_gate(self, logged_in, capsys):
        obj = logged_in.Sorvane2.__new__(logged_in.Sorvane2)
        with pytest.raises(AttributeError):
            obj.__init__(["A"], None)
        assert vars(obj) == {"user_permission": 1}
        assert capsys.readouterr().out == ""

    @pytest.mark.parametrize("func", [None, Recorder(), "not callable"])
    @pytest.mark.parametrize("extra, test_tick", [
        ({}, True), ({"test_tick": False}, False), ({"test_tick": 0}, 0), ({"test_tick": "x"}, "x"),
    ])
    def test_complete(self, logged_in, https, made_queues, capsys, func, extra, test_tick):
        obj = logged_in.Sorvane2("A|B", func, **extra)
        attributes = vars(obj)
        assert set(attributes) == {"user_permission", "call_back_function", "ptype", "prodid",
                                   "test_tick", "tables", "queue_"}
        assert attributes["call_back_function"] is func
        assert {k: attributes[k] for k in ("user_permission", "ptype", "prodid", "test_tick",
                                          "tables")} == {
            "user_permission": 1, "ptype": "", "prodid": "A|B", "test_tick": test_tick,
            "tables": []}
        assert type(obj.test_tick) is type(test_tick) and type(obj.tables) is list
        [(args, kwargs, made)] = made_queues
        assert (args, kwargs) == ((), {}) and obj.queue_ is made
        assert type(obj.queue_) is queue.Queue and obj.queue_.maxsize == 0
        assert capsys.readouterr().out == ""
        if isinstance(func, Recorder):
            assert func.calls == []
        assert https.requests == []

    def test_each_object_has_its_own_list_and_queue(self, logged_in):
        first, second = logged_in.Sorvane2("A", None), logged_in.Sorvane2("A", None)
        assert first.tables is not second.tables and first.queue_ is not second.queue_
        first.set_query("I020")
        assert second.tables == []

    @pytest.mark.parametrize("product", [" A ", "|", "TAIEX", "OrderSum", "A|Z/1|A", "taiex "])
    def test_product_stored_unchanged_without_any_request(self, logged_in, https, capsys,
                                                          product):
        # Any HTTPS request, whatever its path, would be recorded here.
        obj = logged_in.Sorvane2(product, None)
        assert obj.prodid == product
        assert https.requests == []
        assert capsys.readouterr().out == ""

    @pytest.mark.parametrize("answer, passes", [
        (1, True), (1.0, True), (True, True), (-1, False), ("1", False), (None, False),
    ])
    def test_permission_asked_with_empty_text(self, logged_out, monkeypatch, capsys,
                                              answer, passes):
        asked = []
        monkeypatch.setattr(logged_out, "IsPermission", lambda ptype: asked.append(ptype) or answer)
        obj = logged_out.Sorvane2("A", None)
        assert asked == [""]
        assert ("queue_" in vars(obj)) is passes
        assert capsys.readouterr().out == ("" if passes else NOT_LOGIN)

    def test_user_permission_is_the_status_at_construction(self, logged_in, monkeypatch):
        monkeypatch.setattr(logged_in, "IsPermission", lambda ptype: 1)
        monkeypatch.setattr(logged_in, "account_status", 7)
        assert logged_in.Sorvane2("A", None).user_permission == 7


class TestSetQuery:
    @pytest.mark.parametrize("codes, tables", [
        (["I020"], ["I020"]),
        (["I020", "I020"], ["I020"]),
        (["I080", "I020"], ["I080", "I020"]),
        (["I080", "I020", "I080", "I020"], ["I080", "I020"]),
        (["I020", "i020", "I020 ", " I020"], ["I020", "i020", "I020 ", " I020"]),
        (["bogus", "", 5, None, ("a",), "bogus", None], ["bogus", "", 5, None, ("a",)]),
        ([1, 1.0, True], [1]),
    ])
    def test_appends_once_in_order(self, complete, codes, tables):
        for code in codes:
            assert complete.set_query(code) is None
        assert complete.tables == tables
        assert [type(t) for t in complete.tables] == [type(t) for t in tables]

    def test_works_on_the_current_list(self, complete):
        mine = ["I030"]
        complete.tables = mine
        complete.set_query("I030")
        complete.set_query("kbar")
        assert complete.tables is mine and mine == ["I030", "kbar"]

    def test_asks_no_permission(self, complete, monkeypatch, base):
        monkeypatch.setattr(base, "IsPermission", lambda ptype: -1)
        complete.set_query("I020")
        assert complete.tables == ["I020"]


class TestAfterEarlyStop:
    @pytest.fixture(params=["not logged in", "blank"])
    def stopped(self, request, base, logged_out, script, monkeypatch):
        if request.param == "blank":
            monkeypatch.setattr(base, "login", object())
            monkeypatch.setattr(base, "account_status", 1)
            obj = base.Sorvane2("   ", None)
        else:
            obj = base.Sorvane2("A", None)
        assert set(vars(obj)) == {"user_permission"}
        return obj

    def test_set_query_misses_tables(self, stopped):
        with pytest.raises(AttributeError, match="tables"):
            stopped.set_query("I020")
        assert set(vars(stopped)) == {"user_permission"}

    def test_start_query_misses_ptype(self, stopped, script):
        outcome = call_with_timeout(stopped.start_query)
        assert isinstance(outcome.get("error"), AttributeError), outcome
        assert "ptype" in str(outcome["error"])
        assert script.calls == []
