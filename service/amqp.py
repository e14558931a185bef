"""The service's side of the broker: the live exchange, the publisher of synthetic rows (and
their record), and the status responder. Each runs on its own thread with its own connection."""

import datetime
import logging
import threading
import time
import warnings

import pika
from Sorvane.protocol import routing_key

from . import feeds

log = logging.getLogger("service.amqp")

warnings.filterwarnings("ignore", message="BlockingConnection is deprecated",
                        category=DeprecationWarning, module=r"service\.amqp")


def connect(broker):
    return pika.BlockingConnection(pika.ConnectionParameters(
        host=broker.host, port=broker.port, virtual_host=broker.vhost,
        credentials=pika.PlainCredentials(broker.user, broker.password, erase_on_connect=True),
        heartbeat=10, connection_attempts=1, socket_timeout=5))


def day_text(moment):
    return moment.strftime("%Y%m%d")


def time_text(moment):
    return moment.strftime("%H:%M:%S.%f")


class Publisher(threading.Thread):
    """Publishes one row of each product in each feed every 1/rate seconds, records it first
    and sends it under every subscription code that carries it."""

    def __init__(self, config, record, market, exchange):
        super().__init__(name="service-publisher", daemon=True)
        self._config = config
        self._record = record
        self._market = market
        self._exchange = exchange
        self._halt = threading.Event()
        self.error = None
        self._seq = {}

    def products(self, kind):
        if kind == feeds.LISTED:
            return [code for codes in self._config.products.values() for code in codes]
        return [kind]

    def next_seq(self, day, feed, product):
        key = (day, feed, product)
        if key not in self._seq:
            self._seq[key] = self._record.last_seq(day, feed, product)
        self._seq[key] += 1
        return self._seq[key]

    def rows_at(self, moment):
        """One round: (record entry, [routing keys]) for every product of every feed."""
        day, stamp, clock = day_text(moment), moment.timestamp(), time_text(moment)
        made = []
        for feed in feeds.FEEDS:
            for product in self.products(feed.products):
                seq = self.next_seq(day, feed.method, product)
                trial = feeds.trial_flag(seq)
                row = feed.make(self._market, product, clock, seq, trial)
                keys = [routing_key(feed.method, code, product + feed.key_suffix)
                        for code, real_only in feed.codes if not (real_only and trial == "1")]
                made.append(((day, stamp, feed.method, product, seq, row), keys))
        return made

    def seed(self, days):
        """Writes a short synthetic session for each of the past ``days`` calendar days that the
        record lacks, so the day-by-day recovery has days to answer from."""
        today = datetime.datetime.now().replace(hour=9, minute=0, second=0, microsecond=0)
        for back in range(1, days + 1):
            opening = today - datetime.timedelta(days=back)
            if self._record.has_day(day_text(opening)):
                continue
            entries = []
            for minute in range(3):
                entries += [entry for entry, _keys in self.rows_at(opening + datetime.timedelta(minutes=minute))]
            self._record.add(entries)

    def run(self):
        try:
            connection = connect(self._config.broker)
            channel = connection.channel()
            period = 1.0 / self._config.rows_per_second
            due = time.monotonic()
            while not self._halt.is_set():
                made = self.rows_at(datetime.datetime.now())
                self._record.add([entry for entry, _keys in made])
                for entry, keys in made:
                    body = entry[-1].encode("utf-8")
                    for key in keys:
                        channel.basic_publish(self._exchange, key, body)
                due += period
                connection.sleep(max(0.0, due - time.monotonic()))
            connection.close()
        except Exception as error:  # reported by the service's main loop
            self.error = error
            log.error("publisher stopped: %r", error)

    def stop(self):
        self._halt.set()


class StatusResponder(threading.Thread):
    """Answers each status request with "<state> <remaining quota> <level>" for the account the
    broker stamped on it (the message's user id, which the broker checks against the login of
    the connection that sent it); an unknown or unstamped account gets "unknown"."""

    def __init__(self, config, queue):
        super().__init__(name="service-status", daemon=True)
        self._config = config
        self._queue = queue
        self._connection = None
        self._channel = None
        self.ready = threading.Event()
        self.error = None

    def answer(self, account):
        entry = self._config.accounts.get(account) if account else None
        if entry is None:
            return "unknown"
        return f"ok {entry.quota} {entry.level}"

    def run(self):
        try:
            self._connection = connect(self._config.broker)
            channel = self._channel = self._connection.channel()
            channel.queue_declare(self._queue, exclusive=True)

            def on_request(ch, method, properties, body):
                if properties.reply_to:
                    ch.basic_publish("", properties.reply_to, self.answer(properties.user_id).encode(),
                                     pika.BasicProperties(correlation_id=properties.correlation_id))

            channel.basic_consume(self._queue, on_request, auto_ack=True)
            self.ready.set()
            channel.start_consuming()
            self._connection.close()
        except Exception as error:  # reported by the service's main loop
            self.error = error
            log.error("status responder stopped: %r", error)
        finally:
            self.ready.set()

    def stop(self):
        connection, channel = self._connection, self._channel
        if connection is not None and channel is not None and connection.is_open:
            # The only call of a blocking connection that another thread may make.
            connection.add_callback_threadsafe(channel.stop_consuming)


def declare_exchange(broker, exchange):
    connection = connect(broker)
    connection.channel().exchange_declare(exchange, "topic")
    connection.close()


def delete_exchange(broker, exchange):
    connection = connect(broker)
    connection.channel().exchange_delete(exchange)
    connection.close()
