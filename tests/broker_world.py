"""What the end-to-end tests stand on: the broker on 127.0.0.1:5672, the local service as a child
process, broker users made with rabbitmqctl, a TCP forwarder a test can kill, and the client
program run in a clean interpreter with the real sibling package."""

import json
import os
import secrets
import select
import shutil
import socket
import subprocess
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
CLIENT = os.path.join(HERE, "e2e_client.py")
BROKER = ("127.0.0.1", 5672)
if ROOT not in sys.path:
    sys.path.append(ROOT)  # the service's own modules: its password digests


def broker_answers(timeout=1.0):
    try:
        socket.create_connection(BROKER, timeout).close()
        return True
    except OSError:
        return False


def real_sibling_missing():
    """Why the installed sibling package cannot serve the clients, or None when it can."""
    found = subprocess.run([sys.executable, "-I", "-c", "import Sorvane.channel, Sorvane.account; "
                            "print(Sorvane.__file__)"], capture_output=True, text=True, timeout=30)
    if found.returncode != 0:
        return "the sibling package is not installed (pip install ./sibling)"
    if os.path.commonpath([found.stdout.strip(), HERE]) == HERE:
        return "the clients would import the scripted stand-in"
    return None


class BrokerUsers:
    """Broker users made for one session with rabbitmqctl and deleted at its end."""

    def __init__(self):
        self.made = []
        self.reason = None
        self._ctl = shutil.which("rabbitmqctl")
        if self._ctl is None:
            self.reason = "rabbitmqctl is not on PATH"

    def _run(self, *args):
        done = subprocess.run([self._ctl, *args], capture_output=True, text=True, timeout=60)
        if done.returncode != 0:
            raise RuntimeError((done.stderr or done.stdout).strip().splitlines()[-1:])

    def add(self, role, permitted=True):
        """A new user (name, password), or None when rabbitmqctl cannot make one."""
        if self.reason is not None:
            return None
        name, password = f"sorvane-e2e-{role}-{secrets.token_hex(4)}", secrets.token_hex(12)
        try:
            self._run("add_user", name, password)
            self.made.append(name)
            if permitted:
                self._run("set_permissions", "-p", "/", name, ".*", ".*", ".*")
        except (RuntimeError, OSError, subprocess.TimeoutExpired) as error:
            self.reason = f"rabbitmqctl could not make a user: {error}"
            return None
        return name, password

    def remove_all(self):
        for name in self.made:
            try:
                self._run("delete_user", name)
            except (RuntimeError, OSError, subprocess.TimeoutExpired):
                pass
        self.made.clear()


class Service:
    """The local service running as a child process with a configuration of the test's own.

    ``env`` is the environment for its clients: the authority file, the session's own exchange
    and status queue names, no proxy for loopback.
    """

    def __init__(self, tmp_dir, accounts, rows_per_second=40, seed_days=2):
        from service.config import hash_password  # noqa: E402

        token = secrets.token_hex(4)
        self.env = {k: v for k, v in os.environ.items() if not k.startswith(("PYTHON", "SORVANE_"))}
        self.env.update(SORVANE_EXCHANGE=f"sorvane.e2e.{token}", SORVANE_STATUS_QUEUE=f"sorvane.e2e.status.{token}",
                        NO_PROXY="127.0.0.1,localhost", no_proxy="127.0.0.1,localhost")
        with open(os.path.join(ROOT, "service", "demo.json"), encoding="utf-8") as handle:
            broker = json.load(handle)["broker"]  # the service's own broker login, as the demo's
        config = {
            "broker": broker,
            "rows_per_second": rows_per_second, "seed_days": seed_days,
            "accounts": {name: {"password_hash": hash_password(password), "quota": quota, "level": level}
                         for name, (password, quota, level) in accounts.items()},
            "products": {"Stock": {"2330": 590.0, "2317": 101.5, "2454": 905.0}, "Warrant": {"030001": 1.25}},
        }
        path = os.path.join(tmp_dir, "service.json")
        with open(path, "w", encoding="utf-8") as handle:
            json.dump(config, handle)
        self.process = subprocess.Popen(
            [sys.executable, "-m", "service", "--config", path, "--state-dir", os.path.join(tmp_dir, "state")],
            cwd=ROOT, env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = _read_line(self.process.stdout, 30)
        if not line:
            self.stop()
            raise RuntimeError(f"the service did not start: {self.process.stderr.read()[-2000:]}")
        self.info = json.loads(line)
        self.env["REQUESTS_CA_BUNDLE"] = self.info["ca_file"]

    def scenario(self, name, **fields):
        return {"name": name, "https": self.info["https"], "broker": self.info["broker"], **fields}

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def _read_line(stream, timeout):
    line = []
    reader = threading.Thread(target=lambda: line.append(stream.readline()), daemon=True)
    reader.start()
    reader.join(timeout)
    return line[0].strip() if line else ""


class Outcome:
    """What a client printed: its JSON events by name, and the module's console lines."""

    def __init__(self, stdout, stderr, returncode):
        self.returncode = returncode
        self.stderr = stderr
        self.events = []
        self.console = []
        for line in stdout.splitlines():
            if line.startswith('{"event"'):
                self.events.append(json.loads(line))
            else:
                self.console.append(line)

    def event(self, name):
        found = [e for e in self.events if e["event"] == name]
        assert found, f"no {name!r} event; stdout events {self.events!r}, stderr {self.stderr[-2000:]}"
        return found[-1]


def client_command(scenario):
    return [sys.executable, "-I", CLIENT, json.dumps(scenario)]


def run_client(service, scenario, timeout=30):
    done = subprocess.run(client_command(scenario), env=service.env, capture_output=True, text=True,
                          timeout=timeout)
    return Outcome(done.stdout, done.stderr, done.returncode)


class Forwarder:
    """Forwards TCP connections from its own port on 127.0.0.1 to the broker. ``kill()`` closes
    every connection at once, as a broker that goes away would; ``freeze()`` stops relaying and
    leaves every socket open, as a broker process that hangs while its host still acknowledges."""

    _refusers = []

    @classmethod
    def closed_address(cls):
        """An address on 127.0.0.1 whose port is bound but never listens: connections are refused."""
        refuser = socket.socket()
        refuser.bind(("127.0.0.1", 0))
        cls._refusers.append(refuser)
        return f"127.0.0.1:{refuser.getsockname()[1]}"

    def __init__(self, target=BROKER):
        self._target = target
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        self.address = f"127.0.0.1:{self.port}"
        self._frozen = threading.Event()
        self._sockets = []
        self._lock = threading.Lock()
        threading.Thread(target=self._accept, name="forwarder", daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            try:
                upstream = socket.create_connection(self._target, 5)
            except OSError:
                client.close()
                continue
            with self._lock:
                self._sockets += [client, upstream]
            for source, sink in ((client, upstream), (upstream, client)):
                threading.Thread(target=self._pump, args=(source, sink), daemon=True).start()

    def _pump(self, source, sink):
        try:
            while not self._frozen.is_set():
                if not select.select([source], [], [], 0.05)[0]:
                    continue
                if self._frozen.is_set():
                    return  # what arrived after the freeze stays unread
                data = source.recv(65536)
                if not data:
                    break
                sink.sendall(data)
        except (OSError, ValueError):  # ValueError: select on a socket that kill() closed
            pass
        if not self._frozen.is_set():
            for s in (source, sink):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def freeze(self):
        self._frozen.set()

    def kill(self):
        self._listener.close()
        with self._lock:
            for s in self._sockets:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                s.close()
