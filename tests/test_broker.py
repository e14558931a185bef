"""End to end through a real broker: the module, the installed sibling package and the local
service, each client in its own clean interpreter (see e2e_client.py).

Run when a broker answers on 127.0.0.1:5672 and skipped otherwise; under CI (CI set) a missing
broker or sibling package fails instead, so these tests cannot pass by being skipped there.
"""

import json
import os
import signal
import subprocess
import sys
import time

import pytest

import broker_world as world
from broker_world import Forwarder, Service, run_client
from conftest import terminal_signals

pytestmark = pytest.mark.broker

with open(os.path.join(world.ROOT, "service", "demo.json"), encoding="utf-8") as _handle:
    DEMO_LOGIN = json.load(_handle)["demo_login"]
GUEST, GUEST_PASSWORD = DEMO_LOGIN["account"], DEMO_LOGIN["password"]
GUEST_QUOTA, LIMITED_QUOTA = 50, 1


def _unusable():
    if not world.broker_answers():
        return "no broker answers on 127.0.0.1:5672"
    return world.real_sibling_missing()


@pytest.fixture(scope="module")
def users():
    made = world.BrokerUsers()
    yield made
    made.remove_all()


@pytest.fixture(scope="module")
def e2e(tmp_path_factory, users):
    """The running service with the demo account, and where it can be made, an account with a
    quota of 1 and one the broker lets into no virtual host."""
    reason = _unusable()
    if reason:
        if os.environ.get("CI"):
            pytest.fail(f"broker tests cannot run under CI: {reason}")
        pytest.skip(reason)
    accounts = {GUEST: (GUEST_PASSWORD, GUEST_QUOTA, "3")}
    service = None
    extra = {role: users.add(role, permitted=(role == "limited")) for role in ("limited", "novhost")}
    for role, made in extra.items():
        if made is not None:
            accounts[made[0]] = (made[1], LIMITED_QUOTA if role == "limited" else GUEST_QUOTA, "2")
    service = Service(str(tmp_path_factory.mktemp("service")), accounts)
    service.users = extra
    service.users_reason = users.reason
    time.sleep(0.5)  # some rows in the record before the first recovery
    yield service
    service.stop()


def guest(e2e, name, **fields):
    return e2e.scenario(name, account=GUEST, password=GUEST_PASSWORD, **fields)


def made_user(e2e, role):
    made = e2e.users.get(role)
    if made is None:
        pytest.skip(f"needs a second broker user: {e2e.users_reason}")
    return made


# ----- one subscription per table code -------------------------------------------------------

def trial_rows_absent(items):
    return all(item[-1] == "0" for item in items)


#: qkey, product type, table, test_tick, generator reader, fields per row, what every row shows.
SUBSCRIPTIONS = [
    ("2330|2317", "Stock", "I020", True, "quote_on_notify", 7, lambda rows: {r[0] for r in rows} == {"2330", "2317"}),
    ("2330", "Stock", "I020", False, "quote_on_notify", 7, trial_rows_absent),
    ("2330", "Stock", "I080", True, "quote_on_notify", 8, lambda rows: not trial_rows_absent(rows)),
    ("2330", "Stock", "I080", False, "quote_on_notify", 8, trial_rows_absent),
    ("2330", "Stock", "I030", True, "quote_on_notify", 7, lambda rows: True),
    ("2330|2317", "Stock", "I060", True, "quote_on_notify", 4, lambda rows: {r[0] for r in rows} == {"2330", "2317"}),
    ("2330", "Stock", "kbar", True, "quote_on_kbar", 8, lambda rows: True),
    ("030001", "Warrant", "F06", True, "quote_on_notify", 6, lambda rows: not trial_rows_absent(rows)),
    ("030001", "Warrant", "F06", False, "quote_on_notify", 6, trial_rows_absent),
    ("2330", "Stock", "ohl ", True, "quote_on_notify", 6, lambda rows: True),
    ("TAIEX", "Stock", "", True, "queue_on_taiex", 6, lambda rows: {r[-1] for r in rows} == {"TSE"}),
    ("TAIEX", "Stock", "2", True, "queue_on_taiex", 6, lambda rows: {r[-1] for r in rows} == {"OTC"}),
    ("OrderSum", "Stock", "ohl ", True, "quote_on_notify", 7, lambda rows: True),
    ("OrderSum", "Stock", "kbar", True, "quote_on_kbar", 8, lambda rows: True),
]


