"""Stand-in of ``Sorvane.account``: the login and its login object."""

from sorvane_script import MAX_WAIT, MISSING, script


class LoginSession:
    """What ``Login`` returns; ``check_time`` is left out when scripted MISSING."""

    def __init__(self, account, password, ip_login):
        self.generation = script.generation
        self.account = account
        self.password = password
        self.ip_login = ip_login
        if script.check_time is not MISSING:
            self.check_time = script.check_time

    def check_version(self, account, version):
        script.enter("check_version", (account, version), self)

    def check_login_status(self, msg, flag):
        if script.enter("check_login_status", (msg, flag), self) is None:
            return
        hold = script.status_hold()
        if flag == 1 and hold is not None:
            hold.wait(MAX_WAIT)


def Login(account, password, ip_login):
    script.enter("Login", (account, password, ip_login))
    return LoginSession(account, password, ip_login)
