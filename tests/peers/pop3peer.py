"""What the POP3 peer tests share: mailbox folders with test mail, and the gateway driver on a free loopback
port, stopped by its process id. The mail transfer agent tests (mta/mtapeer.py) take their free ports, messages,
drivers and checks from here too."""

import os
import pwd
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

SKIP = 77  # ctest's skip code: the client program is not installed here


def require(program):
    path = shutil.which(program)
    if not path:
        print(f"SKIP: {program} is not installed")
        sys.exit(SKIP)
    return path


def free_port():
    """A port on 127.0.0.1 that nobody uses now. It is drawn from below the range the kernel gives connecting sockets
    their ports from: a port from that range can be taken by any client's connection in a suite run in parallel (the
    flood tests make thousands) before the program that is handed it listens there."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            ephemeral = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        ephemeral = 32768
    low = 10000
    for _ in range(100 if ephemeral > low + 1000 else 0):
        port = random.randrange(low, ephemeral)
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def message(subject, body_lines, extra_headers=(), sender="sender@example.org", to="jo@example.com"):
    """A mail file as the drop folder receives it and as a client sends it: CR LF line ends, with the headers a
    mail transfer agent would otherwise add."""
    head = [b"From: " + sender.encode(), b"To: " + to.encode(), b"Subject: " + subject.encode(),
            b"Message-ID: <" + subject.replace(" ", ".").encode() + b"@example.org>",
            b"Date: Mon, 1 Jan 2024 10:00:00 +0000"]
    head += list(extra_headers)
    return b"\r\n".join(head) + b"\r\n\r\n" + b"".join(line + b"\r\n" for line in body_lines)


def maildir_messages(maildir, drop_return_path=False):
    """The files in a Maildir's new and cur folders, sorted; with drop_return_path, each without the Return-Path
    line a delivering client puts on top."""
    out = []
    for sub in ("new", "cur"):
        for name in os.listdir(os.path.join(maildir, sub)):
            with open(os.path.join(maildir, sub, name), "rb") as f:
                content = f.read()
            if drop_return_path and content.startswith(b"Return-Path:"):
                content = content.split(b"\n", 1)[1]
            out.append(content)
    return sorted(out)


def sample_messages():
    """A few messages that catch the usual transfer faults: dot lines, an empty body, a large one."""
    big = [b"line %06d of a larger message, with enough text to make it long" % i for i in range(6000)]
    big[1000] = b"."
    big[2000] = b".leading dot"
    return {
        "0001.eml": message("first", [b"Hello Jo,", b"", b"a plain message.", b"-- ", b"Sender"]),
        "0002.eml": message("dots", [b".", b"..", b".hidden", b"middle . dot", b"."]),
        "0003.eml": message("empty body", []),
        "0004.eml": message("large", big),
    }


def arrive_in_reverse(folder, files):
    """Puts the files {name: bytes} into a mailbox folder in the reverse order of their names, each a tick of the
    kernel's clock (at most 10 ms) after the one before, so that the order they arrived in is not the order of their
    names. Gives the names in the order they arrived."""
    arrived = sorted(files, reverse=True)
    for name in arrived:
        with open(os.path.join(folder, name), "wb") as f:
            f.write(files[name])
        time.sleep(0.011)
    return arrived


def hand_over_and_back(folder):
    """What a change of the service's user does to a mailbox folder, there and back: the folder and every file in it
    given to another user (nobody, where the test runs as root; else the test's own user, which changes each file
    just as well), then back to the test's user."""
    own = (os.getuid(), os.getgid())
    other = own
    if os.geteuid() == 0:
        try:
            nobody = pwd.getpwnam("nobody")
            other = (nobody.pw_uid, nobody.pw_gid)
        except KeyError:
            pass
    paths = [os.path.join(folder, name) for name in os.listdir(folder)] + [folder]
    for owner in (other, own):
        for path in paths:
            os.chown(path, *owner)


def check_kept_across_hand_over(check, folder, arrived, poll, delivered_form, nothing_exit):
    """Keep mode across a hand-over of the mailbox folder to another user and back (a change of the service's user,
    as the README's road has it) and a change of a listed message's mode, on a maildrop of more messages than a
    listing holds that arrived in the order `arrived`: the listing stays as it was, so nothing comes again, and once
    room is made two messages no listing showed yet come. `poll(name)` polls in keep mode and gives the run's result
    and what it delivered; `delivered_form(names)` is what a poll delivers of those messages; `nothing_exit` is the
    client's exit status when there is nothing new."""
    result, delivered = poll("first")
    check.equal("handed first exit", result.returncode, 0)
    check.equal("handed first delivered", delivered, delivered_form(arrived[:51]))
    hand_over_and_back(folder)
    os.chmod(os.path.join(folder, arrived[5]), 0o600)
    result, delivered = poll("second")
    check.equal("handed second exit", result.returncode, nothing_exit)
    check.equal("handed second delivered", delivered, [])
    for name in arrived[:2]:
        os.remove(os.path.join(folder, name))
    result, delivered = poll("third")
    check.equal("handed third exit", result.returncode, 0)
    # A file put in by hand keeps its place once a listing shows it; among those no listing showed yet, the
    # hand-over may change the order.
    check.equal("handed third delivered two", len(delivered), 2)
    unlisted = delivered_form(arrived[51:])
    check.true("handed third delivered unlisted ones", all(m in unlisted for m in delivered))


