#!/usr/bin/env python3
"""The POP3 benchmark: our gateway against Dovecot's POP3 server, on loopback, with the same accounts, the same
messages and the same load client.

    bench/pop3/run.py [--seconds 2] [--rounds 3] [--clients 1,4,10] [--workloads login,retr,top,dele]
                      [--dele-rounds 3] [--mix 40,10,1] [--gateway-log-level 3] [--baseline DRIVER] [--keep]

It installs Debian's dovecot-pop3d when it is missing (scripts/install-deps --bench, which leaves the system's
dovecot disabled and stopped), builds the gateway driver with Release flags in build/bench and the load client with
g++ -O2, writes 20 accounts of 51 messages (2 KiB, 64 KiB and 4 MiB in the --mix proportions; CR LF line ends; lines
that start with "." in each), shares the files between both servers by hard links, starts both servers on free
loopback ports with private settings in a temporary folder, and then runs every workload at every client count
against both servers, in rounds that alternate which server goes first, keeping each server's best round (by
sessions per second), so that a noisy moment on a shared machine does not decide a cell:

    login  USER, PASS, STAT, QUIT
    retr   login, UIDL, RETR of every message, QUIT
    top    login, STAT, TOP n 0 of every message, QUIT
    dele   login, STAT, RETR n + DELE n of every message, QUIT; every account once per round, the messages put
           back between rounds (outside the timing)

For each it prints sessions per second, MB/s (10^6 bytes received by the client per second), p50 and p99 session
latency, and the server's CPU seconds per GB (10^9 bytes sent), from utime+stime (and that of reaped children) of
every process in the server's process tree, for both servers and as a ratio gateway / Dovecot. Then the
gateway's resident memory (VmRSS): idle before the first client, its highest under the RETR load at the most
clients, and two seconds after that load. Both servers are stopped by their process ids at the end.

With --baseline, the gateway driver of another build (the build before a change, say: its
build/bench/tests/peers/pop3_gateway) takes Dovecot's place, on the same mail, and Dovecot is not needed.
"""

import argparse
import contextlib
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "common"))
from loopback import free_port, stop, wait_greeting  # noqa: E402

BUILD = os.path.join(ROOT, "build", "bench")
ACCOUNTS = 20
MESSAGES = 51
PASSWORD = "benchpass"
USER_FORMAT = "bench%02d@bench.example"
SIZES = (2 * 1024, 64 * 1024, 4 * 1024 * 1024)
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def log(text):
    print(text, file=sys.stderr, flush=True)


def run(args, **kwargs):
    subprocess.run(args, check=True, **kwargs)


# --- Dovecot ---------------------------------------------------------------------------------------------------

def package_installed(name):
    result = subprocess.run(["dpkg-query", "-W", "-f=${Status}", name], capture_output=True, text=True)
    return result.returncode == 0 and "install ok installed" in result.stdout


def ensure_dovecot():
    if package_installed("dovecot-pop3d") and os.path.exists("/usr/sbin/dovecot"):
        return
    # scripts/install-deps installs it, and leaves the system's dovecot disabled and stopped: the benchmark starts
    # its own.
    log("installing dovecot-pop3d")
    run(["bash", os.path.join(ROOT, "scripts", "install-deps"), "--bench"])


def dovecot_config(root, port, passwd):
    cores = os.cpu_count() or 1
    # Dovecot's own high-performance settings: login and pop3 processes are kept and reused, not forked per
    # connection. Everything else is the stock behaviour, with plaintext login allowed on loopback.
    return f"""
base_dir = {root}/dovecot-run
state_dir = {root}/dovecot-state
log_path = {root}/dovecot.log
instance_name = tarvik-bench
protocols = pop3
listen = 127.0.0.1
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain
default_internal_user = dovecot
default_login_user = dovenull
first_valid_uid = 1
mail_location = maildir:~/Maildir
pop3_no_flag_updates = yes
passdb {{
  driver = passwd-file
  args = scheme=PLAIN username_format=%u {passwd}
}}
userdb {{
  driver = passwd-file
  args = username_format=%u {passwd}
}}
service pop3-login {{
  inet_listener pop3 {{
    address = 127.0.0.1
    port = {port}
  }}
  inet_listener pop3s {{
    port = 0
  }}
  service_count = 0
  process_min_avail = {cores}
}}
service pop3 {{
  service_count = 0
  process_min_avail = 10
  process_limit = 64
}}
"""


