"""The client side of the end-to-end tests, run as ``python -I e2e_client.py SCENARIO_JSON``.

``-I`` keeps this folder, PYTHONPATH and the user's site off ``sys.path``, so ``base`` imports the
installed sibling package, never the scripted stand-in beside the tests. The scenario names a
function below and its arguments; every result goes to standard output as one JSON line
({"event": ...}); the module's own console lines go there too, as plain lines.
"""

import json
import sys
import time

import base
import Sorvane


def emit(event, **fields):
    print(json.dumps({"event": event, **fields}), flush=True)


def login(s):
    address = s["https"]
    result = base.Sorvane_Login(s["account"], s["password"], address, s.get("broker_address", s["broker"]),
                                address, address)
    emit("login", result=result, account_status=base.account_status, mc_status=base.mc_status,
         accepted=getattr(base.login, "accepted", None), sibling=Sorvane.__file__)
    return result


class Enough(Exception):
    pass


def collect_callback(start, count, deadline):
    """Runs ``start(callback)`` until ``count`` calls or the deadline; returns the calls."""
    calls = []

    def callback(fields):
        calls.append(fields)
        if len(calls) >= count or time.monotonic() > deadline:
            raise Enough

    try:
        start(callback)
    except Enough:
        pass
    return calls


def collect_generator(items, count, deadline):
    taken = []
    for item in items:
        taken.append(item)
        if len(taken) >= count or time.monotonic() > deadline:
            break
    return taken


def stream(s):
    """One subscription of a Sorvane object, read by ``s["reader"]``."""
    if login(s) != 1:
        return
    quotes = base.Sorvane(s["qkey"], s["ptype"], s["table"], s.get("test_tick", True))
    deadline = time.monotonic() + s.get("seconds", 8)
    count = s.get("count", 6)
    if s["reader"] == "start_query":
        def start(callback):
            quotes.set_call_back_function(callback)
            quotes.start_query()
        items = collect_callback(start, count, deadline)
    else:
        items = collect_generator(getattr(quotes, s["reader"])(), count, deadline)
    emit("items", items=items, prodid=quotes.prodid)


def sorvane2(s):
    if login(s) != 1:
        return
    holder = {}

    def start(callback):
        holder["q"] = base.Sorvane2(s["product"], callback)
        for table in s["tables"]:
            holder["q"].set_query(table)
        holder["q"].start_query()

    items = collect_callback(start, s.get("count", 12), time.monotonic() + s.get("seconds", 8))
    emit("items", items=items, tables=holder["q"].tables)


def quota(s):
    """A subscription over the quota: the receive thread refuses, and start_query, with no
    receive thread left, hands [-4] to the callback and returns."""
    if login(s) != 1:
        return
    quotes = base.Sorvane(s["qkey"], s["ptype"], "I020")
    calls = []
    quotes.set_call_back_function(calls.append)
    quotes.start_query()
    emit("items", items=calls)


def drop(s):
    """Rows announced one by one while they arrive; then how the reader ends."""
    if login(s) != 1:
        return
    quotes = base.Sorvane(s["qkey"], s["ptype"], s["table"])
    reader = quotes.quote_on_notify()
    for item in reader:
        if item == -4:
            emit("failure", is_disconnected=quotes.is_disconnected)
            break
        emit("row", fields=item)
    emit("ended", more=list(reader))


class AnswerLog:
    """Passes every call on to the real ``requests`` and keeps the text of each POST's answer,
    so the client knows exactly which items of a recovery came from the record."""

    def __init__(self, real):
        self.real = real
        self.texts = []

    def __getattr__(self, name):
        return getattr(self.real, name)

    def post(self, *args, **kwargs):
        answer = self.real.post(*args, **kwargs)
        self.texts.append(answer.text)
        return answer


def recover(s):
    if login(s) != 1:
        return
    quotes = base.Sorvane(s["qkey"], s["ptype"], s["table"], s.get("test_tick", True))
    log = base.requests = AnswerLog(base.requests)
    reader = quotes.recover_on_notify(s.get("is_recover_last", False))
    first = next(reader)  # the whole answer is in once the first record is out
    records = [line.split(",") for line in log.texts[0].strip().split("\n")]
    items = [first] + collect_generator(reader, len(records) + s.get("live", 20) - 1,
                                        time.monotonic() + s.get("seconds", 8))
    emit("items", items=items, records=records)


if __name__ == "__main__":
    scenario = json.loads(sys.argv[1])
    globals()[scenario["name"]](scenario)
