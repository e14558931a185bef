"""Construction of ``Sorvane`` objects: the login and blank gates, the
product-list request, the product filter, the queues, and
``set_call_back_function``."""

import queue
import types

import pytest
import requests

from conftest import LOGIN_STATE, PATH_SEGMENT_CASES, FailingRequests

NOT_LOGIN = "Not Login\n"
BLANK = "商品不得為空白\n"
NO_SUCH = "無此商品 "
LIST_PATH = "/api/sorvane/getList_{}.php"

#: What a complete construction leaves besides the queues.
PLAIN_ATTRIBUTES = {"user_permission", "prodid", "ptype", "table", "test_tick",
                    "is_disconnected", "all_product_id"}


def rejected(*pieces):
    """The console text of rejected pieces, in order."""
    return "".join(f"{NO_SUCH}{piece}\n" for piece in pieces)


@pytest.fixture
def stock_list(https):
    """The basic-data server lists A and B as products of type "Stock"."""
    https.route("GET", LIST_PATH.format("Stock"), json=["A", "B"])
    return ["A", "B"]


def construct(base, *args, **kwargs):
    """``base.Sorvane(*args, **kwargs)``; an interrupt or exit request that
    escapes it fails the test instead of ending the test run."""
    try:
        return base.Sorvane(*args, **kwargs)
    except (KeyboardInterrupt, SystemExit) as exc:
        pytest.fail(f"the constructor let {exc!r} through")


# ----- the two gates ---------------------------------------------------

class TestGates:
    @pytest.mark.parametrize("account_status", [-1, 0, 1])
    @pytest.mark.parametrize("qkey", ["A", "   ", ""])
    def test_not_logged_in_sees_only_not_login(self, logged_out, https, made_queues, capsys,
                                               monkeypatch, qkey, account_status):
        # Without a login object the permission check refuses whatever the
        # status says; the object still records that status.
        monkeypatch.setattr(logged_out, "account_status", account_status)
        https.route("GET", LIST_PATH.format("Stock"), json=["A"])
        obj = logged_out.Sorvane(qkey, "Stock", "I020")
        assert vars(obj) == {"user_permission": account_status}
        assert capsys.readouterr().out == NOT_LOGIN
        assert https.requests == [] and made_queues == []

    @pytest.mark.parametrize("qkey", ["", " ", "   ", " \t\r\n\u3000"])
    def test_blank_product_text(self, logged_in, https, made_queues, capsys, qkey):
        https.route("GET", LIST_PATH.format("Stock"), json=["A"])
        obj = logged_in.Sorvane(qkey, "Stock", "I020")
        assert vars(obj) == {"user_permission": 1}
        assert capsys.readouterr().out == BLANK
        assert https.requests == [] and made_queues == []

    def test_product_text_that_is_no_text_fails_at_blank_gate(self, logged_in, https, capsys):
        obj = logged_in.Sorvane.__new__(logged_in.Sorvane)
        with pytest.raises(AttributeError):
            obj.__init__(5, "Stock", "I020")
        assert vars(obj) == {"user_permission": 1}
        assert capsys.readouterr().out == ""
        assert https.requests == []

    @pytest.mark.parametrize("answer, passes", [
        (1, True), (1.0, True), (True, True),
        (-1, False), (0, False), (2, False), ("1", False), (None, False),
    ])
    def test_permission_answer_compared_by_value(self, logged_out, https, stock_list,
                                                 monkeypatch, capsys, answer, passes):
        asked = []
        monkeypatch.setattr(logged_out, "IsPermission", lambda ptype: asked.append(ptype) or answer)
        obj = logged_out.Sorvane("A", "Stock", "I020")
        assert asked == ["Stock"]
        if passes:
            assert obj.prodid == "A" and "queue_" in vars(obj)
            assert capsys.readouterr().out == ""
            assert len(https.requests_to(LIST_PATH.format("Stock"), "GET")) == 1
        else:
            assert vars(obj) == {"user_permission": -1}
            assert capsys.readouterr().out == NOT_LOGIN
            assert https.requests == []

    def test_error_of_the_permission_check_reaches_caller(self, logged_in, https, monkeypatch):
        def broken(ptype):
            raise LookupError("permission broke")

        monkeypatch.setattr(logged_in, "IsPermission", broken)
        obj = logged_in.Sorvane.__new__(logged_in.Sorvane)
        with pytest.raises(LookupError, match="permission broke"):
            obj.__init__("A", "Stock", "I020")
        assert vars(obj) == {"user_permission": 1}
        assert https.requests == []