@pytest.mark.parametrize("through", ["start_query", "generator"])
@pytest.mark.parametrize("qkey, ptype, table, test_tick, generator, width, shows", SUBSCRIPTIONS,
                         ids=[f"{c[0]}-{c[2].strip() or 'blank'}-{'tick' if c[3] else 'real'}" for c in SUBSCRIPTIONS])
def test_one_subscription_delivers_its_rows(e2e, through, qkey, ptype, table, test_tick, generator, width, shows):
    reader = "start_query" if through == "start_query" else generator
    if not hasattr(__import__("base").Sorvane, reader):
        pytest.skip(f"this build of the module has no {reader}")  # runs once the method lands
    # 25 rows: more than two rounds of the trial rows, so their presence or absence shows.
    outcome = run_client(e2e, guest(e2e, "stream", qkey=qkey, ptype=ptype, table=table,
                                    test_tick=test_tick, reader=reader, count=25))
    items = outcome.event("items")["items"]
    assert outcome.event("login")["result"] == 1
    assert len(items) == 25, outcome.console
    products = set(qkey.split("|"))
    assert all(isinstance(item, list) and len(item) == width and item[0] in products for item in items), items
    assert shows(items), items


def test_sorvane2_with_two_table_codes_gets_both(e2e):
    outcome = run_client(e2e, guest(e2e, "sorvane2", product="2330", tables=["I020", "I080", "I020"], count=30))
    found = outcome.event("items")
    assert found["tables"] == ["I020", "I080"]
    assert {len(item) for item in found["items"]} == {7, 8}
    assert {item[0] for item in found["items"]} == {"2330"}


# ----- logins ----------------------------------------------------------------------------------

@pytest.mark.parametrize("who, expected", [
    ("guest", 1),
    ("wrong password", 2),
    ("unknown account", 2),
    ("novhost", 3),
    ("unreachable broker", 4),
])
def test_login_result_is_the_channel_status(e2e, who, expected):
    fields = {"account": GUEST, "password": GUEST_PASSWORD}
    if who == "wrong password":
        fields["password"] = GUEST_PASSWORD + "-not"
    elif who == "unknown account":
        fields["account"] = "nobody-" + GUEST
    elif who == "novhost":
        fields["account"], fields["password"] = made_user(e2e, "novhost")
    elif who == "unreachable broker":
        fields["broker_address"] = Forwarder.closed_address()
    outcome = run_client(e2e, e2e.scenario("login", **fields))
    seen = outcome.event("login")
    assert (seen["result"], seen["account_status"]) == (expected, expected)
    assert "tests/sibling" not in seen["sibling"]
    if expected == 1:
        assert seen["mc_status"].split(" ")[1] == str(GUEST_QUOTA)
    else:
        assert len(seen["mc_status"].split(" ")) == 1  # no quota known
    assert fields["password"] not in outcome.stderr + "\n".join(outcome.console)


def test_quota_refusal_ends_the_stream(e2e):
    account, password = made_user(e2e, "limited")
    outcome = run_client(e2e, e2e.scenario("quota", account=account, password=password,
                                           qkey="2330|2317", ptype="Stock"))
    assert outcome.event("login")["mc_status"].split(" ")[1] == str(LIMITED_QUOTA)
    assert outcome.event("items")["items"] == [[-4]]
    assert "訂閱數超過上限，剩餘 1" in outcome.console


# ----- the connection lost mid-stream ----------------------------------------------------------

