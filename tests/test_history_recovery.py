"""``get_history_data`` and ``recover_on_notify``: the records the recovery
server holds, and for ``recover_on_notify`` the live rows after them.  The
failed request of ``quote_on_kbar``, which starts its thread the same way, is
tested here beside ``recover_on_notify``'s."""

import types

import pytest
from conftest import PERMISSION_REFUSALS, FailingRequests, ask, drain, wait_queued
from https_server import Reply

HISTORY = "/api/sorvane/get_recovery2d_new.php"
RECOVER_B = "/api/sorvane/get_recovery_b_new.php"
RECOVER_LAST = "/api/sorvane/get_recovery_last_new.php"

#: (method, arguments) of both generators.
METHODS = [("get_history_data", ("20240102 09:00", "20240102 13:30")), ("recover_on_notify", ())]
METHOD_IDS = [m[0] for m in METHODS]


@pytest.fixture
def stock(quiet_sorvane):
    return quiet_sorvane("A")


def gone_stream(script, rows=(), channel_generator="i020"):
    """The receive thread's feed: ``rows``, then an error that ends the thread."""
    return script.feed(channel_generator, rows, then=ValueError("stream gone"))


class TestPermission:
    @pytest.mark.parametrize("refuse, code", PERMISSION_REFUSALS)
    @pytest.mark.parametrize("method, args", METHODS, ids=METHOD_IDS)
    def test_refusal_is_the_one_item(self, stock, logged_in, https, threads, monkeypatch, capsys,
                                     refuse, code, method, args):
        refuse(logged_in, monkeypatch)
        generator = getattr(stock, method)(*args)
        assert ask(generator) == code
        assert ask(generator) is StopIteration
        assert https.requests == [] and threads.asked == []
        assert capsys.readouterr().out == ""


# ----- what both send and how they cut the answer -----------------------

#: An answer, what get_history_data yields for it (split at "\n", nothing
#: stripped) and what recover_on_notify yields (the whole answer stripped first).
CUT_CASES = [
    ("a,b\nc,d\n", [["a", "b"], ["c", "d"], [""]], [["a", "b"], ["c", "d"]]),
    ("", [[""]], [[""]]),
    (" \n\t ", [[" "], ["\t "]], [[""]]),
    ("x\r\ny,1\r\n", [["x\r"], ["y", "1\r"], [""]], [["x\r"], ["y", "1"]]),
    (" a , b \n", [[" a ", " b "], [""]], [["a ", " b"]]),
    ("\n\na", [[""], [""], ["a"]], [["a"]]),
    ("a\n\nb", [["a"], [""], ["b"]], [["a"], [""], ["b"]]),
    ("商,1\n品,,2", [["商", "1"], ["品", "", "2"]], [["商", "1"], ["品", "", "2"]]),
]


class TestAnswers:
    @pytest.mark.parametrize("status", [200, 500])
    @pytest.mark.parametrize("body, history, recovery", CUT_CASES)
    def test_how_each_cuts_the_answer(self, stock, https, script, threads, status, body,
                                      history, recovery):
        https.route("POST", HISTORY, status=status, body=body)
        https.route("POST", RECOVER_B, status=status, body=body)
        assert drain(stock.get_history_data("s", "e")) == history
        gone_stream(script)
        assert drain(stock.recover_on_notify()) == recovery + [-4]

    def test_history_form_and_address(self, stock, base, https, monkeypatch):
        https.route("POST", HISTORY, body="r")
        monkeypatch.setattr(base, "ip_rec", f"localhost:{https.port}")
        generator = stock.get_history_data(" 2024-01-02 ", 20240103)
        # The object's attributes are read when the request is formed, not at the call.
        stock.prodid, stock.table = "A|B", "ohl "
        assert drain(generator) == [["r"]]
        [seen] = https.requests
        assert (seen.method, seen.path, seen.query) == ("POST", HISTORY, "")
        assert seen.header("Host") == f"localhost:{https.port}"
        assert seen.form == [("time_start", " 2024-01-02 "), ("time_end", "20240103"),
                             ("product_type", "Stock"), ("product", "A|B"), ("table", "ohl ")]

    @pytest.mark.parametrize("args, path", [
        ((), RECOVER_B), ((False,), RECOVER_B), ((0,), RECOVER_B), (([],), RECOVER_B),
        ((True,), RECOVER_LAST), (("x",), RECOVER_LAST), (([0],), RECOVER_LAST),
    ])
    def test_recovery_path_form_and_thread_first(self, stock, https, script, threads, args, path):
        started_before = []

        def answer(request):
            started_before.append(len(threads.asked))
            return Reply(body="z,9")

        https.route("POST", path, handler=answer)
        gone_stream(script, channel_generator="kbar")
        stock.table = "kbar"
        assert drain(stock.recover_on_notify(*args)) == [["z", "9"], -4]
        [seen] = https.requests
        assert (seen.method, seen.path, seen.query) == ("POST", path, "")
        assert seen.form == [("product_type", "Stock"), ("product", "A"), ("table", "kbar")]
        assert started_before == [1]
        assert threads.asked == [(stock._Sorvane__MQ_receive1, ())]


