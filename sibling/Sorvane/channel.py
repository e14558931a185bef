"""Channel: one AMQP 0-9-1 connection to the message-queue server, the account's status request
over it, and the live feeds as iterators of row texts.

A channel is made, used and closed by one thread: pika's blocking connection is not thread-safe,
so each receive thread opens its own channel and a channel refuses to be used from another
thread. A channel never raises for a refused login or an unreachable broker: ``rtn_status`` tells
what happened, and ``get_status`` and ``close`` work on a channel that never connected.

The blocking connection is kept, although pika 1.5 marks it deprecated for its thread-safe
``Connection``: consuming through it delivered 87k rows/s against 63k (medians of three rounds
of 200k rows; ``bench/broker_bench.py --adapters`` measures both), and the heartbeat stall the
thread-safe one avoids cannot happen here, since the only code between two rows is the receive
thread's put on an unbounded queue. Its deprecation warning is silenced for this module's calls
only.
"""

import logging
import operator
import ssl
import threading
import time
import uuid
import warnings

import pika
from pika import exceptions as amqp_errors

from . import protocol, settings

__all__ = ["Channel", "ChannelError", "CONNECTED", "LOGIN_REFUSED", "VHOST_REFUSED",
           "UNREACHABLE", "NO_ANSWER", "NOT_CONNECTED"]

#: Values of ``rtn_status``.
CONNECTED = 1        # logged in to the broker
LOGIN_REFUSED = 2    # the broker refused the account or the password
VHOST_REFUSED = 3    # the account may not use the virtual host (SORVANE_VHOST)
UNREACHABLE = 4      # no broker answered at the address (refused, unknown host, timed out, no AMQP)

#: Status texts without a second field: no quota known.
NO_ANSWER = "no-answer"          # the service did not answer within SORVANE_STATUS_TIMEOUT
NOT_CONNECTED = "not-connected"  # the channel has no connection to ask over

log = logging.getLogger("Sorvane.channel")

# Only warnings raised on behalf of this module's own calls; a user's filters are untouched.
warnings.filterwarnings("ignore", message="BlockingConnection is deprecated",
                        category=DeprecationWarning, module=r"Sorvane\.channel")


_body = operator.itemgetter(2)  # of pika's (method, properties, body)
_decode = operator.methodcaller("decode", "utf-8", "replace")


class ChannelError(RuntimeError):
    """A channel used against its rules: not connected, no subscription declared, another thread."""


def _parameters(host, port, account, password, config):
    ssl_options = None
    if config.tls:
        context = ssl.create_default_context(cafile=config.tls_ca or None)
        ssl_options = pika.SSLOptions(context, server_hostname=host)
    return pika.ConnectionParameters(
        host=host, port=port, virtual_host=config.vhost,
        credentials=pika.PlainCredentials(account, password, erase_on_connect=True),
        heartbeat=config.heartbeat,
        tcp_options={"TCP_USER_TIMEOUT": config.tcp_user_timeout_ms},
        socket_timeout=config.connect_timeout, stack_timeout=config.connect_timeout * 2,
        connection_attempts=1, ssl_options=ssl_options)


def _connect(parameters):
    """The connection, or the ``rtn_status`` that says why there is none."""
    try:
        return pika.BlockingConnection(parameters), CONNECTED
    except (amqp_errors.ProbableAuthenticationError, amqp_errors.AuthenticationError):
        return None, LOGIN_REFUSED
    except amqp_errors.ProbableAccessDeniedError:
        return None, VHOST_REFUSED
    except (amqp_errors.AMQPConnectionError, OSError) as error:
        log.warning("no broker at %s:%s: %s", parameters.host, parameters.port, error)
        return None, UNREACHABLE


