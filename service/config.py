"""The service's configuration file (JSON) and the account passwords in it, kept as salted
PBKDF2 digests: the file never holds an account's password."""

import hashlib
import hmac
import json
import os
import secrets
from dataclasses import dataclass, field

_ITERATIONS = 100_000


def hash_password(password, salt=None, iterations=_ITERATIONS):
    """A digest text "pbkdf2_sha256$iterations$salt$digest" for an account entry."""
    salt = salt or secrets.token_hex(16)
    digest = hashlib.pbkdf2_hmac("sha256", password.encode("utf-8"), salt.encode("ascii"), iterations)
    return f"pbkdf2_sha256${iterations}${salt}${digest.hex()}"


def password_matches(password, stored):
    try:
        scheme, iterations, salt, digest = stored.split("$")
        if scheme != "pbkdf2_sha256":
            return False
        expected = hash_password(password, salt, int(iterations)).rsplit("$", 1)[1]
    except (ValueError, AttributeError):
        return False
    return hmac.compare_digest(expected, digest)


@dataclass
class Account:
    password_hash: str
    quota: int
    level: str  # permission level text: "2" (two days of recovery) or "3" (five days)


@dataclass
class Broker:
    host: str = "127.0.0.1"
    port: int = 5672
    vhost: str = "/"
    user: str = "guest"
    password: str = ""


@dataclass
class Config:
    broker: Broker
    https_host: str = "127.0.0.1"
    https_port: int = 0
    rows_per_second: float = 5.0   # rows of each product in each feed
    seed_days: int = 5             # past days written to an empty record at start
    accounts: dict = field(default_factory=dict)
    #: product type -> {code: reference price}; "TAIEX" and "OrderSum" are always served.
    products: dict = field(default_factory=dict)
    #: the demo's login, read by examples/demo.py, never by the service.
    demo_login: dict = field(default_factory=dict)

    def product_type(self, code):
        for ptype, codes in self.products.items():
            if code in codes:
                return ptype
        return None


def load(path):
    with open(path, encoding="utf-8") as handle:
        raw = json.load(handle)
    broker = Broker(**raw.get("broker", {}))
    # The broker password may come from the environment instead of the file.
    broker.password = os.environ.get("SORVANE_SERVICE_BROKER_PASSWORD", broker.password)
    https = raw.get("https", {})
    return Config(
        broker=broker,
        https_host=https.get("host", "127.0.0.1"),
        https_port=int(https.get("port", 0)),
        rows_per_second=float(raw.get("rows_per_second", 5.0)),
        seed_days=int(raw.get("seed_days", 5)),
        accounts={name: Account(**entry) for name, entry in raw.get("accounts", {}).items()},
        products={ptype: {str(code): float(price) for code, price in codes.items()}
                  for ptype, codes in raw.get("products", {}).items()},
        demo_login=raw.get("demo_login", {}),
    )
