"""What the POP3 peer tests share: mailbox folders with test mail, and the gateway driver on a free loopback
port, stopped by its process id."""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile

SKIP = 77  # ctest's skip code: the client program is not installed here


def require(program):
    path = shutil.which(program)
    if not path:
        print(f"SKIP: {program} is not installed")
        sys.exit(SKIP)
    return path


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def message(subject, body_lines, extra_headers=()):
    """A mail file as the drop folder receives it: CR LF line ends."""
    head = [b"From: sender@example.org", b"To: jo@example.com", b"Subject: " + subject.encode(),
            b"Message-ID: <" + subject.replace(" ", ".").encode() + b"@example.org>",
            b"Date: Mon, 1 Jan 2024 10:00:00 +0000"]
    head += list(extra_headers)
    return b"\r\n".join(head) + b"\r\n\r\n" + b"".join(line + b"\r\n" for line in body_lines)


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


class Gateway:
    """Starts the driver with one mailbox folder per account; accounts: {address: (password, {name: bytes})}."""

    def __init__(self, driver, accounts, timeout_ms=None, limit=None):
        self.root = tempfile.mkdtemp(prefix="tarvik-pop3-peer-")
        self.settings = os.path.join(self.root, "settings")
        os.makedirs(self.settings)
        self.folders = {}
        args = [driver, "--settings", self.settings]
        for address, (password, files) in accounts.items():
            folder = os.path.join(self.root, "mail", address.replace("@", "_").replace(".", "_"))
            os.makedirs(folder)
            for name, content in files.items():
                with open(os.path.join(folder, name), "wb") as f:
                    f.write(content)
            self.folders[address] = folder
            args += ["--account", address, password, folder]
        if timeout_ms:
            args += ["--timeout", str(timeout_ms)]
        if limit:
            args += ["--limit", str(limit)]
        self.port = free_port()
        args += ["--port", str(self.port)]
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
        ready = self.process.stdout.readline()
        if not ready.startswith("listening "):
            self.stop()
            raise RuntimeError("the gateway did not start: %r" % ready)

    def files(self, address):
        folder = self.folders[address]
        return sorted(os.listdir(folder))

    def read(self, address, name):
        with open(os.path.join(self.folders[address], name), "rb") as f:
            return f.read()

    def stop(self):
        if self.process.poll() is None:
            os.kill(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                os.kill(self.process.pid, signal.SIGKILL)
                self.process.wait()
        self.process.stdout.close()
        code = self.process.returncode
        shutil.rmtree(self.root, ignore_errors=True)
        if code != 0:
            raise RuntimeError("the gateway ended with %d" % code)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class Checks:
    """Collects failures so that one run reports all of them."""

    def __init__(self):
        self.failed = 0
        self.passed = 0

    def equal(self, what, got, want):
        if got == want:
            self.passed += 1
        else:
            self.failed += 1
            print(f"FAIL {what}: got {got!r:.300}, want {want!r:.300}")

    def true(self, what, value):
        self.equal(what, bool(value), True)

    def finish(self):
        print(f"{self.passed} passed, {self.failed} failed")
        sys.exit(1 if self.failed else 0)
