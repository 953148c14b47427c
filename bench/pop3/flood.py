#!/usr/bin/env python3
"""What a flood from one local user costs the machine's other POP3 clients: connections from 127.0.0.5 that each
send `USER x` after the greeting and close at once, as fast as four threads make them, for --seconds; meanwhile an
honest client from 127.0.0.1 polls every --every seconds (USER and PASS sent together, STAT, QUIT); one second after
the flood has stopped, one more poll. Every loopback address is one host to the gateway, so the flood and the polls
come from one host.

    bench/pop3/flood.py [--seconds 20] [--every 1] [--baseline DRIVER]

It builds the gateway driver with Release flags in build/bench (as bench/pop3/run.py does) and runs it on a free
loopback port at the service's default LogLevel 3. It prints, per build: the flood's connections, how many polls
logged in, how many were ended or not answered within 60 s, their median and longest time from the connect to the
login's answer, the time of the poll after the flood, and how much the log grew. With --baseline, the gateway
driver of another build (the build before, say) is measured the same way first.
"""

import argparse
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "common"))
from loopback import free_port, stop  # noqa: E402

BUILD = os.path.join(ROOT, "build", "bench")
FLOODER = "127.0.0.5"
HONEST = "127.0.0.1"
ANSWER_S = 60


def poll(port):
    """One honest poll: seconds from the connect to the answer to its PASS, or why it failed."""
    start = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=ANSWER_S, source_address=(HONEST, 0)) as sock:
            reader = sock.makefile("rb")
            reader.readline()
            sock.sendall(b"USER demo@example.com\r\nPASS demo\r\n")
            reader.readline()
            answer = reader.readline()
            waited = time.monotonic() - start
            if not answer.startswith(b"+OK"):
                return None, answer.strip().decode(errors="replace") or "ended"
            sock.sendall(b"STAT\r\nQUIT\r\n")
            reader.readline()
            reader.readline()
            return waited, None
    except OSError as e:
        return None, type(e).__name__


def flood(port, stop_flood, made):
    lock = threading.Lock()

    def one():
        while not stop_flood.is_set():
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=5, source_address=(FLOODER, 0)) as sock:
                    sock.recv(4096)
                    sock.sendall(b"USER x\r\n")
                with lock:
                    made[0] += 1
            except OSError:
                pass
    threads = [threading.Thread(target=one) for _ in range(4)]
    for thread in threads:
        thread.start()
    return threads


def log_bytes(settings):
    folder = os.path.join(settings, "Logs")
    return sum(os.path.getsize(os.path.join(folder, f)) for f in os.listdir(folder)) if os.path.isdir(folder) else 0


def measure(driver, seconds, every):
    work = tempfile.mkdtemp(prefix="tarvik-pop3-flood-")
    settings = os.path.join(work, "settings")
    mailbox = os.path.join(work, "demo")
    os.makedirs(settings)
    os.makedirs(mailbox)
    port = free_port()
    gateway = subprocess.Popen([driver, "--settings", settings, "--port", str(port), "--account", "demo@example.com",
                                "demo", mailbox], stdout=subprocess.PIPE, text=True)
    try:
        if not gateway.stdout.readline().startswith("listening "):
            raise SystemExit(f"{driver} did not start")
        before = log_bytes(settings)
        stop_flood = threading.Event()
        made = [0]
        threads = flood(port, stop_flood, made)
        results = []
        pollers = []
        start = time.monotonic()
        while time.monotonic() - start < seconds:
            poller = threading.Thread(target=lambda: results.append(poll(port)))
            poller.start()
            pollers.append(poller)
            time.sleep(every)
        stop_flood.set()
        for thread in threads:
            thread.join()
        time.sleep(1)
        after = poll(port)
        for poller in pollers:
            poller.join()
        return {"made": made[0], "polls": results, "after": after, "log": log_bytes(settings) - before}
    finally:
        stop(gateway)
        shutil.rmtree(work, ignore_errors=True)


def report(name, result, seconds):
    waited = [w for w, _ in result["polls"] if w is not None]
    failed = [why for w, why in result["polls"] if w is None]
    after, why = result["after"]
    print(f"{name:<10} flood {result['made']:>6} connections in {seconds:g} s | polls logged in {len(waited):>3} of "
          f"{len(result['polls']):>3}, median {statistics.median(waited) if waited else 0:6.3f} s, longest "
          f"{max(waited) if waited else 0:6.3f} s | after the flood "
          f"{f'{after:.3f} s' if after is not None else why} | log +{result['log'] / 1024:.0f} KiB")
    for reason in sorted(set(failed)):
        print(f"{'':<10} {failed.count(reason)} polls failed: {reason}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=20.0, help="how long the flood lasts")
    parser.add_argument("--every", type=float, default=1.0, help="seconds between the honest polls")
    parser.add_argument("--baseline", help="the pop3_gateway driver of another build, measured first")
    options = parser.parse_args()
    subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DTARVIK_TESTS=ON", "-DTARVIK_SANITIZE=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "--target", "pop3_gateway"], check=True, stdout=subprocess.DEVNULL)
    builds = [("this build", os.path.join(BUILD, "tests", "peers", "pop3_gateway"))]
    if options.baseline:
        builds.insert(0, ("baseline", os.path.abspath(options.baseline)))
    for name, driver in builds:
        report(name, measure(driver, options.seconds, options.every), options.seconds)
    return 0


if __name__ == "__main__":
    sys.exit(main())
