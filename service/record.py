"""The SQLite record of every row the publisher sent, by day, feed and product; the recovery
endpoints answer from it. Every query is parameterised: product codes and days from a request
never become SQL."""

import sqlite3
import threading

_SCHEMA = """
CREATE TABLE IF NOT EXISTS rows (
    day     TEXT NOT NULL,     -- YYYYMMDD
    stamp   REAL NOT NULL,     -- seconds since the epoch, at publishing
    feed    TEXT NOT NULL,     -- channel generator name
    product TEXT NOT NULL,     -- product code as in the row's first field
    seq     INTEGER NOT NULL,  -- 1, 2, ... per day, feed and product
    row     TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS rows_by_key ON rows (feed, product, day, seq);
"""


class Record:
    def __init__(self, path):
        self._lock = threading.Lock()
        self._db = sqlite3.connect(path, check_same_thread=False)
        with self._lock, self._db:
            self._db.executescript(_SCHEMA)

    def close(self):
        with self._lock:
            self._db.close()

    def add(self, rows):
        """rows: (day, stamp, feed, product, seq, row) tuples, written in one transaction."""
        with self._lock, self._db:
            self._db.executemany("INSERT INTO rows VALUES (?, ?, ?, ?, ?, ?)", rows)

    def last_seq(self, day, feed, product):
        with self._lock:
            found = self._db.execute(
                "SELECT MAX(seq) FROM rows WHERE feed = ? AND product = ? AND day = ?",
                (feed, product, day)).fetchone()[0]
        return found or 0

    def has_day(self, day):
        with self._lock:
            return self._db.execute("SELECT 1 FROM rows WHERE day = ? LIMIT 1", (day,)).fetchone() is not None

    def _select(self, where, args, order="stamp, seq"):
        with self._lock:
            return [r[0] for r in self._db.execute(
                f"SELECT row FROM rows WHERE {where} ORDER BY {order}", args)]

    @staticmethod
    def _products(products):
        return ",".join("?" * len(products))

    def day_rows(self, day, feed, products):
        """Every row of one day, in publishing order."""
        return self._select(f"day = ? AND feed = ? AND product IN ({self._products(products)})",
                            (day, feed, *products))

    def between(self, start, end, feed, products):
        """Every row published from ``start`` to ``end`` (epoch seconds, both included)."""
        return self._select(f"stamp >= ? AND stamp <= ? AND feed = ? AND product IN ({self._products(products)})",
                            (start, end, feed, *products))

    def latest(self, day, feed, products):
        """The last row of each product on one day, in the order of ``products``."""
        found = []
        with self._lock:
            for product in dict.fromkeys(products):
                row = self._db.execute(
                    "SELECT row FROM rows WHERE day = ? AND feed = ? AND product = ? ORDER BY seq DESC LIMIT 1",
                    (day, feed, product)).fetchone()
                if row is not None:
                    found.append(row[0])
        return found