# --- mail ------------------------------------------------------------------------------------------------------

def make_message(account, number, size, rng):
    head = (f"From: sender{number}@example.org\r\n"
            f"To: {USER_FORMAT % (account + 1)}\r\n"
            f"Subject: benchmark message {number} of {size} bytes\r\n"
            f"Message-ID: <bench.{account}.{number}@example.org>\r\n"
            f"Date: Mon, 1 Jan 2024 10:00:00 +0000\r\n"
            f"MIME-Version: 1.0\r\n"
            f"Content-Type: text/plain; charset=us-ascii\r\n\r\n").encode()
    words = [b"alpha", b"bravo", b"charlie", b"delta", b"echo", b"foxtrot", b"golf", b"hotel", b"india"]
    lines = [b"Hello,", b"", b".", b"..", b".a line that starts with a dot"]
    body = bytearray(b"\r\n".join(lines) + b"\r\n")
    while len(head) + len(body) < size:
        if rng.random() < 0.03:
            line = b"." + b" ".join(rng.choice(words) for _ in range(8))
        else:
            line = b" ".join(rng.choice(words) for _ in range(11))
        body += line + b"\r\n"
    data = bytearray(head + body)
    # Exactly `size` bytes, still ending in CR LF.
    del data[size - 2:]
    data += b"\r\n"
    return bytes(data)


def write_mail(root, mix):
    """Writes the pristine messages of every account; returns (account, file name, number, size) of each."""
    sizes = [SIZES[0]] * mix[0] + [SIZES[1]] * mix[1] + [SIZES[2]] * mix[2]
    if len(sizes) != MESSAGES:
        raise SystemExit(f"--mix must add up to {MESSAGES}")
    rng = random.Random(612)
    order = list(sizes)
    rng.shuffle(order)
    entries = []
    for account in range(ACCOUNTS):
        folder = os.path.join(root, "pristine", str(account))
        os.makedirs(folder)
        for number, size in enumerate(order, 1):
            data = make_message(account, number, size, rng)
            name = f"m{number:03d}.eml"
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
            entries.append((account, name, number, len(data)))
    return entries


def gateway_folder(root, account):
    return os.path.join(root, "gateway", str(account))


def dovecot_home(root, account):
    return os.path.join(root, "dovecot", str(account))


RESTORES = [0]
DOVECOT_FILES = {}


def link_mail(root, entries):
    """Puts back every message either server has deleted: both hold hard links to the same pristine files."""
    for account, name, number, size in entries:
        source = os.path.join(root, "pristine", str(account), name)
        target = os.path.join(gateway_folder(root, account), name)
        if not os.path.exists(target):
            os.link(source, target)
        # Dovecot remembers the names of expunged files and takes a file that comes back under its old name for
        # damage: each round gets new names. It orders new files by the time in the name, so the order stays; S=
        # and W= spare it reading every file for its sizes.
        current = DOVECOT_FILES.get((account, number))
        if current and os.path.exists(current):
            continue
        stamp = 1700000000 + RESTORES[0] * 1000 + number
        maildir_name = f"{stamp}.M{number}P1.bench,S={size},W={size}:2,S"
        target = os.path.join(dovecot_home(root, account), "Maildir", "cur", maildir_name)
        os.link(source, target)
        DOVECOT_FILES[(account, number)] = target
    # Dovecot looks at a Maildir again only when the folder's time (in seconds) has changed since it last looked;
    # files put back within the second of its own expunge would go unseen. A time of their own each round.
    RESTORES[0] += 1
    stamp = 1600000000 + RESTORES[0]
    for account in range(ACCOUNTS):
        os.utime(os.path.join(dovecot_home(root, account), "Maildir", "cur"), (stamp, stamp))


def prepare(root, entries):
    nobody = 65534
    for account in range(ACCOUNTS):
        os.makedirs(gateway_folder(root, account))
        for sub in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(dovecot_home(root, account), "Maildir", sub))
    # Dovecot's mail processes run as nobody; the gateway runs as whoever runs this. The files are given away before
    # they are linked into the servers' folders: a chown counts as a message's arrival in the gateway's listing, and
    # the links then make them arrive in the order of their numbers, as Dovecot lists them.
    for top in ("pristine", "dovecot"):
        for path, dirs, files in os.walk(os.path.join(root, top)):
            for item in [path] + [os.path.join(path, f) for f in files]:
                os.chown(item, nobody, nobody)
    link_mail(root, entries)
    with open(os.path.join(root, "passwd"), "w") as f:
        for account in range(ACCOUNTS):
            user = USER_FORMAT % (account + 1)
            f.write(f"{user}:{{PLAIN}}{PASSWORD}:{nobody}:{nobody}::{dovecot_home(root, account)}::\n")
    os.chmod(os.path.join(root, "passwd"), 0o644)


