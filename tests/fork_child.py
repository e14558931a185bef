"""A program that forks while a receive thread runs; test_producer_count.py runs it.

Usage: python fork_child.py READER ADDRESS

The parent process logs in, takes one row through quote_on_notify (its receive thread then
waits in a blocked feed) and forks. The forked child, where that thread does not exist, reads
with READER:
  same       the parent's generator, whose stream has no thread in the child
  generator  a new quote_on_notify, whose new feed plays two rows and ends its thread
  callback   start_query, with the same new feed
and prints what it was given as one JSON line. The forked child ends itself by SIGALRM if the
reader never returns. The parent prints "child status N" with the child's wait status.
"""

import json
import os
import signal
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "sibling"))

from sorvane_script import Released, script  # noqa: E402

import base  # noqa: E402

CHILD_ALARM = 10


def main():
    reader, address = sys.argv[1:3]
    script.rtn_status = 1
    script.status = "ok 100"
    if base.Sorvane_Login("user", "secret", address, "127.0.0.1:5672", address, address) != 1:
        raise SystemExit("login refused")
    obj = base.Sorvane("A", "Stock", "I020", True)
    script.feed("i020", ["A,parent,0"], then="block")
    first = obj.quote_on_notify()
    if next(first) != ["A", "parent", "0"]:
        raise SystemExit("the parent's row did not arrive")

    sys.stdout.flush()
    pid = os.fork()
    if pid == 0:
        signal.alarm(CHILD_ALARM)
        script.feed("i020", ["A,child,1", "A,child,2"], then=Released("feed over"))
        given = []
        if reader == "same":
            given = list(first)
        elif reader == "generator":
            given = list(obj.quote_on_notify())
        else:
            obj.set_call_back_function(given.append)
            obj.start_query()
        print(json.dumps(given), flush=True)
        os._exit(0)
    _, status = os.waitpid(pid, 0)
    print("child status", status, flush=True)


main()
