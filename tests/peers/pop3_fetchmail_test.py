"""The gateway against fetchmail, delivering through an MDA into files that must equal the originals: once with
--fetchall --keep (every message, the maildrop left as it was); twice with --keep alone, where fetchmail tells the
messages it has seen from new ones (the gateway refuses LAST, so it keeps track by UIDL): the first poll fetches every
message, the second nothing; then in its default mode (new messages, deleted after delivery). Last with --keep on a
maildrop fuller than a listing, where a message whose name sorts first comes between polls, and on one whose mailbox
folder is handed to another user and back between polls: no message may come twice.

Running as root: fetchmail only warns, but while delivering to an MDA it takes the user id of FETCHMAILUSER (or
LOGNAME, USER); the test names the user it runs as, so the MDA writes with the test's own rights. fetchmail 6.4
also requires TLS by default; the gateway speaks plain POP3 on loopback, so the poll sets sslproto ''."""

import contextlib
import os
import pwd
import subprocess
import sys
import tempfile

from pop3peer import (Checks, Gateway, arrive_in_reverse, check_kept_across_hand_over,
                      check_kept_across_moves_by_hand, message, require,
                      sample_messages)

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


@contextlib.contextmanager
def kept_polls(fetchmail, driver, files):
    """A gateway over the messages {name: bytes} and fetchmail polls in keep mode with one list of seen messages:
    gives the mailbox folder, the poll (a name for its output folder in; its result and what it delivered out) and
    the list of every message delivered so far."""
    with Gateway(driver, {"jo@example.com": (PASSWORD, files)}) as gateway, tempfile.TemporaryDirectory() as home:
        every = []

        def poll(name):
            result, delivered = run_fetchmail(fetchmail, home, gateway.port, os.path.join(home, name), "--keep")
            every.extend(delivered)
            return result, delivered

        yield gateway.folders["jo@example.com"], poll, every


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
    with kept_polls(fetchmail, driver, many) as (folder, poll, every):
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

    many = {"h%03d.eml" % i: message("handed %d" % i, [b"message %d" % i]) for i in range(101, 161)}
    with kept_polls(fetchmail, driver, {}) as (folder, poll, every):
        arrived = arrive_in_reverse(folder, many)
        check_kept_across_hand_over(check, folder, arrived, poll, lambda names: [many[n] for n in names], 1)
        check.equal("handed nothing came twice", len(every), len(set(every)))

    many = {"b%03d.eml" % i: message("by hand %d" % i, [b"message %d" % i]) for i in range(101, 161)}
    with kept_polls(fetchmail, driver, {}) as (folder, poll, every):
        arrived = arrive_in_reverse(folder, many)
        check_kept_across_moves_by_hand(check, folder, arrived, poll, lambda names: [many[n] for n in names], 1)
        check.equal("by hand nothing came twice", len(every), len(set(every)))
    return check.finish()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
