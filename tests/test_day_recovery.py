"""``recover_some_days_ago`` and the two login-server queries it asks first:
the permission level (``__get_permission``) and the server date (``__get_date``)."""

import datetime
import gc
import sys
import types

import pytest
import requests

from conftest import FailingRequests, ask, drain
from https_server import Reply

LEVEL = "/api/sorvane/dunmere_permission.php"
DATE = "/api/sorvane/get_date.php"
DAYS = "/api/sorvane/get_some_days.php"
REFERENCE = datetime.date(2024, 3, 10)


def day(offset, reference=REFERENCE):
    return (reference - datetime.timedelta(days=offset)).strftime("%Y%m%d")


class Service:
    """The login server's level and date answers and the recovery server's
    day answers: ``answers`` maps a day text to a body or to a Reply; every
    other day is empty."""

    def __init__(self, https, level="2", date="20240310", answers=None):
        self.https = https
        self.answers = dict(answers or {})
        https.route("POST", LEVEL, body=level) if isinstance(level, str) else https.route(
            "POST", LEVEL, **level)
        https.route("POST", DATE, body=date)
        https.route("POST", DAYS, handler=self._day)

    def _day(self, request):
        answer = self.answers.get(dict(request.form).get("mydate"), "")
        return answer if isinstance(answer, Reply) else Reply(body=answer)

    @property
    def days_asked(self):
        return [dict(r.form)["mydate"] for r in self.https.requests_to(DAYS)]

    def paths(self):
        return [r.path for r in self.https.requests]


@pytest.fixture
def stock(quiet_sorvane):
    return quiet_sorvane("A")


def records(body):
    return [line.split(",") for line in body.strip().split("\n")]


# ----- the window of days -------------------------------------------------

#: Level, the days (offsets from the reference day) that have data, and the
#: offsets asked for, in order.
WINDOWS = [
    ("2", [0, 1], range(2)),
    ("3", [0, 1, 2, 3, 4], range(5)),
    ("2", [1, 2], range(3)),
    ("2", [], range(13)),
    ("3", [], range(10)),
    ("2", [0], range(14)),
    ("3", [0, 2, 5], range(13)),
    ("3", [13], range(10)),
]


class TestWindow:
    @pytest.mark.parametrize("level, with_data, asked", WINDOWS)
    def test_days_asked_and_records_newest_first(self, stock, https, capsys, level, with_data,
                                                 asked):
        bodies = {day(o): f"d{o},1\nd{o},2\n" for o in with_data}
        service = Service(https, level=level, answers=bodies)
        items = drain(stock.recover_some_days_ago())
        assert service.days_asked == [day(o) for o in asked]
        assert items == [r for o in asked if o in with_data for r in records(bodies[day(o)])]
        assert service.paths()[:2] == [LEVEL, DATE]
        assert capsys.readouterr().out == ""

    @pytest.mark.parametrize("date, level, asked", [
        ("20240301", "3", ["20240301", "20240229", "20240228", "20240227", "20240226"]),
        ("20230301", "2", ["20230301", "20230228"]),
        ("20250101", "2", ["20250101", "20241231"]),
        ("20000302", "3", ["20000302", "20000301", "20000229", "20000228", "20000227"]),
    ])
    def test_calendar_days_back(self, stock, https, date, level, asked):
        service = Service(https, level=level, date=date, answers={d: d for d in asked})
        assert drain(stock.recover_some_days_ago()) == [[d] for d in asked]
        assert service.days_asked == asked

    def test_each_day_asked_only_when_its_first_record_is_wanted(self, stock, https):
        service = Service(https, answers={day(0): "a\nb", day(1): "c"})
        generator = stock.recover_some_days_ago()
        assert [ask(generator), ask(generator)] == [["a"], ["b"]]
        assert service.days_asked == [day(0)]
        assert ask(generator) == ["c"]
        assert service.days_asked == [day(0), day(1)]
        assert ask(generator) is StopIteration

    @pytest.mark.parametrize("body, items", [
        ("a,1\n", [["a", "1"]]),
        (" \n \n", [[""]]),
        ("a\r\nb\r\n", [["a\r"], ["b"]]),
        ("\n a, b \n\n", [["a", " b"]]),
        ("商,1\n品", [["商", "1"], ["品"]]),
    ])
    def test_day_answer_stripped_then_cut(self, stock, https, body, items):
        # Whitespace only still counts as a day with data: the window does not grow.
        service = Service(https, answers={day(0): body, day(1): "z"})
        assert drain(stock.recover_some_days_ago()) == items + [["z"]]
        assert service.days_asked == [day(0), day(1)]

    def test_form_and_what_is_read_afresh(self, stock, base, https, monkeypatch):
        service = Service(https, answers={day(0): "a", day(1): "b"})
        monkeypatch.setattr(base, "ip_rec", f"localhost:{https.port}")
        generator = stock.recover_some_days_ago()
        assert ask(generator) == ["a"]
        # The address holds for the whole run; the attributes are read for every day.
        monkeypatch.setattr(base, "ip_rec", https.unreachable)
        stock.prodid, stock.table, stock.ptype = "B|C", "kbar", "Warrant"
        assert ask(generator) == ["b"]
        assert ask(generator) is StopIteration
        forms = [r.form for r in https.requests_to(DAYS)]
        assert forms == [
            [("product_type", "Stock"), ("product", "A"), ("table", "I020"), ("mydate", day(0))],
            [("product_type", "Warrant"), ("product", "B|C"), ("table", "kbar"), ("mydate", day(1))],
        ]
        assert {r.header("Host") for r in https.requests_to(DAYS)} == {f"localhost:{https.port}"}
        assert service.days_asked == [day(0), day(1)]


