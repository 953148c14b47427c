"""What the service benchmarks share: a Release build of TarvikMailvane and a running service on a private machine
root (the demo layout of scripts/demo-root: one account, demo@example.com with password "demo"), its POP3 gateway on
a free loopback port. The service runs in the console (-console) and is stopped by its process id."""

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.path.join(ROOT, "build", "bench-service")


def build():
    subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DTARVIK_TESTS=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "-j4", "--target", "TarvikMailvane"], check=True,
                   stdout=subprocess.DEVNULL)
    return os.path.join(BUILD, "TarvikMailvane")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Service:
    """The service on a machine root of its own in a temporary folder (below `under`, when given)."""

    def __init__(self, binary, under=None):
        self.work = tempfile.mkdtemp(prefix="tarvik-bench-", dir=under)
        self.root = os.path.join(self.work, "root")
        subprocess.run(["bash", os.path.join(ROOT, "scripts", "demo-root"), self.root], check=True)
        self.port = free_port()
        config = os.path.join(self.root, "var/lib/quorvel/tarvikmailvane/TarvikMailvane.config")
        with open(config) as f:
            text = f.read()
        with open(config, "w") as f:
            f.write(text.replace('ServerPort="11110"', 'ServerPort="%d"' % self.port))
        self.mailbox = os.path.join(self.root, "var/spool/tarvikmailvane/drop/demo_example_com")
        self.binary = binary
        self.proc = None

    def start(self):
        env = dict(os.environ, TARVIK_SYSROOT=self.root)
        self.proc = subprocess.Popen([self.binary, "-console"], env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise SystemExit("the service ended at its start (status %d)" % self.proc.returncode)
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=5) as s:
                    if s.recv(512).startswith(b"+OK"):
                        s.sendall(b"QUIT\r\n")
                        s.recv(512)
                        return
            except OSError:
                time.sleep(0.05)
        raise SystemExit("the service's gateway did not answer on port %d" % self.port)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait()

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.work, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.cleanup()
