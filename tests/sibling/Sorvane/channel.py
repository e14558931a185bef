"""Stand-in of ``Sorvane.channel``: a channel to the message-queue server."""

import copy

from sorvane_script import MISSING, Feed, script


class Channel:
    """``rtn_status`` is left out when scripted MISSING."""

    def __init__(self, host, port, user, password):
        script.enter("Channel", (host, port, user, password))
        self.generation = script.generation
        if script.rtn_status is not MISSING:
            self.rtn_status = script.rtn_status

    def get_status(self, what):
        script.enter("get_status", (what,), self)
        return script.status

    def close(self):
        script.enter("close", (), self)

    def set_product_info(self, code, products):
        script.enter("set_product_info", (code, copy.copy(products)), self)

    def _stream(self, name):
        call = script.enter(name, (), self)
        if call is None:
            feed = Feed(name)
            feed.release()
        else:
            feed = call.feed
        return feed.play()

    def i020(self):
        return self._stream("i020")

    def i080(self):
        return self._stream("i080")

    def i030(self):
        return self._stream("i030")

    def i060(self):
        return self._stream("i060")

    def kbar(self):
        return self._stream("kbar")

    def f06(self):
        return self._stream("f06")

    def f03(self):
        return self._stream("f03")

    def f03_tpex(self):
        return self._stream("f03_tpex")

    def f04(self):
        return self._stream("f04")

    def ohl(self):
        return self._stream("ohl")