# ----- failures ---------------------------------------------------------

class TestHistoryFailures:
    @pytest.mark.parametrize("break_it", [
        lambda base, https, monkeypatch: monkeypatch.setattr(base, "ip_rec", https.unreachable),
        lambda base, https, monkeypatch: https.route("POST", HISTORY, drop=True),
        lambda base, https, monkeypatch: https.route("POST", HISTORY, body="a,b\nc", truncate=3),
        lambda base, https, monkeypatch: monkeypatch.setattr(
            base, "requests", FailingRequests(ValueError("broken"))),
        lambda base, https, monkeypatch: monkeypatch.setattr(
            base, "requests", types.SimpleNamespace(post=lambda url, form: BadAnswer())),
    ], ids=["unreachable", "dropped", "cut-short", "value-error", "text-fails"])
    def test_ordinary_error_is_minus_four_then_the_end(self, stock, base, https, monkeypatch,
                                                       capsys, break_it):
        break_it(base, https, monkeypatch)
        generator = stock.get_history_data("s", "e")
        item = ask(generator)
        assert item == -4 and type(item) is int
        assert ask(generator) is StopIteration
        assert capsys.readouterr().out == ""

    @pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(3)])
    def test_interrupts_pass_through(self, stock, base, monkeypatch, error):
        monkeypatch.setattr(base, "requests", FailingRequests(error))
        generator = stock.get_history_data("s", "e")
        with pytest.raises(type(error)):
            next(generator)
        assert ask(generator) is StopIteration

    def test_address_error_is_outside_the_handler(self, stock, base, https, monkeypatch):
        monkeypatch.setattr(base, "ip_rec", None)
        with pytest.raises(TypeError):
            ask(stock.get_history_data("s", "e"))
        assert https.requests == []


class BadAnswer:
    """An answer whose body cannot be decoded."""

    @property
    def text(self):
        raise UnicodeDecodeError("utf-8", b"\xff", 0, 1, "bad byte")

    def json(self):
        raise UnicodeDecodeError("utf-8", b"\xff", 0, 1, "bad byte")


class TestRecoveryFailures:
    # Both readers that start a receive thread and then ask the recovery server.
    @pytest.mark.parametrize("reader, table, channel_generator, path", [
        ("recover_on_notify", "I020", "i020", RECOVER_B),
        ("quote_on_kbar", "kbar", "kbar", "/api/sorvane/getKbar.php"),
    ])
    @pytest.mark.parametrize("break_it", [
        lambda base, https, monkeypatch, path: monkeypatch.setattr(base, "ip_rec", https.unreachable),
        lambda base, https, monkeypatch, path: https.route("POST", path, drop=True),
        lambda base, https, monkeypatch, path: https.route("POST", path, body="[1, 2]", truncate=3),
        lambda base, https, monkeypatch, path: monkeypatch.setattr(
            base, "requests", FailingRequests(KeyboardInterrupt())),
        lambda base, https, monkeypatch, path: monkeypatch.setattr(
            base, "requests", FailingRequests(SystemExit(1))),
        lambda base, https, monkeypatch, path: monkeypatch.setattr(
            base, "requests", types.SimpleNamespace(post=lambda url, form: BadAnswer())),
    ], ids=["unreachable", "dropped", "cut-short", "interrupt", "exit", "answer-fails"])
    def test_any_request_error_is_minus_four_and_the_thread_runs_on(
            self, quiet_sorvane, base, https, script, threads, monkeypatch, capsys,
            reader, table, channel_generator, path, break_it):
        obj = quiet_sorvane("A", table)
        feed = script.feed(channel_generator, ["r1"], then="block")
        break_it(base, https, monkeypatch, path)
        generator = getattr(obj, reader)()
        assert ask(generator) == -4
        assert ask(generator) is StopIteration
        feed.push("r2")
        assert wait_queued(obj, 2) == ["r1", "r2"]
        assert len(threads.started) == 1 and not threads.started[0].done.is_set()
        assert capsys.readouterr().out == ""

    def test_object_without_queue_fails_entering_the_live_phase(self, logged_in, https, script,
                                                                threads, capsys):
        https.route("GET", "/api/sorvane/getList_Stock.php", drop=True)
        obj = logged_in.Sorvane("A", "Stock", "I020")
        assert obj.all_product_id == -4 and not hasattr(obj, "queue_")
        https.route("POST", RECOVER_B, body="a,1\nb,2")
        gone_stream(script, ["r"])
        generator = obj.recover_on_notify()
        assert [ask(generator), ask(generator)] == [["a", "1"], ["b", "2"]]
        with pytest.raises(AttributeError, match="queue_"):
            ask(generator)
        assert ask(generator) is StopIteration
        assert len(https.requests_to(RECOVER_B)) == 1
        threads.wait_all()


