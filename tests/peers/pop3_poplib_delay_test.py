"""The failed-login delay belongs to the peer's address, over all of its connections: the tenth wrong password from
one address waits as long spread over ten connections as in one session, a successful login starts the delay
again, the address is slowed but never locked out, and another address is not slowed at all."""

import poplib
import socket
import sys
import time

from pop3peer import Checks, Gateway, sample_messages

PASSWORD = "s3cret-pw"
MOST_MS = 2000  # the tenth failure waits this long (30 ms doubled nine times is more)


class From(poplib.POP3):
    """poplib connecting from a given loopback address."""

    def __init__(self, source, host, port):
        self.source = source
        super().__init__(host, port, timeout=60)

    def _create_socket(self, timeout):
        return socket.create_connection((self.host, self.port), timeout, source_address=(self.source, 0))


def wrong_password(client):
    """Seconds from the wrong password to its refusal."""
    client.user("jo@example.com")
    start = time.monotonic()
    try:
        client.pass_("wrong")
        raise RuntimeError("a wrong password was taken")
    except poplib.error_proto:
        return time.monotonic() - start


def main(driver):
    check = Checks()
    most = MOST_MS / 1000
    with Gateway(driver, {"jo@example.com": (PASSWORD, sample_messages())}, max_login_delay_ms=MOST_MS) as gateway:
        client = From("127.0.0.1", "127.0.0.1", gateway.port)
        in_one = [wrong_password(client) for _ in range(10)]
        client.quit()
        check.true("the tenth in one session waited %.3f s" % in_one[-1], in_one[-1] >= 0.9 * most)

        # A successful login forgets the address; then ten connections with one guess each.
        client = From("127.0.0.1", "127.0.0.1", gateway.port)
        client.user("jo@example.com")
        client.pass_(PASSWORD)
        client.quit()
        over_ten = []
        for _ in range(10):
            client = From("127.0.0.1", "127.0.0.1", gateway.port)
            over_ten.append(wrong_password(client))
            client.quit()
        check.true("the first after a login waited %.3f s" % over_ten[0], over_ten[0] < most / 2)
        check.true("the tenth over ten connections waited %.3f s" % over_ten[-1], over_ten[-1] >= 0.9 * most)

        other = From("127.0.0.2", "127.0.0.1", gateway.port)
        waited = wrong_password(other)
        other.quit()
        check.true("another address waited %.3f s" % waited, waited < most / 2)

        # Slowed, never locked out: the right password still logs in at once.
        client = From("127.0.0.1", "127.0.0.1", gateway.port)
        client.user("jo@example.com")
        start = time.monotonic()
        check.equal("login after the failures", client.pass_(PASSWORD)[:3], b"+OK")
        check.true("the login waited %.3f s" % (time.monotonic() - start), time.monotonic() - start < most / 2)
        client.quit()
    return check.finish()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
