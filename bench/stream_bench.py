"""Throughput of live rows through ``start_query`` and ``quote_on_notify``,
beside a pure-Python floor doing only the work every row needs, and the
process's memory across repeated runs.

Run:  PYTHONPATH=<build dir>:tests/sibling python bench/stream_bench.py [--rows N] [--runs R] [--cpu C]

The channel is a minimal stand-in defined here: its generator yields pre-built
rows from a list, then the row "-4" (which ends ``start_query``), then raises
an exit request so that the receive thread stops without a word.
"""

import argparse
import gc
import os
import queue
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


def floor_callback(rows):
    """A producer thread doing one attribute read and one put per row; the consumer reading
    `queue_` and `call_back_function` afresh for each row, as the module must, and doing the
    get, the comparison with "-4", the split and the call."""
    holder = Holder()
    holder.queue_ = queue.Queue()
    seen = [0]

    def callback(fields):
        seen[0] += 1

    holder.call_back_function = callback
    began = time.perf_counter()
    threading.Thread(target=produce, args=(holder,), daemon=True).start()
    while True:
        rec_data = holder.queue_.get()
        if rec_data == "-4":
            holder.call_back_function([-4])
            break
        holder.call_back_function(rec_data.split(","))
    return time.perf_counter() - began, seen[0] - 1


def floor_generator(rows):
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

    began = time.perf_counter()
    threading.Thread(target=produce, args=(holder,), daemon=True).start()
    count = 0
    for item in items():
        if item == -4:
            break
        count += 1
    return time.perf_counter() - began, count


# ----- the module ---------------------------------------------------------

def module_callback(subscription):
    seen = [0]

    def callback(fields):
        seen[0] += 1

    subscription.set_call_back_function(callback)
    began = time.perf_counter()
    subscription.start_query()
    return time.perf_counter() - began, seen[0] - 1


def module_generator(subscription):
    began = time.perf_counter()
    count = 0
    stream = subscription.quote_on_notify()
    for item in stream:
        if item == -4:
            break
        count += 1
    stream.close()
    return time.perf_counter() - began, count


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=200_000, help="rows per run")
    parser.add_argument("--runs", type=int, default=5, help="runs of each measure")
    parser.add_argument("--cpu", type=int, default=None,
                        help="pin the process to this one CPU: the producer and the reader then "
                             "share it, and the figures show the work per row rather than the "
                             "timing of the hand-over between two cores")
    options = parser.parse_args()
    if options.cpu is not None:
        os.sched_setaffinity(0, {options.cpu})

    prepare()
    rows = make_rows(options.rows)
    BenchChannel.rows = rows
    by_callback = base.Sorvane("A", "Stock", "I020")
    by_generator = base.Sorvane("A", "Stock", "I020")

    measures = [
        ("floor, callback", lambda: floor_callback(rows)),
        ("start_query", lambda: module_callback(by_callback)),
        ("floor, generator", lambda: floor_generator(rows)),
        ("quote_on_notify", lambda: module_generator(by_generator)),
    ]
    best = {name: 0.0 for name, _ in measures}
    print(f"{options.rows} rows of 10 fields per run, {options.runs} runs; "
          f"rows per second (best run) and RSS after each run")
    gc.collect()
    print(f"RSS before the runs: {rss_bytes() / 2**20:.1f} MiB")
    for run in range(1, options.runs + 1):
        figures = []
        for name, measure in measures:
            seconds, count = measure()
            if count != options.rows:
                raise SystemExit(f"{name}: {count} rows delivered, {options.rows} sent")
            best[name] = max(best[name], count / seconds)
            figures.append(f"{name} {count / seconds:,.0f}/s")
        # Let the finished receive threads go before the memory is read.
        time.sleep(0.1)
        gc.collect()
        print(f"run {run}: " + ", ".join(figures) + f"; RSS {rss_bytes() / 2**20:.1f} MiB; "
              f"left on queues {by_callback.queue_.qsize() + by_generator.queue_.qsize()}")
    print()
    for module_name, floor_name in (("start_query", "floor, callback"),
                                    ("quote_on_notify", "floor, generator"),
                                    ("quote_on_notify", "floor, callback")):
        print(f"{module_name:16s} {best[module_name]:>12,.0f} rows/s   "
              f"{floor_name:17s} {best[floor_name]:>12,.0f} rows/s   "
              f"ratio {best[module_name] / best[floor_name]:.2f}")


if __name__ == "__main__":
    main()