def check_kept_across_moves_by_hand(check, folder, arrived, poll, delivered_form, nothing_exit):
    """Keep mode across what is done to a mailbox folder by hand, on a maildrop of more messages than a listing holds
    that arrived in the order `arrived`: the first listed message moved out (the next comes) and back (`mv`, its
    times kept), a listed message deleted (the next comes) and restored from a backup (`cp -p`), and the road of a
    folder given to another user, which the service moves aside and makes anew, its mail moved back by `mv`. Nothing
    put back takes a listed message's place, so nothing comes twice; once room is made, messages no listing showed
    come. Arguments as for check_kept_across_hand_over."""
    result, delivered = poll("first")
    check.equal("by hand first exit", result.returncode, 0)
    check.equal("by hand first delivered", delivered, delivered_form(arrived[:51]))
    outside = os.path.dirname(folder)

    def run(command):
        subprocess.run(command, shell=True, check=True)

    run("mv %s %s" % (os.path.join(folder, arrived[0]), outside))
    result, delivered = poll("moved-out")
    check.equal("by hand moved out delivered the next", delivered, delivered_form(arrived[51:52]))
    run("mv %s %s" % (os.path.join(outside, arrived[0]), folder))
    result, delivered = poll("moved-back")
    check.equal("by hand moved back exit", result.returncode, nothing_exit)
    check.equal("by hand moved back delivered nothing", delivered, [])

    backup = os.path.join(outside, "backup.eml")
    run("cp -p %s %s" % (os.path.join(folder, arrived[1]), backup))
    os.remove(os.path.join(folder, arrived[1]))
    result, delivered = poll("deleted")
    check.equal("by hand deleted delivered the next", delivered, delivered_form(arrived[52:53]))
    run("cp -p %s %s" % (backup, os.path.join(folder, arrived[1])))
    result, delivered = poll("restored")
    check.equal("by hand restored exit", result.returncode, nothing_exit)
    check.equal("by hand restored delivered nothing", delivered, [])

    aside = os.path.join(outside, ".aside-by-hand")
    os.rename(folder, aside)
    os.mkdir(folder, 0o700)
    run("mv %s/* %s" % (aside, folder))
    os.rmdir(aside)
    result, delivered = poll("moved-aside-and-back")
    check.equal("by hand moved aside and back exit", result.returncode, nothing_exit)
    check.equal("by hand moved aside and back delivered nothing", delivered, [])

    for name in arrived[2:4]:
        os.remove(os.path.join(folder, name))
    result, delivered = poll("room")
    check.equal("by hand room exit", result.returncode, 0)
    check.equal("by hand room delivered two", len(delivered), 2)
    unlisted = delivered_form(arrived[53:])
    check.true("by hand room delivered unlisted ones", all(m in unlisted for m in delivered))


class Driver:
    """A test driver program (POP3 gateway, store watch) that says on its first line when it is ready; stopped by
    its process id."""

    def __init__(self, args, ready_word):
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
        self.ready = self.process.stdout.readline()
        if not self.ready.startswith(ready_word):
            self.stop()
            raise RuntimeError("%s did not start: %r" % (args[0], self.ready))

    def stop(self):
        """Ends the program (SIGTERM, SIGKILL after a minute) and gives its exit status."""
        if self.process.poll() is None:
            os.kill(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                os.kill(self.process.pid, signal.SIGKILL)
                self.process.wait()
        self.process.stdout.close()
        return self.process.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class Gateway(Driver):
    """Starts the gateway driver with one mailbox folder per account; accounts: {address: (password, {name: bytes})}.
    Stopping removes the folders and fails when the driver did not end cleanly."""

    def __init__(self, driver, accounts, timeout_ms=None, limit=None, max_login_delay_ms=None, loopback_apart=False):
        self.root = tempfile.mkdtemp(prefix="tarvik-pop3-peer-")
        self.settings = os.path.join(self.root, "settings")
        os.makedirs(self.settings)
        self.folders = {}
        args = [driver, "--settings", self.settings]
        for address, (password, files) in accounts.items():
            folder = os.path.join(self.root, "mail", address.replace("@", "_").replace(".", "_"))
            os.makedirs(folder)
            # In the order of their names, which is then also the order they arrived in.
            for name, content in sorted(files.items()):
                with open(os.path.join(folder, name), "wb") as f:
                    f.write(content)
            self.folders[address] = folder
            args += ["--account", address, password, folder]
        if timeout_ms:
            args += ["--timeout", str(timeout_ms)]
        if limit:
            args += ["--limit", str(limit)]
        if max_login_delay_ms:
            args += ["--max-login-delay", str(max_login_delay_ms)]
        if loopback_apart:
            # Each loopback address a host of its own, to play several hosts on this machine.
            args += ["--loopback-apart"]
        # The listings' records in the record folder of a drop folder around the mailbox folders, as the service has
        # them.
        args += ["--store", os.path.join(self.root, "mail")]
        self.port = free_port()
        args += ["--port", str(self.port)]
        super().__init__(args, "listening ")

    def files(self, address):
        folder = self.folders[address]
        return sorted(os.listdir(folder))

    def read(self, address, name):
        with open(os.path.join(self.folders[address], name), "rb") as f:
            return f.read()

    def stop(self):
        code = super().stop()
        shutil.rmtree(self.root, ignore_errors=True)
        if code != 0:
            raise RuntimeError("the gateway ended with %d" % code)


class Checks:
    """Collects failures so that one run reports all of them; finish() gives the script's exit status."""

    def __init__(self):
        self.failed = 0
        self.passed = 0

    def equal(self, what, got, want):
        if got == want:
            self.passed += 1
        else:
            self.failed += 1
            print("FAIL %s:\n  got  %.300r\n  want %.300r" % (what, got, want))

    def true(self, what, value):
        self.equal(what, bool(value), True)

    def finish(self):
        print("%d passed, %d failed" % (self.passed, self.failed))
        return 1 if self.failed else 0