# --- servers ---------------------------------------------------------------------------------------------------

def process_tree(root_pid):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        children.setdefault(int(fields[1]), []).append(int(entry))
    tree, todo = [], [root_pid]
    while todo:
        pid = todo.pop()
        tree.append(pid)
        todo.extend(children.get(pid, []))
    return tree


def cpu_seconds(root_pid):
    """utime+stime of every live process of the tree, plus what each has reaped of its ended children."""
    total = 0
    for pid in process_tree(root_pid):
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        # After the command: state is field 3 of stat, so utime (14) is index 11 here.
        total += sum(int(fields[i]) for i in (11, 12, 13, 14))
    return total / CLOCK_TICKS


def resident_kib(pid):
    """The process's resident memory (VmRSS) in KiB; 0 once it is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


class ResidentPeak:
    """Samples a process's resident memory every 20 ms inside each `with` block; `peak` is the highest seen."""

    def __init__(self, pid):
        self.pid = pid
        self.peak = 0
        self._stop = None
        self._thread = None

    def _run(self):
        while True:
            self.peak = max(self.peak, resident_kib(self.pid))
            if self._stop.wait(0.02):
                return

    def __enter__(self):
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        self.peak = max(self.peak, resident_kib(self.pid))


# --- measuring -------------------------------------------------------------------------------------------------

def load(client, port, workload, clients, seconds=None, once=False, verify=False, latencies=None):
    args = [client, "--port", str(port), "--workload", workload, "--clients", str(clients),
            "--accounts", str(ACCOUNTS), "--user", USER_FORMAT, "--password", PASSWORD]
    args += ["--once"] if once else ["--seconds", str(seconds)]
    if verify:
        args.append("--verify")
    if latencies:
        args += ["--latencies", latencies]
    before = os.times()
    result = subprocess.run(args, capture_output=True, text=True)
    after = os.times()
    try:
        report = json.loads(result.stdout)
    except ValueError:
        raise SystemExit(f"the load client failed: {result.stdout} {result.stderr}")
    report["client_cpu"] = (after.children_user - before.children_user) + (after.children_system -
                                                                           before.children_system)
    return report


def percentile(values, p):
    if not values:
        return 0.0
    values = sorted(values)
    return values[int(p * (len(values) - 1) + 0.5)]


def measure(client, server, workload, clients, seconds, rounds, root, entries):
    """One cell: sessions, bytes, wall time, latencies and server CPU over one timed run (or the dele rounds)."""
    total = {"sessions": 0, "errors": 0, "bytes": 0, "seconds": 0.0, "cpu": 0.0, "client_cpu": 0.0}
    latencies = []
    lat_file = os.path.join(root, "latencies.txt")
    for _ in range(rounds if workload == "dele" else 1):
        cpu_before = cpu_seconds(server["pid"])
        report = load(client, server["port"], workload, clients, seconds=seconds, once=workload == "dele",
                      latencies=lat_file)
        total["cpu"] += cpu_seconds(server["pid"]) - cpu_before
        for key in ("sessions", "errors", "bytes", "seconds", "client_cpu"):
            total[key] += report[key]
        with open(lat_file) as f:
            latencies += [float(line) for line in f if line.strip()]
        if report["errors"]:
            log(f"  {server['name']} {workload} x{clients}: {report['errors']} failed sessions, first: "
                f"{report['first_error']}")
        if workload == "dele" and report["bytes"] < sum(entry[3] for entry in entries):
            # A server that missed messages put back would look faster than it is.
            log(f"  {server['name']} dele x{clients}: fewer bytes than the mailboxes hold")
            total["errors"] += 1
        if workload == "dele":
            link_mail(root, entries)
    wall = max(total["seconds"], 1e-9)
    return {
        "sessions_s": total["sessions"] / wall,
        "mb_s": total["bytes"] / wall / 1e6,
        "p50_ms": percentile(latencies, 0.5) * 1000,
        "p99_ms": percentile(latencies, 0.99) * 1000,
        "cpu_gb": total["cpu"] / (total["bytes"] / 1e9) if total["bytes"] else 0.0,
        "cpu": total["cpu"],
        "client_cores": total["client_cpu"] / wall,
        "errors": total["errors"],
        "sessions": total["sessions"],
    }


