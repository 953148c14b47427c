"""The failed-login delay belongs to the peer's address, over all of its connections: the tenth wrong password from
one address waits as long spread over ten connections as in one session, a successful login starts the delay
again, and another address is not slowed at all. While the address has recent failures, every password from it waits
its turn, right or wrong: a guesser learns nothing sooner by giving up on an answer and reconnecting, or by logging in
to an account of its own between guesses, and the address is slowed but never locked out."""

import poplib
import socket
import sys
import time

from pop3peer import Checks, Gateway, sample_messages

PASSWORD = "s3cret-pw"
EVE_PASSWORD = "eves-own-pw"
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


def log_in(port, user, password):
    """A login from 127.0.0.1: the answer to its password, and the seconds from the password to the answer."""
    client = From("127.0.0.1", "127.0.0.1", port)
    client.user(user)
    start = time.monotonic()
    reply = client.pass_(password)
    waited = time.monotonic() - start
    client.quit()
    return reply, waited


def main(driver):
    check = Checks()
    most = MOST_MS / 1000
    accounts = {"jo@example.com": (PASSWORD, sample_messages()), "eve@example.com": (EVE_PASSWORD, {})}
    with Gateway(driver, accounts, max_login_delay_ms=MOST_MS) as gateway:
        client = From("127.0.0.1", "127.0.0.1", gateway.port)
        in_one = [wrong_password(client) for _ in range(10)]
        client.quit()
        check.true("the tenth in one session waited %.3f s" % in_one[-1], in_one[-1] >= 0.9 * most)

        # A successful login forgets the address; then ten connections with one guess each.
        log_in(gateway.port, "jo@example.com", PASSWORD)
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

        # A login to an account of the guesser's own waits its turn, and the guesses at jo keep their delay.
        reply, waited = log_in(gateway.port, "eve@example.com", EVE_PASSWORD)
        check.equal("own login", reply[:3], b"+OK")
        check.true("the own login waited %.3f s" % waited, waited >= most)
        client = From("127.0.0.1", "127.0.0.1", gateway.port)
        waited = wrong_password(client)
        client.quit()
        check.true("the guess after the own login waited %.3f s" % waited, waited >= most)

        # A guesser that gives up on the answer after 50 ms and reconnects: the right password then waits its turn
        # all the same, so no answer that comes sooner tells it anything. Slowed, never locked out: it logs in.
        client = From("127.0.0.1", "127.0.0.1", gateway.port)
        client.user("jo@example.com")
        client.sock.settimeout(0.05)
        try:
            client.pass_("wrong")
            answered = True
        except poplib.error_proto:
            answered = True
        except (TimeoutError, socket.timeout):
            answered = False
        check.equal("a guess answered within 50 ms", answered, False)
        client.close()
        reply, waited = log_in(gateway.port, "jo@example.com", PASSWORD)
        check.equal("login after the failures", reply[:3], b"+OK")
        check.true("the login waited %.3f s" % waited, waited >= most)
    return check.finish()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
