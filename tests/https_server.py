"""A real HTTPS server on 127.0.0.1 for the tests.

``serve()`` starts one server with a throw-away certificate authority (made
with ``trustme``; the server certificate is for "localhost" and "127.0.0.1"),
points ``REQUESTS_CA_BUNDLE`` at that authority so the ``requests`` package
verifies the server as usual, and stops the server and restores the
environment on exit.

The server answers from a table keyed by (method, path) that the tests fill
with ``route()``; every other request gets 404 with a short text body.  Every
request is recorded as a :class:`Request`, with its path and query raw as
sent and its form fields in order.
"""

import contextlib
import http.server
import json as jsonlib
import os
import socket
import ssl
import tempfile
import threading
import time
import urllib.parse
from dataclasses import dataclass, field

import trustme

#: Longest answer delay a route may ask for, in seconds.
MAX_DELAY = 5.0
_UNSET = object()


@dataclass
class Reply:
    """One answer.  ``body`` is bytes or text (sent as UTF-8); ``json`` (any
    value) replaces it with its JSON text and the type "application/json".

    ``delay``: seconds to wait before answering.  ``drop``: close the
    connection without any answer.  ``truncate``: announce the whole body
    but send only its first ``truncate`` bytes, then close.  ``chunks``: send
    these pieces (bytes or text) with chunked transfer encoding instead of
    ``body``.
    """

    status: int = 200
    body: object = b""
    content_type: object = None
    headers: dict = field(default_factory=dict)
    delay: float = 0.0
    drop: bool = False
    truncate: object = None
    chunks: object = None
    json: object = _UNSET

    def __post_init__(self):
        if not 0 <= self.delay <= MAX_DELAY:
            raise ValueError(f"delay must be within 0..{MAX_DELAY} s")
        if self.json is not _UNSET:
            self.body = jsonlib.dumps(self.json)
            if self.content_type is None:
                self.content_type = "application/json"
        if isinstance(self.body, str):
            self.body = self.body.encode("utf-8")
        if self.content_type is None:
            self.content_type = "text/plain; charset=utf-8"
        if self.chunks is not None:
            self.chunks = [c.encode("utf-8") if isinstance(c, str) else c for c in self.chunks]


@dataclass
class Request:
    """One request as the server saw it."""

    method: str
    target: str            # the request target, raw: path and query
    path: str              # raw path, percent-encoding kept, no query
    query: str             # raw query text after "?", "" when none
    headers: list          # (name, value) pairs in the order sent
    body: bytes
    form: list             # (name, value) pairs of a form-encoded body, in order

    def header(self, name, default=None):
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return default

    @property
    def query_pairs(self):
        return urllib.parse.parse_qsl(self.query, keep_blank_values=True)


def _form_fields(content_type, body):
    if not (content_type or "").lower().startswith("application/x-www-form-urlencoded"):
        return []
    return urllib.parse.parse_qsl(
        body.decode("latin-1"), keep_blank_values=True, encoding="utf-8", errors="replace")


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 10  # a silent client does not hold a server thread for long

    def log_message(self, format, *args):
        pass

    def _serve(self):
        self.close_connection = True
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        path, _, query = self.path.partition("?")
        request = Request(
            method=self.command,
            target=self.path,
            path=path,
            query=query,
            headers=list(self.headers.items()),
            body=body,
            form=_form_fields(self.headers.get("Content-Type"), body),
        )
        reply = self.server.owner._answer(request)
        if reply.delay:
            time.sleep(reply.delay)
        if reply.drop:
            return
        self.send_response(reply.status)
        self.send_header("Content-Type", reply.content_type)
        for name, value in reply.headers.items():
            self.send_header(name, value)
        self.send_header("Connection", "close")
        if reply.chunks is not None:
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for piece in reply.chunks:
                if piece:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
            return
        self.send_header("Content-Length", str(len(reply.body)))
        self.end_headers()
        if self.command == "HEAD":
            return
        if reply.truncate is not None:
            self.wfile.write(reply.body[:reply.truncate])
        else:
            self.wfile.write(reply.body)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = _serve


