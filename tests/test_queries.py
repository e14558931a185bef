"""The single-shot queries of ``Sorvane``: get_last_data, get_product,
get_after_hour, get_fix_price and get_list."""

import types

import pytest
import requests

from conftest import LOGIN_STATE, PATH_SEGMENT_CASES, FailingRequests

LIST_PATH = "/api/sorvane/getList_Stock.php"
LAST_PATH = "/api/sorvane/get_recovery_last_new.php"
FIX_PATH = "/api/sorvane/getF09.php"
PRODUCT_PATH = "/api/sorvane/getProduct_{}.php"
AFTER_PATH = "/api/sorvane/getAfterHours_{}.php"

#: (method, arguments) of every query, with arguments that would post.
ALL_CALLS = [
    ("get_last_data", ("Stock", "A", "I020")),
    ("get_product", ("Stock", "A")),
    ("get_after_hour", ("Stock", "A")),
    ("get_fix_price", ("A",)),
    ("get_list", ()),
]

#: The three queries that hand back the decoded JSON answer:
#: (method, arguments, host global, path).
JSON_QUERIES = [
    ("get_product", ("Stock", "A"), "ip_bas", PRODUCT_PATH.format("Stock")),
    ("get_after_hour", ("Stock", "A"), "ip_bas", AFTER_PATH.format("Stock")),
    ("get_fix_price", ("A",), "ip_rec", FIX_PATH),
]
JSON_IDS = [q[0] for q in JSON_QUERIES]


@pytest.fixture
def stock(logged_in, https, capsys):
    """A complete object for "A" of type "Stock", table "I020"; the server's
    routes, its request log and the console are empty afterwards."""
    https.route("GET", LIST_PATH, json=["A", "B"])
    obj = logged_in.Sorvane("A", "Stock", "I020")
    assert obj.prodid == "A" and "queue_" in vars(obj)
    https.clear()
    capsys.readouterr()
    return obj


# ----- permission -----------------------------------------------------

class TestPermission:
    @pytest.mark.parametrize("method, args", ALL_CALLS, ids=[c[0] for c in ALL_CALLS])
    def test_refused_after_a_later_failed_login(self, stock, base, script, https, capsys,
                                                method, args):
        for path in (LAST_PATH, FIX_PATH, PRODUCT_PATH.format("Stock"), AFTER_PATH.format("Stock")):
            https.route("POST", path, json=[1])
        script.rtn_status = 0
        assert base.Sorvane_Login("user", "bad", https.address, "127.0.0.1:5672",
                                  https.address, https.address) == 0
        capsys.readouterr()
        assert getattr(stock, method)(*args) == -1
        assert https.requests == []
        assert capsys.readouterr().out == ""

    @pytest.mark.parametrize("method, args, answer", [
        ("get_last_data", ("Stock", "A", "I020"), 0),
        ("get_product", ("Stock", "A"), "no"),
        ("get_fix_price", ("A",), None),
        ("get_list", (), 2),
    ])
    def test_refusal_handed_back_unchanged(self, stock, base, https, monkeypatch,
                                           method, args, answer):
        monkeypatch.setattr(base, "IsPermission", lambda ptype: answer)
        assert getattr(stock, method)(*args) is answer
        assert https.requests == []

    @pytest.mark.parametrize("method, args, asked", [
        ("get_last_data", ("Warrant", "A", "I020"), "Stock"),
        ("get_fix_price", ("A",), "Stock"),
        ("get_list", (), "Stock"),
        ("get_product", ("Warrant", "A"), "Warrant"),
        ("get_after_hour", ("Warrant", "A"), "Warrant"),
    ])
    def test_asked_with_the_right_product_type(self, stock, base, https, monkeypatch,
                                               method, args, asked):
        seen = []
        monkeypatch.setattr(base, "IsPermission", lambda ptype: seen.append(ptype) or -1)
        getattr(stock, method)(*args)
        assert seen == [asked]

    @pytest.mark.parametrize("method, args, fails", [
        ("get_last_data", ("Stock", "A", "I020"), True),
        ("get_fix_price", ("A",), True),
        ("get_list", (), True),
        ("get_product", ("Stock", "A"), False),
        ("get_after_hour", ("Stock", "A"), False),
    ])
    def test_object_built_without_login(self, base, https, monkeypatch, capsys,
                                        method, args, fails):
        for name, value in LOGIN_STATE.items():
            monkeypatch.setattr(base, name, value)
        monkeypatch.setattr(base, "ip_rec", https.address)
        monkeypatch.setattr(base, "ip_bas", https.address)
        obj = base.Sorvane("A", "Stock", "I020")
        capsys.readouterr()
        if fails:
            with pytest.raises(AttributeError, match="ptype"):
                getattr(obj, method)(*args)
        else:
            assert getattr(obj, method)(*args) == -1
        assert https.requests == []
        assert capsys.readouterr().out == ""

    @pytest.mark.parametrize("method, path", [
        ("get_product", PRODUCT_PATH.format("Stock")),
        ("get_after_hour", AFTER_PATH.format("Stock")),
    ])
    def test_product_queries_work_on_an_object_that_stopped(self, logged_in, https, capsys,
                                                            method, path):
        obj = logged_in.Sorvane(" ", "Stock", "I020")
        assert set(vars(obj)) == {"user_permission"}
        https.route("POST", path, json={"A": 1})
        assert getattr(obj, method)("Stock", "A") == {"A": 1}
        with pytest.raises(AttributeError, match="ptype"):
            obj.get_last_data("Stock", "A", "I020")