# ----- the test-tick filter ----------------------------------------------

#: Records of one answer, and whether each is a test tick (last field "1").
RECORDS = [
    ("a,1", True), ("1", True), ("a,2", False), ("1,a", False), ("a,1 ", False),
    ("a, 1", False), ("a,01", False), ("a,", False), ("x,y,1", True),
]
#: The object's ptype and test_tick, and whether test ticks are left out.
FILTERS = [
    ("Stock", False, True), ("Warrant", False, True), ("Stock", 0, True), ("Warrant", "", True),
    ("Stock", None, True), ("Stock", True, False), ("Warrant", True, False), ("Stock", "no", False),
    ("Index", False, False), ("stock", False, False), ("Stock ", False, False), ("", False, False),
]


class TestFilter:
    @pytest.mark.parametrize("ptype, test_tick, filtered", FILTERS)
    def test_which_records_are_yielded(self, stock, https, script, threads, ptype, test_tick,
                                       filtered):
        https.route("POST", RECOVER_B, body="\n".join(r for r, _ in RECORDS))
        gone_stream(script)
        stock.ptype, stock.test_tick = ptype, test_tick
        expected = [r.split(",") for r, tick in RECORDS if not (filtered and tick)]
        assert drain(stock.recover_on_notify()) == expected + [-4]

    def test_a_carriage_return_keeps_a_test_tick(self, stock, https, script, threads):
        # The strip takes only the last line end: the last record's "1" is a test tick.
        https.route("POST", RECOVER_B, body="a,1\r\nb,2\r\nc,1\r\n")
        gone_stream(script)
        stock.test_tick = False
        assert drain(stock.recover_on_notify()) == [["a", "1\r"], ["b", "2\r"], -4]

    def test_attributes_read_for_each_record(self, stock, https, script, threads):
        https.route("POST", RECOVER_B, body="a,1\nb,1\nc,1\nd,1")
        gone_stream(script)
        generator = stock.recover_on_notify()
        assert ask(generator) == ["a", "1"]
        stock.ptype, stock.test_tick = "Index", False
        assert ask(generator) == ["b", "1"]
        stock.ptype = "Warrant"
        assert ask(generator) == -4  # c and d are left out; then the stream is gone
        assert ask(generator) is StopIteration


# ----- the live phase -----------------------------------------------------

class TestLivePhase:
    def test_rows_of_the_request_time_follow_the_records(self, stock, https, script, threads):
        def answer(request):
            wait_queued(stock, 2)  # the thread's first rows arrive while the request runs
            return Reply(body="rec,1\nrec,2\n")

        https.route("POST", RECOVER_B, handler=answer)
        feed = script.feed("i020", ["live,1", "-4"], then="block")
        generator = stock.recover_on_notify()
        items = [ask(generator) for _ in range(4)]
        assert items == [["rec", "1"], ["rec", "2"], ["live", "1"], -4] and type(items[3]) is int
        feed.push("-4,1", " -4", "", "b,,")
        assert [ask(generator) for _ in range(4)] == [["-4", "1"], [" -4"], [""], ["b", "", ""]]
        feed.fail(ValueError("stream gone"))
        assert ask(generator) == -4
        assert ask(generator) is StopIteration
        assert threads.wait_all()[0].error is None

    @pytest.mark.parametrize("end_stream", [
        lambda base, script, monkeypatch: gone_stream(script, ["r1", "r2"]),
        lambda base, script, monkeypatch: monkeypatch.setattr(base, "mc_status", "ok 0"),
        lambda base, script, monkeypatch: script.fail("Channel", ConnectionError("refused")),
    ], ids=["error-in-a-pass", "quota-refused", "error-before-the-loop"])
    def test_ends_by_itself_once_its_thread_is_gone(self, stock, logged_in, https, script, threads,
                                                    monkeypatch, end_stream):
        https.route("POST", RECOVER_B, body="rec")
        end_stream(logged_in, script, monkeypatch)
        generator = stock.recover_on_notify()
        items = drain(generator)
        assert items[0] == ["rec"] and items[-1] == -4
        assert items[1:-1] in ([], [["r1"], ["r2"]])
        assert ask(generator) is StopIteration
        assert all(record.done.is_set() for record in threads.wait_all())
