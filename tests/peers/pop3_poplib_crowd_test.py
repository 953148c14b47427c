"""Connections that never log in cannot keep a real client out, with the gateway's own limits (ten sessions, 90 s for
a line, three sessions not logged in per address):

- ten silent ones from ten addresses hold every session and ten that trickle a command a byte at a time wait behind
  them, and poplib still logs in and fetches within a few seconds;
- one address that holds eleven connections (opening a new one as soon as one is closed) neither fills the places
  nor ends the session of poplib from another address, which waits 2.5 s between the greeting and USER as a person
  typing or a slow link would;
- behind a plain forwarder, as behind a TLS proxy, every client arrives from one address: three connections there
  that never log in (a NOOP now and then, opened again as soon as one is closed) do not shut out poplib coming the
  same way, twenty times in a row."""

import poplib
import socket
import sys
import threading
import time

from pop3peer import Checks, Gateway, sample_messages

PASSWORD = "s3cret-pw"
ENOUGH_SECONDS = 30  # the sessions' own time-out (90 s) must not be what lets the client in
SLOW_SECONDS = 2.5  # longer than a session not logged in is given before a waiting client may take its place


def connect(port, source, timeout=60):
    return socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=(source, 0))


def trickle(sock, stop):
    """Sends CAPA one byte at a time until told to stop or the gateway closes the connection."""
    while not stop.is_set():
        for byte in b"CAPA\r\n":
            try:
                sock.sendall(bytes([byte]))
            except OSError:
                return
            if stop.wait(0.2):
                return


def closed_by_gateway(sock):
    """True when the gateway closes the connection (after what it had sent) within a minute."""
    sock.settimeout(60)
    try:
        while sock.recv(4096):
            pass
        return True
    except OSError:
        return False


def hold(port, source, count, stop, noop=False):
    """Keeps `count` connections from `source` open that never log in: silent after the greeting, or with `noop`
    sending NOOP now and then; one the gateway closes (or turns away) is opened again at once."""
    def one():
        while not stop.is_set():
            try:
                with connect(port, source, timeout=5) as sock:
                    sock.settimeout(0.5 if noop else 0.2)
                    while not stop.is_set():
                        try:
                            if not sock.recv(4096):
                                break
                        except socket.timeout:
                            if noop:
                                sock.sendall(b"NOOP\r\n")
            except OSError:
                pass
            stop.wait(0.02)
    threads = [threading.Thread(target=one) for _ in range(count)]
    for thread in threads:
        thread.start()
    return threads


def forwarder(target_port, stop):
    """A plain TCP forwarder on a free loopback port to the gateway, standing in for a proxy: the gateway sees every
    client come from the forwarder's address. Gives its port."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(32)
    listener.settimeout(0.2)

    def pipe(source, target):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                target.sendall(data)
        except OSError:
            pass
        for sock in (source, target):
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def serve():
        while not stop.is_set():
            try:
                client, _ = listener.accept()
            except socket.timeout:
                continue
            client.settimeout(None)
            try:
                upstream = socket.create_connection(("127.0.0.1", target_port), source_address=("127.0.0.1", 0))
            except OSError:
                client.close()
                continue
            for source, target in ((client, upstream), (upstream, client)):
                threading.Thread(target=pipe, args=(source, target), daemon=True).start()
        listener.close()

    threading.Thread(target=serve, daemon=True).start()
    return listener.getsockname()[1]


class From(poplib.POP3):
    """poplib connecting from a given loopback address."""

    def __init__(self, source, port, timeout):
        self.source = source
        super().__init__("127.0.0.1", port, timeout=timeout)

    def _create_socket(self, timeout):
        return connect(self.port, self.source, timeout)


def fetch_first(check, port, files, pause=0.0):
    """poplib from 127.0.0.1: greeting, `pause` seconds, login, RETR 1, QUIT; seconds it took, None on failure."""
    start = time.monotonic()
    try:
        client = From("127.0.0.1", port, ENOUGH_SECONDS)
        time.sleep(pause)
        client.user("jo@example.com")
        client.pass_(PASSWORD)
        reply, lines, _ = client.retr(1)
        check.equal("retr", b"".join(line + b"\r\n" for line in lines), files[sorted(files)[0]])
        client.quit()
        return time.monotonic() - start
    except (OSError, poplib.error_proto) as e:
        check.true("logged in and fetched: %r after %.1f s" % (e, time.monotonic() - start), False)
        return None


def main(driver):
    check = Checks()
    files = sample_messages()
    # The addresses of 127.0.0.0/8 below play hosts of their own.
    with Gateway(driver, {"jo@example.com": (PASSWORD, files)}, loopback_apart=True) as gateway:
        stop = threading.Event()
        silent = []
        for i in range(10):
            sock = connect(gateway.port, "127.0.0.%d" % (2 + i))
            sock.recv(4096)  # the greeting: this one holds a session
            silent.append(sock)
        trickling = [connect(gateway.port, "127.0.0.%d" % (12 + i)) for i in range(10)]
        threads = [threading.Thread(target=trickle, args=(sock, stop)) for sock in trickling]
        for thread in threads:
            thread.start()

        elapsed = fetch_first(check, gateway.port, files)
        if elapsed is not None:
            check.true("logged in and fetched in %.1f s" % elapsed, elapsed < ENOUGH_SECONDS)

        check.equal("silent connections ended", [closed_by_gateway(sock) for sock in silent], [True] * 10)
        stop.set()
        for thread in threads:
            thread.join()
        for sock in silent + trickling:
            sock.close()

        stop = threading.Event()
        holders = hold(gateway.port, "127.0.0.2", 11, stop)
        time.sleep(1)  # every holder has had its answer: a place or a refusal
        elapsed = fetch_first(check, gateway.port, files, pause=SLOW_SECONDS)
        if elapsed is not None:
            check.true("the slow client logged in and fetched in %.1f s" % elapsed, elapsed < ENOUGH_SECONDS)
        stop.set()
        for thread in holders:
            thread.join()

        # Behind a forwarder: three idle connections of an outside client, then poplib through the same forwarder.
        stop = threading.Event()
        proxy = forwarder(gateway.port, stop)
        idlers = hold(proxy, "127.0.0.3", 3, stop, noop=True)
        time.sleep(SLOW_SECONDS)  # longer than a session not logged in is given
        served = [fetch_first(check, proxy, files) is not None for _ in range(20)]
        check.equal("clients behind the forwarder served", served.count(True), 20)
        stop.set()
        for thread in idlers:
            thread.join()
    return check.finish()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
