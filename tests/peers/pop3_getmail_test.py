"""The gateway against getmail6: every message into a Maildir, deleted from the maildrop once delivered.

getmail writes Maildir files the Unix way (LF line ends) and puts a Return-Path line on top; the comparison
allows for exactly that. getmail refuses to deliver into a Maildir as root unless the destination names a user
to deliver as; run as root, the test delivers as nobody into a Maildir that nobody owns.

getmail delivers each message in a child process and learns of its end from a SIGCHLD handler that it installs
only after the fork: on a busy machine a child that ends first is never heard of (getmail waits until its own time
limit, and the test's runs out) or is heard of by a half-installed handler (an AttributeError). The test runs
getmail with that wait replaced by a plain waitpid, so what it tries is the retrieval over POP3, not that race."""

import os
import pwd
import subprocess
import sys
import tempfile

from pop3peer import Checks, Gateway, maildir_messages, require, sample_messages

PASSWORD = "getmail-pw"

# Runs the getmail program named by the first argument with the rest as its arguments; its delivery children are
# reaped by waitpid in place of its SIGCHLD handler.
GETMAIL_WITH_WAITPID = """
import os, runpy, sys
from getmailcore import baseclasses

def wait_for_child(self, childpid):
    return os.waitstatus_to_exitcode(os.waitpid(childpid, 0)[1])

baseclasses.ForkingBase._prepare_child = lambda self: None
baseclasses.ForkingBase._wait_for_child = wait_for_child
sys.argv = sys.argv[1:]
runpy.run_path(sys.argv[0], run_name="__main__")
"""


def main(driver):
    getmail = require("getmail")
    check = Checks()
    files = sample_messages()
    names = sorted(files)
    with Gateway(driver, {"jo@example.com": (PASSWORD, files)}) as gateway, \
            tempfile.TemporaryDirectory() as home:
        maildir = os.path.join(home, "Maildir")
        for sub in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(maildir, sub))
        user_line = ""
        if os.getuid() == 0:
            nobody = pwd.getpwnam("nobody")
            os.chmod(home, 0o755)
            for path in [maildir] + [os.path.join(maildir, s) for s in ("cur", "new", "tmp")]:
                os.chown(path, nobody.pw_uid, nobody.pw_gid)
            user_line = "user = nobody\n"
        rc = os.path.join(home, "getmailrc")
        with open(rc, "w") as f:
            f.write("[retriever]\ntype = SimplePOP3Retriever\nserver = 127.0.0.1\nport = %d\n"
                    "username = jo@example.com\npassword = %s\n\n"
                    "[destination]\ntype = Maildir\npath = %s/\n%s\n"
                    "[options]\ndelete = true\nread_all = true\ndelivered_to = false\nreceived = false\n"
                    % (gateway.port, PASSWORD, maildir, user_line))

        def run():
            result = subprocess.run([sys.executable, "-c", GETMAIL_WITH_WAITPID, getmail,
                                     "--rcfile", rc, "--getmaildir", home],
                                    capture_output=True, text=True, timeout=120)
            if result.returncode != 0 or "error" in result.stdout.lower() + result.stderr.lower():
                print(result.stdout, result.stderr)
            return result

        result = run()
        check.equal("exit", result.returncode, 0)
        check.equal("delivered", maildir_messages(maildir, drop_return_path=True),
                    sorted(files[n].replace(b"\r\n", b"\n") for n in names))
        check.equal("maildrop emptied", gateway.files("jo@example.com"), [])
        result = run()
        check.equal("second run exit", result.returncode, 0)
        check.equal("second run delivered nothing more", len(maildir_messages(maildir, drop_return_path=True)),
                    len(names))
    return check.finish()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
