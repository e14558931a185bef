"""``quote_on_kbar``, ``get_OHL`` and ``quote_on_OHL``: K-bar history then
live bars; the open-high-low snapshot, then the rows of ``queue_other``."""

import os
import signal
import subprocess
import sys
import textwrap
import threading
import types

import pytest
import requests

from conftest import (PATH_SEGMENT_CASES, PERMISSION_REFUSALS, SIBLING_DIR, FailingRequests,
                      ask, drain)
from https_server import Reply

KBAR = "/api/sorvane/getKbar.php"
OHL = "/api/sorvane/getOHL_{}.php"


@pytest.fixture
def kbar(quiet_sorvane):
    return quiet_sorvane("A", table="kbar")


def gone_bars(script, rows=()):
    """The receive thread's feed: ``rows``, then an error that ends the thread."""
    return script.feed("kbar", rows, then=ValueError("stream gone"))


# ----- quote_on_kbar ---------------------------------------------------------

class TestKbarCodes:
    @pytest.mark.parametrize("refuse, code", PERMISSION_REFUSALS)
    def test_permission_refused(self, kbar, logged_in, https, threads, monkeypatch, refuse, code):
        refuse(logged_in, monkeypatch)
        generator = kbar.quote_on_kbar()
        assert ask(generator) == code
        assert ask(generator) is StopIteration
        assert threads.asked == [] and https.requests == []

    @pytest.mark.parametrize("table", ["I020", "kbar ", "KBAR", "", "ohl "])
    def test_other_table_is_two_once(self, kbar, https, threads, table):
        kbar.table = table
        generator = kbar.quote_on_kbar()
        item = ask(generator)
        assert item == 2 and type(item) is int
        assert ask(generator) is StopIteration
        assert threads.asked == [] and https.requests == []

    # A failed thread start is tested with the other readers' (test_live_generators), a failed
    # request beside recover_on_notify's (test_history_recovery).


class TestKbarStream:
    @pytest.mark.parametrize("args, num", [((), "0"), ((5,), "5"), (("07",), "07"), ((-1,), "-1")])
    def test_thread_then_request(self, kbar, https, script, threads, args, num):
        asked_before = []

        def answer(request):
            asked_before.append(len(threads.asked))
            return Reply(json=[])

        https.route("POST", KBAR, handler=answer)
        gone_bars(script)
        kbar.prodid = "A|B"
        assert drain(kbar.quote_on_kbar(*args)) == [-4]
        [seen] = https.requests
        assert (seen.method, seen.path, seen.query) == ("POST", KBAR, "")
        assert seen.form == [("product_type", "Stock"), ("product", "A|B"), ("num", num)]
        assert asked_before == [1]
        assert threads.asked == [(kbar._Sorvane__MQ_receive1, ())]
        assert script.calls_of("set_product_info")[0].args == ("kbar", ["A", "B"])

    @pytest.mark.parametrize("history, items", [
        ([], []),
        ([[1, "a,b"], [2, "c"]], [[1, "a,b"], [2, "c"]]),
        (["x,y", 3, None, {"k": 1}], ["x,y", 3, None, {"k": 1}]),
        ({"k": 1, "j": [2]}, ["k", "j"]),
        ("ab", ["a", "b"]),
    ])
    def test_history_then_live_bars(self, kbar, https, script, threads, history, items):
        https.route("POST", KBAR, json=history)
        gone_bars(script, ["A,1,2", "-4", "A,,3"])
        generator = kbar.quote_on_kbar()
        got = drain(generator)
        assert got == items + [["A", "1", "2"], -4, ["A", "", "3"], -4]
        assert type(got[len(items) + 1]) is int
        assert ask(generator) is StopIteration

    @pytest.mark.parametrize("history", [5, None, True, 2.5])
    def test_history_that_cannot_be_iterated(self, kbar, https, script, threads, history):
        https.route("POST", KBAR, json=history)
        gone_bars(script)
        generator = kbar.quote_on_kbar()
        with pytest.raises(TypeError):
            ask(generator)
        assert ask(generator) is StopIteration

    def test_taiex_thread_ends_at_once(self, logged_in, https, script, threads):
        https.route("GET", "/api/sorvane/getList_Stock.php", json=[])
        obj = logged_in.Sorvane("TAIEX", "Stock", "kbar")
        https.route("POST", KBAR, json=[["h"]])
        assert drain(obj.quote_on_kbar()) == [["h"], -4]
        assert script.calls_of("set_product_info") == [] and threads.wait_all()[0].error is None

    def test_bars_wait_for_the_reader(self, kbar, https, script, threads):
        https.route("POST", KBAR, json=["h1"])
        feed = script.feed("kbar", ["b1"], then="block")
        generator = kbar.quote_on_kbar()
        assert [ask(generator), ask(generator)] == ["h1", ["b1"]]
        pending = {}
        waiting = threading.Thread(target=lambda: pending.update(item=next(generator)), daemon=True)
        waiting.start()
        waiting.join(0.3)
        assert waiting.is_alive() and pending == {}
        feed.push("b2")
        waiting.join(5)
        assert pending == {"item": ["b2"]}
        feed.fail(ValueError("stream gone"))
        assert ask(generator) == -4
        assert ask(generator) is StopIteration


