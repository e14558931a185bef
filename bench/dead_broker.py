"""How long a Sorvane channel consuming a feed takes to notice a dead broker: the seconds from
the fault to the exception the feed's iterator raises, and that exception's type.

Run from the repository root as root (the black hole needs nftables), with a broker on
127.0.0.1:5672 (guest/guest) and the sibling package installed:
    python bench/dead_broker.py [--pairs 10/3000,4/2000,10/2000,6/3000] [--runs 3]
                                [--faults blackhole,freeze,close] [--json FILE]

Each pair is SORVANE_HEARTBEAT (s) / SORVANE_TCP_USER_TIMEOUT_MS. Every run is a process of
its own: it puts a TCP forwarder on 127.0.0.1 between a Channel and the broker, consumes i020
rows that this script publishes every 50 ms on an exchange of its own, and once 20 rows have
arrived it waits a random time within one heartbeat check interval (heartbeat + 5 s), so that the
fault falls at any point of the heartbeat's timers, and makes one fault:
    blackhole  an nftables rule drops every loopback packet to or from the forwarder's port,
               both directions: the broker's host is gone from the network, nothing answers.
    freeze     the forwarder stops relaying but keeps both sockets open: the kernel still
               acknowledges what the client sends, as for a broker process that hangs.
    close      the forwarder closes both sockets: the broker went away.
A run that sees no exception within --limit seconds is reported as such. The nftables table is
removed whatever happens, by the run and again by this script after the run; no table is left.
"""

import argparse
import json
import os
import random
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time
import uuid
import warnings

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))
from broker_world import BROKER, Forwarder  # noqa: E402  the forwarder the broker tests use

FAULTS = ("blackhole", "freeze", "close")
DEFAULT_PAIRS = "10/3000,4/2000,10/2000,6/3000"
ROWS_BEFORE_FAULT = 20
ROW_INTERVAL = 0.05
CODE, PRODUCT = "IA2", "2330"


# ----- the loopback black hole ---------------------------------------------------------------

def nft(*args, stdin=None):
    return subprocess.run(["nft", *args], input=stdin, capture_output=True, text=True, timeout=10)


def drop_port(table, port):
    """Packets to and from ``port`` on the loopback are dropped as they arrive: they leave the
    sender as usual and are never received, as on a path that lost the peer."""
    rules = (f"table inet {table} {{\n"
             f"  chain input {{\n"
             f"    type filter hook input priority filter; policy accept;\n"
             f"    iif \"lo\" tcp dport {port} drop\n"
             f"    iif \"lo\" tcp sport {port} drop\n"
             f"  }}\n"
             f"}}\n")
    done = nft("-f", "-", stdin=rules)
    if done.returncode != 0:
        raise RuntimeError(f"nft refused the rule: {done.stderr.strip()}")


def remove_table(table):
    """Removes the table if it exists; True when none is left."""
    if shutil.which("nft") is None:
        return True  # without nft no table was ever made
    if nft("list", "table", "inet", table).returncode == 0:
        nft("delete", "table", "inet", table)
    return nft("list", "table", "inet", table).returncode != 0


# ----- one run, in a process of its own ------------------------------------------------------

class OutOfTime(Exception):
    pass


def run_once(fault, table, limit):
    """Consumes through a forwarder, makes the fault once rows flow and prints one JSON line."""
    from Sorvane.channel import CONNECTED, Channel

    def out_of_time(_signum, _frame):
        raise OutOfTime

    forwarder = Forwarder()
    flowing = threading.Event()
    made = {}

    def make_fault():
        if not flowing.wait(30):
            return
        # The heartbeat is sent every heartbeat/2 s and checked every heartbeat + 5 s from the
        # connection's start: a fault at a random point of one check interval meets every phase.
        time.sleep(made["delay"])
        if fault == "blackhole":
            try:
                drop_port(table, forwarder.port)
            except (OSError, RuntimeError, subprocess.SubprocessError) as error:
                made["error"] = repr(error)  # the consumer stops at its next row
                return
            made["at"] = time.monotonic()  # the rule is in place once nft returns
        else:
            made["at"] = time.monotonic()
            (forwarder.freeze if fault == "freeze" else forwarder.kill)()

    heartbeat = int(os.environ["SORVANE_HEARTBEAT"])
    made["delay"] = random.uniform(0, heartbeat + 5)
    result = {"fault": fault, "heartbeat": heartbeat,
              "tcp_user_timeout_ms": int(os.environ["SORVANE_TCP_USER_TIMEOUT_MS"]),
              "fault_delay": round(made["delay"], 2)}
    try:
        channel = Channel("127.0.0.1", forwarder.port, "guest", "guest")
        if channel.rtn_status != CONNECTED:
            raise SystemExit(f"no connection through the forwarder: rtn_status {channel.rtn_status}")
        channel.set_product_info(CODE, [PRODUCT])
        feed = channel.i020()
        injector = threading.Thread(target=make_fault, daemon=True)
        injector.start()
        rows = after = 0
        signal.signal(signal.SIGALRM, out_of_time)
        signal.alarm(limit + heartbeat + 5)
        try:
            for _row in feed:
                rows += 1
                if rows == ROWS_BEFORE_FAULT:
                    flowing.set()
                if "at" in made:
                    after += 1
                elif "error" in made:
                    break
            result["exception"] = None  # the feed ended without raising
        except OutOfTime:
            result["exception"] = f"none within about {limit} s of the fault"
            made["timed_out"] = True
        except Exception as error:
            result["exception"] = type(error).__name__
            result["message"] = str(error)[:120]
        finally:
            seen = time.monotonic()
            signal.alarm(0)
        injector.join(1)
        if "at" not in made:
            raise SystemExit(f"the fault was never made ({rows} rows): {made.get('error', '')}")
        result["seconds"] = None if "timed_out" in made else round(seen - made["at"], 2)
        result["rows_after_fault"] = after
    finally:
        if fault == "blackhole":
            result["table_removed"] = remove_table(table)
        forwarder.kill()
    print(json.dumps(result), flush=True)


