"""Settings of the package, read from the environment each time a login or a channel is made.

Every address comes from the caller (the login server's and the broker's host and port); these
settings say how to talk to them. No credential is a setting: the account and password are the
caller's.
"""

import os
from dataclasses import dataclass, fields


@dataclass(frozen=True)
class Settings:
    #: SORVANE_VHOST: the broker's virtual host.
    vhost: str = "/"
    #: SORVANE_TLS: "1" for AMQP over TLS (certificate and host name checked against the
    #: system's authorities, or SORVANE_TLS_CA); plain TCP otherwise, meant for loopback.
    tls: bool = False
    #: SORVANE_TLS_CA: a PEM file of authorities to trust instead of the system's.
    tls_ca: str = ""
    #: SORVANE_HEARTBEAT: AMQP heartbeat timeout in seconds. A heartbeat goes out every half
    #: of it; it is checked every heartbeat plus 5 s, and the connection is given up at the
    #: first check that finds nothing arrived since the one before: a hung broker whose host
    #: still acknowledges is noticed 15 s to 30 s after it hangs at 10 s. Near 10 s a caller
    #: that is slow to ask for the next row does not lose its connection.
    heartbeat: int = 10
    #: SORVANE_TCP_USER_TIMEOUT_MS: how long sent data may stay unacknowledged before the
    #: kernel drops the connection. With the heartbeat above, a broker whose packets stop
    #: arriving is cut within heartbeat/2 plus this (3 s to 8 s with the defaults;
    #: bench/dead_broker.py measures both cases).
    tcp_user_timeout_ms: int = 3000
    #: SORVANE_CONNECT_TIMEOUT: seconds for the TCP connection and for the AMQP handshake.
    connect_timeout: float = 5.0
    #: SORVANE_EXCHANGE: the topic exchange the live rows are published on.
    exchange: str = "sorvane.live"
    #: SORVANE_STATUS_QUEUE: the queue of the service's status responder.
    status_queue: str = "sorvane.status"
    #: SORVANE_STATUS_TIMEOUT: seconds to wait for the status answer.
    status_timeout: float = 3.0
    #: SORVANE_HTTP_TIMEOUT: seconds for each HTTPS exchange with the login server.
    http_timeout: float = 10.0
    #: SORVANE_CHECK_INTERVAL: seconds between two checks of the login's standing.
    check_interval: float = 60.0
    #: SORVANE_CHECK_MAX_INTERVAL: longest wait between checks while the server fails.
    check_max_interval: float = 900.0


def _convert(kind, text):
    if kind is bool:
        return text.strip().lower() in ("1", "true", "yes", "on")
    return kind(text)


def load(environ=None):
    """The settings: each field from SORVANE_<FIELD NAME> when set, else its default."""
    environ = os.environ if environ is None else environ
    values = {}
    for field in fields(Settings):
        text = environ.get("SORVANE_" + field.name.upper())
        if text is not None and text != "":
            try:
                values[field.name] = _convert(type(field.default), text)
            except ValueError:
                raise ValueError(f"SORVANE_{field.name.upper()}: not a valid value: {text!r}") from None
    made = Settings(**values)
    if made.heartbeat < 1 or made.tcp_user_timeout_ms < 0 or made.check_interval < 1:
        raise ValueError("SORVANE_HEARTBEAT and SORVANE_CHECK_INTERVAL must be >= 1, "
                         "SORVANE_TCP_USER_TIMEOUT_MS >= 0")
    return made
