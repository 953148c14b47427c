#!/usr/bin/python3
"""Filing benchmark: how fast drop files reach the mailbox folders.

1. Throughput: 10,000 drop files of 5 KiB (one to three recipients each) are moved into the drop folder of a
   running filing process (the service's watcher, sweep and mail file processing), timed until every file is filed;
   beside it, the floor: `cp` of the same files into the same mailbox folders.
2. Latency: one file every 100 ms; the delay from its arrival (the rename into the drop folder) to its filing
   (the copy appearing in the last of its mailbox folders), p50 and p99.

The throughput is measured twice: with the work folder on /dev/shm (the service's own cost) and on the disk that
holds the repository (a temporary folder in build/, or --work-dir), where the syncs of every copy count.
3. Memory: one drop file of 1 GiB (--big-mib; its body a hole, so that only the copy writes it) is filed on the disk,
   and the filing process's peak resident memory (VmHWM) is printed beside what it was before the file came. With
   --big-lf its lines end in a bare LF and are written out (so filing makes them CR LF on the way).

Usage: bench/filing/run.py [--files N] [--disk-files N] [--rounds N] [--trickle N] [--work-dir DIR]
                           [--big-mib N] [--big-lf] [--store-watch BINARY]
       (run from the repository root; builds build/bench-filing)
Everything happens in temporary folders; nothing leaves the machine.
"""
import argparse
import os
import random
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.path.join(ROOT, "build", "bench-filing")
ACCOUNTS = ["user%d@example.com" % i for i in range(20)]


def build():
    subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DTARVIK_TESTS=ON"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "--target", "store_watch"], check=True, stdout=subprocess.DEVNULL)
    return os.path.join(BUILD, "tests", "peers", "mta", "store_watch")


def mailbox(address):
    return address.replace("@", "_").replace(".", "_")


def make_message(rng, index):
    rcpts = rng.sample(ACCOUNTS, rng.randint(1, 3))
    head = "".join("x-receiver: %s\r\n" % r for r in rcpts)
    head += "From: bench@example.org\r\nTo: %s\r\nSubject: message %d\r\n\r\n" % (", ".join(rcpts), index)
    body = ("x" * 78 + "\r\n") * ((5 * 1024 - len(head)) // 80)
    return rcpts, (head + body).encode()


class Filing:
    def __init__(self, binary, work):
        self.drop = os.path.join(work, "drop")
        self.settings = os.path.join(work, "settings")
        self.boxes = os.path.join(work, "boxes")
        for folder in (self.drop, self.settings, self.boxes):
            os.makedirs(folder, exist_ok=True)
        args = [binary, "--drop", self.drop, "--settings", self.settings]
        for address in ACCOUNTS:
            folder = os.path.join(self.boxes, mailbox(address))
            os.makedirs(folder, exist_ok=True)
            args += ["--account", address, folder]
        # LogLevel 3 writes a few lines per file, as the service does by default.
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("watching"):
            raise SystemExit("the filing process did not start: %r" % line)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=30)


def wait_filed(folder, names, deadline_s=600):
    # One listing of the drop folder per look rather than a lookup of every name not yet seen filed.
    start = time.monotonic()
    names = set(names)
    while time.monotonic() - start < deadline_s:
        if not any(entry.name in names for entry in os.scandir(folder)):
            return True
        time.sleep(0.005)
    return False


def memory_folder():
    return "/dev/shm" if os.path.isdir("/dev/shm") else None