# ----- complete construction -------------------------------------------

class TestComplete:
    @pytest.mark.parametrize("extra, test_tick", [
        ({}, True),
        ({"test_tick": False}, False),
        ({"test_tick": 0}, 0),
        ({"test_tick": "no"}, "no"),
    ])
    def test_attributes_and_queues(self, logged_in, stock_list, made_queues, capsys,
                                   extra, test_tick):
        obj = logged_in.Sorvane("A|B/1", "Stock", "I020", **extra)
        attributes = vars(obj)
        assert set(attributes) == PLAIN_ATTRIBUTES | {"queue_", "queue_other"}
        assert {k: attributes[k] for k in PLAIN_ATTRIBUTES} == {
            "user_permission": 1, "prodid": "A|B/1", "ptype": "Stock", "table": "I020",
            "test_tick": test_tick, "is_disconnected": False, "all_product_id": stock_list}
        assert type(obj.test_tick) is type(test_tick)
        assert capsys.readouterr().out == ""
        # Two calls of the module's Queue, without arguments: first queue_, then queue_other.
        assert [(args, kwargs) for args, kwargs, _ in made_queues] == [((), {}), ((), {})]
        assert obj.queue_ is made_queues[0][2] and obj.queue_other is made_queues[1][2]

    def test_queues_are_two_unbounded_standard_queues(self, logged_in, stock_list):
        obj = logged_in.Sorvane("A", "Stock", "I020")
        assert type(obj.queue_) is queue.Queue and type(obj.queue_other) is queue.Queue
        assert obj.queue_ is not obj.queue_other
        assert obj.queue_.maxsize == 0 and obj.queue_other.maxsize == 0
        assert obj.queue_.empty() and obj.queue_other.empty()
        other = logged_in.Sorvane("A", "Stock", "I020")
        assert other.queue_ is not obj.queue_ and other.queue_other is not obj.queue_other

    def test_user_permission_is_the_status_at_construction(self, logged_in, stock_list,
                                                           monkeypatch):
        # The permission check is replaced, so that any status value may stand.
        monkeypatch.setattr(logged_in, "IsPermission", lambda ptype: 1)
        monkeypatch.setattr(logged_in, "account_status", "status text")
        obj = logged_in.Sorvane("A", "Stock", "I020")
        assert obj.user_permission == "status text"
        assert obj.prodid == "A"


# ----- the product-list request ----------------------------------------

