"""What the package and the service agree on: the login server's paths, the status request and
the routing keys of the live rows."""

#: Paths on the login server (form-encoded POST; answers are JSON or short texts).
LOGIN_PATH = "/api/sorvane/login.php"                 # account, password -> {"check_time": ...}
VERSION_PATH = "/api/sorvane/check_version.php"       # account, version -> {"latest": ...}
LOGIN_STATUS_PATH = "/api/sorvane/login_status.php"   # session -> LOGIN_CURRENT or another word

#: Answer of the login-status path while the session is the account's latest login.
LOGIN_CURRENT = "ok"

#: The broker's direct reply-to pseudo queue: the status answer comes back on it.
DIRECT_REPLY_TO = "amq.rabbitmq.reply-to"

#: The generator methods of a channel, each one feed of live rows.
FEED_METHODS = ("i020", "i080", "i030", "i060", "kbar", "f06", "f03", "f03_tpex", "f04", "ohl")

_KEY_SAFE = frozenset("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_")


def key_word(text):
    """One word of a routing key: letters, digits, "-" and "_" as they are, every other character
    as "%XX" per UTF-8 byte. So a product code can hold neither the word separator "." nor the
    wildcards "*" and "#": binding a code never subscribes to more than that code."""
    return "".join(ch if ch in _KEY_SAFE else "".join(f"%{b:02X}" for b in ch.encode("utf-8"))
                   for ch in text)


def routing_key(method, code, product):
    """The key of the rows of one product in one feed, e.g. "i020.IA2.2330" (the subscription
    code without its trailing blank: "F03 " gives "F03")."""
    return ".".join((key_word(method), key_word(code.strip()), key_word(product)))
