"""Live rows through a real broker: rows per second from the publisher to the callback through
``base`` (installed sibling package, local service), beside a bare pika consumer of the same rows
in the same run, and the publish-to-callback latency (p50, p99) at paced rates.

Run from the repository root, with a broker on 127.0.0.1:5672:
    python bench/broker_bench.py [--rows 200000] [--rounds 3] [--rates 5000,20000] [--seconds 3]
    python bench/broker_bench.py --adapters     # pika's blocking vs thread-safe connection

Each consumer runs in a process of its own; both bind to the same routing key, so the broker
hands each the same rows. The bare consumer does what any user of the rows must: decode the
body, split it at "," and call a callback. Throughput rows come from four publisher processes
as fast as they can, so the broker's queues fill and each consumer runs at its own pace.
"""

import argparse
import json
import os
import queue
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path[:0] = [os.path.join(ROOT, "tests"), ROOT]

PRODUCT = "2330"
PAD = "x" * 12  # rows of about 40 bytes
#: Publisher processes of the throughput rounds: together faster than either consumer.
PUBLISHERS = 4


def broker_login():
    with open(os.path.join(ROOT, "service", "demo.json"), encoding="utf-8") as handle:
        return json.load(handle)["broker"]


def connect():
    import pika
    broker = broker_login()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        return pika.BlockingConnection(pika.ConnectionParameters(
            broker["host"], broker["port"], broker["vhost"],
            pika.PlainCredentials(broker["user"], broker["password"])))


def routing_key():
    from Sorvane.protocol import routing_key as key
    return key("i020", "IA2", PRODUCT)


# ----- the consumers ---------------------------------------------------------------------------

class Done(Exception):
    pass


