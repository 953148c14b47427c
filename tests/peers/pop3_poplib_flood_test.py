"""One local user cannot shut the machine's other POP3 clients out, since every loopback address is one host:

- a flood of connections from 127.0.0.5 that each send `USER x` and close at once: honest clients from 127.0.0.1
  that send USER and PASS together during it all log in, none is ended, and a login after it is answered at once;
  what an administrator needs stays in the log whatever the flood spent of its budget (every login, every checked
  failure and every refusal for a maildrop in use, each with the client's address and port);
- a guesser that keeps three passwords waiting for bob: another name logs in at once, bob's own right password is
  told to try again later (not that it is wrong), and logs in once the guesser's are answered;
- a guesser that has failed for names without an account, so that the host is slowed as a whole, and keeps three
  passwords waiting for another such name: demo and bob still log in, after at most the delay's cap;
- an office of four devices with stale passwords and eight people, all polling at one moment: every right password
  logs in.

The waits below are generous bounds for a loaded machine, not measurements."""

import os
import re
import socket
import sys
import threading
import time

from pop3peer import Checks, Gateway, sample_messages

FLOODER = "127.0.0.5"
LOCAL = "127.0.0.1"
ENOUGH = 20  # seconds a reply may take here before the client gives up on it
REFUSED = b"-ERR Invalid auth or access denied"


class Raw:
    """A plain POP3 client from a loopback address; every read gives up after `timeout` seconds."""

    def __init__(self, port, source=LOCAL, timeout=ENOUGH):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=(source, 0))
        self.file = self.sock.makefile("rb")
        self.port = self.sock.getsockname()[1]
        self.greeting = self.line()

    def line(self):
        """One reply line without its CR LF; b"<closed>" when the gateway closed first."""
        try:
            got = self.file.readline()
        except OSError:
            return b"<closed>"
        return got.rstrip(b"\r\n") if got else b"<closed>"

    def send(self, text):
        self.sock.sendall(text.encode())

    def login(self, user, password):
        """USER and PASS sent together, as many clients do: the answer to the PASS."""
        self.send("USER %s\r\nPASS %s\r\n" % (user, password))
        self.line()
        return self.line()

    def close(self):
        try:
            self.file.close()
            self.sock.close()
        except OSError:
            pass


def flood(port, stop, most):
    """Connections from FLOODER that each send `USER x` after the greeting and close at once, from four threads,
    until `stop` is set or `most` were made. Gives the list the count is kept in, and the threads."""
    made = [0]
    lock = threading.Lock()

    def one():
        while not stop.is_set():
            with lock:
                if made[0] >= most:
                    return
                made[0] += 1
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=5, source_address=(FLOODER, 0)) as sock:
                    sock.recv(4096)  # the greeting
                    sock.sendall(b"USER x\r\n")
            except OSError:
                pass

    threads = [threading.Thread(target=one) for _ in range(4)]
    for thread in threads:
        thread.start()
    return made, threads


def poll(port, user, password, results):
    """A client's poll: login, STAT, QUIT; appends (the answer to the PASS, the client's port)."""
    try:
        client = Raw(port)
        reply = client.login(user, password)
        if reply.startswith(b"+OK"):
            client.send("STAT\r\nQUIT\r\n")
            client.line()
            client.line()
        results.append((reply, client.port))
        client.close()
    except OSError as e:
        results.append((repr(e).encode(), 0))


def logs(gateway):
    folder = os.path.join(gateway.settings, "Logs")
    text = ""
    for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
        with open(os.path.join(folder, name), encoding="utf-8", errors="replace") as f:
            text += f.read()
    return text


def wait_for(condition, seconds=ENOUGH):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.02)
    return condition()


def a_flood_of_one_line_connections(check, driver):
    accounts = {"demo@example.com": ("demo-pw", sample_messages()), "bob@example.com": ("bob-pw", {}),
                "jo@example.com": ("jo-pw", {})}
    with Gateway(driver, accounts) as gateway:
        holder = Raw(gateway.port)
        check.equal("holder", holder.login("bob@example.com", "bob-pw")[:3], b"+OK")
        stop = threading.Event()
        made, threads = flood(gateway.port, stop, 3000)
        wait_for(lambda: made[0] >= 600, 60)

        # Honest polls while the flood goes on, one every 0.3 s, each on its own.
        results = []
        pollers = []
        for _ in range(10):
            poller = threading.Thread(target=poll, args=(gateway.port, "demo@example.com", "demo-pw", results))
            poller.start()
            pollers.append(poller)
            time.sleep(0.3)
        wrong = Raw(gateway.port)
        check.equal("a wrong password", wrong.login("jo@example.com", "not-jos"), REFUSED)
        in_use = Raw(gateway.port)
        check.equal("a maildrop in use", in_use.login("bob@example.com", "bob-pw"), REFUSED)
        for poller in pollers:
            poller.join()
        stop.set()
        for thread in threads:
            thread.join()
        check.equal("honest polls during the flood", [reply[:3] for reply, _ in results], [b"+OK"] * 10)
        check.true("the flood made %d connections" % made[0], made[0] >= 600)

        # A second after the flood: a login is answered at once (within a generous bound here).
        time.sleep(1)
        after = Raw(gateway.port)
        start = time.monotonic()
        reply = after.login("demo@example.com", "demo-pw")
        check.equal("the login after the flood", reply[:3], b"+OK")
        check.true("the login after the flood took %.1f s" % (time.monotonic() - start),
                   time.monotonic() - start < ENOUGH / 2)
        after.send("QUIT\r\n")
        after.line()
        for client in (holder, wrong, in_use, after):
            client.close()

        # The flood spent the budget of entries of sessions that never had a password checked; what matters is
        # there all the same, each with the client's address and port.
        text = logs(gateway)
        check.true("the entries of the flood were summed up",
                   "entries of POP3 sessions from loopback that had not logged in were left out" in text)
        for what, port, pattern in (
                ("failure", wrong.port, r"Failed to authenticate .*from 127\.0\.0\.1 on port %d\b"),
                ("in use", in_use.port, r"from 127\.0\.0\.1 on port %d refused: another session holds its maildrop"),
                ("login after", after.port, r"POP3 login of demo@example\.com from 127\.0\.0\.1 on port %d\b")):
            check.true("the log names the %s of port %d" % (what, port), re.search(pattern % port, text))
        logged = [port for _, port in results if re.search(r"POP3 login of demo@example\.com from 127\.0\.0\.1 on "
                                                           r"port %d\b" % port, text)]
        check.equal("logins during the flood in the log", len(logged), 10)