class Channel:
    def __init__(self, host, port, account, password):
        self._owner = threading.get_ident()
        self._config = settings.load()
        self._account = account
        self._code = None
        self._products = ()
        self._feed_channel = None
        self._connection, self.rtn_status = _connect(
            _parameters(host, port, account, password, self._config))

    # ----- the rules of use ------------------------------------------------------------------

    def _own_thread(self):
        if threading.get_ident() != self._owner:
            raise ChannelError("a channel is used only by the thread that opened it")

    def _open_connection(self):
        self._own_thread()
        if self._connection is None or not self._connection.is_open:
            raise ChannelError(f"the channel is not connected (rtn_status {self.rtn_status})")
        return self._connection

    # ----- status and close ------------------------------------------------------------------

    def get_status(self, what):
        """The service's status text for the account (its second blank-separated field is the
        remaining subscription quota), asked on the status queue with the answer on direct
        reply-to. The broker stamps the request with the account it logged in, so the service
        answers for that account only. ``NO_ANSWER`` or ``NOT_CONNECTED`` when there is none."""
        if self._connection is None or not self._connection.is_open:
            return NOT_CONNECTED
        connection = self._open_connection()
        config = self._config
        answers = []
        correlation = uuid.uuid4().hex
        try:
            amqp = connection.channel()
            try:
                def on_answer(_channel, _method, properties, body):
                    if properties.correlation_id == correlation:
                        answers.append(body.decode("utf-8", "replace"))

                amqp.basic_consume(protocol.DIRECT_REPLY_TO, on_answer, auto_ack=True)
                amqp.basic_publish("", config.status_queue, str(what).encode("utf-8"),
                                   pika.BasicProperties(
                                       reply_to=protocol.DIRECT_REPLY_TO, correlation_id=correlation,
                                       user_id=self._account,
                                       expiration=str(int(config.status_timeout * 1000))))
                deadline = time.monotonic() + config.status_timeout
                while not answers:
                    left = deadline - time.monotonic()
                    if left <= 0:
                        break
                    connection.process_data_events(time_limit=left)
            finally:
                if amqp.is_open:
                    amqp.close()
        except amqp_errors.AMQPError as error:
            log.warning("status request failed: %r", error)
            return NO_ANSWER
        return answers[0] if answers else NO_ANSWER

    def close(self):
        """Closes the connection; nothing to do on a channel that never connected."""
        if self._connection is None:
            return
        self._own_thread()
        self._close_feed()
        connection, self._connection = self._connection, None
        if connection.is_open:
            try:
                connection.close()
            except amqp_errors.AMQPError:
                pass  # already going down: nothing is left to release

    # ----- live feeds ------------------------------------------------------------------------

    def set_product_info(self, code, products):
        """Declares what the next feed call delivers: the rows of ``products`` (product code
        texts) under the subscription ``code``."""
        if not isinstance(code, str) or not all(isinstance(p, str) for p in products):
            raise TypeError("set_product_info takes a code text and a list of product texts")
        self._code = code
        self._products = tuple(products)

    def _feed(self, method):
        """Binds a new server-named, exclusive, auto-delete queue to the live exchange with one
        key per declared product and returns the iterator of its rows. It ends when the broker
        cancels the consumer and raises when the connection is lost."""
        connection = self._open_connection()
        if self._code is None:
            raise ChannelError("set_product_info must declare the subscription first")
        self._close_feed()
        config = self._config
        amqp = self._feed_channel = connection.channel()
        queue = amqp.queue_declare("", exclusive=True, auto_delete=True).method.queue
        for product in self._products:
            amqp.queue_bind(queue, config.exchange,
                            routing_key=protocol.routing_key(method, self._code, product))
        # Built from C-level iterators: per row no Python frame runs besides pika's own.
        return map(_decode, map(_body, amqp.consume(queue, auto_ack=True)))

    def _close_feed(self):
        """The previous feed's AMQP channel, whose consumer has ended or been left."""
        amqp, self._feed_channel = self._feed_channel, None
        if amqp is not None and amqp.is_open:
            try:
                amqp.close()
            except amqp_errors.AMQPError:
                pass

    def i020(self):
        return self._feed("i020")

    def i080(self):
        return self._feed("i080")

    def i030(self):
        return self._feed("i030")

    def i060(self):
        return self._feed("i060")

    def kbar(self):
        return self._feed("kbar")

    def f06(self):
        return self._feed("f06")

    def f03(self):
        return self._feed("f03")

    def f03_tpex(self):
        return self._feed("f03_tpex")

    def f04(self):
        return self._feed("f04")

    def ohl(self):
        return self._feed("ohl")
