"""Checks of the test harness itself: the local HTTPS server and the
scripted sibling package."""

import threading
import time

import pytest
import requests

from https_server import Reply
from sorvane_script import MISSING, FeedTimeout, Released
from Sorvane import account, channel


def run_in_thread(func):
    """Run ``func`` on a daemon thread; return (thread, outcome dict)."""
    outcome = {}

    def body():
        try:
            outcome["value"] = func()
        except BaseException as exc:  # the outcome is what the test checks
            outcome["error"] = exc

    thread = threading.Thread(target=body, daemon=True)
    thread.start()
    return thread, outcome


# ----- HTTPS server ------------------------------------------------------

class TestHttpsServer:
    def test_answers_over_verified_tls(self, https):
        https.route("GET", "/api/sorvane/getList_Stock.php", json=["A", "B"])
        for host in (https.address, f"localhost:{https.port}"):
            answer = requests.get(f"https://{host}/api/sorvane/getList_Stock.php", timeout=5)
            assert answer.json() == ["A", "B"]
        # A client that does not trust the test authority refuses the server.
        with pytest.raises(requests.exceptions.SSLError):
            requests.get(https.url("/api/sorvane/getList_Stock.php"),
                         verify=requests.certs.where(), timeout=5)

    @pytest.mark.parametrize("reply, status, body, content_type", [
        (dict(status=201, body="a,b\nc,d\n"), 201, b"a,b\nc,d\n", "text/plain; charset=utf-8"),
        (dict(status=500, json={"x": [1]}), 500, b'{"x": [1]}', "application/json"),
        (dict(body="商", content_type="application/octet-stream"), 200,
         "商".encode(), "application/octet-stream"),
        (dict(chunks=["ab", b"", "cd"]), 200, b"abcd", "text/plain; charset=utf-8"),
    ])
    def test_reply_table(self, https, reply, status, body, content_type):
        https.route("POST", "/api/sorvane/getF09.php", **reply)
        answer = requests.post(https.url("/api/sorvane/getF09.php"), {"prod": "A"}, timeout=5)
        assert (answer.status_code, answer.content, answer.headers["Content-Type"]) == (
            status, body, content_type)

    def test_records_raw_path_query_and_form_order(self, https):
        https.route("POST", "/api/sorvane/x y.php", body="ok")
        fields = [("z", "1"), ("a", "商 品"), ("z", "")]
        answer = requests.post(https.url("/api/sorvane/x%20y.php?b=2&a=1"), fields, timeout=5)
        assert answer.text == "ok"
        [seen] = https.requests
        assert (seen.method, seen.path, seen.query) == ("POST", "/api/sorvane/x%20y.php", "b=2&a=1")
        assert seen.query_pairs == [("b", "2"), ("a", "1")]
        assert seen.form == fields
        assert seen.header("content-type") == "application/x-www-form-urlencoded"

    def test_unknown_path_is_404_and_recorded(self, https):
        https.route("POST", "/known", body="yes")
        answer = requests.get(https.url("/known"), timeout=5)
        assert answer.status_code == 404 and "/known" in answer.text
        assert [(r.method, r.path, r.form) for r in https.requests] == [("GET", "/known", [])]

    @pytest.mark.parametrize("reply, error", [
        (dict(drop=True), requests.exceptions.ConnectionError),
        (dict(body=b"x" * 100, truncate=10), requests.exceptions.ChunkedEncodingError),
    ])
    def test_broken_answers_raise(self, https, reply, error):
        https.route("POST", "/p", **reply)
        with pytest.raises(error):
            requests.post(https.url("/p"), {"a": "1"}, timeout=5)
        assert len(https.requests_to("/p", "POST")) == 1

    def test_unreachable_address_refuses(self, https):
        with pytest.raises(requests.exceptions.ConnectionError):
            requests.get(f"https://{https.unreachable}/p", timeout=5)

    def test_handler_and_delay(self, https):
        https.route("POST", "/day", handler=lambda r: Reply(body=dict(r.form)["d"] * 2, delay=0.3))
        started = time.monotonic()
        assert requests.post(https.url("/day"), {"d": "ab"}, timeout=5).text == "abab"
        assert time.monotonic() - started >= 0.3


# ----- scripted sibling package -----------------------------------------

