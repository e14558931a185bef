"""Throughput of live rows through ``start_query`` and ``quote_on_notify``,
beside a pure-Python floor doing only the work every row needs and a
pure-Python peer doing what the module does, and the process's memory across
repeated rounds.

Run:  PYTHONPATH=<build dir>:tests/sibling python bench/stream_bench.py \\
          [--rows N] [--rounds R] [--cpu C] [--cpus C1,C2]

With ``--cpu C`` every measure runs with all its threads pinned to CPU C; with
``--cpus C1,C2`` across those CPUs; with both, each round runs every measure
first pinned and then across, so that the two figures come from one process
in interleaved rounds. Each figure is the median over rounds with the spread
(lowest and highest round); each ratio is taken within a round, between
measures run next to each other, and summarised the same way.

The channel is a minimal stand-in defined here: its generator yields pre-built
rows from a list, then the row "-4" (which ends ``start_query``), then raises
an exit request so that the receive thread stops without a word. Every run
counts the rows delivered, and one untimed run of each measure first checks
that every row arrives once and in order.
"""

import _thread
import argparse
import gc
import os
import queue
import statistics
import threading
import time
import types

import base

PAGE = os.sysconf("SC_PAGE_SIZE")


class StreamOver(SystemExit):
    """Ends the receive thread silently once the rows are out."""


class BenchChannel:
    rows = []

    def __init__(self, host, port, user, password):
        pass

    def set_product_info(self, code, products):
        pass

    def i020(self):
        yield from BenchChannel.rows
        raise StreamOver


class ProductList:
    def json(self):
        return ["A"]


def prepare():
    """A login state that permits, the bench channel, a product list without HTTPS."""
    base.login = object()
    base.account_status = 1
    base.ip = "127.0.0.1:5672"
    base.mc_status = ""  # no quota known: the receive thread goes on
    base.channel = types.SimpleNamespace(Channel=BenchChannel)
    base.requests = types.SimpleNamespace(get=lambda url: ProductList())


def make_rows(count):
    return [f"A,{i},09:00:00.{i % 1000:03d},{100 + i % 50}.5,{i % 7},1,2,3,4,{i % 10}"
            for i in range(count)] + ["-4"]


def rss_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE


class Counting:
    """The callback of every measure: counts the calls, or keeps the row numbers."""

    def __init__(self, keep=False):
        self.count = 0
        self.numbers = [] if keep else None

    def __call__(self, fields):
        self.count += 1
        if self.numbers is not None and fields != [-4] and fields != -4:
            self.numbers.append(int(fields[1]))


# ----- the floor: the same hand-over in pure Python -----------------------

class Holder:
    pass


def produce(holder):
    """The receive thread's work in Python: iterate the channel's generator, one attribute
    read and one put per row."""
    try:
        for row in BenchChannel("127.0.0.1", 5672, "", "").i020():
            holder.queue_.put(row)
    except StreamOver:
        pass


def floor_callback(callback):
    """A producer thread doing one attribute read and one put per row; the consumer reading
    `queue_` and `call_back_function` afresh for each row, as the module must, and doing the
    get, the comparison with "-4", the split and the call."""
    holder = Holder()
    holder.queue_ = queue.Queue()
    holder.call_back_function = callback
    threading.Thread(target=produce, args=(holder,), daemon=True).start()
    while True:
        rec_data = holder.queue_.get()
        if rec_data == "-4":
            holder.call_back_function([-4])
            break
        holder.call_back_function(rec_data.split(","))


def floor_generator(callback):
    """The same, with the consumer a Python generator iterated by a for loop."""
    holder = Holder()
    holder.queue_ = queue.Queue()

    def items():
        while True:
            rec_data = holder.queue_.get()
            if rec_data == "-4":
                yield -4
            else:
                yield rec_data.split(",")

    threading.Thread(target=produce, args=(holder,), daemon=True).start()
    for item in items():
        callback(item)
        if item == -4:
            break


# ----- the peer: what the module does, in Python --------------------------

class PeerSorvane:
    """The module's receive thread and readers written in Python: the thread started with
    `_thread`, a count of running producers, a reader's take that looks at once and waits
    with the time-out only on an empty queue, attributes read afresh for every row."""

    def __init__(self):
        self.prodid = "A"
        self.table = "I020"
        self.test_tick = True
        self.queue_ = queue.Queue()
        self.producers = 0

    def receive(self):
        try:
            channel = BenchChannel("127.0.0.1", 5672, "", "")
            channel.set_product_info("IA2", self.prodid.split("|"))
            for row in channel.i020():
                self.queue_.put(row)
        except StreamOver:
            pass
        finally:
            self.producers -= 1

    def start(self):
        self.producers += 1
        _thread.start_new_thread(self.receive, ())

    def take(self):
        try:
            return self.queue_.get(False)
        except queue.Empty:
            pass
        while True:
            fed = self.producers > 0
            try:
                return self.queue_.get(True, 0.1) if fed else self.queue_.get(False)
            except queue.Empty:
                if not fed:
                    return None

    def start_query(self):
        self.start()
        while True:
            rec_data = self.take()
            if rec_data is None or rec_data == "-4":
                self.call_back_function([-4])
                return
            self.call_back_function(rec_data.split(","))

    def quote_on_notify(self):
        self.start()
        while True:
            rec_data = self.take()
            if rec_data is None:
                yield -4
                return
            yield -4 if rec_data == "-4" else rec_data.split(",")