# ----- level and date -------------------------------------------------------

class TestLevelAndDate:
    @pytest.mark.parametrize("level", [
        "3\n", "3 ", " 2", "", "4", "1", "23", "２", dict(status=404, body="2\n"),
    ])
    def test_no_level_is_two_once_and_nothing_else(self, stock, https, level):
        service = Service(https, level=level, answers={day(0): "a"})
        generator = stock.recover_some_days_ago()
        item = ask(generator)
        assert item == 2 and type(item) is int
        assert ask(generator) is StopIteration
        assert service.paths() == [LEVEL]

    def test_level_of_an_error_answer_counts(self, stock, https):
        service = Service(https, level=dict(status=500, body="2"), answers={day(0): "a"})
        assert drain(stock.recover_some_days_ago()) == [["a"]]
        assert service.days_asked == [day(o) for o in range(14)]

    @pytest.mark.parametrize("date", [" 20240310 ", "20240310\n", "\t20240310\r\n"])
    def test_date_text_is_stripped(self, stock, https, date):
        service = Service(https, date=date, answers={day(0): "a", day(1): "b"})
        assert drain(stock.recover_some_days_ago()) == [["a"], ["b"]]
        assert service.days_asked == [day(0), day(1)]

    @pytest.mark.parametrize("date", ["2024-03-10", "", "20240230", "20241301", "2024031x"])
    def test_date_that_does_not_parse_reaches_the_caller(self, stock, https, date):
        service = Service(https, date=date)
        generator = stock.recover_some_days_ago()
        with pytest.raises(ValueError):
            ask(generator)
        assert ask(generator) is StopIteration
        assert service.paths() == [LEVEL, DATE]

    def test_get_permission_answers_the_text_unchanged(self, stock, base, https, monkeypatch):
        https.route("POST", LEVEL, status=500, body=" 3\n")
        monkeypatch.setattr(base, "ip_login_", f"localhost:{https.port}")
        monkeypatch.setattr(base, "global_user", "trader@x")
        assert stock._Sorvane__get_permission() == " 3\n"
        [seen] = https.requests
        assert (seen.method, seen.path, seen.form) == ("POST", LEVEL, [("email", "trader@x")])
        assert seen.header("Host") == f"localhost:{https.port}"

    def test_get_date_answers_the_text_stripped(self, stock, https):
        https.route("POST", DATE, status=404, body=" 20240310\r\n")
        assert stock._Sorvane__get_date() == "20240310"
        [seen] = https.requests
        assert (seen.method, seen.path, seen.form) == ("POST", DATE, [("server_time", "server_time")])

    def test_a_date_text_that_cannot_be_stripped(self, stock, base, https, monkeypatch):
        https.route("POST", LEVEL, body="2")
        real_post = requests.post

        def post(url, form):
            answer = real_post(url, form)
            return types.SimpleNamespace(text=None) if url.endswith(DATE) else answer

        monkeypatch.setattr(base, "requests", types.SimpleNamespace(post=post))
        assert stock._Sorvane__get_date() == -4
        # The run then fails at the parse, before any day.
        with pytest.raises(TypeError):
            ask(stock.recover_some_days_ago())
        assert https.requests_to(DAYS) == []

    @pytest.mark.parametrize("method", ["_Sorvane__get_permission", "_Sorvane__get_date"])
    def test_login_server_errors_reach_the_caller(self, stock, base, https, monkeypatch, method):
        monkeypatch.setattr(base, "ip_login_", https.unreachable)
        with pytest.raises(requests.exceptions.ConnectionError):
            getattr(stock, method)()
        generator = stock.recover_some_days_ago()
        with pytest.raises(requests.exceptions.ConnectionError):
            ask(generator)
        assert ask(generator) is StopIteration

    def test_not_logged_in_asks_nothing(self, logged_out, https):
        obj = logged_out.Sorvane.__new__(logged_out.Sorvane)
        obj.ptype = "Stock"
        generator = obj.recover_some_days_ago()
        assert ask(generator) == -1
        assert ask(generator) is StopIteration
        assert https.requests == []