# ----- the rows and the runs -----------------------------------------------------------------

def publish(exchange, stop, ready):
    import pika
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        connection = pika.BlockingConnection(pika.ConnectionParameters(
            *BROKER, credentials=pika.PlainCredentials("guest", "guest")))
    from Sorvane.protocol import routing_key
    try:
        channel = connection.channel()
        channel.exchange_declare(exchange, "topic")
        ready.set()
        key, n = routing_key("i020", CODE, PRODUCT), 0
        while not stop.is_set():
            n += 1
            channel.basic_publish(exchange, key, f"{PRODUCT},{n},{time.time():.3f}".encode())
            connection.sleep(ROW_INTERVAL)
        channel.exchange_delete(exchange)
    finally:
        connection.close()


def run_child(fault, heartbeat, user_timeout, exchange, table, limit):
    env = dict(os.environ, SORVANE_HEARTBEAT=str(heartbeat),
               SORVANE_TCP_USER_TIMEOUT_MS=str(user_timeout), SORVANE_EXCHANGE=exchange)
    command = [sys.executable, os.path.abspath(__file__), "--one", fault, "--table", table,
               "--limit", str(limit)]
    try:
        done = subprocess.run(command, env=env, capture_output=True, text=True,
                              timeout=limit + heartbeat + 60)
        line = done.stdout.strip().splitlines()[-1:] or [""]
        try:
            return json.loads(line[0])
        except ValueError:
            return {"fault": fault, "heartbeat": heartbeat, "tcp_user_timeout_ms": user_timeout,
                    "exception": f"run failed: {done.stderr.strip()[-200:]}", "seconds": None}
    except subprocess.TimeoutExpired:
        return {"fault": fault, "heartbeat": heartbeat, "tcp_user_timeout_ms": user_timeout,
                "exception": "run killed", "seconds": None}
    finally:
        if fault == "blackhole" and not remove_table(table):
            raise SystemExit(f"nft table inet {table} could not be removed")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pairs", default=DEFAULT_PAIRS,
                        help="heartbeat/TCP user time-out pairs, s/ms (default %(default)s)")
    parser.add_argument("--faults", default=",".join(FAULTS))
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--limit", type=int, default=90,
                        help="seconds a run waits for the exception after its fault")
    parser.add_argument("--json", help="also write every run's result to this file")
    parser.add_argument("--one", choices=FAULTS, help=argparse.SUPPRESS)
    parser.add_argument("--table", default=f"sorvane_dead_broker_{os.getpid()}", help=argparse.SUPPRESS)
    args = parser.parse_args()
    # A terminated run ends through its finally blocks, so its nftables table goes with it.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    if args.one:
        return run_once(args.one, args.table, args.limit)

    faults = args.faults.split(",")
    if "blackhole" in faults and shutil.which("nft") is None:
        raise SystemExit("the black hole needs nft (apt-get install nftables), run as root")
    pairs = [tuple(int(x) for x in pair.split("/")) for pair in args.pairs.split(",")]
    exchange = f"sorvane.dead_broker.{uuid.uuid4().hex[:8]}"
    stop, ready = threading.Event(), threading.Event()
    publisher = threading.Thread(target=publish, args=(exchange, stop, ready), daemon=True)
    publisher.start()
    if not ready.wait(10):
        raise SystemExit("no broker answers at 127.0.0.1:5672")
    results = []
    try:
        for heartbeat, user_timeout in pairs:
            for fault in faults:
                for _ in range(args.runs):
                    result = run_child(fault, heartbeat, user_timeout, exchange, args.table, args.limit)
                    results.append(result)
                    print(json.dumps(result), file=sys.stderr, flush=True)
    finally:
        stop.set()
        publisher.join(10)
        remove_table(args.table)
    if args.json:
        with open(args.json, "w", encoding="utf-8") as handle:
            json.dump(results, handle, indent=1)

    print(f"{'heartbeat/user time-out':<24}{'fault':<11}{'seconds (runs)':<24}{'median':>7}  exception")
    for heartbeat, user_timeout in pairs:
        for fault in faults:
            runs = [r for r in results if (r["heartbeat"], r["tcp_user_timeout_ms"], r["fault"])
                    == (heartbeat, user_timeout, fault)]
            seconds = [r["seconds"] for r in runs if r.get("seconds") is not None]
            kinds = sorted({str(r["exception"]) for r in runs})
            median = f"{statistics.median(seconds):.1f}" if seconds else "-"
            print(f"{f'{heartbeat} s / {user_timeout} ms':<24}{fault:<11}"
                  f"{' '.join(f'{s:.1f}' for s in seconds):<24}{median:>7}  {', '.join(kinds)}")
    left = nft("list", "tables").stdout.strip() if shutil.which("nft") else ""
    print(f"nft tables left: {left or 'none'}")


if __name__ == "__main__":
    main()