class TestProductListRequest:
    def test_one_plain_get_to_the_basic_data_server(self, logged_in, https, monkeypatch):
        # Only ip_bas leads to the server, under a host name of its own.
        monkeypatch.setattr(logged_in, "ip_bas", f"localhost:{https.port}")
        monkeypatch.setattr(logged_in, "ip_rec", https.unreachable)
        monkeypatch.setattr(logged_in, "ip_login_", https.unreachable)
        https.route("GET", LIST_PATH.format("Warrant"), json=["W1"])
        obj = logged_in.Sorvane("W1", "Warrant", "I020")
        assert obj.all_product_id == ["W1"]
        [seen] = https.requests
        assert (seen.method, seen.path, seen.query, seen.body) == (
            "GET", "/api/sorvane/getList_Warrant.php", "", b"")
        assert seen.header("Host") == f"localhost:{https.port}"
        # The same headers as a plain GET of the HTTP client, nothing of our own.
        https.clear()
        requests.get(f"https://localhost:{https.port}/plain", timeout=5)
        [plain] = https.requests
        assert sorted(k.lower() for k, _ in seen.headers) == sorted(k.lower() for k, _ in plain.headers)
        assert seen.header("Content-Type") is None and seen.header("Content-Length") is None

    @pytest.mark.parametrize("qkey, table", [
        ("Z", "I060"), ("TAIEX", "2"), ("OrderSum", "I020"), ("A|B", "I020"),
    ])
    def test_every_construction_past_the_gates_fetches(self, logged_in, https, stock_list,
                                                       qkey, table):
        logged_in.Sorvane(qkey, "Stock", table)
        assert len(https.requests) == 1
        assert len(https.requests_to(LIST_PATH.format("Stock"), "GET")) == 1

    def test_server_address_read_at_each_construction(self, logged_in, https, monkeypatch):
        https.route("GET", LIST_PATH.format("Stock"), json=["A"])
        for host in (f"localhost:{https.port}", https.address):
            monkeypatch.setattr(logged_in, "ip_bas", host)
            logged_in.Sorvane("A", "Stock", "I020")
        assert [r.header("Host") for r in https.requests] == [
            f"localhost:{https.port}", https.address]

    @pytest.mark.parametrize("ptype, encoded", PATH_SEGMENT_CASES + [("", "")])
    def test_product_type_is_one_encoded_path_segment(self, logged_in, https, capsys,
                                                      ptype, encoded):
        path = LIST_PATH.format(encoded)
        https.route("GET", path, json=["A"])
        obj = logged_in.Sorvane("A|Z", ptype, "I020")
        [seen] = https.requests
        assert (seen.method, seen.path, seen.query) == ("GET", path, "")
        # The answer of that path is the product list; the type is kept unencoded.
        assert (obj.all_product_id, obj.prodid, obj.ptype) == (["A"], "A", ptype)
        assert capsys.readouterr().out == rejected("Z")


# ----- the product-list request fails ----------------------------------

def _unreachable(base, https, monkeypatch):
    monkeypatch.setattr(base, "ip_bas", https.unreachable)


def _not_json(base, https, monkeypatch):
    https.route("GET", LIST_PATH.format("Stock"), body="<html>not json</html>")


def _empty_body(base, https, monkeypatch):
    https.route("GET", LIST_PATH.format("Stock"), body="")


def _dropped(base, https, monkeypatch):
    https.route("GET", LIST_PATH.format("Stock"), drop=True)


def _truncated(base, https, monkeypatch):
    https.route("GET", LIST_PATH.format("Stock"), body='["A", "B"]', truncate=4)


def _interrupted(base, https, monkeypatch):
    monkeypatch.setattr(base, "requests", FailingRequests(KeyboardInterrupt()))


def _exit_request(base, https, monkeypatch):
    monkeypatch.setattr(base, "requests", FailingRequests(SystemExit(3)))


def _server_not_text(base, https, monkeypatch):
    monkeypatch.setattr(base, "ip_bas", 5)


