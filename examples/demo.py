"""The main job: start the local service, log in, and print the live rows of a few stock codes
that ``start_query`` delivers for a few seconds; end with the row count and the rate.

Run from the repository root:  pip install ".[test]" ./sibling && python examples/demo.py
Options: --seconds N (default 5), --codes 2330|2317|2454. Ctrl-C stops it early.

It needs a message-queue broker on 127.0.0.1:5672 whose default guest user works on loopback
(see the README). The account comes from the service's configuration ("demo_login"), or from
SORVANE_DEMO_ACCOUNT and SORVANE_DEMO_PASSWORD.
"""

import argparse
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CONFIG = os.path.join(ROOT, "service", "demo.json")
BROKER = ("127.0.0.1", 5672)
NO_BROKER = """no message-queue broker answers on {0}:{1}. Start one, for instance:
  Debian/Ubuntu:  apt-get install rabbitmq-server && rabbitmq-server -detached
  a container:    docker run -d --rm -p 127.0.0.1:5672:5672 rabbitmq:3"""


class Enough(Exception):
    """Raised by the callback once the demo has shown enough: it ends start_query."""


def broker_answers(address, timeout=2.0):
    try:
        socket.create_connection(address, timeout).close()
        return True
    except OSError:
        return False


def start_service(timeout=30.0):
    """The service as a child process, and the JSON line it prints once it answers."""
    child = subprocess.Popen([sys.executable, "-m", "service", "--config", CONFIG], cwd=ROOT,
                             stdout=subprocess.PIPE, text=True)
    line = []
    reader = threading.Thread(target=lambda: line.append(child.stdout.readline()), daemon=True)
    reader.start()
    reader.join(timeout)
    if not line or not line[0].strip():
        child.kill()
        child.wait()
        raise SystemExit("the local service did not start (its messages are above)")
    return child, json.loads(line[0])


def stop_service(child):
    if child.poll() is None:
        child.terminate()
        try:
            child.wait(10)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()


def stream(info, account, password, codes, seconds):
    import base

    address = info["https"]
    result = base.Sorvane_Login(account, password, address, info["broker"], address, address)
    print(f"login: {result}  (status {base.mc_status!r})")
    if result != 1:
        return
    quotes = base.Sorvane(codes, "Stock", "I020")
    print(f"subscribed: {quotes.prodid}  table I020")

    count = 0
    started = time.monotonic()
    deadline = started + seconds

    def show(fields):
        nonlocal count
        if fields == [-4]:
            print("the stream reported a failure")
            return
        count += 1
        print("row:", " ".join(fields))
        if time.monotonic() >= deadline:
            raise Enough

    quotes.set_call_back_function(show)
    try:
        quotes.start_query()
    except Enough:
        pass
    except KeyboardInterrupt:
        print("interrupted")
    elapsed = time.monotonic() - started
    print(f"{count} rows in {elapsed:.1f} s ({count / elapsed:.1f} rows/s)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=5.0)
    parser.add_argument("--codes", default="2330|2317|2454")
    args = parser.parse_args()
    if not broker_answers(BROKER):
        print(NO_BROKER.format(*BROKER), file=sys.stderr)
        return 1
    with open(CONFIG, encoding="utf-8") as handle:
        demo_login = json.load(handle).get("demo_login", {})
    account = os.environ.get("SORVANE_DEMO_ACCOUNT", demo_login.get("account", ""))
    password = os.environ.get("SORVANE_DEMO_PASSWORD", demo_login.get("password", ""))

    child = None
    try:
        child, info = start_service()
        os.environ["REQUESTS_CA_BUNDLE"] = info["ca_file"]
        os.environ["NO_PROXY"] = os.environ["no_proxy"] = "127.0.0.1,localhost"
        stream(info, account, password, args.codes, args.seconds)
    except KeyboardInterrupt:
        print("interrupted")
    finally:
        signal.signal(signal.SIGINT, signal.SIG_IGN)  # a second Ctrl-C does not cut the clean-up
        if child is not None:
            stop_service(child)
    return 0


if __name__ == "__main__":
    sys.exit(main())