# ----- the day exchange ------------------------------------------------------

EMOJI = "😀".encode()  # four bytes
HAN = "商".encode()     # three bytes

#: Day answers that are valid UTF-8 however they are cut into chunks.
VALID_STREAMS = [
    (dict(body=b"a" * 8191 + HAN + b",1\n"), [["a" * 8191 + "商", "1"]]),
    (dict(body=b"a" * 8190 + EMOJI + b"\n" + HAN * 3000), [["a" * 8190 + "😀"], ["商" * 3000]]),
    (dict(chunks=[b"x," + HAN[:1], HAN[1:] + b"\n"]), [["x", "商"]]),
    (dict(chunks=[EMOJI[:1], EMOJI[1:]]), [["😀"]]),
    (dict(chunks=[EMOJI[:2], EMOJI[2:]]), [["😀"]]),
    (dict(chunks=[EMOJI[:3], EMOJI[3:]]), [["😀"]]),
    (dict(chunks=[EMOJI[:1], EMOJI[1:2], EMOJI[2:] + b",z"]), [["😀", "z"]]),
]

#: Day answers that are no UTF-8, or that fail in transport or by status.
FAILED_EXCHANGES = [
    dict(body=b"a,\xff\n"),
    dict(chunks=[b"a," + HAN[:1], b"A"]),
    dict(body=b"a," + HAN[:2]),
    dict(chunks=[b"a,", EMOJI[:2]]),
    dict(body=b"\xc0\xaf"),
    dict(body=b"\xed\xa0\x80"),
    dict(status=404, body="a,1"),
    dict(status=500, body="a,1"),
    dict(body=b"a,1\n" * 5000, truncate=10000),
    dict(drop=True),
]
FAILED_IDS = ["invalid-byte", "invalid-after-carry", "ends-inside", "chunks-end-inside",
              "overlong", "surrogate", "404", "500", "cut-mid-body", "no-answer"]


@pytest.fixture
def exchange(base, monkeypatch):
    """The real HTTP client with its use recorded: each post with its keyword
    arguments, and on each answer raise_for_status, iter_content (its
    arguments and chunk sizes) and __exit__ (the error it saw), in order, each
    with the answer's endpoint.  ``fail_inside`` (endpoint: exception) makes
    iter_content raise on that endpoint's answers."""
    events = []
    fail_inside = {}
    real_post = requests.post
    real_raise = requests.Response.raise_for_status
    real_iter = requests.Response.iter_content
    real_exit = requests.Response.__exit__

    def endpoint(url):
        return url.rsplit("/", 1)[1]

    def post(*args, **kwargs):
        events.append(("post", endpoint(args[0]), len(args), kwargs))
        return real_post(*args, **kwargs)

    def raise_for_status(self):
        events.append(("raise_for_status", endpoint(self.url)))
        return real_raise(self)

    def iter_content(self, *args, **kwargs):
        if endpoint(self.url) in fail_inside:
            raise fail_inside[endpoint(self.url)]
        sizes = []
        events.append(("iter_content", endpoint(self.url), args, kwargs, sizes))
        for chunk in real_iter(self, *args, **kwargs):
            sizes.append(len(chunk))
            yield chunk

    def exit_(self, *error):
        events.append(("__exit__", endpoint(self.url), error[0]))
        return real_exit(self, *error)

    monkeypatch.setattr(base, "requests", types.SimpleNamespace(post=post))
    monkeypatch.setattr(requests.Response, "raise_for_status", raise_for_status)
    monkeypatch.setattr(requests.Response, "iter_content", iter_content)
    monkeypatch.setattr(requests.Response, "__exit__", exit_)
    return types.SimpleNamespace(events=events, fail_inside=fail_inside,
                                 of_days=lambda: [e for e in events if e[1] == DAY_ENDPOINT])