# ----- requests, paths and form fields -------------------------------

class TestRequests:
    @pytest.mark.parametrize("method, args, host, path, form, body, result", [
        ("get_last_data", ("Warrant", "B", "I020"), "ip_rec", LAST_PATH,
         [("product_type", "Warrant"), ("product", "B"), ("table", "I020")], "x,1\n", ["x,1", ""]),
        ("get_last_data", (" S ", "A|B/1", "ohl "), "ip_rec", LAST_PATH,
         [("product_type", " S "), ("product", "A|B/1"), ("table", "ohl ")], "", [""]),
        ("get_product", ("Stock", "A"), "ip_bas", PRODUCT_PATH.format("Stock"),
         [("prod", "A")], '{"A": [1, "x"]}', {"A": [1, "x"]}),
        ("get_product", ("Warrant", " 商 "), "ip_bas", PRODUCT_PATH.format("Warrant"),
         [("prod", " 商 ")], '["w"]', ["w"]),
        ("get_after_hour", ("Stock", "A"), "ip_bas", AFTER_PATH.format("Stock"),
         [("prod", "A")], "[null, true, 2.5]", [None, True, 2.5]),
        ("get_after_hour", ("Warrant", "A|B"), "ip_bas", AFTER_PATH.format("Warrant"),
         [("prod", "A|B")], '"text"', "text"),
        ("get_fix_price", ("B",), "ip_rec", FIX_PATH, [("prod", "B")], "12", 12),
        ("get_fix_price", ("",), "ip_rec", FIX_PATH, [("prod", "")], "null", None),
    ])
    def test_one_form_post_to_the_right_server(self, stock, base, https, monkeypatch, capsys,
                                               method, args, host, path, form, body, result):
        # Only the named server leads to the test server, under a name of its own.
        other = {"ip_rec": "ip_bas", "ip_bas": "ip_rec"}[host]
        monkeypatch.setattr(base, host, f"localhost:{https.port}")
        monkeypatch.setattr(base, other, https.unreachable)
        monkeypatch.setattr(base, "ip_login_", https.unreachable)
        https.route("POST", path, body=body)
        assert getattr(stock, method)(*args) == result
        [seen] = https.requests
        assert (seen.method, seen.path, seen.query) == ("POST", path, "")
        assert seen.form == form
        assert seen.header("Host") == f"localhost:{https.port}"
        assert seen.header("Content-Type") == "application/x-www-form-urlencoded"
        # Nothing but the headers of a plain form post of the HTTP client.
        https.clear()
        requests.post(f"https://localhost:{https.port}/plain", dict(form), timeout=5)
        [plain] = https.requests
        assert sorted(k.lower() for k, _ in seen.headers) == sorted(k.lower() for k, _ in plain.headers)
        assert capsys.readouterr().out == ""
        # The object is left as it was.
        assert (stock.ptype, stock.prodid, stock.table) == ("Stock", "A", "I020")

    @pytest.mark.parametrize("method, args, host, path", [
        ("get_last_data", ("Stock", "A", "I020"), "ip_rec", LAST_PATH),
    ] + JSON_QUERIES, ids=["get_last_data"] + JSON_IDS)
    def test_host_read_at_each_call(self, stock, base, https, monkeypatch,
                                    method, args, host, path):
        https.route("POST", path, json=[1])
        hosts = [f"localhost:{https.port}", https.address, f"localhost:{https.port}"]
        for value in hosts:
            monkeypatch.setattr(base, host, value)
            getattr(stock, method)(*args)
        assert [(r.path, r.header("Host")) for r in https.requests] == [(path, h) for h in hosts]

    @pytest.mark.parametrize("ptype, encoded", PATH_SEGMENT_CASES)
    @pytest.mark.parametrize("method, prefix", [
        ("get_product", PRODUCT_PATH), ("get_after_hour", AFTER_PATH),
    ])
    def test_product_type_is_one_encoded_path_segment(self, stock, https, method, prefix,
                                                      ptype, encoded):
        path = prefix.format(encoded)
        https.route("POST", path, json={"type": ptype})
        assert getattr(stock, method)(ptype, "A") == {"type": ptype}
        [seen] = https.requests
        assert (seen.method, seen.path, seen.query, seen.form) == ("POST", path, "", [("prod", "A")])

    @pytest.mark.parametrize("method", ["get_product", "get_after_hour"])
    @pytest.mark.parametrize("ptype", [5, None, b"Stock"])
    def test_product_type_that_is_no_text(self, stock, base, https, monkeypatch, capsys,
                                          method, ptype):
        with pytest.raises(TypeError):
            getattr(stock, method)(ptype, "A")
        assert https.requests == [] and capsys.readouterr().out == ""
        # The permission check comes first.
        monkeypatch.setattr(base, "IsPermission", lambda ptype: -1)
        assert getattr(stock, method)(ptype, "A") == -1


