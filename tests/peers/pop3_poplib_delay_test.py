"""The failed-login delay belongs to a login name at the peer's address, over all of its connections: the tenth wrong
password for a name from one address waits as long spread over ten connections as in one session, a successful
login starts the delay again, and another address is not slowed at all. While a name has recent failures, every
password for it from that address waits its turn, right or wrong: a guesser learns nothing sooner by giving up on an
answer and reconnecting, and the name is slowed but never locked out. The other accounts behind the same address are
not slowed: neither a login to an account of the guesser's own, nor eight clients that share the address with one
that polls with a password that has since changed and with a guesser at a third account; the stale password costs
not even its own client a wait."""

import poplib
import socket
import sys
import threading
import time

from pop3peer import Checks, Gateway, sample_messages

PASSWORD = "s3cret-pw"
EVE_PASSWORD = "eves-own-pw"
MOST_MS = 2000  # the tenth failure waits this long (30 ms doubled eight times is more)


class From(poplib.POP3):
    """poplib connecting from a given loopback address."""

    def __init__(self, source, host, port):
        self.source = source
        super().__init__(host, port, timeout=60)

    def _create_socket(self, timeout):
        return socket.create_connection((self.host, self.port), timeout, source_address=(self.source, 0))


def wrong_password(client, password, user="jo@example.com"):
    """Seconds from the wrong password to its refusal."""
    client.user(user)
    start = time.monotonic()
    try:
        client.pass_(password)
        raise RuntimeError("a wrong password was taken")
    except poplib.error_proto:
        return time.monotonic() - start


def log_in(port, user, password, fetch=False):
    """A login from 127.0.0.1: the answer to its password, and the seconds from the password to the answer; with
    fetch, the client lists and fetches every message before it quits."""
    client = From("127.0.0.1", "127.0.0.1", port)
    client.user(user)
    start = time.monotonic()
    reply = client.pass_(password)
    waited = time.monotonic() - start
    if fetch:
        count, _ = client.stat()
        for number in range(1, count + 1):
            client.retr(number)
    client.quit()
    return reply, waited


def shared_address(check, driver):
    """One client polls ten times with a password that has since changed, a guesser fails six times at a third
    account, and eight clients of other accounts behind the same address each log in and fetch three times: none of
    them is held back (a hold would be seconds here), not even the stale password's client."""
    held = 20  # the most delay: what a client held back by the failures would wait
    honest = {"user%d@example.com" % i: ("pw-%d" % i, sample_messages()) for i in range(8)}
    accounts = dict(honest)
    accounts["jo@example.com"] = (PASSWORD, {})
    accounts["ann@example.com"] = ("anns-pw", {})
    with Gateway(driver, accounts, max_login_delay_ms=held * 1000) as gateway:
        stale = []
        for _ in range(10):
            client = From("127.0.0.1", "127.0.0.1", gateway.port)
            stale.append(wrong_password(client, "the-old-password"))
            client.quit()
        check.true("the stale password waited at most %.3f s" % max(stale), max(stale) < held / 4)
        for guess in range(6):
            client = From("127.0.0.1", "127.0.0.1", gateway.port)
            wrong_password(client, "guess-%d" % guess, user="ann@example.com")
            client.quit()

        results = []

        def poll_three_times(user, password):
            for _ in range(3):
                try:
                    results.append(log_in(gateway.port, user, password, fetch=True))
                except (OSError, poplib.error_proto) as e:
                    results.append((repr(e).encode(), 0.0))

        threads = [threading.Thread(target=poll_three_times, args=(user, password))
                   for user, (password, _) in honest.items()]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        check.equal("honest logins", [reply[:3] for reply, _ in results], [b"+OK"] * 24)
        longest = max(waited for _, waited in results)
        check.true("the longest honest login waited %.3f s" % longest, longest < held / 4)


def main(driver):
    check = Checks()
    most = MOST_MS / 1000
    accounts = {"jo@example.com": (PASSWORD, sample_messages()), "eve@example.com": (EVE_PASSWORD, {})}
    # 127.0.0.2 plays another host below.
    with Gateway(driver, accounts, max_login_delay_ms=MOST_MS, loopback_apart=True) as gateway:
        client = From("127.0.0.1", "127.0.0.1", gateway.port)
        in_one = [wrong_password(client, "wrong-%d" % i) for i in range(10)]
        client.quit()
        check.true("the tenth in one session waited %.3f s" % in_one[-1], in_one[-1] >= 0.9 * most)

        # A successful login forgets the name's failures; then ten connections with one guess each.
        log_in(gateway.port, "jo@example.com", PASSWORD)
        over_ten = []
        for i in range(10):
            client = From("127.0.0.1", "127.0.0.1", gateway.port)
            over_ten.append(wrong_password(client, "again-%d" % i))
            client.quit()
        check.true("the first after a login waited %.3f s" % over_ten[0], over_ten[0] < most / 2)
        check.true("the tenth over ten connections waited %.3f s" % over_ten[-1], over_ten[-1] >= 0.9 * most)

        other = From("127.0.0.2", "127.0.0.1", gateway.port)
        waited = wrong_password(other, "elsewhere")
        other.quit()
        check.true("another address waited %.3f s" % waited, waited < most / 2)

        # A login to an account of the guesser's own is not held back, and the guesses at jo keep their delay.
        reply, waited = log_in(gateway.port, "eve@example.com", EVE_PASSWORD)
        check.equal("own login", reply[:3], b"+OK")
        check.true("the own login waited %.3f s" % waited, waited < most / 2)
        client = From("127.0.0.1", "127.0.0.1", gateway.port)
        waited = wrong_password(client, "after-own")
        client.quit()
        check.true("the guess after the own login waited %.3f s" % waited, waited >= most)

        # A guesser that gives up on the answer after 50 ms and reconnects: the right password then waits its turn
        # all the same, so no answer that comes sooner tells it anything. Slowed, never locked out: it logs in.
        client = From("127.0.0.1", "127.0.0.1", gateway.port)
        client.user("jo@example.com")
        client.sock.settimeout(0.05)
        try:
            client.pass_("given-up")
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

    shared_address(check, driver)
    return check.finish()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