DAY_ENDPOINT = "get_some_days.php"


class TestExchange:
    def test_streamed_post_in_a_scope(self, stock, https, exchange):
        Service(https, answers={day(0): "a", day(1): "b"})
        assert drain(stock.recover_some_days_ago()) == [["a"], ["b"]]
        login_posts = [e for e in exchange.events if e[0] == "post" and e[1] != DAY_ENDPOINT]
        assert login_posts == [("post", "dunmere_permission.php", 2, {}), ("post", "get_date.php", 2, {})]
        per_day = [("post", DAY_ENDPOINT, 2, {"stream": True}), ("raise_for_status", DAY_ENDPOINT),
                   ("iter_content", DAY_ENDPOINT, (), {"chunk_size": 8192}, [1]),
                   ("__exit__", DAY_ENDPOINT, None)]
        assert exchange.of_days() == per_day * 2

    @pytest.mark.parametrize("reply, items", VALID_STREAMS)
    def test_a_character_cut_between_chunks_is_read(self, stock, https, exchange, reply, items):
        service = Service(https, answers={day(0): Reply(**reply), day(1): "next"})
        assert drain(stock.recover_some_days_ago()) == items + [["next"]]
        assert service.days_asked == [day(0), day(1)]
        [first_day] = [e for e in exchange.of_days() if e[0] == "iter_content"][:1]
        # The first chunk ends inside a character: decoding it alone would fail.
        sizes = first_day[4]
        assert len(sizes) >= 2
        body = reply.get("body") or b"".join(reply["chunks"])
        cut = sizes[0]
        with pytest.raises(UnicodeDecodeError):
            body[:cut].decode("utf-8")

    @pytest.mark.parametrize("reply", FAILED_EXCHANGES, ids=FAILED_IDS)
    def test_failed_exchange_is_minus_four_and_the_end(self, stock, https, exchange, capsys, reply):
        service = Service(https, level="3", answers={day(0): "a", day(1): "b",
                                                     day(2): Reply(**reply), day(3): "d"})
        generator = stock.recover_some_days_ago()
        items = [ask(generator) for _ in range(3)]
        assert items == [["a"], ["b"], -4] and type(items[2]) is int
        assert ask(generator) is StopIteration
        assert service.days_asked == [day(0), day(1), day(2)]
        # The failed day's answer, when there was one, was closed by its scope.
        exits = [e[2] for e in exchange.of_days() if e[0] == "__exit__"]
        assert exits[:2] == [None, None]
        if not reply.get("drop"):
            assert len(exits) == 3 and issubclass(exits[2], Exception)
        assert capsys.readouterr().out == ""

    @pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
    def test_interrupt_inside_the_scope_passes_and_closes(self, stock, https, exchange, error):
        Service(https, answers={day(0): "a"})
        exchange.fail_inside[DAY_ENDPOINT] = error()
        generator = stock.recover_some_days_ago()
        with pytest.raises(error):
            ask(generator)
        assert ask(generator) is StopIteration
        assert [e[2] for e in exchange.of_days() if e[0] == "__exit__"] == [error]

    def test_interrupt_of_the_post_passes(self, stock, base, https, monkeypatch):
        Service(https, answers={day(0): "a"})
        real_post = requests.post

        def post(url, form, **kwargs):
            if kwargs:
                raise KeyboardInterrupt()
            return real_post(url, form)

        monkeypatch.setattr(base, "requests", types.SimpleNamespace(post=post))
        with pytest.raises(KeyboardInterrupt):
            ask(stock.recover_some_days_ago())

    def test_ordinary_error_of_the_post_is_minus_four(self, stock, base, https, monkeypatch):
        https.route("POST", LEVEL, body="3")
        https.route("POST", DATE, body="20240310")
        failing = FailingRequests(ValueError("no stream"))
        real_post = requests.post
        monkeypatch.setattr(base, "requests", types.SimpleNamespace(
            post=lambda url, form, **kw: failing.post(url, form, **kw) if kw else real_post(url, form)))
        generator = stock.recover_some_days_ago()
        assert ask(generator) == -4
        assert ask(generator) is StopIteration
        assert [c[2] for c in failing.calls] == [{"stream": True}]