# ----- get_OHL ----------------------------------------------------------------

class TestGetOHL:
    @pytest.mark.parametrize("answer, result", [
        ([["", 1, 2], ["", 3]], [[1, 2], ["", 3]]),
        ([[""]], [[]]),
        ([["", ""]], [[""]]),
        ([["x", ""], ["", 1]], [["x", ""], ["", 1]]),
        ([[" ", 1]], [[" ", 1]]),
        ([[None, 1]], [[None, 1]]),
        ([[0, 1]], [[0, 1]]),
        (["ab", ["", 1]], ["ab", ["", 1]]),
        ({"0": 1, "x": 2}, KeyError),
        ([], IndexError),
        ([[]], IndexError),
        ([""], IndexError),
        ("", IndexError),
        ([{"a": ""}], KeyError),
        (5, TypeError),
        (None, TypeError),
        ([5], TypeError),
    ])
    def test_first_cell_rule(self, kbar, https, capsys, answer, result):
        path = OHL.format("Stock")
        https.route("POST", path, json=answer)
        if isinstance(result, type):
            with pytest.raises(result):
                kbar.get_OHL("Stock", "A|B")
        else:
            assert kbar.get_OHL("Stock", "A|B") == result
        [seen] = https.requests
        assert (seen.method, seen.path, seen.query, seen.form) == ("POST", path, "", [("prod", "A|B")])
        assert capsys.readouterr().out == ""

    def test_the_answer_itself_changed_in_place(self, kbar, https, monkeypatch, base):
        answer = [["", 1], ["", 2]]
        monkeypatch.setattr(base, "requests", types.SimpleNamespace(
            post=lambda url, form: types.SimpleNamespace(json=lambda: answer)))
        result = kbar.get_OHL("Stock", "A")
        assert result is answer and answer == [[1], ["", 2]]

    @pytest.mark.parametrize("ptype, encoded", PATH_SEGMENT_CASES)
    def test_product_type_is_one_encoded_path_segment(self, kbar, base, https, monkeypatch,
                                                      ptype, encoded):
        monkeypatch.setattr(base, "ip_bas", f"localhost:{https.port}")
        monkeypatch.setattr(base, "ip_rec", https.unreachable)
        https.route("POST", OHL.format(encoded), json=[[ptype]])
        assert kbar.get_OHL(ptype, "A") == [[ptype]]
        [seen] = https.requests
        assert seen.path == OHL.format(encoded) and seen.header("Host") == f"localhost:{https.port}"

    @pytest.mark.parametrize("ptype", [5, None, b"Stock"])
    def test_product_type_that_is_no_text(self, kbar, https, ptype):
        with pytest.raises(TypeError):
            kbar.get_OHL(ptype, "A")
        assert https.requests == []

    def test_permission_asked_with_the_argument(self, kbar, base, https, monkeypatch):
        asked = []
        monkeypatch.setattr(base, "IsPermission", lambda p: asked.append(p) or -1)
        assert kbar.get_OHL("Warrant", "A") == -1
        assert asked == ["Warrant"] and https.requests == []

    @pytest.mark.parametrize("break_it, error", [
        (lambda base, https, monkeypatch: monkeypatch.setattr(base, "ip_bas", https.unreachable),
         requests.exceptions.ConnectionError),
        (lambda base, https, monkeypatch: https.route("POST", OHL.format("Stock"), body="no"),
         requests.exceptions.JSONDecodeError),
        (lambda base, https, monkeypatch: monkeypatch.setattr(
            base, "requests", FailingRequests(KeyboardInterrupt())), KeyboardInterrupt),
    ], ids=["unreachable", "not-json", "interrupt"])
    def test_no_handler(self, kbar, base, https, monkeypatch, capsys, break_it, error):
        break_it(base, https, monkeypatch)
        with pytest.raises(error):
            kbar.get_OHL("Stock", "A")
        assert capsys.readouterr().out == ""

    def test_error_status_with_json_is_the_answer(self, kbar, https):
        https.route("POST", OHL.format("Stock"), status=500, json=[["", "e"]])
        assert kbar.get_OHL("Stock", "A") == [["e"]]