# ----- get_last_data --------------------------------------------------

class TestLastData:
    @pytest.mark.parametrize("body, lines", [
        ("a,b,c\nd,e\n", ["a,b,c", "d,e", ""]),
        ("", [""]),
        ("x\r\ny\r\n", ["x\r", "y\r", ""]),
        ("one line", ["one line"]),
        ("\n\n", ["", "", ""]),
        (" a \n b", [" a ", " b"]),
        ("a\rb", ["a\rb"]),
        ("商,1\n品,2", ["商,1", "品,2"]),
    ])
    @pytest.mark.parametrize("status", [200, 500])
    def test_answer_split_into_lines(self, stock, https, capsys, body, lines, status):
        https.route("POST", LAST_PATH, status=status, body=body)
        result = stock.get_last_data("Stock", "A", "I020")
        assert type(result) is list and result == lines
        assert capsys.readouterr().out == ""

    def test_every_call_returns_a_new_list(self, stock, https):
        https.route("POST", LAST_PATH, body="a\nb")
        first = stock.get_last_data("Stock", "A", "I020")
        first.append("mine")
        assert stock.get_last_data("Stock", "A", "I020") == ["a", "b"]

    @pytest.mark.parametrize("where", ["unreachable", "dropped"])
    def test_failed_exchange_prints_error_and_gives_minus_four(self, stock, base, https,
                                                               monkeypatch, capsys, where):
        if where == "unreachable":
            monkeypatch.setattr(base, "ip_rec", https.unreachable)
        else:
            https.route("POST", LAST_PATH, drop=True)
        assert stock.get_last_data("Stock", "A", "I020") == -4
        out = capsys.readouterr().out
        assert out.count("\n") == 1 and out.endswith("\n") and out.strip()
        if where == "unreachable":
            assert str(https.unreachable.split(":")[1]) in out

    @pytest.mark.parametrize("error", [
        requests.exceptions.ConnectionError("no route to 商"),
        requests.exceptions.InvalidURL("bad address"),
        ValueError("value broke"),
        RuntimeError(""),
    ])
    def test_ordinary_error_of_the_post(self, stock, base, monkeypatch, capsys, error):
        fake = FailingRequests(error)
        monkeypatch.setattr(base, "requests", fake)
        assert stock.get_last_data("Warrant", "A", "I060") == -4
        assert capsys.readouterr().out == str(error) + "\n"
        url = f"https://{base.ip_rec}{LAST_PATH}"
        assert fake.calls == [("post", (url, {"product_type": "Warrant", "product": "A",
                                              "table": "I060"}), {})]
        assert list(fake.calls[0][1][1]) == ["product_type", "product", "table"]

    def test_error_while_reading_the_text(self, stock, base, monkeypatch, capsys):
        class Answer:
            @property
            def text(self):
                raise UnicodeDecodeError("utf-8", b"\xff", 0, 1, "bad byte")

        monkeypatch.setattr(base, "requests",
                            types.SimpleNamespace(post=lambda url, form: Answer()))
        assert stock.get_last_data("Stock", "A", "I020") == -4
        assert capsys.readouterr().out.startswith("'utf-8' codec can't decode")

    @pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(2)])
    def test_interrupts_pass_through(self, stock, base, monkeypatch, capsys, error):
        monkeypatch.setattr(base, "requests", FailingRequests(error))
        with pytest.raises(type(error)):
            stock.get_last_data("Stock", "A", "I020")
        assert capsys.readouterr().out == ""

    def test_address_error_is_outside_the_handler(self, stock, base, monkeypatch, capsys):
        monkeypatch.setattr(base, "ip_rec", None)
        with pytest.raises(TypeError):
            stock.get_last_data("Stock", "A", "I020")
        assert capsys.readouterr().out == ""

    def test_answer_text_that_is_no_text(self, stock, base, monkeypatch, capsys):
        # Splitting the text is outside the handler.
        answer = types.SimpleNamespace(text=None)
        monkeypatch.setattr(base, "requests",
                            types.SimpleNamespace(post=lambda url, form: answer))
        with pytest.raises(AttributeError):
            stock.get_last_data("Stock", "A", "I020")
        assert capsys.readouterr().out == ""


