"""The synthetic live rows: one feed per channel generator, the row layout of each, and which
subscription codes and products carry it.

Row layouts (fields joined by ","; "time" is HH:MM:SS.ffffff; "trial" is "1" for a row of the
trial matching, "0" otherwise, and rows with "1" are left out of the codes IA20, IA80 and F06A):

    i020  IA2 / IA20   code,time,price,volume,total_volume,seq,trial
    i080  IA8 / IA80   code,time,bid_price,bid_volume,ask_price,ask_volume,seq,trial
    i030  I030         code,time,buy_orders,sell_orders,buy_volume,sell_volume,seq
    i060  I060         code,time,state,seq              (published under the product codeXX)
    kbar  kbar         code,HH:MM,open,high,low,close,volume,seq
    f06   F06 / F06A   code,time,reference_price,estimated_price,seq,trial
    ohl   "ohl "       code,time,open,high,low,seq
    f03   "F03 "       TAIEX,time,index,change,seq,TSE  (the listed market's index)
    f03_tpex "F03 "    TAIEX,time,index,change,seq,OTC  (the over-the-counter market's index)
    f04   "F04 "       OrderSum,time,buy_orders,sell_orders,buy_volume,sell_volume,seq
"""

import random
from dataclasses import dataclass

TAIEX = "TAIEX"
ORDER_SUM = "OrderSum"
OTC_INDEX = "TPEX"  # the over-the-counter index's state; its rows still name "TAIEX"

#: Every how many rows of a product one is a trial-matching row.
TRIAL_EVERY = 10


class Market:
    """The moving state of every product: a random walk of its price and its day's volume."""

    def __init__(self, reference_prices, seed=None):
        self._random = random.Random(seed)
        self.reference = dict(reference_prices)
        self.reference.setdefault(TAIEX, 17500.0)
        self.reference.setdefault(OTC_INDEX, 250.0)
        self.reference.setdefault(ORDER_SUM, 1000.0)
        self.price = dict(self.reference)
        self.open = dict(self.reference)
        self.high = dict(self.reference)
        self.low = dict(self.reference)
        self.volume = {code: 0 for code in self.reference}

    def step(self, code):
        """Moves one product by a tick and returns its (price, volume of this row)."""
        tick = max(round(self.reference[code] * 0.001, 2), 0.01)
        price = max(round(self.price[code] + self._random.choice((-tick, 0.0, tick)), 2), tick)
        volume = self._random.randint(1, 50)
        self.price[code] = price
        self.high[code] = max(self.high[code], price)
        self.low[code] = min(self.low[code], price)
        self.volume[code] += volume
        return price, volume


def _trade(m, code, time, seq, trial):
    price, volume = m.step(code)
    return f"{code},{time},{price:.2f},{volume},{m.volume[code]},{seq},{trial}"


def _best(m, code, time, seq, trial):
    price, volume = m.step(code)
    tick = max(round(m.reference[code] * 0.001, 2), 0.01)
    return f"{code},{time},{price - tick:.2f},{volume},{price + tick:.2f},{volume + 3},{seq},{trial}"


def _orders(m, code, time, seq, trial):
    price, volume = m.step(code)
    return f"{code},{time},{seq * 3},{seq * 2},{volume * 7},{volume * 5},{seq}"


def _state(m, code, time, seq, trial):
    return f"{code},{time},{'halt' if seq % 97 == 0 else 'normal'},{seq}"


def _bar(m, code, time, seq, trial):
    price, _volume = m.step(code)
    return (f"{code},{time[:5]},{m.open[code]:.2f},{m.high[code]:.2f},{m.low[code]:.2f},"
            f"{price:.2f},{m.volume[code]},{seq}")


def _estimate(m, code, time, seq, trial):
    price, _volume = m.step(code)
    return f"{code},{time},{m.reference[code]:.2f},{price:.2f},{seq},{trial}"


def _ohl(m, code, time, seq, trial):
    m.step(code)
    return f"{code},{time},{m.open[code]:.2f},{m.high[code]:.2f},{m.low[code]:.2f},{seq}"


def _index_of(market, state):
    """The index rows of one market; ``state`` names its moving value in the Market."""
    def make(m, code, time, seq, trial):
        price, _volume = m.step(state)
        return f"{code},{time},{price:.2f},{price - m.reference[state]:+.2f},{seq},{market}"
    return make


LISTED = "listed"  # every stock and warrant code of the configuration


@dataclass(frozen=True)
class Feed:
    method: str      # the channel generator that delivers it
    products: str    # LISTED, TAIEX or ORDER_SUM
    codes: tuple     # (subscription code, leaves trial rows out)
    make: object     # (market, code, time, seq, trial) -> row text
    key_suffix: str = ""  # appended to the code in the routing key


FEEDS = (
    Feed("i020", LISTED, (("IA2", False), ("IA20", True)), _trade),
    Feed("i080", LISTED, (("IA8", False), ("IA80", True)), _best),
    Feed("i030", LISTED, (("I030", False),), _orders),
    Feed("i060", LISTED, (("I060", False),), _state, key_suffix="XX"),
    Feed("kbar", LISTED, (("kbar", False),), _bar),
    Feed("kbar", ORDER_SUM, (("kbar", False),), _bar),
    Feed("f06", LISTED, (("F06", False), ("F06A", True)), _estimate),
    Feed("ohl", LISTED, (("ohl ", False),), _ohl),
    Feed("f03", TAIEX, (("F03 ", False),), _index_of("TSE", TAIEX)),
    Feed("f03_tpex", TAIEX, (("F03 ", False),), _index_of("OTC", OTC_INDEX)),
    Feed("f04", ORDER_SUM, (("F04 ", False),), _orders),
)

#: The module's table code -> the feed its recovery answers from, for listed products.
TABLE_FEEDS = {"I020": "i020", "I080": "i080", "I030": "i030", "I060": "i060", "kbar": "kbar",
               "F06": "f06", "ohl ": "ohl"}


def feed_of_table(table, products):
    """The feed whose record answers a recovery request, chosen as a subscription is: by the
    table code, else by the special product ("TAIEX" with "" or "2", "OrderSum")."""
    if table in TABLE_FEEDS and table != "ohl ":
        return TABLE_FEEDS[table]
    if products == [TAIEX]:
        return {"": "f03", "2": "f03_tpex"}.get(table)
    if products == [ORDER_SUM]:
        return "f04"
    return TABLE_FEEDS.get(table)


def trial_flag(seq):
    return "1" if seq % TRIAL_EVERY == 1 else "0"
