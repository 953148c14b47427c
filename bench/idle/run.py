#!/usr/bin/env python3
"""The idle benchmark: how often an idle service wakes up.

    bench/idle/run.py [--seconds 20] [--settle 5] [--baseline BINARY] [--clients N]

It builds TarvikMailvane with Release flags (build/bench-service), starts it in the console on a private machine root
(the demo layout: one account, the POP3 gateway on a free loopback port, no mail, no clients), waits for it to settle,
and then counts over the window how often each of its threads went to sleep and was woken again: the growth of
voluntary_ctxt_switches in /proc/PID/task/TID/status. It prints the wake-ups per second of each thread (by its name,
with the call it waits in at the end) and of all of them, beside the goal of less than one a second. With --baseline,
another build of TarvikMailvane (an earlier commit's, say) is measured the same way first and shown beside it. With
--clients N, N clients log in at once and leave just before the window, so that it shows the service after its last
client; a thread that ends in the window counts with its wake-ups up to then and one to end.
"""

import argparse
import os
import platform
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "common"))
import mailvane  # noqa: E402

GOAL = 1.0


def threads(pid):
    """{tid: (name, voluntary switches)} of every thread of the process."""
    found = {}
    base = "/proc/%d/task" % pid
    for tid in os.listdir(base):
        try:
            with open(os.path.join(base, tid, "comm")) as f:
                name = f.read().strip()
            with open(os.path.join(base, tid, "status")) as f:
                switches = next(int(line.split()[1]) for line in f if line.startswith("voluntary_ctxt_switches"))
        except (OSError, StopIteration):
            continue  # ended meanwhile
        found[int(tid)] = (name, switches)
    return found


def waiting_in(pid, tid):
    """The system call a thread sleeps in, as far as /proc tells (x86-64 numbers)."""
    try:
        with open("/proc/%d/task/%d/syscall" % (pid, tid)) as f:
            fields = f.read().split()
    except OSError:
        return "?"
    if not fields or fields[0] == "running" or platform.machine() != "x86_64":
        return fields[0] if fields else "?"
    number, args = int(fields[0]), [int(a, 16) for a in fields[1:7]]
    if number == 7:  # poll(fds, nfds, timeout)
        timeout = args[2] if args[2] < 1 << 31 else args[2] - (1 << 64)
        return "poll, %d fds, %s" % (args[1], "no time-out" if timeout < 0 else "%d ms" % timeout)
    if number == 202:  # futex(uaddr, op, val, timeout, ...)
        return "futex wait, %s" % ("timed" if args[3] else "no time-out")
    names = {0: "read", 35: "nanosleep", 61: "wait4", 230: "clock_nanosleep", 232: "epoll_wait", 271: "ppoll",
             281: "epoll_pwait"}
    return names.get(number, "syscall %d" % number)


def visit(port, clients):
    """`clients` clients at once, each logged in to the demo account and gone again; returns when the last is."""
    def one():
        with socket.create_connection(("127.0.0.1", port), timeout=30) as conn:
            reader = conn.makefile("rb")
            reader.readline()
            for command in (b"USER demo@example.com", b"PASS demo", b"STAT", b"QUIT"):
                conn.sendall(command + b"\r\n")
                reader.readline()
    visitors = [threading.Thread(target=one) for _ in range(clients)]
    for visitor in visitors:
        visitor.start()
    for visitor in visitors:
        visitor.join()


def measure(binary, seconds, settle, clients):
    """Per thread: (tid, name, what it sleeps in, wake-ups a second); the total a second."""
    with mailvane.Service(binary) as service:
        service.start()
        time.sleep(settle)
        if clients:
            visit(service.port, clients)
        pid = service.proc.pid
        before = threads(pid)
        start = time.monotonic()
        # Looked at now and then (reading /proc wakes no thread of the service), so that a thread that ends in the
        # window still counts: its wake-ups up to the last look, and one to end.
        seen = dict(before)
        while time.monotonic() - start < seconds:
            time.sleep(min(0.25, max(0.0, seconds - (time.monotonic() - start))))
            seen.update(threads(pid))
        after = threads(pid)
        elapsed = time.monotonic() - start
        waits = {tid: waiting_in(pid, tid) for tid in after}
    rows = []
    total = 0
    for tid in sorted(set(seen) | set(after)):
        if tid not in after:
            woke = seen[tid][1] - before.get(tid, (None, 0))[1] + 1
            total += woke
            rows.append((tid, seen[tid][0], "(ended in the window)", woke / elapsed))
            continue
        name, end = after[tid]
        if tid == pid:
            name = "(main thread)"
        woke = end - before.get(tid, (name, 0))[1]
        total += woke
        rows.append((tid, name, waits.get(tid, "?"), woke / elapsed))
    return rows, total / elapsed, elapsed


def report(title, rows, rate):
    print("  %s" % title)
    print("    %-7s %-16s %-30s %10s" % ("thread", "name", "sleeps in", "wakes/s"))
    for tid, name, wait, per_second in rows:
        print("    %-7d %-16s %-30s %10.2f" % (tid, name, wait, per_second))
    print("    all threads: %.2f wake-ups a second" % rate)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=20.0, help="length of the window")
    parser.add_argument("--settle", type=float, default=5.0, help="seconds after the start before the window")
    parser.add_argument("--baseline", help="another TarvikMailvane binary to measure beside this build")
    parser.add_argument("--clients", type=int, default=0,
                        help="clients that log in at once and leave just before the window (its session threads "
                             "linger a moment for a next client)")
    args = parser.parse_args()

    binary = mailvane.build()
    baseline = measure(args.baseline, args.seconds, args.settle, args.clients) if args.baseline else None
    rows, rate, elapsed = measure(binary, args.seconds, args.settle, args.clients)
    print("idle service (no mail, %s): wake-ups over a %.0f s window, %.0f s after the start, on %d cores"
          % ("no clients" if not args.clients else "the window begins as its last of %d clients leaves" % args.clients,
             elapsed, args.settle, os.cpu_count()))
    if baseline:
        report("baseline %s" % args.baseline, baseline[0], baseline[1])
    report("this build", rows, rate)
    print("  all threads: %.2f wake-ups a second%s (goal: less than %.1f) %s"
          % (rate, " (baseline %.2f)" % baseline[1] if baseline else "", GOAL, "reached" if rate < GOAL else
             "NOT reached"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
