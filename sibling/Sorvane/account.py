"""Login: the HTTPS login at the login server and the login object with its version and standing
checks.

Every exchange uses ``requests`` with its certificate checks on (``REQUESTS_CA_BUNDLE`` names
another authority file) and the SORVANE_HTTP_TIMEOUT bound. The login object keeps the account
but never the password, so nothing it logs or shows can hold it.
"""

import logging
import threading

import requests

from . import protocol, settings

__all__ = ["Login", "LoginSession"]

log = logging.getLogger("Sorvane.account")


class LoginSession:
    """What ``Login`` returns.

    ``accepted`` is whether the login server took the account and password; ``check_time`` is
    the text the server gave this login ("" when refused): "account.check_time" names the login
    in the standing checks. ``state`` is the last standing the server reported.
    """

    def __init__(self, account, ip_login, accepted, check_time, config):
        self.account = account
        self.ip_login = ip_login
        self.accepted = accepted
        self.check_time = check_time
        self.state = protocol.LOGIN_CURRENT if accepted else "refused"
        self._config = config
        self._stop = threading.Event()

    def __repr__(self):
        return f"<LoginSession {self.account!r} at {self.ip_login} {self.state}>"

    def _post(self, path, fields):
        return requests.post(f"https://{self.ip_login}{path}", data=fields,
                             timeout=self._config.http_timeout)

    def check_version(self, account, version):
        """Tells the server the library's version; warns when the server names a newer one.
        Returns the latest version the server names, or "" when it could not be asked."""
        try:
            answer = self._post(protocol.VERSION_PATH, {"account": account, "version": version})
            answer.raise_for_status()
            latest = str(answer.json().get("latest", ""))
        except (requests.RequestException, ValueError, AttributeError) as error:
            log.warning("version check failed: %s", error)
            return ""
        if latest and latest != version:
            log.warning("version %s is in use; the server offers %s", version, latest)
        return latest

    def _standing(self, session):
        answer = self._post(protocol.LOGIN_STATUS_PATH, {"session": session})
        answer.raise_for_status()
        return answer.text.strip()

    def check_login_status(self, msg, flag):
        """flag 0: one check of this login's standing, ``msg`` being the account; returns the
        standing ("ok" while this is the account's latest login), or "" when the server could
        not be asked.

        flag 1: the long-running check on the login's daemon thread, ``msg`` being
        "account.check_time": one check every SORVANE_CHECK_INTERVAL seconds; while the server
        fails, the wait doubles up to SORVANE_CHECK_MAX_INTERVAL, so a failing server is never
        flooded. Ends when the server says the login no longer stands (replaced by a newer one)
        or ``stop()`` is called. A refused login has nothing to watch and returns at once."""
        if not self.accepted:
            return self.state
        if flag != 1:
            try:
                self.state = self._standing(f"{msg}.{self.check_time}")
            except requests.RequestException as error:
                log.warning("login standing check failed: %s", error)
                return ""
            return self.state
        self._watch(msg)
        return self.state

    def _watch(self, session):
        interval = self._config.check_interval
        wait = interval
        failing = False
        while not self._stop.wait(wait):
            try:
                state = self._standing(session)
            except requests.RequestException as error:
                if not failing:
                    log.warning("login standing check failed, retrying with back-off: %s", error)
                failing = True
                wait = min(wait * 2, self._config.check_max_interval)
                continue
            failing = False
            wait = interval
            self.state = state
            if state != protocol.LOGIN_CURRENT:
                log.warning("the login of %s no longer stands: %s", self.account, state)
                return

    def stop(self):
        """Ends a running long-running check at its next wait."""
        self._stop.set()


def Login(account, password, ip_login):
    """Logs in at "https://" + ``ip_login``. A login the server refuses still gives a login
    object (``accepted`` false); the broker then refuses the channel too. Transport failures
    (no server, a certificate that does not check, a time-out, a server error) raise."""
    config = settings.load()
    answer = requests.post(f"https://{ip_login}{protocol.LOGIN_PATH}",
                           data={"account": account, "password": password},
                           timeout=config.http_timeout)
    if answer.status_code in (401, 403):
        return LoginSession(account, ip_login, False, "", config)
    answer.raise_for_status()
    return LoginSession(account, ip_login, True, str(answer.json()["check_time"]), config)
