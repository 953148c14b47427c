"""What the mail transfer agent tests share: a private Postfix instance on a free loopback port whose pipe
transport hands every message for example.com to tarvik-dropwriter, and the checks of a drop file. Free ports,
messages, the test drivers and the checks themselves are the POP3 peer tests' (pop3peer, in the folder above)."""

import ctypes
import grp
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

# pop3peer is in the folder above; the tests here take Driver and free_port from it through this module.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import pop3peer
from pop3peer import SKIP, Driver, free_port, message

POSTFIX_DAEMONS = "/usr/lib/postfix/sbin"
PIPE_USER = "nobody"  # Postfix runs no pipe command as root


def become_subreaper():
    """Postfix's master ends by signalling its process group and leaves at once; its children then come to us and
    are reaped here, not left as zombies."""
    libc = ctypes.CDLL(None, use_errno=True)
    PR_SET_CHILD_SUBREAPER = 36
    libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


def reap_orphans(limit=30):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            time.sleep(0.05)


def require_postfix():
    if not os.path.exists(os.path.join(POSTFIX_DAEMONS, "master")):
        print("SKIP: postfix is not installed")
        sys.exit(SKIP)
    become_subreaper()


def wait_until(done, limit=60, step=0.05):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if done():
            return True
        time.sleep(step)
    return done()


def make_drop_folder(parent):
    """A drop folder the pipe user can write to."""
    folder = os.path.join(parent, "drop")
    os.makedirs(folder)
    user = pwd.getpwnam(PIPE_USER)
    os.chown(folder, user.pw_uid, user.pw_gid)
    return folder


def private_root(prefix):
    root = tempfile.mkdtemp(prefix=prefix)
    os.chmod(root, 0o755)  # the pipe user must reach the drop folder inside
    return root


MAIN_CF = """\
compatibility_level = 3.6
queue_directory = {queue}
data_directory = {data}
mail_owner = postfix
setgid_group = postdrop
myhostname = mta.test
mydomain = test
myorigin = mta.test
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
mynetworks = 127.0.0.0/8
mydestination =
local_recipient_maps =
alias_maps =
alias_database =
relay_domains = example.com
relay_recipient_maps =
transport_maps = inline:{{ example.com=dropwriter: }}
smtpd_relay_restrictions = permit_mynetworks, reject
# Leave the message as the client sent it: no header is added or rewritten for local clients.
local_header_rewrite_clients =
# Postfix's log goes to the master's standard output, which is a file of the instance.
maillog_file = /dev/stdout
biff = no
"""

MASTER_CF = """\
127.0.0.1:{port} inet n - n - - smtpd
pickup     unix  n - n 60 1 pickup
cleanup    unix  n - n -  0 cleanup
qmgr       unix  n - n 300 1 qmgr
rewrite    unix  - - n -  - trivial-rewrite
bounce     unix  - - n -  0 bounce
defer      unix  - - n -  0 bounce
trace      unix  - - n -  0 bounce
verify     unix  - - n -  1 verify
proxymap   unix  - - n -  - proxymap
error      unix  - - n -  - error
retry      unix  - - n -  - error
discard    unix  - - n -  - discard
anvil      unix  - - n -  1 anvil
scache     unix  - - n -  1 scache
postlog    unix-dgram n - n - 1 postlogd
dropwriter unix  - n n -  - pipe flags=q null_sender= user={user} argv={writer} --drop {drop} -- ${{sender}} ${{recipient}}
"""

QUEUE_FOLDERS = ["incoming", "active", "deferred", "defer", "bounce", "trace", "flush", "hold", "corrupt", "saved",
                 "private"]


