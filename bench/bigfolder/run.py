#!/usr/bin/env python3
"""The big-folder benchmark: a POP3 login with STAT and QUIT on a mailbox folder of many messages.

    bench/bigfolder/run.py [--counts 10000,100000] [--logins 30] [--under /tmp] [--baseline BINARY]

It builds TarvikMailvane with Release flags (build/bench-service), fills the demo account's mailbox folder on a private
machine root (in a temporary folder below --under, on the disk by default) with that many messages of 1 KiB named as
the drop delivery names them (32 hex digits and ".eml"), starts the service in the console at its default LogLevel 3,
and times --logins sessions of USER, PASS, STAT and QUIT one after the other, from the connect to the end of the
connection, with a small client in this script. The first login after the start, which reads the whole folder, is
timed apart; then the folder is left alone for a few seconds, and the first login after that is timed apart too. It
prints those two and the best and the median of the later ones per folder size beside the goal of at most 15 ms on
100,000 messages, then the median login right after a new message arrived (written under another name and renamed
into the folder, as filing names a copy; ten times), and checks that every login sees the 51 messages a listing
holds. With --baseline, another build of TarvikMailvane
(an earlier commit's, say) is measured the same way and shown beside it.
"""

import argparse
import os
import random
import socket
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "common"))
import mailvane  # noqa: E402

GOAL_MS = 15.0
GOAL_COUNT = 100000
LISTED = 51
SETTLE_S = 3.0


BODY = b"From: bench@example.org\r\nTo: demo@example.com\r\nSubject: big folder\r\n\r\n" + b"x" * 900 + b"\r\n"
ARRIVALS = 10


def put(folder, rng):
    """One message, written under another name and renamed, as filing names a copy."""
    name = "%032X.eml" % rng.getrandbits(128)
    with open(os.path.join(folder, "." + name), "wb") as f:
        f.write(BODY)
    os.rename(os.path.join(folder, "." + name), os.path.join(folder, name))


def fill(folder, count, rng):
    for _ in range(count):
        with open(os.path.join(folder, "%032X.eml" % rng.getrandbits(128)), "wb") as f:
            f.write(BODY)


def session(port):
    """One login, STAT and QUIT; the STAT reply's message count."""
    with socket.create_connection(("127.0.0.1", port)) as s:
        reader = s.makefile("rb")

        def ask(line):
            if line:
                s.sendall(line)
            reply = reader.readline()
            if not reply.startswith(b"+OK"):
                raise SystemExit("unexpected reply to %r: %r" % (line, reply))
            return reply

        ask(None)
        ask(b"USER demo@example.com\r\n")
        ask(b"PASS demo\r\n")
        count = int(ask(b"STAT\r\n").split()[1])
        ask(b"QUIT\r\n")
        reader.close()
        return count


def measure(binary, count, logins, under):
    with mailvane.Service(binary, under) as service:
        fill(service.mailbox, count, random.Random(count))
        filled = time.monotonic()
        service.start()
        # The first login after the start reads the whole folder (its entries in the kernel's cache, as on a busy
        # server, since they were just written).
        start = time.perf_counter()
        session(service.port)
        whole = (time.perf_counter() - start) * 1000
        # Mail that came a moment ago makes a login read the whole folder; a folder left alone for a few seconds
        # is listed from the window of names the last login remembered.
        time.sleep(max(0.0, filled + SETTLE_S - time.monotonic()))
        start = time.perf_counter()
        session(service.port)
        first = (time.perf_counter() - start) * 1000
        times = []
        for _ in range(logins):
            start = time.perf_counter()
            listed = session(service.port)
            times.append((time.perf_counter() - start) * 1000)
            if listed != LISTED:
                raise SystemExit("a login listed %d messages, not %d" % (listed, LISTED))
        # New mail between logins, as on a mailbox in use: the login after each arrival.
        arrivals = []
        rng = random.Random("arrivals %d" % count)  # names of their own, none of the folder's
        for _ in range(ARRIVALS):
            put(service.mailbox, rng)
            start = time.perf_counter()
            listed = session(service.port)
            arrivals.append((time.perf_counter() - start) * 1000)
            if listed != LISTED:
                raise SystemExit("a login listed %d messages, not %d" % (listed, LISTED))
        return whole, first, min(times), statistics.median(times), statistics.median(arrivals)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--counts", default="10000,100000", help="messages in the folder, one run each")
    parser.add_argument("--logins", type=int, default=30, help="timed sessions per folder")
    parser.add_argument("--under", default=None, help="where the temporary machine root goes (default: the system's)")
    parser.add_argument("--baseline", help="another TarvikMailvane binary to measure beside this build")
    args = parser.parse_args()

    builds = [("this build", mailvane.build())]
    if args.baseline:
        builds.insert(0, ("baseline", args.baseline))
    counts = [int(c) for c in args.counts.split(",")]
    results = [(label, count, *measure(binary, count, args.logins, args.under))
               for count in counts for label, binary in builds]
    print("login + STAT + QUIT on a mailbox folder, %d sessions one after the other, LogLevel 3, on %d cores"
          % (args.logins, os.cpu_count()))
    print("  %-10s %9s %9s %9s %8s %10s %8s %12s" % ("build", "messages", "start ms", "first ms", "best ms",
                                                      "median ms", "goal ms", "new mail ms"))
    for label, count, whole, first, best, median, arrival in results:
        goal = "%.0f" % GOAL_MS if count == GOAL_COUNT else "-"
        print("  %-10s %9d %9.2f %9.2f %8.2f %10.2f %8s %12.2f" % (label, count, whole, first, best, median, goal,
                                                                  arrival))
    print("  (start: the first login after the start, which reads the whole folder; first: the first login once the")
    print("  folder was left alone; best and median of the %d after it; new mail: the median login right after a"
          % args.logins)
    print("  message arrived, of %d)" % ARRIVALS)
    for label, count, whole, first, best, median, arrival in results:
        if count == GOAL_COUNT and label == "this build":
            print("  100,000 messages: median %.2f ms, goal at most %.0f ms: %s"
                  % (median, GOAL_MS, "reached" if median <= GOAL_MS else "NOT reached"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