def throughput(binary, files, cp_each_too=True, where=None):
    rng = random.Random(1)
    with tempfile.TemporaryDirectory(dir=where, prefix="tarvik-filing-") as work:
        staging = os.path.join(work, "staging")
        os.makedirs(staging)
        messages = []
        for i in range(files):
            rcpts, data = make_message(rng, i)
            name = "%032X.eml" % rng.getrandbits(128)
            with open(os.path.join(staging, name), "wb") as f:
                f.write(data)
            messages.append((name, rcpts))

        # The floor: cp of the same files into the same mailbox folders.
        floor = os.path.join(work, "floor")
        for address in ACCOUNTS:
            os.makedirs(os.path.join(floor, mailbox(address)))
        start = time.monotonic()
        for name, rcpts in (messages if cp_each_too else []):
            subprocess.run(["cp", os.path.join(staging, name)] +
                           [os.path.join(floor, mailbox(r)) + "/" for r in rcpts][:1], check=True)
            for r in rcpts[1:]:
                subprocess.run(["cp", os.path.join(staging, name), os.path.join(floor, mailbox(r)) + "/"],
                               check=True)
        cp_each = time.monotonic() - start
        shutil.rmtree(floor)
        for address in ACCOUNTS:
            os.makedirs(os.path.join(floor, mailbox(address)))
        # One cp per mailbox folder, all its files in one call: the cheapest copy the shell offers.
        per_box = {}
        for name, rcpts in messages:
            for r in rcpts:
                per_box.setdefault(mailbox(r), []).append(os.path.join(staging, name))
        subprocess.run(["sync"], check=True)
        start = time.monotonic()
        for box, names in per_box.items():
            for i in range(0, len(names), 2000):
                subprocess.run(["cp"] + names[i:i + 2000] + [os.path.join(floor, box) + "/"], check=True)
        cp_batch = time.monotonic() - start
        shutil.rmtree(floor)
        # What the disk was left to write does not count against the filing.
        subprocess.run(["sync"], check=True)

        filing = Filing(binary, work)
        try:
            start = time.monotonic()
            for name, _ in messages:
                os.rename(os.path.join(staging, name), os.path.join(filing.drop, name))
            ok = wait_filed(filing.drop, [name for name, _ in messages])
            elapsed = time.monotonic() - start
        finally:
            filing.stop()
        copies = sum(len(os.listdir(os.path.join(filing.boxes, mailbox(a)))) for a in ACCOUNTS)
        expected = sum(len(r) for _, r in messages)
        return ok and copies == expected, elapsed, cp_each, cp_batch, expected


def latency(binary, count):
    rng = random.Random(2)
    delays = []
    with tempfile.TemporaryDirectory(dir=memory_folder(), prefix="tarvik-filing-") as work:
        filing = Filing(binary, work)
        staging = os.path.join(work, "staging")
        os.makedirs(staging)
        try:
            for i in range(count):
                rcpts, data = make_message(rng, i)
                name = "%032X.eml" % rng.getrandbits(128)
                with open(os.path.join(staging, name), "wb") as f:
                    f.write(data)
                target = os.path.join(filing.drop, name)
                arrived = time.monotonic()
                os.rename(os.path.join(staging, name), target)
                while os.path.exists(target):
                    time.sleep(0.0002)
                delays.append((time.monotonic() - arrived) * 1000)
                time.sleep(max(0.0, 0.1 - (time.monotonic() - arrived)))
        finally:
            filing.stop()
    delays.sort()
    return statistics.median(delays), delays[int(len(delays) * 0.99) - 1], delays[-1]