# ----- the answer's scope, with a stand-in answer ------------------------------

class ScriptedAnswer:
    """A stand-in day answer: ``chunks`` as its body, ``status_error`` raised
    by raise_for_status, and ``on_exit`` deciding what __exit__ does."""

    def __init__(self, url, chunks, status_error, on_exit):
        self.url, self.chunks, self.status_error, self.on_exit = url, chunks, status_error, on_exit

    @property
    def text(self):
        return "2" if self.url.endswith(LEVEL) else "20240310"

    def raise_for_status(self):
        if self.status_error is not None:
            raise self.status_error

    def iter_content(self, chunk_size):
        return iter(self.chunks)

    def __enter__(self):
        return self

    def __exit__(self, kind, error, traceback):
        return self.on_exit(error)


def scripted_requests(days):
    """A stand-in ``requests`` whose day answers are ``days[mydate]``:
    (chunks, status error, __exit__ behaviour); the login answers level "2"."""

    def post(url, form, **kwargs):
        chunks, status_error, on_exit = days.get(form.get("mydate"), ([b"x"], None, lambda e: None))
        return ScriptedAnswer(url, chunks, status_error, on_exit)

    return types.SimpleNamespace(post=post)


def raising(error):
    def on_exit(seen):
        raise error
    return on_exit


class TestAnswerScope:
    @pytest.mark.parametrize("on_exit, items", [
        (lambda error: None, [["x"], -4]),
        (lambda error: False, [["x"], -4]),
        (lambda error: True, [["x"], ["y"]]),  # the error swallowed: the first chunk is the day
        (raising(RuntimeError("close failed")), [["x"], -4]),
    ], ids=["none", "false", "swallows", "exit-raises"])
    def test_what_the_scope_makes_of_a_broken_day(self, stock, base, monkeypatch, on_exit, items):
        def broken():
            yield b"y"
            raise ValueError("stream broke")

        days = {day(1): (broken(), None, on_exit)}
        monkeypatch.setattr(base, "requests", scripted_requests(days))
        assert drain(stock.recover_some_days_ago()) == items

    def test_exit_raising_an_interrupt_reaches_the_caller(self, stock, base, monkeypatch):
        days = {day(0): ([b"x"], ValueError("500"), raising(KeyboardInterrupt()))}
        monkeypatch.setattr(base, "requests", scripted_requests(days))
        generator = stock.recover_some_days_ago()
        with pytest.raises(KeyboardInterrupt) as caught:
            ask(generator)
        assert isinstance(caught.value.__context__, ValueError)

    def test_reference_counts_stay_put(self, stock, base, monkeypatch):
        # Fresh errors for every raise (a raised instance keeps its traceback); an instance
        # of a class, an answer included, holds a reference to its class, so a leaked one shows.
        class DayError(ValueError):
            pass

        class CloseError(RuntimeError):
            pass

        cut = [b"a," + HAN[:1], HAN[1:]]
        # Day 0 has a character cut between chunks, day 1 an error its scope swallows (an empty
        # day), day 2 fails: by an invalid byte, or by an error that its __exit__ replaces.
        third_days = [([b"\xff"], None, lambda error: None), ([b"c"], DayError, raising(CloseError))]
        days = {day(0): (cut, None, lambda error: None), day(1): ([b"b"], DayError, lambda error: True)}
        monkeypatch.setattr(base, "requests", scripted_requests(days))
        watched = [DayError, CloseError, ScriptedAnswer, stock, cut[0], cut[1]]

        def run():
            for third in third_days:
                days[day(2)] = third
                assert list(stock.recover_some_days_ago()) == [["a", "商"], -4]

        run()
        gc.collect()
        before = [sys.getrefcount(x) for x in watched]
        for _ in range(1000):
            run()
        gc.collect()
        assert [sys.getrefcount(x) for x in watched] == before