class Postfix:
    """A Postfix instance of its own: configuration, queue and data below a temporary folder, the master daemon in
    the foreground in its own process group, stopped by its process id."""

    def __init__(self, writer, drop):
        for path in (writer, drop):
            if re.search(r"\s", path):
                raise RuntimeError("master.cf cannot hold the path %r" % path)
        self.root = private_root("tarvik-mta-")
        conf = os.path.join(self.root, "conf")
        queue = os.path.join(self.root, "queue")
        data = os.path.join(self.root, "data")
        self.maillog = os.path.join(self.root, "master.out")
        postfix = pwd.getpwnam("postfix")
        for name in QUEUE_FOLDERS:
            path = os.path.join(queue, name)
            os.makedirs(path, mode=0o700)
            os.chown(path, postfix.pw_uid, -1)
        os.makedirs(os.path.join(queue, "pid"))
        postdrop = grp.getgrnam("postdrop").gr_gid
        for name, mode in (("public", 0o710), ("maildrop", 0o730)):
            path = os.path.join(queue, name)
            os.makedirs(path)
            os.chown(path, postfix.pw_uid, postdrop)
            os.chmod(path, mode)
        os.makedirs(data, mode=0o700)
        os.chown(data, postfix.pw_uid, -1)
        os.makedirs(conf)
        self.port = free_port()
        with open(os.path.join(conf, "main.cf"), "w") as f:
            f.write(MAIN_CF.format(queue=queue, data=data))
        with open(os.path.join(conf, "master.cf"), "w") as f:
            f.write(MASTER_CF.format(port=self.port, user=PIPE_USER, writer=writer, drop=drop))
        self.output = open(self.maillog, "wb")
        self.process = subprocess.Popen([os.path.join(POSTFIX_DAEMONS, "master"), "-c", conf, "-d"],
                                        stdout=self.output, stderr=subprocess.STDOUT, start_new_session=True)
        if not wait_until(self.accepting, 30):
            log = self.log()
            self.stop()
            raise RuntimeError("postfix did not start:\n" + log)

    def accepting(self):
        if self.process.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                return True
        except OSError:
            return False

    def log(self):
        with open(self.maillog, errors="replace") as f:
            return f.read()

    def stop(self):
        if self.process.poll() is None:
            os.kill(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
        self.output.close()
        reap_orphans()
        shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def sample_messages():
    """Bodies that catch the usual transfer faults: dot lines, a From_ line, an empty body, a larger one."""
    big = [b"line %05d of a larger message, long enough to need several reads" % i for i in range(3000)]
    big[700] = b"."
    big[1400] = b"..two dots"
    return {
        "plain": message("plain", [b"Hello Jo,", b"", b"a plain message.", b"-- ", b"Sender"]),
        "dots": message("dots", [b".", b"..", b".hidden", b"From the start of a line", b"."]),
        "empty body": message("empty body", []),
        "large": message("large", big),
    }


DROP_NAME = re.compile(r"^[0-9A-F]{32}\.eml$")
WRITER_TRACE = re.compile(rb"^Received: by tarvik-dropwriter; [A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} "
                          rb"\d{2}:\d{2}:\d{2} [+-]\d{4}\r\n")
TRACE = re.compile(rb"^Received: [^\r\n]*\r\n(?:[ \t][^\r\n]*\r\n)*")


def split_drop_file(data):
    """(sender, receivers, trace header, message) of a drop file, or None when it is not of that form: the envelope
    lines, the writer's own trace field that ends them, then the message as the agent handed it over (beginning
    with the agent's trace header)."""
    lines = data.split(b"\r\n")
    if not lines[0].startswith(b"x-sender: "):
        return None
    sender = lines[0][len(b"x-sender: "):].decode()
    receivers = []
    i = 1
    while i < len(lines) and lines[i].startswith(b"x-receiver: "):
        receivers.append(lines[i][len(b"x-receiver: "):].decode())
        i += 1
    rest = b"\r\n".join(lines[i:])
    writer = WRITER_TRACE.match(rest)
    if not writer:
        return None
    rest = rest[writer.end():]
    trace = TRACE.match(rest)
    if not trace:
        return None
    return sender, receivers, trace.group(0), rest[trace.end():]


class Checks(pop3peer.Checks):
    """The POP3 peer tests' checks, with those of a drop file, and Postfix's log shown when one failed."""

    def drop_file(self, what, data, sender, receivers, sent):
        parts = split_drop_file(data)
        if parts is None:
            self.true("%s: envelope lines and trace header" % what, False)
            print(data[:500])
            return
        got_sender, got_receivers, trace, body = parts
        self.equal("%s: x-sender" % what, got_sender, sender)
        self.equal("%s: x-receiver" % what, sorted(got_receivers), sorted(receivers))
        self.true("%s: the agent's trace header" % what, b"by mta.test (Postfix)" in trace)
        self.equal("%s: message byte for byte" % what, body, sent)

    def finish(self, postfix_log=""):
        code = super().finish()
        if self.failed and postfix_log:
            print("postfix log:\n" + postfix_log)
        return code
