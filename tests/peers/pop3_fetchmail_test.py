"""The gateway against fetchmail, delivering through an MDA into files that must equal the originals: once with
--fetchall --keep (every message, the maildrop left as it was); twice with --keep alone, where fetchmail tells the
messages it has seen from new ones (the gateway refuses LAST, so it keeps track by UIDL): the first poll fetches every
message, the second nothing; then in its default mode (new messages, deleted after delivery). Last with --keep on a
maildrop fuller than a listing, where a message whose name sorts first comes between polls, and on one whose mailbox
folder is handed to another user and back between polls: no message may come twice.

Running as root: fetchmail only warns, but while delivering to an MDA it takes the user id of FETCHMAILUSER (or
LOGNAME, USER); the test names the user it runs as, so the MDA writes with the test's own rights. fetchmail 6.4
also requires TLS by default; the gateway speaks plain POP3 on loopback, so the poll sets sslproto ''."""

import os
import pwd
import subprocess
import sys
import tempfile

from pop3peer import Checks, Gateway, arrive_in_reverse, hand_over_and_back, message, require, sample_messages

PASSWORD = "fetch-pw"

MDA = r"""
import os, sys
out = sys.argv[1]
with open(os.path.join(out, "%04d.eml" % len(os.listdir(out))), "wb") as f:
    f.write(sys.stdin.buffer.read())
"""


def run_fetchmail(fetchmail, home, port, out, *options):
    os.makedirs(out, exist_ok=True)
    mda = os.path.join(home, "mda.py")
    with open(mda, "w") as f:
        f.write(MDA)
    rc = os.path.join(home, "fetchmailrc")
    with open(rc, "w") as f:
        f.write("set no syslog\nset no bouncemail\nset invisible\n"
                "poll 127.0.0.1 protocol pop3 port %d auth password\n"
                "  user \"jo@example.com\" password \"%s\"\n"
                "  mda \"/usr/bin/python3 %s %s\"\n"
                "  no stripcr no rewrite sslproto ''\n" % (port, PASSWORD, mda, out))
    os.chmod(rc, 0o600)  # fetchmail refuses a run control file others can read
    env = dict(os.environ, HOME=home, FETCHMAILUSER=pwd.getpwuid(os.getuid()).pw_name)
    result = subprocess.run([fetchmail, "-f", rc, "--nodetach", "--nosyslog", "-v",
                             "--pidfile", os.path.join(home, "pid"), "--idfile", os.path.join(home, "ids"),
                             *options], env=env, capture_output=True, text=True, timeout=120)
    if result.returncode not in (0, 1):  # 1: no mail
        print(result.stdout, result.stderr)
    return result, [open(os.path.join(out, n), "rb").read() for n in sorted(os.listdir(out))]