def ratio(a, b):
    return a / b if b else float("inf")


def print_table(results, clients_list, workloads, other):
    head = (f"{'workload':<8} {'cl':>3} | {'sessions/s':^26} | {'MB/s':^24} | {'p50 ms':^22} | {'p99 ms':^22} | "
            f"{'server CPU s/GB':^26} | client")
    sub = (f"{'':<8} {'':>3} | {'gateway':>9} {other:>9} {'ratio':>6} | {'gateway':>8} {other:>8} "
           f"{'ratio':>6} | {'gateway':>7} {other[:7]:>7} {'ratio':>6} | {'gateway':>7} {other[:7]:>7} {'ratio':>6} | "
           f"{'gateway':>9} {other:>9} {'ratio':>6} | cores")
    print(head)
    print(sub)
    print("-" * len(sub))
    for workload in workloads:
        for clients in clients_list:
            g = results[("gateway", workload, clients)]
            d = results[(other, workload, clients)]
            print(f"{workload:<8} {clients:>3} | {g['sessions_s']:>9.1f} {d['sessions_s']:>9.1f} "
                  f"{ratio(g['sessions_s'], d['sessions_s']):>6.2f} | {g['mb_s']:>8.1f} {d['mb_s']:>8.1f} "
                  f"{ratio(g['mb_s'], d['mb_s']):>6.2f} | {g['p50_ms']:>7.2f} {d['p50_ms']:>7.2f} "
                  f"{ratio(g['p50_ms'], d['p50_ms']):>6.2f} | {g['p99_ms']:>7.2f} {d['p99_ms']:>7.2f} "
                  f"{ratio(g['p99_ms'], d['p99_ms']):>6.2f} | {g['cpu_gb']:>9.2f} {d['cpu_gb']:>9.2f} "
                  f"{ratio(g['cpu_gb'], d['cpu_gb']):>6.2f} | {max(g['client_cores'], d['client_cores']):.2f}")
    name = "Dovecot" if other == "dovecot" else "the " + other
    print(f"ratio = gateway / {name}: above 1 is better for sessions/s and MB/s, below 1 for latency and CPU.")


