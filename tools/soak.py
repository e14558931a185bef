"""Start/stop cycles of the receive threads and readers, watching memory and thread counts.

Each cycle ends threads in each of the ways a stream ends (quota refusal, the TAIEX gate, an
error before the loop, an error in a pass) under start_query and quote_on_notify, and closes a
generator early; it also runs the history, recovery, day-by-day, K-bar and open-high-low readers
through their records, live rows and failures. Prints the process's resident memory and live OS
threads as it goes; both must stay flat. Run: PYTHONPATH=<build dir> python tools/soak.py [--cycles N]
"""

import argparse
import os
import sys
import time
import types


class Channel:
    def __init__(self, host, port, user, password):
        if host == "refuse":
            raise ConnectionError("refused")
        self.rtn_status = 1

    def get_status(self, what):
        return "ok 100"

    def close(self):
        pass

    def set_product_info(self, code, products):
        pass

    def i020(self):
        yield "A,1,2,3"
        yield "A,4,5,6"
        raise ConnectionError("stream lost")

    kbar = i020


class Login:
    check_time = "t"

    def __init__(self, *args):
        pass

    def check_version(self, *args):
        pass

    def check_login_status(self, *args):
        pass


class Answer:
    """One answer of the stand-in HTTP client, chosen by the request's path."""

    HAN = "商".encode()
    DAYS = {"20240301": [b"d,1\nd," + HAN[:1], HAN[1:] + b"\n"], "20240229": [], "20240228": [b"e"]}

    def __init__(self, url="", form=None):
        self.path = url.rsplit("/", 1)[-1]
        self.form = form or {}

    def json(self):
        if self.path == "getKbar.php":
            return [[1, "k"], [2, "k"]]
        if self.path.startswith("getOHL_"):
            return [["", "o", "h", "l"]]
        return ["A", "B"]

    @property
    def text(self):
        return {"dunmere_permission.php": Answer.level, "get_date.php": " 20240301\n"}.get(
            self.path, "r,1\nr,2\n")

    def raise_for_status(self):
        if self.form.get("mydate") == "20240227":
            raise ValueError("500 Server Error")

    def iter_content(self, chunk_size):
        return iter(self.DAYS.get(self.form["mydate"], [b"x"]))

    def __enter__(self):
        return self

    def __exit__(self, *error):
        return None


Answer.level = "2"


def post(url, form, stream=False):
    return Answer(url, form)


def install_sibling():
    package = types.ModuleType("Sorvane")
    package.__path__ = []
    account = types.ModuleType("Sorvane.account")
    account.Login = Login
    channel = types.ModuleType("Sorvane.channel")
    channel.Channel = Channel
    package.account, package.channel = account, channel
    sys.modules.update({"Sorvane": package, "Sorvane.account": account, "Sorvane.channel": channel})


def resident_kib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


def os_threads():
    return len(os.listdir("/proc/self/task"))


def cycle(base):
    rows = []
    base.mc_status = "ok 100"
    s = base.Sorvane("A|B", "Stock", "I020")
    s.set_call_back_function(rows.append)
    s.start_query()  # two rows, then the error in the pass ends the thread and the reader
    assert rows == [["A", "1", "2", "3"], ["A", "4", "5", "6"], [-4]], rows

    g = s.quote_on_notify()
    assert next(g) == ["A", "1", "2", "3"]
    g.close()  # its thread goes on; its rows wait for the next reader
    # the waiting row first, then the new thread's rows, then the end of both streams
    assert list(s.quote_on_notify()) == [["A", "4", "5", "6"], ["A", "1", "2", "3"], ["A", "4", "5", "6"], -4]

    base.mc_status = "ok 0"  # quota refusal
    rows.clear()
    s.start_query()
    assert rows == [[-4]], rows
    base.mc_status = "ok 100"

    t = base.Sorvane("TAIEX", "Stock", "I020")  # the TAIEX gate
    assert list(t.quote_on_notify()) == [-4]

    base.ip = "refuse:5672"  # an error before the loop
    rows.clear()
    s.start_query()
    assert rows == [[-4]], rows
    base.ip = "127.0.0.1:5672"

    live = [["A", "1", "2", "3"], ["A", "4", "5", "6"], -4]
    assert list(s.get_history_data("a", "b")) == [["r", "1"], ["r", "2"], [""]]
    assert list(s.recover_on_notify()) == [["r", "1"], ["r", "2"]] + live
    # level "2": a character cut between two chunks, an empty day, then one more day
    Answer.level = "2"
    assert list(s.recover_some_days_ago()) == [["d", "1"], ["d", "商"], ["e"]]
    Answer.level = "3"  # five days: the fourth day's answer fails
    assert list(s.recover_some_days_ago()) == [["d", "1"], ["d", "商"], ["e"], -4]

    k = base.Sorvane("A", "Stock", "kbar")
    assert list(k.quote_on_kbar(2)) == [[1, "k"], [2, "k"]] + live
    assert k.get_OHL("Stock", "A") == [["o", "h", "l"]]
    for row in ("A,1", "C,2", "-4", "A,3"):
        k.queue_other.put(row)
    ohl = k.quote_on_OHL()
    assert [next(ohl) for _ in range(4)] == [[["o", "h", "l"]], ["A", "1"], -4, ["A", "3"]]
    ohl.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cycles", type=int, default=2000)
    args = parser.parse_args()
    install_sibling()
    import base

    base.requests = types.SimpleNamespace(get=lambda url: Answer(), post=post)
    base.print = lambda *a, **k: None
    import threading

    threading.excepthook = lambda exc: None  # errors before the loop are reported as unhandled
    sys.unraisablehook = lambda u: None
    import _thread

    assert base.Sorvane_Login("u", "p", "h:443", "127.0.0.1:5672", "h:443", "h:443") == 1
    start = time.monotonic()
    for i in range(1, args.cycles + 1):
        cycle(base)
        if i == 1 or i % (args.cycles // 10 or 1) == 0:
            time.sleep(0.05)
            print(f"cycle {i:6d}: {resident_kib():8d} KiB resident, {os_threads():3d} OS threads")
    print(f"{args.cycles} cycles in {time.monotonic() - start:.1f} s")


if __name__ == "__main__":
    main()
