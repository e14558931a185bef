"""The HTTPS side of the service: the login, basic-data and recovery servers on one address.

Built on the standard library's threading HTTP server with TLS from ``ssl``: a well-kept server
that needs nothing beyond the interpreter. The certificate comes from a throw-away authority made
with ``trustme`` whose file clients trust through ``REQUESTS_CA_BUNDLE``.

Answers: JSON, or text records one per line with fields split at ",". A request names products
as codes joined by "|" (a suffix after "/" is ignored); codes and days reach the record only as
query parameters.
"""

import datetime
import http.server
import json
import logging
import secrets
import ssl
import threading
import urllib.parse

import trustme
from Sorvane import protocol

from . import feeds
from .config import password_matches

log = logging.getLogger("service.web")

API = "/api/sorvane/"
#: The library version the server offers to the version check.
LIBRARY_VERSION = "0.0.17"
#: Largest request body read, in bytes.
MAX_BODY = 64 * 1024


class BadRequest(ValueError):
    pass


def _codes(text):
    return [piece.split("/")[0] for piece in text.split("|")]


def _day(text):
    try:
        return datetime.datetime.strptime(text, "%Y%m%d").strftime("%Y%m%d")
    except ValueError:
        raise BadRequest(f"not a day (YYYYMMDD): {text!r}") from None


def _moment(text, today):
    """"YYYYMMDDHHMMSS", or "HHMMSS" for today, as epoch seconds."""
    try:
        if len(text) == 6:
            clock = datetime.datetime.strptime(text, "%H%M%S").time()
            return datetime.datetime.combine(today, clock).timestamp()
        return datetime.datetime.strptime(text, "%Y%m%d%H%M%S").timestamp()
    except ValueError:
        raise BadRequest(f"not a time (YYYYMMDDHHMMSS or HHMMSS): {text!r}") from None