# ----- the measures -------------------------------------------------------

def by_callback(subscription):
    def run(callback):
        subscription.call_back_function = callback
        subscription.start_query()
    return run


def by_generator(subscription):
    def run(callback):
        stream = subscription.quote_on_notify()
        for item in stream:
            callback(item)
            if item == -4:
                break
        stream.close()
    return run


def spread(values):
    return statistics.median(values), min(values), max(values)


def show(label, values, unit=""):
    median, low, high = spread(values)
    if unit == "rows/s":
        print(f"  {label:34s} {median:>12,.0f} rows/s  [{low:,.0f} – {high:,.0f}]")
    else:
        print(f"  {label:34s} {median:>6.2f}×  [{low:.2f} – {high:.2f}]")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=200_000, help="rows per run")
    parser.add_argument("--rounds", "--runs", type=int, default=7, help="rounds of every measure")
    parser.add_argument("--cpu", type=int, default=None,
                        help="run pinned to this one CPU: the producer and the reader then share "
                             "it, and the figures show the work per row")
    parser.add_argument("--cpus", default=None,
                        help="run across these CPUs (comma-separated), as users run it")
    options = parser.parse_args()

    modes = []
    if options.cpu is not None:
        modes.append(("pinned", {options.cpu}))
    if options.cpus is not None:
        modes.append(("across", {int(c) for c in options.cpus.split(",")}))
    if not modes:
        modes.append(("as started", os.sched_getaffinity(0)))

    prepare()
    rows = make_rows(options.rows)
    BenchChannel.rows = rows
    module_callback = base.Sorvane("A", "Stock", "I020")
    module_generator = base.Sorvane("A", "Stock", "I020")
    peer_callback, peer_generator = PeerSorvane(), PeerSorvane()
    measures = [
        ("floor, callback", floor_callback),
        ("start_query", by_callback(module_callback)),
        ("peer start_query", by_callback(peer_callback)),
        ("floor, generator", floor_generator),
        ("quote_on_notify", by_generator(module_generator)),
        ("peer quote_on_notify", by_generator(peer_generator)),
    ]
    queues = (module_callback, module_generator, peer_callback, peer_generator)

    # Every row once and in order, [-4] last, before anything is timed.
    for name, measure in measures:
        kept = Counting(keep=True)
        measure(kept)
        if kept.numbers != list(range(options.rows)) or kept.count != options.rows + 1:
            raise SystemExit(f"{name}: rows lost, repeated or out of order")

    print(f"{options.rows:,} rows of 10 fields per run, {options.rounds} rounds, modes: "
          + ", ".join(f"{mode} on CPUs {sorted(cpus)}" for mode, cpus in modes))
    rates = {(mode, name): [] for mode, _ in modes for name, _ in measures}
    gc.collect()
    rss = [rss_bytes()]
    for round_number in range(1, options.rounds + 1):
        # The order within a round turns, so that no measure always follows the same one.
        turn = (round_number - 1) % len(measures)
        for mode, cpus in modes:
            # Threads inherit the affinity of the thread that starts them.
            os.sched_setaffinity(0, cpus)
            for name, measure in measures[turn:] + measures[:turn]:
                counting = Counting()
                began = time.perf_counter()
                measure(counting)
                seconds = time.perf_counter() - began
                if counting.count != options.rows + 1:
                    raise SystemExit(f"{name}: {counting.count - 1} rows delivered, {options.rows} sent")
                rates[mode, name].append(options.rows / seconds)
        # Let the finished receive threads go before the memory is read.
        time.sleep(0.1)
        gc.collect()
        rss.append(rss_bytes())
        left = sum(s.queue_.qsize() for s in queues)
        print(f"round {round_number}: RSS {rss[-1] / 2**20:.1f} MiB, left on queues {left}")

    for mode, cpus in modes:
        print(f"\n{mode} (CPUs {sorted(cpus)}): median [lowest – highest round]")
        for name, _ in measures:
            show(name, rates[mode, name], "rows/s")
        for module_name, other in (("start_query", "floor, callback"),
                                   ("start_query", "peer start_query"),
                                   ("quote_on_notify", "floor, generator"),
                                   ("quote_on_notify", "peer quote_on_notify")):
            ratios = [a / b for a, b in zip(rates[mode, module_name], rates[mode, other])]
            show(f"{module_name} / {other}", ratios)
    if len(modes) == 2:
        print(f"\n{modes[1][0]} / {modes[0][0]}, within each round")
        for name, _ in measures:
            ratios = [a / b for a, b in zip(rates[modes[1][0], name], rates[modes[0][0], name])]
            show(name, ratios)
    print(f"\nRSS: {rss[0] / 2**20:.1f} MiB before the rounds, "
          f"{rss[1] / 2**20:.1f} after the first, {rss[-1] / 2**20:.1f} after the last")


if __name__ == "__main__":
    main()
