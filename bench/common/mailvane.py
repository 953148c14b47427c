"""What the service benchmarks share: a Release build of TarvikMailvane and a running service on a private machine
root (the demo layout of scripts/demo-root: one account, demo@example.com with password "demo"), its POP3 gateway on
a free loopback port. The service runs in the console (-console) and is stopped by its process id."""

import os
import shutil
import subprocess
import tempfile

from loopback import free_port, stop, wait_greeting

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.path.join(ROOT, "build", "bench-service")


def build():
    subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DTARVIK_TESTS=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "-j4", "--target", "TarvikMailvane"], check=True,
                   stdout=subprocess.DEVNULL)
    return os.path.join(BUILD, "TarvikMailvane")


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
        wait_greeting(self.port, self.proc)

    def stop(self):
        stop(self.proc)

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.work, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.cleanup()