def fail(port, user, passwords):
    """Failed logins for `user` from one connection, one after another."""
    client = Raw(port)
    for password in passwords:
        reply = client.login(user, password)
        if reply != REFUSED:
            raise RuntimeError("a guess was answered %r" % reply)
    client.close()


def keep_waiting(gateway, user, count):
    """`count` guesses for `user` that wait for their turn, each in a session of its own; gives the clients once the
    log shows them all waiting."""
    before = logs(gateway).count("for its turn")
    clients = []
    for i in range(count):
        client = Raw(gateway.port)
        client.send("USER %s\r\nPASS waiting-%d\r\n" % (user, i))
        client.line()
        clients.append(client)
        wait_for(lambda: logs(gateway).count("for its turn") >= before + i + 1)
    return clients


def three_waiting_for_one_name(check, driver):
    accounts = {"demo@example.com": ("demo-pw", {}), "bob@example.com": ("bob-pw", {})}
    with Gateway(driver, accounts, max_login_delay_ms=4000) as gateway:
        fail(gateway.port, "bob@example.com", ["guess-%d" % i for i in range(7)])  # bob's next turn: about 2 s
        guesses = keep_waiting(gateway, "bob@example.com", 3)
        # Another name is not held up by them; bob's own password is not checked, and is not called wrong.
        demo = Raw(gateway.port)
        check.equal("demo beside three waiting for bob", demo.login("demo@example.com", "demo-pw")[:3], b"+OK")
        bob = Raw(gateway.port)
        reply = bob.login("bob@example.com", "bob-pw")
        check.true("bob's password not checked: %r" % reply, reply.startswith(b"-ERR") and reply != REFUSED)
        check.true("and told to try again later: %r" % reply, b"try again later" in reply)
        check.equal("the guesses", [client.line() for client in guesses], [REFUSED] * 3)
        # Slowed, never locked out: once the guesses are answered, bob's right password waits its turn and logs in.
        check.equal("bob again", bob.login("bob@example.com", "bob-pw")[:3], b"+OK")
        for client in guesses + [demo, bob]:
            client.close()


def names_without_an_account(check, driver):
    accounts = {"demo@example.com": ("demo-pw", {}), "bob@example.com": ("bob-pw", {})}
    with Gateway(driver, accounts, max_login_delay_ms=4000) as gateway:
        # Failures for four names that no account has slow the host as a whole; four more make its delay the cap.
        for round_ in range(2):
            for i in range(4):
                fail(gateway.port, "nobody%d@example.com" % i, ["guess-%d" % round_])
        guesses = keep_waiting(gateway, "nobody9@example.com", 3)
        results = []
        pollers = [threading.Thread(target=poll, args=(gateway.port, user, password, results))
                   for user, password in (("demo@example.com", "demo-pw"), ("bob@example.com", "bob-pw"))]
        for poller in pollers:
            poller.start()
        for poller in pollers:
            poller.join()
        check.equal("demo and bob beside three waiting for a name without an account",
                    [reply[:3] for reply, _ in results], [b"+OK"] * 2)
        for client in guesses:
            client.close()


def an_office_at_one_moment(check, driver):
    devices = ["device%d@example.com" % i for i in range(4)]
    people = ["person%d@example.com" % i for i in range(8)]
    accounts = {name: ("new-pw", {}) for name in devices + people}
    with Gateway(driver, accounts) as gateway:
        for device in devices:
            fail(gateway.port, device, ["old-pw"])
        results = []
        for _ in range(4):
            pollers = [threading.Thread(target=poll, args=(gateway.port, name, "old-pw", []))
                       for name in devices]
            pollers += [threading.Thread(target=poll, args=(gateway.port, name, "new-pw", results))
                        for name in people]
            for poller in pollers:
                poller.start()
            for poller in pollers:
                poller.join()
        refused = [reply for reply, _ in results if not reply.startswith(b"+OK")]
        check.equal("right passwords of an office polling at one moment refused", refused, [])


def main(driver):
    check = Checks()
    a_flood_of_one_line_connections(check, driver)
    three_waiting_for_one_name(check, driver)
    names_without_an_account(check, driver)
    an_office_at_one_moment(check, driver)
    return check.finish()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