def test_broker_connection_dropped_mid_stream(e2e):
    forwarder = Forwarder()
    scenario = guest(e2e, "drop", broker_address=forwarder.address, qkey="2330", ptype="Stock", table="I020")
    client = subprocess.Popen(world.client_command(scenario), env=e2e.env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
    try:
        lines = []
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            line = client.stdout.readline()
            lines.append(line)
            if line.startswith('{"event": "row"') or not line:
                break
        assert lines[-1].startswith('{"event": "row"'), lines
        forwarder.kill()
        rest, stderr = client.communicate(timeout=15)
    finally:
        forwarder.kill()
        if client.poll() is None:
            client.kill()
            client.communicate()
    outcome = world.Outcome("".join(lines) + rest, stderr, client.returncode)
    assert outcome.event("failure")["is_disconnected"] is True
    assert outcome.event("ended")["more"] == []
    # The receive thread's two lines: the error's text, then the reconnect notice.
    notice = outcome.console.index("disconnected! trying to reconnect. ")
    assert notice >= 1 and outcome.console[notice - 1].strip(), outcome.console


# ----- recovery, then live rows ----------------------------------------------------------------

@pytest.mark.skipif(not hasattr(__import__("base").Sorvane, "recover_on_notify"),
                    reason="this build of the module has no recover_on_notify")
def test_recover_on_notify_gives_the_record_then_live_rows(e2e):
    outcome = run_client(e2e, guest(e2e, "recover", qkey="2330", ptype="Stock", table="I020", live=20))
    event = outcome.event("items")
    items, records = event["items"], event["records"]
    # First the record as the recovery server answered it, the day's rows from the first one.
    assert len(records) >= 1 and int(records[0][5]) == 1
    assert items[:len(records)] == records
    seqs = [int(item[5]) for item in items[len(records):]]
    # Then the live rows, in order and none twice.
    assert len(seqs) == 20 and seqs == list(range(seqs[0], seqs[0] + len(seqs))), seqs
    # The receive thread subscribes while the request runs, so where the two meet they may
    # overlap or miss the rows of that moment, by a few rows at most.
    assert abs(seqs[0] - (int(records[-1][5]) + 1)) <= 3, (records[-1], seqs)


# ----- the demo ----------------------------------------------------------------------------------

def demo_env(e2e):
    env = {k: v for k, v in e2e.env.items() if k != "REQUESTS_CA_BUNDLE"}
    # Its own exchange and status queue: the demo starts a service of its own.
    env["SORVANE_EXCHANGE"] += ".demo"
    env["SORVANE_STATUS_QUEUE"] += ".demo"
    return env


def test_demo_prints_live_rows_and_ends_by_itself(e2e):
    done = subprocess.run([sys.executable, os.path.join("examples", "demo.py"), "--seconds", "1.5"],
                          cwd=world.ROOT, env=demo_env(e2e), capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == f"login: 1  (status 'ok 50 3')"
    rows = [line.split() for line in lines if line.startswith("row: ")]
    assert len(rows) >= 5 and {row[1] for row in rows} == {"2330", "2317", "2454"}
    count, rate = lines[-1].split(" rows in ")
    assert int(count) == len(rows) and rate.endswith(" rows/s)")
    assert "Traceback" not in done.stderr


def test_demo_stops_cleanly_on_ctrl_c(e2e):
    demo = subprocess.Popen([sys.executable, os.path.join("examples", "demo.py"), "--seconds", "30"],
                            cwd=world.ROOT, env=demo_env(e2e), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, start_new_session=True, preexec_fn=terminal_signals)
    try:
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and not demo.stdout.readline().startswith("row: "):
            pass
        os.killpg(demo.pid, signal.SIGINT)  # as a terminal's Ctrl-C: the whole process group
        out, err = demo.communicate(timeout=20)
    finally:
        if demo.poll() is None:
            os.killpg(demo.pid, signal.SIGKILL)
            demo.communicate()
    assert demo.returncode == 0, err
    assert "Traceback" not in err
    assert out.splitlines()[-1].endswith(" rows/s)")