class TestStandIn:
    def test_records_every_call_with_its_thread(self, script):
        # All threads live at once (distinct idents) and call at the same time.
        together = threading.Barrier(8, timeout=5)

        def work(i):
            together.wait()
            ch = channel.Channel("127.0.0.1", 5672, f"u{i}", "p")
            products = [f"A{i}"]
            for _ in range(50):
                ch.set_product_info("IA2", products)
            products.append("changed after the call")
            together.wait()
            return threading.get_ident()

        threads = [run_in_thread(lambda i=i: work(i)) for i in range(8)]
        for thread, _ in threads:
            thread.join(5)
        idents = {outcome["value"] for _, outcome in threads}
        calls = script.calls
        assert len(calls) == 8 * 51
        assert {c.thread_id for c in calls} == idents
        for i in range(8):
            [opened] = [c for c in calls if c == ("Channel", "127.0.0.1", 5672, f"u{i}", "p")]
            mine = [c for c in calls if c.thread_id == opened.thread_id]
            assert mine[1:] == [("set_product_info", "IA2", [f"A{i}"])] * 50

    @pytest.mark.parametrize("then, error", [
        ("end", None),
        (ValueError("feed broke"), ValueError),
        (KeyboardInterrupt, KeyboardInterrupt),
    ])
    def test_scripted_feed_plays_rows_then_ending(self, script, then, error):
        script.feed("i080", ["1,a", "2,b"], then=then)
        rows = []
        stream = channel.Channel("h", 1, "u", "p").i080()
        if error is None:
            rows.extend(stream)
        else:
            with pytest.raises(error):
                for row in stream:
                    rows.append(row)
        assert rows == ["1,a", "2,b"]

    def test_unscripted_stream_is_live_and_reset_releases_it(self, script):
        ch = channel.Channel("h", 1, "u", "p")
        rows = []
        thread, outcome = run_in_thread(lambda: rows.extend(ch.i020()))
        [call] = script.wait_calls("i020")
        call.feed.push("r1", "r2")
        deadline = time.monotonic() + 5
        while call.feed.delivered < 2 and time.monotonic() < deadline:
            time.sleep(0.01)
        assert thread.is_alive()
        script.reset()
        thread.join(5)
        assert not thread.is_alive()
        assert rows == ["r1", "r2"] and isinstance(outcome["error"], Released)
        assert script.calls == []

    def test_idle_feed_times_out(self, script):
        feed = script.live("kbar")
        feed.idle_timeout = 0.2
        with pytest.raises(FeedTimeout):
            list(channel.Channel("h", 1, "u", "p").kbar())

    def test_objects_from_before_reset_are_stale(self, script):
        old = channel.Channel("h", 1, "u", "p")
        script.reset()
        script.feed("f04", ["row"])
        with pytest.raises(Released):
            list(old.f04())
        old.set_product_info("F04 ", ["OrderSum"])
        assert script.calls == []
        assert list(channel.Channel("h", 1, "u", "p").f04()) == ["row"]

    def test_failures_by_count(self, script):
        boom = RuntimeError("boom")
        script.fail("set_product_info", boom, skip=1, times=1)
        ch = channel.Channel("h", 1, "u", "p")
        outcomes = []
        for _ in range(3):
            try:
                ch.set_product_info("IA2", ["A"])
                outcomes.append("ok")
            except RuntimeError as exc:
                outcomes.append(exc)
        assert outcomes == ["ok", boom, "ok"]
        assert len(script.calls_of("set_product_info")) == 3

    @pytest.mark.parametrize("make, attribute", [
        (lambda: channel.Channel("h", 1, "u", "p"), "rtn_status"),
        (lambda: account.Login("u", "p", "h:1"), "check_time"),
    ])
    def test_missing_attributes(self, script, make, attribute):
        assert getattr(make(), attribute) == getattr(script, attribute)
        setattr(script, attribute, MISSING)
        assert not hasattr(make(), attribute)

    def test_status_thread_is_held_until_released(self, script):
        login = account.Login("u", "p", "h:1")
        script.hold_status_thread()
        login.check_login_status("u", 0)  # the caller's-thread check never waits
        thread = threading.Thread(target=login.check_login_status, args=("u.t", 1), daemon=True)
        thread.start()
        [_, held] = script.wait_calls("check_login_status", 2)
        assert held == ("check_login_status", "u.t", 1) and held.daemon
        thread.join(0.3)
        assert thread.is_alive()
        script.release_status_thread()
        thread.join(5)
        assert not thread.is_alive()

    def test_wait_for_times_out(self, script):
        started = time.monotonic()
        with pytest.raises(AssertionError):
            script.wait_calls("close", timeout=0.2)
        assert time.monotonic() - started < 2
