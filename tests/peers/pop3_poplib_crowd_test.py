"""Connections that never log in cannot keep a real client out: ten silent ones hold every session and ten that
trickle a command a byte at a time wait behind them, and poplib still logs in and fetches within a few seconds,
with the gateway's own limits (ten sessions, 90 s for a line)."""

import poplib
import socket
import sys
import threading
import time

from pop3peer import Checks, Gateway, sample_messages

PASSWORD = "s3cret-pw"
ENOUGH_SECONDS = 30  # the sessions' own time-out (90 s) must not be what lets the client in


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


def main(driver):
    check = Checks()
    files = sample_messages()
    with Gateway(driver, {"jo@example.com": (PASSWORD, files)}) as gateway:
        stop = threading.Event()
        silent = []
        for _ in range(10):
            sock = socket.create_connection(("127.0.0.1", gateway.port), timeout=60)
            sock.recv(4096)  # the greeting: this one holds a session
            silent.append(sock)
        trickling = [socket.create_connection(("127.0.0.1", gateway.port), timeout=60) for _ in range(10)]
        threads = [threading.Thread(target=trickle, args=(sock, stop)) for sock in trickling]
        for thread in threads:
            thread.start()

        start = time.monotonic()
        try:
            client = poplib.POP3("127.0.0.1", gateway.port, timeout=ENOUGH_SECONDS)
            client.user("jo@example.com")
            client.pass_(PASSWORD)
            name = sorted(files)[0]
            reply, lines, _ = client.retr(1)
            check.equal("retr", b"".join(line + b"\r\n" for line in lines), files[name])
            client.quit()
            elapsed = time.monotonic() - start
            check.true("logged in and fetched in %.1f s" % elapsed, elapsed < ENOUGH_SECONDS)
        except (OSError, poplib.error_proto) as e:
            check.true("logged in and fetched: %r after %.1f s" % (e, time.monotonic() - start), False)

        check.equal("silent connections ended", [closed_by_gateway(sock) for sock in silent], [True] * 10)
        stop.set()
        for thread in threads:
            thread.join()
        for sock in silent + trickling:
            sock.close()
    return check.finish()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
