"""python -m service [--config FILE] [--state-dir DIR]: runs the local service on 127.0.0.1 until
interrupted (Ctrl-C or SIGTERM), then takes down what it made on the broker.

Once everything answers it prints one JSON line on standard output:
{"https": "127.0.0.1:PORT", "broker": "HOST:PORT", "ca_file": PATH, "exchange": ..., "status_queue": ...}
Clients trust the HTTPS servers with REQUESTS_CA_BUNDLE=<ca_file>. The exchange and the status
queue are named by SORVANE_EXCHANGE and SORVANE_STATUS_QUEUE, as for the sibling package.
"""

import argparse
import json
import logging
import os
import shutil
import signal
import sys
import tempfile
import threading

from Sorvane import settings as sibling_settings

from . import amqp, config as config_file, feeds, record as record_file, web

HERE = os.path.dirname(os.path.abspath(__file__))


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m service", description=__doc__.splitlines()[0])
    parser.add_argument("--config", default=os.path.join(HERE, "demo.json"), help="configuration file (JSON)")
    parser.add_argument("--state-dir", help="where the record and the authority file go "
                        "(default: a temporary folder removed at exit)")
    args = parser.parse_args(argv)
    logging.basicConfig(level=logging.WARNING, format="service: %(name)s: %(message)s")
    logging.getLogger("pika").setLevel(logging.CRITICAL)  # its failures are reported below

    stop = threading.Event()
    for signum in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, lambda *_: stop.set())

    config = config_file.load(args.config)
    names = sibling_settings.load()
    state_dir = args.state_dir or tempfile.mkdtemp(prefix="sorvane-service-")
    os.makedirs(state_dir, exist_ok=True)
    broker = config.broker
    try:
        amqp.declare_exchange(broker, names.exchange)
    except Exception as error:
        print(f"service: no broker answers at {broker.host}:{broker.port}: {error!r}", file=sys.stderr)
        return 2

    record = record_file.Record(os.path.join(state_dir, "record.sqlite3"))
    market = feeds.Market({code: price for codes in config.products.values() for code, price in codes.items()})
    publisher = amqp.Publisher(config, record, market, names.exchange)
    publisher.seed(config.seed_days)
    responder = amqp.StatusResponder(config, names.status_queue)
    responder.start()
    responder.ready.wait(10)
    server = web.HttpsServer(config.https_host, config.https_port, web.Endpoints(config, record, market),
                             os.path.join(state_dir, "ca.pem"))
    serving = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.2},
                               name="service-https", daemon=True)
    serving.start()
    if config.rows_per_second > 0:
        publisher.start()
    code = 0
    if responder.error is None:
        print(json.dumps({"https": server.address, "broker": f"{broker.host}:{broker.port}",
                          "ca_file": server.ca_file, "exchange": names.exchange,
                          "status_queue": names.status_queue}), flush=True)
        while not stop.wait(0.5):
            if publisher.error is not None or responder.error is not None:
                code = 1
                break
    else:
        code = 1

    publisher.stop()
    responder.stop()
    server.shutdown()
    server.server_close()
    if publisher.is_alive():
        publisher.join(5)
    responder.join(5)
    try:
        amqp.delete_exchange(broker, names.exchange)
    except Exception as error:
        logging.getLogger("service").warning("could not delete the exchange: %r", error)
    record.close()
    if not args.state_dir:
        shutil.rmtree(state_dir, ignore_errors=True)
    return code


if __name__ == "__main__":
    sys.exit(main())
