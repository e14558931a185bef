"""A short session with the module: log in, subscribe, stream, query.

The service's servers are stood in for on this machine: a local HTTPS server with a throw-away
certificate authority (certificate checks stay on) and the scripted sibling package of the tests,
whose channel plays a few rows. Run from the repository root after `pip install ".[test]"`.
"""

import os
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(HERE, os.pardir, "tests")
sys.path[:0] = [os.path.join(TESTS, "sibling"), TESTS]

import https_server  # noqa: E402
from sorvane_script import script  # noqa: E402


def main():
    with https_server.serve() as server:
        server.route("GET", "/api/sorvane/getList_Stock.php", json=["2330", "2317"])
        server.route("POST", "/api/sorvane/get_recovery_last_new.php",
                     body="2330,09:00:00,590.0,1\n2330,09:00:05,591.0,2\n")
        script.feed("i020", ["2330,09:00:01,590.0,3", "2317,09:00:01,101.5,8", "2330,09:00:02,590.5,1"],
                    then=ConnectionError("end of the demo stream"))

        import base

        print("login:", base.Sorvane_Login("demo", "demo", server.address, "127.0.0.1:5672",
                                           server.address, server.address))
        quotes = base.Sorvane("2330|2317|9999", "Stock", "I020")
        print("subscribed:", quotes.prodid)
        print("last data:", quotes.get_last_data("Stock", "2330", "I020"))

        rows = []
        quotes.set_call_back_function(rows.append)
        done = threading.Event()
        threading.Thread(target=lambda: (quotes.start_query(), done.set()), daemon=True).start()
        done.wait(10)
        for row in rows:
            print("row:", row)
        script.reset()


if __name__ == "__main__":
    main()