def print_memory(memory, clients):
    idle = memory["idle"]
    if "load" not in memory:
        print(f"gateway resident memory: idle {idle / 1024:.1f} MiB (no retr run at {clients} clients)")
        return
    print(f"gateway resident memory: idle {idle / 1024:.1f} MiB; under the retr load at {clients} clients "
          f"{memory['load'] / 1024:.1f} MiB ({ratio(memory['load'], idle):.2f} x idle); 2 s after it "
          f"{memory['after'] / 1024:.1f} MiB ({ratio(memory['after'], idle):.2f} x idle)")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=2.0, help="length of each timed run")
    parser.add_argument("--rounds", type=int, default=3, help="rounds per cell; each server keeps its best")
    parser.add_argument("--clients", default="1,4,10")
    parser.add_argument("--workloads", default="login,retr,top,dele")
    parser.add_argument("--dele-rounds", type=int, default=3, help="rounds of RETR+DELE over every account")
    parser.add_argument("--mix", default="40,10,1", help="messages of 2 KiB, 64 KiB and 4 MiB per account")
    parser.add_argument("--gateway-log-level", type=int, default=3,
                        help="the gateway's LogLevel (the service's default is 3: every command is logged)")
    parser.add_argument("--baseline", help="the pop3_gateway driver of another build, measured in Dovecot's place")
    parser.add_argument("--keep", action="store_true", help="keep the temporary folder")
    options = parser.parse_args()
    clients_list = [int(c) for c in options.clients.split(",")]
    workloads = options.workloads.split(",")
    mix = [int(m) for m in options.mix.split(",")]
    if max(clients_list) > 10:
        raise SystemExit("the gateway serves at most 10 clients at once")

    other = "baseline" if options.baseline else "dovecot"
    if not options.baseline:
        ensure_dovecot()
    log("building the gateway driver (Release) and the load client")
    run(["cmake", "-S", ROOT, "-B", BUILD, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release", "-DTARVIK_TESTS=ON",
         "-DTARVIK_SANITIZE=OFF"], stdout=subprocess.DEVNULL)
    run(["cmake", "--build", BUILD, "--target", "pop3_gateway"], stdout=subprocess.DEVNULL)
    client = os.path.join(BUILD, "pop3load")
    run(["g++", "-O2", "-std=c++20", "-pthread", "-o", client, os.path.join(HERE, "pop3load.cpp")])

    root = tempfile.mkdtemp(prefix="tarvik-pop3-bench-")
    os.chmod(root, 0o755)
    gateway = dovecot = None
    try:
        log(f"writing {ACCOUNTS} accounts of {MESSAGES} messages into {root}")
        entries = write_mail(root, mix)
        prepare(root, entries)

        dport, gport = free_port(), free_port()

        def start_gateway(driver, port, name):
            settings = os.path.join(root, name + "-settings")
            os.makedirs(settings)
            args = [driver, "--settings", settings, "--port", str(port), "--limit", "10", "--log-level",
                    str(options.gateway_log_level)]
            for account in range(ACCOUNTS):
                args += ["--account", USER_FORMAT % (account + 1), PASSWORD, gateway_folder(root, account)]
            started = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
            if not started.stdout.readline().startswith("listening "):
                raise SystemExit(f"the {name} did not start")
            return started

        if options.baseline:
            # Another build of the gateway serves the same folders; the rounds never run both at once.
            dovecot = start_gateway(os.path.abspath(options.baseline), dport, other)
        else:
            with open(os.path.join(root, "dovecot.conf"), "w") as f:
                f.write(dovecot_config(root, dport, os.path.join(root, "passwd")))
            dovecot = subprocess.Popen(["/usr/sbin/dovecot", "-F", "-c", os.path.join(root, "dovecot.conf")])
        gateway = start_gateway(os.path.join(BUILD, "tests", "peers", "pop3_gateway"), gport, "gateway")
        wait_greeting(dport, dovecot)
        # Idle: listening, and no client has logged in yet.
        time.sleep(0.5)
        idle_kib = resident_kib(gateway.pid)
        wait_greeting(gport, gateway)
        servers = [{"name": "gateway", "pid": gateway.pid, "port": gport},
                   {"name": other, "pid": dovecot.pid, "port": dport}]

        # A first pass fills the page cache and Dovecot's indexes, and shows that both send the same bytes.
        log("warming up and comparing what both servers send")
        hashes = {}
        for server in servers:
            report = load(client, server["port"], "retr", 1, once=True, verify=True)
            if report["errors"]:
                raise SystemExit(f"{server['name']}: {report['first_error']}")
            hashes[server["name"]] = report["hashes"]
        if hashes["gateway"] != hashes[other]:
            raise SystemExit("the two servers send different message bytes")

        results = {}
        failed = 0  # over every round, not only the best ones
        most = max(clients_list)
        memory = {"idle": idle_kib}
        for workload in workloads:
            for clients in clients_list:
                # The rounds alternate which server goes first; each server keeps its best round.
                sampled = workload == "retr" and clients == most
                peak = ResidentPeak(gateway.pid) if sampled else None
                for round_number in range(options.rounds):
                    order = servers if round_number % 2 == 0 else servers[::-1]
                    for server in order:
                        log(f"  {workload} x{clients} {server['name']} round {round_number + 1}")
                        sampler = peak if peak and server["name"] == "gateway" else contextlib.nullcontext()
                        with sampler:
                            cell = measure(client, server, workload, clients, options.seconds, options.dele_rounds,
                                           root, entries)
                        failed += cell["errors"]
                        key = (server["name"], workload, clients)
                        if key not in results or cell["sessions_s"] > results[key]["sessions_s"]:
                            results[key] = cell
                if sampled:
                    memory["load"] = peak.peak
                    time.sleep(2)
                    memory["after"] = resident_kib(gateway.pid)
        print(f"POP3 benchmark: {ACCOUNTS} accounts x {MESSAGES} messages ({mix[0]} x 2 KiB, {mix[1]} x 64 KiB, "
              f"{mix[2]} x 4 MiB), best of {options.rounds} alternating rounds of {options.seconds:g} s, "
              f"{options.dele_rounds} dele rounds each; gateway LogLevel {options.gateway_log_level}; "
              f"{os.cpu_count()} CPUs")
        print_table(results, clients_list, workloads, other)
        print_memory(memory, most)
        if failed:
            print(f"{failed} sessions failed")
            return 1
        return 0
    finally:
        stop(gateway)
        stop(dovecot)
        if options.keep:
            log(f"kept {root}")
        else:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