class Tally:
    """The per-row work both consumers share: warm-up rows announce readiness; measured rows
    ("M", publish time in ns) are counted and their latency kept."""

    def __init__(self, count):
        self.count = count
        self.seen = 0
        self.first = self.last = None
        self.latencies = []
        self.ready = False

    def __call__(self, fields):
        now = time.monotonic_ns()
        if fields[1] != "M":
            if not self.ready:
                self.ready = True
                print("ready", flush=True)
            return
        if self.first is None:
            self.first = now
        self.last = now
        self.latencies.append(now - int(fields[2]))
        self.seen += 1
        if self.seen >= self.count:
            raise Done

    def report(self):
        span = (self.last - self.first) / 1e9 if self.seen > 1 else float("nan")
        lat = sorted(self.latencies)
        print(json.dumps({"rows": self.seen, "rate": (self.seen - 1) / span if self.seen > 1 else 0,
                          "p50_ms": lat[len(lat) // 2] / 1e6, "p99_ms": lat[int(len(lat) * 0.99)] / 1e6}),
              flush=True)


def consume_base(info, count):
    import base
    tally = Tally(count)
    login = broker_login()  # the demo account is the broker's own login on loopback
    with open(os.path.join(ROOT, "service", "demo.json"), encoding="utf-8") as handle:
        demo = json.load(handle)["demo_login"]
    address = info["https"]
    if base.Sorvane_Login(demo["account"], demo["password"], address, f"{login['host']}:{login['port']}",
                          address, address) != 1:
        raise SystemExit("login failed")
    quotes = base.Sorvane(PRODUCT, "Stock", "I020")
    quotes.set_call_back_function(tally)
    try:
        quotes.start_query()
    except Done:
        pass
    tally.report()


def consume_bare(info, count):
    tally = Tally(count)
    connection = connect()
    channel = connection.channel()
    name = channel.queue_declare("", exclusive=True, auto_delete=True).method.queue
    channel.queue_bind(name, info["exchange"], routing_key=routing_key())
    try:
        for _method, _properties, body in channel.consume(name, auto_ack=True):
            tally(body.decode("utf-8").split(","))
    except Done:
        pass
    tally.report()


def publish(info, count, rate):
    """``count`` measured rows, as fast as possible (rate 0) or paced at ``rate`` rows/s."""
    connection = connect()
    channel = connection.channel()
    key, exchange = routing_key(), info["exchange"]
    start = time.monotonic()
    batch = max(1, int(rate / 1000)) if rate else 1
    for i in range(0, count, batch):
        for j in range(i, min(i + batch, count)):
            channel.basic_publish(exchange, key, f"{PRODUCT},M,{time.monotonic_ns()},{j},{PAD}".encode())
        if rate:
            delay = start + (i + batch) / rate - time.monotonic()
            if delay > 0:
                time.sleep(delay)
    connection.close()


# ----- the run ---------------------------------------------------------------------------------

def spawn(role, info, count, rate=0):
    env = dict(os.environ, **{k: v for k, v in info["env"].items()})
    return subprocess.Popen([sys.executable, __file__, "--role", role, "--info", json.dumps(info),
                             "--count", str(count), "--rate", str(rate)],
                            env=env, stdout=subprocess.PIPE, text=True)


def one_round(info, count, rate=0):
    """Both consumers, then the publishers; their two reports."""
    consumers = {role: spawn(role, info, count) for role in ("base", "bare")}
    ready = queue.Queue()
    for role, child in consumers.items():
        threading.Thread(target=lambda r=role, c=child: ready.put((r, c.stdout.readline())), daemon=True).start()
    warm = connect()
    channel, seen = warm.channel(), set()
    deadline = time.monotonic() + 30
    while len(seen) < 2 and time.monotonic() < deadline:
        channel.basic_publish(info["exchange"], routing_key(), f"{PRODUCT},W,0,0,{PAD}".encode())
        try:
            seen.add(ready.get(timeout=0.05)[0])
        except queue.Empty:
            pass
    warm.close()
    if len(seen) < 2:
        raise SystemExit(f"consumers not ready: {seen}")
    shares = [count // PUBLISHERS + (i < count % PUBLISHERS) for i in range(PUBLISHERS)]
    publishers = ([spawn("publish", info, share) for share in shares]
                  if not rate else [spawn("publish", info, count, rate)])
    for child in publishers:
        child.wait(300)
    return {role: json.loads(child.communicate(timeout=300)[0].splitlines()[-1])
            for role, child in consumers.items()}


def spread(values, fmt="{:.0f}"):
    return (f"median {fmt.format(statistics.median(values))} "
            f"(min {fmt.format(min(values))}, max {fmt.format(max(values))})")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=200_000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--rates", default="5000,20000")
    parser.add_argument("--seconds", type=float, default=3.0)
    parser.add_argument("--adapters", action="store_true")
    parser.add_argument("--role")
    parser.add_argument("--info")
    parser.add_argument("--count", type=int)
    parser.add_argument("--rate", type=float, default=0)
    args = parser.parse_args()
    if args.role:
        info = json.loads(args.info)
        {"base": lambda: consume_base(info, args.count), "bare": lambda: consume_bare(info, args.count),
         "publish": lambda: publish(info, args.count, args.rate)}[args.role]()
        return
    if args.adapters:
        return compare_adapters(args.rows, args.rounds)

    from broker_world import Service
    with tempfile.TemporaryDirectory(prefix="broker-bench-") as tmp:
        demo = json.load(open(os.path.join(ROOT, "service", "demo.json"), encoding="utf-8"))
        account = demo["demo_login"]
        service = Service(tmp, {account["account"]: (account["password"], 50, "3")}, rows_per_second=0, seed_days=0)
        try:
            info = dict(service.info, env=service.env)
            rates = {"base": [], "bare": [], "ratio": []}
            for _ in range(args.rounds):
                got = one_round(info, args.rows)
                rates["base"].append(got["base"]["rate"])
                rates["bare"].append(got["bare"]["rate"])
                rates["ratio"].append(got["base"]["rate"] / got["bare"]["rate"])
            print(f"throughput, {args.rows} rows, {args.rounds} rounds (rows/s):")
            print(f"  base (callback via start_query): {spread(rates['base'])}")
            print(f"  bare pika consumer:              {spread(rates['bare'])}")
            print(f"  base / bare:                     {spread(rates['ratio'], '{:.2f}')}")
            for rate in (float(r) for r in args.rates.split(",")):
                lat = {"base": [], "bare": []}
                for _ in range(args.rounds):
                    got = one_round(info, int(rate * args.seconds), rate)
                    for role in lat:
                        lat[role].append((got[role]["p50_ms"], got[role]["p99_ms"]))
                print(f"latency at {rate:.0f} rows/s, publish to callback (ms):")
                for role, pairs in lat.items():
                    print(f"  {role:4}: p50 {spread([p for p, _ in pairs], '{:.2f}')}; "
                          f"p99 {spread([q for _, q in pairs], '{:.2f}')}")
        finally:
            service.stop()


def compare_adapters(rows, rounds):
    """The blocking connection's consume() against the thread-safe Connection feeding a queue,
    each draining ``rows`` rows of 40 bytes from a filled queue."""
    import pika
    from pika.adapters.thread_safe_connection import Connection

    broker = broker_login()
    params = pika.ConnectionParameters(broker["host"], broker["port"], broker["vhost"],
                                       pika.PlainCredentials(broker["user"], broker["password"]))

    def fill(name):
        connection = connect()
        channel = connection.channel()
        channel.queue_declare(name, auto_delete=True)
        for _ in range(rows):
            channel.basic_publish("", name, b"x" * 40)
        while channel.queue_declare(name, passive=True).method.message_count < rows:
            time.sleep(0.05)
        return connection  # holds the queue until it is drained

    def blocking(name):
        connection = connect()
        channel = connection.channel()
        seen, start = 0, None
        for _m, _p, _body in channel.consume(name, auto_ack=True):
            start = start or time.perf_counter()
            seen += 1
            if seen == rows:
                break
        elapsed = time.perf_counter() - start
        channel.cancel()
        connection.close()
        return rows / elapsed

    def thread_safe(name):
        connection = Connection(params)
        channel = connection.channel()
        bodies = queue.SimpleQueue()
        channel.basic_consume(name, lambda _c, _m, _p, body: bodies.put(body), auto_ack=True)
        bodies.get()
        start = time.perf_counter()
        for _ in range(rows - 1):
            bodies.get()
        elapsed = time.perf_counter() - start
        connection.close()
        return (rows - 1) / elapsed

    found = {"blocking": [], "thread-safe": []}
    for round_ in range(rounds):
        for label, drain in (("blocking", blocking), ("thread-safe", thread_safe)):
            name = f"broker-bench-adapters-{os.getpid()}-{round_}-{label}"
            holder = fill(name)
            found[label].append(drain(name))
            holder.close()
    print(f"consuming {rows} rows of 40 bytes from a filled queue, auto-ack (rows/s):")
    for label, values in found.items():
        print(f"  {label:11}: {spread(values)}")


if __name__ == "__main__":
    main()