class _TLSServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, context, owner):
        self.ssl_context = context
        self.owner = owner
        super().__init__(("127.0.0.1", 0), _Handler)

    def finish_request(self, request, client_address):
        # The handshake runs here, on the connection's own thread, so a client
        # that never completes it cannot stall the accept loop.
        request.settimeout(10)
        try:
            tls = self.ssl_context.wrap_socket(request, server_side=True)
        except OSError:
            return  # client hung up or refused the certificate
        try:
            self.RequestHandlerClass(tls, client_address, self)
        finally:
            with contextlib.suppress(OSError):
                tls.shutdown(socket.SHUT_WR)
            tls.close()

    def handle_error(self, request, client_address):
        pass  # a client that goes away mid-answer is not a server fault


class HttpsServer:
    """The running server: routes, request records and addresses.

    ``address`` is "127.0.0.1:PORT"; ``unreachable`` is an address on
    127.0.0.1 whose port refuses connections; ``ca_file`` is the PEM file of
    the certificate authority.
    """

    def __init__(self, ca_file):
        ca = trustme.CA()
        ca.cert_pem.write_to_path(ca_file)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ca.issue_cert("localhost", "127.0.0.1").configure_cert(context)
        self.ca_file = ca_file
        self._cond = threading.Condition()
        self._routes = {}
        self._requests = []
        self._httpd = _TLSServer(context, self)
        self.port = self._httpd.server_address[1]
        self.address = f"127.0.0.1:{self.port}"
        # Bound but never listening: a connection to this port is refused.
        self._refuser = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._refuser.bind(("127.0.0.1", 0))
        self.unreachable = f"127.0.0.1:{self._refuser.getsockname()[1]}"
        self._thread = threading.Thread(
            target=self._httpd.serve_forever, kwargs={"poll_interval": 0.05},
            name="test-https-server", daemon=True)
        self._thread.start()

    def url(self, path):
        return f"https://{self.address}{path}"

    def route(self, method, path, *, handler=None, **reply):
        """Answer ``method`` ``path`` (raw, no query) with ``Reply(**reply)``,
        or with what ``handler(request)`` returns (a Reply) for each request."""
        answer = handler if handler is not None else Reply(**reply)
        with self._cond:
            self._routes[(method.upper(), path)] = answer

    def clear(self):
        """Forget every route and every recorded request."""
        with self._cond:
            self._routes.clear()
            self._requests.clear()

    @property
    def requests(self):
        with self._cond:
            return list(self._requests)

    def requests_to(self, path, method=None):
        return [r for r in self.requests
                if r.path == path and (method is None or r.method == method.upper())]

    def wait_requests(self, count, timeout=5.0):
        """Wait until ``count`` requests were recorded; return them all."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while len(self._requests) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(
                        f"https: {len(self._requests)} of {count} requests in {timeout} s")
                self._cond.wait(left)
            return list(self._requests)

    def _answer(self, request):
        with self._cond:
            self._requests.append(request)
            self._cond.notify_all()
            answer = self._routes.get((request.method, request.path))
            if answer is None:
                answer = self._routes.get(
                    (request.method, urllib.parse.unquote(request.path)))
        if answer is None:
            return Reply(status=404, body=f"no route for {request.method} {request.path}\n")
        return answer(request) if callable(answer) else answer

    def close(self):
        self._httpd.shutdown()
        self._httpd.server_close()
        self._refuser.close()
        self._thread.join(5)


@contextlib.contextmanager
def serve():
    """Run one server; ``requests`` trusts its authority while it runs."""
    saved = {name: os.environ.get(name) for name in ("REQUESTS_CA_BUNDLE", "NO_PROXY", "no_proxy")}
    with tempfile.TemporaryDirectory(prefix="test-https-") as tmp:
        server = HttpsServer(os.path.join(tmp, "ca.pem"))
        os.environ["REQUESTS_CA_BUNDLE"] = server.ca_file
        no_proxy = ",".join(filter(None, [saved["NO_PROXY"] or saved["no_proxy"], "127.0.0.1", "localhost"]))
        os.environ["NO_PROXY"] = os.environ["no_proxy"] = no_proxy
        try:
            yield server
        finally:
            server.close()
            for name, value in saved.items():
                if value is None:
                    os.environ.pop(name, None)
                else:
                    os.environ[name] = value