def peak_resident_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def big_file(binary, mib, where, lf=False):
    with tempfile.TemporaryDirectory(dir=where, prefix="tarvik-filing-big-") as work:
        filing = Filing(binary, work)
        try:
            before = peak_resident_kib(filing.proc.pid)
            staging = os.path.join(work, "big.tmp")
            with open(staging, "wb") as f:
                if lf:
                    f.write(("x-receiver: %s\nSubject: big\n\n" % ACCOUNTS[0]).encode())
                    lines = (b"x" * 79 + b"\n") * (1024 * 1024 // 80)
                    while f.tell() + len(lines) <= mib * 1024 * 1024:
                        f.write(lines)
                    f.flush()
                    os.fsync(f.fileno())
                else:
                    f.write(("x-receiver: %s\r\nSubject: big\r\n\r\n" % ACCOUNTS[0]).encode())
                    f.truncate(mib * 1024 * 1024)
            target = os.path.join(filing.drop, "%032X.eml" % 1)
            start = time.monotonic()
            os.rename(staging, target)
            ok = wait_filed(filing.drop, [os.path.basename(target)])
            elapsed = time.monotonic() - start
            peak = peak_resident_kib(filing.proc.pid)
        finally:
            filing.stop()
    print("one drop file of %d MiB%s filed on %s in %.1f s: peak resident memory %.0f MiB (%.0f MiB before it came)%s"
          % (mib, " of LF lines" if lf else "", where, elapsed, peak / 1024, before / 1024, "" if ok else "; NOT FILED"))
    sys.stdout.flush()
    return ok


def report(binary, files, cp_each_too, where, label, rounds):
    # The best of a few rounds on each side, so that a noisy moment of a shared machine does not decide.
    ok, elapsed, cp_each, cp_batch, copies = True, None, None, None, 0
    for round_ in range(rounds):
        filed, e, each, batch, copies = throughput(binary, files, cp_each_too and round_ == 0, where)
        ok = ok and filed
        elapsed = e if elapsed is None else min(elapsed, e)
        cp_batch = batch if cp_batch is None else min(cp_batch, batch)
        cp_each = each if cp_each is None else cp_each
    print("filing %d drop files of 5 KiB (%d mailbox copies) on %d cores, work folder %s, best of %d"
          % (files, copies, os.cpu_count(), label, rounds))
    print("  %-34s %8.2f s  %8.0f files/s" % ("Mailvane watcher + filing", elapsed, files / elapsed))
    if cp_each_too:
        print("  %-34s %8.2f s  %8.0f files/s" % ("cp, one process per file", cp_each, files / cp_each))
    print("  %-34s %8.2f s  %8.0f files/s" % ("cp, one process per mailbox", cp_batch, files / cp_batch))
    print("  ratio to cp per file: %s; to cp per mailbox: %.2f; all filed exactly once: %s"
          % ("%.2f" % (cp_each / elapsed) if cp_each_too else "-", cp_batch / elapsed, "yes" if ok else "NO"))
    sys.stdout.flush()
    return ok


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--files", type=int, default=10000)
    parser.add_argument("--disk-files", type=int, default=2000, help="files for the run on the disk (0: none)")
    parser.add_argument("--work-dir", default=os.path.join(ROOT, "build"),
                        help="a folder on the disk to measure on (default: build/ of the repository)")
    parser.add_argument("--trickle", type=int, default=300)
    parser.add_argument("--rounds", type=int, default=3, help="rounds of each throughput run; the best counts")
    parser.add_argument("--no-cp-each", action="store_true", help="skip the slow cp-per-file floor")
    parser.add_argument("--big-mib", type=int, default=1024, help="size of the one large drop file (0: none)")
    parser.add_argument("--big-lf", action="store_true", help="the large drop file's lines end in a bare LF")
    parser.add_argument("--store-watch", help="measure this store_watch binary (e.g. an older build) instead")
    args = parser.parse_args()
    binary = args.store_watch or build()
    ok = report(binary, args.files, not args.no_cp_each, memory_folder(), memory_folder() or tempfile.gettempdir(),
                args.rounds)
    if args.disk_files > 0:
        os.makedirs(args.work_dir, exist_ok=True)
        # cp per file is the same on either; it is left out here.
        ok = report(binary, args.disk_files, False, args.work_dir, "%s (disk)" % args.work_dir, args.rounds) and ok
    p50, p99, worst = latency(binary, args.trickle)
    print("arrival to filing at one file per 100 ms (%d files): p50 %.1f ms, p99 %.1f ms, max %.1f ms"
          % (args.trickle, p50, p99, worst))
    if args.big_mib > 0:
        os.makedirs(args.work_dir, exist_ok=True)
        ok = big_file(binary, args.big_mib, args.work_dir, args.big_lf) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