class Endpoints:
    """Every path the module and the sibling package ask for, answered from the configuration,
    the market's state and the record."""

    def __init__(self, config, record, market):
        self._config = config
        self._record = record
        self._market = market
        self._logins = {}  # account -> check_time of its latest login
        self._lock = threading.Lock()
        self.posts = {
            "login.php": self.login,
            "check_version.php": lambda form: {"latest": LIBRARY_VERSION},
            "login_status.php": self.login_status,
            "dunmere_permission.php": self.permission,
            "get_date.php": lambda form: datetime.date.today().strftime("%Y%m%d"),
            "get_recovery_last_new.php": self.recovery_last,
            "get_recovery_b_new.php": self.recovery_today,
            "get_recovery2d_new.php": self.recovery_between,
            "get_some_days.php": self.recovery_day,
            "getKbar.php": self.kbar,
            "getF09.php": self.fix_prices,
        }
        #: Paths made of a prefix, the product type and ".php".
        self.typed_posts = {"getOHL_": self.ohl, "getProduct_": self.product_info,
                            "getAfterHours_": self.after_hours}
        self.typed_gets = {"getList_": self.product_list}
        assert protocol.LOGIN_PATH == API + "login.php"

    # ----- routing ---------------------------------------------------------------------------

    def answer(self, method, path, form):
        """(status, value): a value that is text goes as text, any other as JSON."""
        if not path.startswith(API):
            return 404, f"no such path: {path}\n"
        name = path[len(API):]
        handler, args = None, (form,)
        if method == "POST" and name in self.posts:
            handler = self.posts[name]
        else:
            table = self.typed_posts if method == "POST" else self.typed_gets if method == "GET" else {}
            for prefix, typed in table.items():
                if name.startswith(prefix) and name.endswith(".php"):
                    handler, args = typed, (urllib.parse.unquote(name[len(prefix):-4]), form)
        if handler is None:
            return 404, f"no such path: {method} {path}\n"
        try:
            result = handler(*args)
        except ValueError as error:  # BadRequest, and numbers that are not
            return 400, f"{error}\n"
        except KeyError as error:
            return 400, f"missing form field {error}\n"
        return result if isinstance(result, tuple) else (200, result)

    # ----- login server ----------------------------------------------------------------------

    def login(self, form):
        account = self._config.accounts.get(form["account"])
        if account is None or not password_matches(form["password"], account.password_hash):
            return 401, {"status": "refused"}
        check_time = datetime.datetime.now().strftime("%Y%m%d%H%M%S%f") + secrets.token_hex(2)
        with self._lock:
            self._logins[form["account"]] = check_time
        return 200, {"check_time": check_time}

    def login_status(self, form):
        account, _, check_time = form["session"].rpartition(".")
        with self._lock:
            latest = self._logins.get(account)
        if latest is None:
            return "unknown"
        return protocol.LOGIN_CURRENT if latest == check_time else "replaced"

    def permission(self, form):
        account = self._config.accounts.get(form["email"])
        return account.level if account is not None else "0"

    # ----- basic data ------------------------------------------------------------------------

    def product_list(self, ptype, form):
        return list(self._config.products.get(ptype, {}))

    def _known(self, ptype, prod):
        listed = self._config.products.get(ptype, {})
        return [code for code in _codes(prod) if code in listed or code in (feeds.TAIEX, feeds.ORDER_SUM)]

    def ohl(self, ptype, form):
        m = self._market
        return [[code, f"{m.open[code]:.2f}", f"{m.high[code]:.2f}", f"{m.low[code]:.2f}"]
                for code in self._known(ptype, form["prod"])]

    def product_info(self, ptype, form):
        return [{"code": code, "type": ptype, "reference_price": self._market.reference[code]}
                for code in self._known(ptype, form["prod"])]

    def after_hours(self, ptype, form):
        m = self._market
        return [[code, f"{m.price[code]:.2f}", m.volume[code] // 10]
                for code in self._known(ptype, form["prod"])]

    def fix_prices(self, form):
        m = self._market
        return [[code, f"{m.price[code]:.2f}"] for code in _codes(form["prod"]) if code in m.reference]

    # ----- recovery --------------------------------------------------------------------------

    def _feed(self, form):
        products = _codes(form["product"])
        return feeds.feed_of_table(form["table"], products), products

    @staticmethod
    def _today():
        return datetime.date.today().strftime("%Y%m%d")

    def recovery_today(self, form):
        feed, products = self._feed(form)
        return "\n".join(self._record.day_rows(self._today(), feed, products)) if feed else ""

    def recovery_last(self, form):
        feed, products = self._feed(form)
        return "\n".join(self._record.latest(self._today(), feed, products)) if feed else ""

    def recovery_between(self, form):
        feed, products = self._feed(form)
        today = datetime.date.today()
        start, end = _moment(form["time_start"], today), _moment(form["time_end"], today)
        return "\n".join(self._record.between(start, end, feed, products)) if feed else ""

    def recovery_day(self, form):
        feed, products = self._feed(form)
        day = _day(form["mydate"])
        return "\n".join(self._record.day_rows(day, feed, products)) if feed else ""

    def kbar(self, form):
        bars = [row.split(",") for row in self._record.day_rows(self._today(), "kbar", _codes(form["product"]))]
        count = int(form.get("num") or 0)
        return bars[-count:] if count > 0 else bars


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 10

    def setup(self):
        # The TLS handshake runs on the connection's own thread, never in the accept loop.
        self.request.settimeout(self.timeout)
        self.request.do_handshake()
        super().setup()

    def log_message(self, format, *args):
        log.debug("%s " + format, self.client_address[0], *args)

    def _serve(self):
        self.close_connection = True
        length = int(self.headers.get("Content-Length") or 0)
        if length > MAX_BODY:
            return self._send(413, "request too large\n")
        body = self.rfile.read(length) if length > 0 else b""
        path, _, _query = self.path.partition("?")
        form = dict(urllib.parse.parse_qsl(body.decode("latin-1"), keep_blank_values=True,
                                           encoding="utf-8", errors="replace"))
        status, value = self.server.endpoints.answer(self.command, path, form)
        self._send(status, value)

    def _send(self, status, value):
        if isinstance(value, str):
            body, kind = value.encode("utf-8"), "text/plain; charset=utf-8"
        else:
            body, kind = json.dumps(value).encode("utf-8"), "application/json"
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)

    do_GET = do_POST = _serve


class HttpsServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, host, port, endpoints, ca_file):
        authority = trustme.CA()
        authority.cert_pem.write_to_path(ca_file)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        authority.issue_cert("localhost", "127.0.0.1").configure_cert(context)
        self.endpoints = endpoints
        self.ca_file = ca_file
        super().__init__((host, port), _Handler)
        self.socket = context.wrap_socket(self.socket, server_side=True, do_handshake_on_connect=False)

    @property
    def address(self):
        host, port = self.server_address[:2]
        return f"{host}:{port}"

    def handle_error(self, request, client_address):
        log.debug("connection from %s ended with an error", client_address[0], exc_info=True)