# ----- the JSON queries ------------------------------------------------

class TestJsonQueries:
    @pytest.mark.parametrize("method, args, host, path", JSON_QUERIES, ids=JSON_IDS)
    @pytest.mark.parametrize("status", [404, 500])
    def test_error_status_with_json_is_the_answer(self, stock, https, method, args, host,
                                                  path, status):
        https.route("POST", path, status=status, json={"error": ["x"]})
        assert getattr(stock, method)(*args) == {"error": ["x"]}

    @pytest.mark.parametrize("method, args, host, path", JSON_QUERIES, ids=JSON_IDS)
    @pytest.mark.parametrize("reply", [
        dict(body="<html>oops</html>"), dict(body=""), dict(status=500, body="Internal error"),
    ])
    def test_body_that_is_not_json_raises(self, stock, https, capsys, method, args, host,
                                          path, reply):
        https.route("POST", path, **reply)
        with pytest.raises(requests.exceptions.JSONDecodeError) as caught:
            getattr(stock, method)(*args)
        assert isinstance(caught.value, ValueError)
        assert capsys.readouterr().out == ""

    @pytest.mark.parametrize("method, args, host, path", JSON_QUERIES, ids=JSON_IDS)
    @pytest.mark.parametrize("where", ["unreachable", "dropped"])
    def test_transport_error_reaches_caller(self, stock, base, https, monkeypatch, capsys,
                                            method, args, host, path, where):
        if where == "unreachable":
            monkeypatch.setattr(base, host, https.unreachable)
        else:
            https.route("POST", path, drop=True)
        with pytest.raises(requests.exceptions.ConnectionError):
            getattr(stock, method)(*args)
        assert capsys.readouterr().out == ""

    @pytest.mark.parametrize("method, args, host, path", JSON_QUERIES, ids=JSON_IDS)
    def test_interrupt_reaches_caller(self, stock, base, monkeypatch, method, args, host, path):
        monkeypatch.setattr(base, "requests", FailingRequests(KeyboardInterrupt()))
        with pytest.raises(KeyboardInterrupt):
            getattr(stock, method)(*args)


# ----- get_list -------------------------------------------------------

class TestGetList:
    def test_returns_the_held_list_itself(self, stock, https):
        first = stock.get_list()
        assert first is stock.all_product_id and first == ["A", "B"]
        assert stock.get_list() is first
        first.append("C")
        assert stock.all_product_id == ["A", "B", "C"]
        replaced = {"X": 1}
        stock.all_product_id = replaced
        assert stock.get_list() is replaced
        assert https.requests == []

    @pytest.mark.parametrize("reply", [dict(body="not json"), dict(drop=True)])
    def test_minus_four_after_failed_fetch(self, logged_in, https, capsys, reply):
        https.route("GET", LIST_PATH, **reply)
        obj = logged_in.Sorvane("A", "Stock", "I020")
        https.clear()
        assert obj.get_list() == -4
        assert https.requests == [] and capsys.readouterr().out == ""