def main(driver):
    fetchmail = require("fetchmail")
    check = Checks()
    files = sample_messages()
    names = sorted(files)
    with Gateway(driver, {"jo@example.com": (PASSWORD, files)}) as gateway, \
            tempfile.TemporaryDirectory() as home:
        result, delivered = run_fetchmail(fetchmail, home, gateway.port, os.path.join(home, "all"),
                                          "--fetchall", "--keep")
        check.equal("fetchall exit", result.returncode, 0)
        check.equal("fetchall delivered", delivered, [files[n] for n in names])
        check.equal("fetchall kept the maildrop", gateway.files("jo@example.com"), names)

        # Keep mode, with a home (and list of seen messages) of its own.
        keep_home = os.path.join(home, "keep")
        os.makedirs(keep_home)
        result, delivered = run_fetchmail(fetchmail, keep_home, gateway.port, os.path.join(keep_home, "first"),
                                          "--keep")
        check.equal("keep first exit", result.returncode, 0)
        check.equal("keep first delivered", delivered, [files[n] for n in names])
        result, delivered = run_fetchmail(fetchmail, keep_home, gateway.port, os.path.join(keep_home, "second"),
                                          "--keep")
        check.equal("keep second exit", result.returncode, 1)
        check.equal("keep second delivered", delivered, [])
        check.equal("keep kept the maildrop", gateway.files("jo@example.com"), names)

        result, delivered = run_fetchmail(fetchmail, home, gateway.port, os.path.join(home, "new"))
        check.equal("default exit", result.returncode, 0)
        check.equal("default delivered", delivered, [files[n] for n in names])
        check.equal("default emptied the maildrop", gateway.files("jo@example.com"), [])

        # Nothing left: fetchmail says so with its exit code 1.
        result, delivered = run_fetchmail(fetchmail, home, gateway.port, os.path.join(home, "none"))
        check.equal("nothing new exit", result.returncode, 1)
        check.equal("nothing new delivered", delivered, [])

    # Keep mode on a maildrop of more messages than a listing holds (51). fetchmail forgets the ids that a listing
    # no longer shows, so a listed message pushed out by later mail would come again once room is made.
    many = {"m%03d.eml" % i: message("number %d" % i, [b"message %d" % i]) for i in range(101, 153)}
    later = message("later", [b"its name sorts before every other"])
    with Gateway(driver, {"jo@example.com": (PASSWORD, many)}) as gateway, tempfile.TemporaryDirectory() as home:
        folder = gateway.folders["jo@example.com"]
        every = []

        def poll(name):
            result, delivered = run_fetchmail(fetchmail, home, gateway.port, os.path.join(home, name), "--keep")
            every.extend(delivered)
            return result, delivered

        result, delivered = poll("first")
        check.equal("full first exit", result.returncode, 0)
        check.equal("full first delivered", delivered, [many[n] for n in sorted(many)[:51]])
        with open(os.path.join(folder, "0000.eml"), "wb") as f:
            f.write(later)
        # The listing still holds the 51 that came first: nothing new in it.
        result, delivered = poll("second")
        check.equal("full second exit", result.returncode, 1)
        check.equal("full second delivered", delivered, [])
        # Another client deletes two listed messages: the last of the first mail, then the later one, come in.
        os.remove(os.path.join(folder, "m101.eml"))
        os.remove(os.path.join(folder, "m102.eml"))
        result, delivered = poll("third")
        check.equal("full third exit", result.returncode, 0)
        check.equal("full third delivered", delivered, [many["m152.eml"], later])
        check.equal("full nothing came twice", len(every), len(set(every)))

    # Keep mode across a hand-over of the mailbox folder to another user and back (a change of the service's user, as
    # the README's road has it) and a change of a listed message's mode: the listing stays as it was, so nothing
    # comes again, and once room is made two messages not listed before come, each once.
    many = {"h%03d.eml" % i: message("handed %d" % i, [b"message %d" % i]) for i in range(101, 161)}
    with Gateway(driver, {"jo@example.com": (PASSWORD, {})}) as gateway, tempfile.TemporaryDirectory() as home:
        folder = gateway.folders["jo@example.com"]
        arrived = arrive_in_reverse(folder, many)
        every = []

        def poll(name):
            result, delivered = run_fetchmail(fetchmail, home, gateway.port, os.path.join(home, name), "--keep")
            every.extend(delivered)
            return result, delivered

        result, delivered = poll("first")
        check.equal("handed first exit", result.returncode, 0)
        check.equal("handed first delivered", delivered, [many[n] for n in arrived[:51]])
        hand_over_and_back(folder)
        os.chmod(os.path.join(folder, arrived[5]), 0o600)
        result, delivered = poll("second")
        check.equal("handed second exit", result.returncode, 1)
        check.equal("handed second delivered", delivered, [])
        for name in arrived[:2]:
            os.remove(os.path.join(folder, name))
        result, delivered = poll("third")
        check.equal("handed third exit", result.returncode, 0)
        # Two of those no listing showed yet (a file put in by hand keeps its place once it is listed; among those
        # not listed yet, the hand-over may change the order).
        check.equal("handed third delivered two", len(delivered), 2)
        unlisted = [many[n] for n in arrived[51:]]
        check.true("handed third delivered unlisted ones", all(m in unlisted for m in delivered))
        check.equal("handed nothing came twice", len(every), len(set(every)))
    return check.finish()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