class TestFailedFetch:
    @pytest.mark.parametrize("cause", [
        _unreachable, _not_json, _empty_body, _dropped, _truncated, _interrupted,
        _exit_request, _server_not_text,
    ])
    @pytest.mark.parametrize("qkey, table", [("A|Z", "I020"), ("Z", "I060"), ("TAIEX", "")])
    def test_gives_up_silently(self, logged_in, https, made_queues, monkeypatch, capsys,
                               cause, qkey, table):
        cause(logged_in, https, monkeypatch)
        obj = construct(logged_in, qkey, "Stock", table, test_tick=False)
        assert vars(obj) == {
            "user_permission": 1, "prodid": qkey, "ptype": "Stock", "table": table,
            "test_tick": False, "is_disconnected": False, "all_product_id": -4}
        assert capsys.readouterr().out == ""
        assert made_queues == []

    def test_interrupt_comes_from_the_get_of_the_list_address(self, logged_in, https,
                                                              monkeypatch):
        fake = FailingRequests(KeyboardInterrupt())
        monkeypatch.setattr(logged_in, "requests", fake)
        obj = construct(logged_in, "A", "Stock", "I020")
        assert obj.all_product_id == -4
        assert fake.calls == [("get", (f"https://{https.address}/api/sorvane/getList_Stock.php",), {})]

    @pytest.mark.parametrize("ptype", [5, None, b"Stock"])
    def test_product_type_that_is_no_text(self, logged_in, https, capsys, ptype):
        https.route("GET", LIST_PATH.format("Stock"), json=["A"])
        obj = logged_in.Sorvane("A", ptype, "I020")
        assert (obj.ptype, obj.all_product_id, obj.prodid) == (ptype, -4, "A")
        assert "queue_" not in vars(obj)
        assert https.requests == []
        assert capsys.readouterr().out == ""

    def test_error_status_with_json_body_is_the_list(self, logged_in, https, capsys):
        https.route("GET", LIST_PATH.format("Stock"), status=500, json=["A"])
        obj = logged_in.Sorvane("A|Z", "Stock", "I020")
        assert (obj.all_product_id, obj.prodid) == (["A"], "A")
        assert capsys.readouterr().out == rejected("Z")
        assert "queue_" in vars(obj)


# ----- the filter ------------------------------------------------------

class TestFilter:
    @pytest.mark.parametrize("products, qkey, table, prodid, dropped", [
        # the key is the part before the first "/"; the suffix stays
        (["A", "B"], "A|Z/1", "I020", "A", ["Z/1"]),
        (["A", "B"], "A/9|B", "I020", "A/9|B", []),
        (["A", "B"], "A/1/2|/A|A/", "I020", "A/1/2|A/", ["/A"]),
        (["A/9"], "A/9", "I020", "", ["A/9"]),
        # exact, case and blanks count
        (["A", "B"], "a|B|B |A", "I020", "B|A", ["a", "B "]),
        # the table "I060" spares every piece, only that exact text
        (["A", "B"], "Z|Y/1", "I060", "Z|Y/1", []),
        (["A", "B"], "TAIEX|Z", "I060", "TAIEX|Z", []),
        (["A", "B"], "|", "I060", "|", []),
        (["A", "B"], "Z|A", "i060", "A", ["Z"]),
        (["A", "B"], "Z|A", "I060 ", "A", ["Z"]),
        # the whole product texts "TAIEX" and "OrderSum", exactly
        (["A", "B"], "TAIEX", "I020", "TAIEX", []),
        (["A", "B"], "OrderSum", "", "OrderSum", []),
        (["A", "B"], "taiex", "I020", "", ["taiex"]),
        (["A", "B"], "ordersum", "I020", "", ["ordersum"]),
        (["A", "B"], "TAIEX ", "", "", ["TAIEX "]),
        (["A", "B"], "OrderSum ", "ohl ", "", ["OrderSum "]),
        (["A", "B"], " TAIEX", "", "", [" TAIEX"]),
        (["A", "B"], "TAIEX|A", "I020", "A", ["TAIEX"]),
        (["A", "B"], "A|OrderSum", "I020", "A", ["OrderSum"]),
        (["A", "B"], "TAIEX/2", "", "", ["TAIEX/2"]),
        # a leading blank is part of the piece
        (["A", "B"], " A", "I020", "", [" A"]),
        # empty pieces
        (["A", "B"], "|", "I020", "", ["", ""]),
        (["", "A"], "|", "I020", "|", []),
        (["A", "B"], "A||B|", "I020", "A|B", ["", ""]),
        # duplicates stay, in order
        (["A", "B"], "A|A", "I020", "A|A", []),
        (["A", "B"], "B|Z|A|B|Z", "kbar", "B|A|B", ["Z", "Z"]),
        # an object: its keys are the products
        ({"A": "Z", "B": 1}, "A|Z|B/3", "I020", "A|B/3", ["Z"]),
        # a text: any part of it is a product
        ("ABC", "AB|BC|D|AC|ABC", "I020", "AB|BC|ABC", ["D", "AC"]),
        ("ABC", "|A", "I020", "|A", []),
        # a list of other values
        ([1, None, "A"], "1|A", "I020", "A", ["1"]),
        ([], "A|B", "I020", "", ["A", "B"]),
    ])
    def test_kept_and_dropped(self, logged_in, https, made_queues, capsys,
                              products, qkey, table, prodid, dropped):
        https.route("GET", LIST_PATH.format("Stock"), json=products)
        obj = logged_in.Sorvane(qkey, "Stock", table)
        assert obj.prodid == prodid
        assert capsys.readouterr().out == rejected(*dropped)
        assert obj.all_product_id == products
        # The queues are made even when nothing is kept.
        assert len(made_queues) == 2 and {"queue_", "queue_other"} <= set(vars(obj))

    def test_filter_reads_the_decoded_list_itself(self, logged_in, https, monkeypatch):
        # The decoded value goes to the attribute as it is; no copy, no conversion.
        decoded = ["A"]

        class Answer:
            def json(self):
                return decoded

        monkeypatch.setattr(logged_in, "requests",
                            types.SimpleNamespace(get=lambda url: Answer()))
        obj = logged_in.Sorvane("A|B", "Stock", "I020")
        assert obj.all_product_id is decoded and obj.prodid == "A"

    @pytest.mark.parametrize("products", [5, 2.5, None, True, False])
    @pytest.mark.parametrize("qkey, table", [("A|B", "I020"), ("Z", "I060"), ("TAIEX", "")])
    def test_list_without_membership_fails_at_first_piece(self, logged_in, https, made_queues,
                                                          capsys, products, qkey, table):
        https.route("GET", LIST_PATH.format("Stock"), json=products)
        obj = logged_in.Sorvane.__new__(logged_in.Sorvane)
        with pytest.raises(TypeError):
            obj.__init__(qkey, "Stock", table)
        assert vars(obj) == {
            "user_permission": 1, "prodid": qkey, "ptype": "Stock", "table": table,
            "test_tick": True, "is_disconnected": False, "all_product_id": products}
        assert capsys.readouterr().out == ""
        assert made_queues == []


