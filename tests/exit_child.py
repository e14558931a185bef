"""A streaming program that ends while its receive threads still run; test_exit.py runs it.

Usage: python exit_child.py READER STREAM ENDING LOG ADDRESS

READER   gen_main, gen_worker, query_main, query_worker, sorvane2 (start_query of two tables)
STREAM   flowing: rows keep arriving until the end; idle: a few rows, then the feed blocks
ENDING   end (the script runs out), exit (sys.exit(7)), sigint (Ctrl-C), error (uncaught error)
LOG      a file the program opens, writes every taken row to, and never closes
ADDRESS  the test HTTPS server that lists the products

The program logs in, takes ROWS rows through the reader and ends that way: on the reading
thread itself when that is the main thread, else on the main thread once the worker has taken
its rows; for Ctrl-C the signal comes from another thread while the main thread still reads
(or waits). On its way out the main thread writes the rows and "ending ENDING" to the log.
"""

import os
import signal
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "sibling"))

from sorvane_script import script  # noqa: E402

import base  # noqa: E402

ROWS = 5


class Enough(Exception):
    """Ends a reader on the main thread when the script is to run out."""


def main():
    reader, stream, ending, log_path, address = sys.argv[1:6]
    # Written on the main thread and held only by this frame, as a script's own file would be.
    log = open(log_path, "w")  # noqa: SIM115 - never closed on purpose
    on_main = reader in ("gen_main", "query_main", "sorvane2")
    rows = []
    reached = threading.Event()

    script.rtn_status = 1
    script.status = "ok 100"
    if base.Sorvane_Login("user", "secret", address, "127.0.0.1:5672", address, address) != 1:
        raise SystemExit("login refused")

    for name in ("i020", "i080") if reader == "sorvane2" else ("i020",):
        if stream == "flowing":
            feed = script.live(name)
            threading.Thread(target=pour, args=(feed, name), daemon=True).start()
        else:
            script.feed(name, [f"A,{name},{i}" for i in range(ROWS)], then="block")

    def end_here():
        if ending == "end":
            raise Enough
        if ending == "exit":
            sys.exit(7)
        if ending == "error":
            raise RuntimeError("boom")
        threading.Thread(target=interrupt, daemon=True).start()

    def take(row):
        rows.append(row)
        if len(rows) == ROWS:
            reached.set()
            if on_main:
                end_here()

    def read_generator():
        for row in base.Sorvane("A", "Stock", "I020", True).quote_on_notify():
            take(row)

    def read_callback():
        obj = base.Sorvane("A", "Stock", "I020", True)
        obj.set_call_back_function(take)
        obj.start_query()

    readers = {
        "gen_main": read_generator,
        "gen_worker": read_generator,
        "query_main": read_callback,
        "query_worker": read_callback,
        "sorvane2": read_two_tables(take),
    }
    try:
        if on_main:
            readers[reader]()
            raise SystemExit("the reader ended by itself")
        threading.Thread(target=readers[reader], daemon=True).start()
        reached.wait()
        end_here()
        threading.Event().wait()  # until the interrupt
    except Enough:
        pass
    finally:
        for row in rows[:ROWS]:
            log.write(f"row {row}\n")
        log.write(f"ending {ending}\n")


def read_two_tables(take):
    def read():
        obj = base.Sorvane2("A", take)
        obj.set_query("I020")
        obj.set_query("I080")
        obj.start_query()

    return read


def pour(feed, name):
    """Rows without end, a little at a time, so that the receive thread is always busy."""
    n = 0
    while True:
        feed.push(*(f"A,{name},{n + i}" for i in range(50)))
        n += 50
        time.sleep(0.001)


def interrupt():
    # A moment for the main thread to be back in the reader, as when a user presses Ctrl-C.
    time.sleep(0.05)
    os.kill(os.getpid(), signal.SIGINT)


main()