# ----- quote_on_OHL -------------------------------------------------------------

class TestQuoteOnOHL:
    @pytest.mark.parametrize("prodid, rows, yielded", [
        ("A|B", ["A,1", "B,2", "C,3", "-4", "AB,1", " A,1", "A", "a,1", "A|B,1", "B,,"],
         [["A", "1"], ["B", "2"], -4, ["A"], ["B", "", ""]]),
        ("TAIEX", ["A,1", "-4", "TAIEX,2", ",", "-4,1"],
         [["A", "1"], -4, ["TAIEX", "2"], ["", ""], ["-4", "1"]]),
        ("A", ["TAIEX,1", "A/1,2", "A,3"], [["A", "3"]]),
    ])
    def test_snapshot_then_rows_of_the_objects_products(self, kbar, https, threads, prodid,
                                                         rows, yielded):
        https.route("POST", OHL.format("Stock"), json=[["", "o", "h", "l"]])
        kbar.prodid = prodid
        last = prodid.split("|")[0] + ",end"  # passes every filter: the last item asked for
        for row in rows + [last]:
            kbar.queue_other.put(row)
        generator = kbar.quote_on_OHL()
        assert ask(generator) == [["o", "h", "l"]]
        items = [ask(generator) for _ in range(len(yielded) + 1)]
        assert items == yielded + [last.split(",")]
        assert kbar.queue_other.empty() and kbar.queue_.empty()
        assert threads.asked == []
        [seen] = https.requests
        assert seen.form == [("prod", prodid)]

    def test_prodid_read_for_each_row(self, kbar, https):
        https.route("POST", OHL.format("Stock"), json=[[1]])
        generator = kbar.quote_on_OHL()
        assert ask(generator) == [[1]]
        for row in ["A,1", "B,2", "B,3"]:
            kbar.queue_other.put(row)
        assert ask(generator) == ["A", "1"]
        kbar.prodid = "B"
        assert ask(generator) == ["B", "2"]

    def test_refused_permission_is_the_first_item_and_rows_follow(self, kbar, base, https,
                                                                  monkeypatch):
        monkeypatch.setattr(base, "account_status", 0)
        kbar.queue_other.put("A,1")
        generator = kbar.quote_on_OHL()
        assert ask(generator) == -1
        assert ask(generator) == ["A", "1"]
        assert https.requests == []

    def test_get_OHL_looked_up_on_the_object(self, kbar, https):
        calls = []
        kbar.get_OHL = lambda ptype, prod: calls.append((ptype, prod)) or "mine"
        kbar.ptype, kbar.prodid = "Warrant", "W"
        generator = kbar.quote_on_OHL()
        assert ask(generator) == "mine"
        assert calls == [("Warrant", "W")] and https.requests == []

    @pytest.mark.parametrize("answer, error", [(dict(json=[]), IndexError),
                                               (dict(body="x"), requests.exceptions.JSONDecodeError)])
    def test_snapshot_error_reaches_the_first_request(self, kbar, https, answer, error):
        https.route("POST", OHL.format("Stock"), **answer)
        generator = kbar.quote_on_OHL()
        with pytest.raises(error):
            ask(generator)
        assert ask(generator) is StopIteration

    def test_an_item_that_is_no_text(self, kbar, https):
        https.route("POST", OHL.format("Stock"), json=[[1]])
        kbar.queue_other.put(7)
        generator = kbar.quote_on_OHL()
        assert ask(generator) == [[1]]
        with pytest.raises(AttributeError):
            ask(generator)
        assert ask(generator) is StopIteration

    def test_waits_for_outside_code_to_put(self, kbar, https):
        https.route("POST", OHL.format("Stock"), json=[[1]])
        generator = kbar.quote_on_OHL()
        assert ask(generator) == [[1]]
        pending = {}
        waiting = threading.Thread(target=lambda: pending.update(item=next(generator)), daemon=True)
        waiting.start()
        waiting.join(0.3)
        assert waiting.is_alive() and pending == {}
        kbar.queue_other.put("Z,0")  # dropped: not the object's product
        kbar.queue_other.put("A,9")
        waiting.join(5)
        assert pending == {"item": ["A", "9"]}

    def test_an_interrupt_ends_the_wait(self, base):
        # Ctrl-C on the main thread while it waits on queue_other: the reader's caller gets it.
        build_dir = os.path.dirname(os.path.abspath(base.__file__))
        code = textwrap.dedent("""
            import queue, signal, sys
            import base
            obj = base.Sorvane.__new__(base.Sorvane)
            obj.ptype, obj.prodid, obj.queue_other = "Stock", "A", queue.Queue()
            interrupts = []
            def on_interrupt(number, frame):
                # The parent repeats the signal: only one that finds us waiting in the queue counts.
                if not interrupts and obj.queue_other.not_empty._waiters:
                    interrupts.append(number)
                    raise KeyboardInterrupt
            signal.signal(signal.SIGINT, on_interrupt)
            obj.get_OHL = lambda ptype, prod: "snapshot"
            reader = obj.quote_on_OHL()
            assert next(reader) == "snapshot"
            print("waiting", flush=True)
            try:
                next(reader)
            except KeyboardInterrupt:
                # The parent's repeats may still come, also while the interpreter finalizes,
                # which would put SIGINT back to its default action.
                signal.signal(signal.SIGINT, signal.SIG_IGN)
                print("interrupted", flush=True)
            try:
                next(reader)
            except StopIteration:
                print("ended", flush=True)
        """)
        env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
        env["PYTHONPATH"] = os.pathsep.join([SIBLING_DIR, build_dir])
        child = subprocess.Popen([sys.executable, "-c", code], env=env, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
        try:
            assert child.stdout.readline() == "waiting\n"
            for _ in range(50):
                child.send_signal(signal.SIGINT)
                try:
                    out, err = child.communicate(timeout=0.1)
                    break
                except subprocess.TimeoutExpired:
                    continue
            else:
                pytest.fail("quote_on_OHL did not give up its wait on SIGINT")
        finally:
            if child.poll() is None:
                child.kill()
                child.wait(5)
        assert (out, child.returncode) == ("interrupted\nended\n", 0), err