# ----- set_call_back_function ------------------------------------------

class TestSetCallBackFunction:
    def test_on_complete_object_accepts_none_and_replaces(self, logged_in, stock_list):
        obj = logged_in.Sorvane("A", "Stock", "I020")
        before = dict(vars(obj))
        calls = []

        def first(row):
            calls.append(row)

        assert obj.set_call_back_function(None) is None
        assert obj.call_back_function is None
        assert obj.set_call_back_function(first) is None
        assert obj.call_back_function is first
        assert obj.set_call_back_function("not callable") is None
        assert obj.call_back_function == "not callable"
        assert vars(obj) == dict(before, call_back_function="not callable")
        assert calls == []

    def test_works_on_objects_whose_constructor_stopped(self, logged_in, https, monkeypatch,
                                                        capsys):
        blank = logged_in.Sorvane("  ", "Stock", "I020")
        monkeypatch.setattr(logged_in, "ip_bas", https.unreachable)
        failed = logged_in.Sorvane("A", "Stock", "I020")
        for obj in (blank, failed):
            expected = dict(vars(obj))
            obj.set_call_back_function(None)
            assert vars(obj) == dict(expected, call_back_function=None)
            obj.set_call_back_function(print)
            assert vars(obj) == dict(expected, call_back_function=print)

    def test_works_before_any_login(self, logged_out, capsys):
        obj = logged_out.Sorvane("A", "Stock", "I020")
        assert obj.set_call_back_function(len) is None
        assert vars(obj) == {"user_permission": -1, "call_back_function": len}
        assert capsys.readouterr().out == NOT_LOGIN
