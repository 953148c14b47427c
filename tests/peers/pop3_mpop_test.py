"""The gateway against mpop, which pipelines its commands (the gateway announces PIPELINING): every message into a
Maildir, first kept on the server, then fetched again and deleted; then kept on a maildrop fuller than a listing,
where a message whose name sorts first comes between runs, and on one whose mailbox folder is handed to another user
and back between runs; no message may come twice. mpop writes Maildir files
with LF line ends; the comparison allows for that."""

import contextlib
import os
import subprocess
import sys
import tempfile

from pop3peer import (Checks, Gateway, arrive_in_reverse, check_kept_across_hand_over,
                      check_kept_across_moves_by_hand, maildir_messages, message,
                      require, sample_messages)

PASSWORD = "mpop-pw"


def run_mpop(mpop, home, port, maildir, *options):
    for sub in ("cur", "new", "tmp"):
        os.makedirs(os.path.join(maildir, sub), exist_ok=True)
    rc = os.path.join(home, "mpoprc")
    if not os.path.exists(rc):
        open(rc, "w").close()
        os.chmod(rc, 0o600)  # mpop refuses a configuration file others can read
    result = subprocess.run(
        [mpop, "-C", rc, "--host=127.0.0.1", "--port=%d" % port, "--user=jo@example.com",
         "--passwordeval=echo " + PASSWORD, "--tls=off", "--auth=user", "--pipelining=on",
         "--received-header=off", "--uidls-file=" + os.path.join(home, "uidls"),
         "--delivery=maildir," + maildir, *options],
        env=dict(os.environ, HOME=home), capture_output=True, text=True, timeout=120)
    if result.returncode != 0:
        print(result.stdout, result.stderr)
    return result


@contextlib.contextmanager
def kept_runs(mpop, driver, files):
    """A gateway over the messages {name: bytes} and mpop runs in keep mode with one list of seen messages: gives the
    mailbox folder, the run (a name for its Maildir in; its result and what it delivered out) and the list of every
    message delivered so far."""
    with Gateway(driver, {"jo@example.com": (PASSWORD, files)}) as gateway, tempfile.TemporaryDirectory() as home:
        every = []

        def run(name):
            maildir = os.path.join(home, name)
            result = run_mpop(mpop, home, gateway.port, maildir, "--keep=on")
            every.extend(maildir_messages(maildir))
            return result, maildir_messages(maildir)

        yield gateway.folders["jo@example.com"], run, every


def main(driver):
    mpop = require("mpop")
    check = Checks()
    files = sample_messages()
    names = sorted(files)
    want = sorted(files[n].replace(b"\r\n", b"\n") for n in names)
    with Gateway(driver, {"jo@example.com": (PASSWORD, files)}) as gateway, \
            tempfile.TemporaryDirectory() as home:
        def run(maildir, *options):
            return run_mpop(mpop, home, gateway.port, maildir, *options)

        kept = os.path.join(home, "kept")
        check.equal("keep exit", run(kept, "--keep=on").returncode, 0)
        check.equal("keep delivered", maildir_messages(kept), want)
        check.equal("keep left the maildrop", gateway.files("jo@example.com"), names)

        again = os.path.join(home, "again")
        check.equal("only new exit", run(again, "--keep=on").returncode, 0)
        check.equal("only new delivered nothing", maildir_messages(again), [])

        fetched = os.path.join(home, "fetched")
        check.equal("delete exit", run(fetched, "--keep=off", "--only-new=off").returncode, 0)
        check.equal("delete delivered", maildir_messages(fetched), want)
        check.equal("delete emptied the maildrop", gateway.files("jo@example.com"), [])

    # Kept on a maildrop of more messages than a listing holds (51): mpop forgets the ids a listing no longer shows,
    # so a listed message pushed out by later mail would come again once room is made.
    many = {"m%03d.eml" % i: message("number %d" % i, [b"message %d" % i]) for i in range(101, 153)}
    later = message("later", [b"its name sorts before every other"])

    def lf(text):
        return text.replace(b"\r\n", b"\n")

    with kept_runs(mpop, driver, many) as (folder, run, every):
        result, delivered = run("first")
        check.equal("full first exit", result.returncode, 0)
        check.equal("full first delivered", delivered, sorted(lf(many[n]) for n in sorted(many)[:51]))
        with open(os.path.join(folder, "0000.eml"), "wb") as f:
            f.write(later)
        result, delivered = run("second")
        check.equal("full second exit", result.returncode, 0)
        check.equal("full second delivered nothing", delivered, [])
        os.remove(os.path.join(folder, "m101.eml"))
        os.remove(os.path.join(folder, "m102.eml"))
        result, delivered = run("third")
        check.equal("full third exit", result.returncode, 0)
        check.equal("full third delivered", delivered, sorted([lf(many["m152.eml"]), lf(later)]))
        check.equal("full nothing came twice", len(every), len(set(every)))

    many = {"h%03d.eml" % i: message("handed %d" % i, [b"message %d" % i]) for i in range(101, 161)}
    with kept_runs(mpop, driver, {}) as (folder, run, every):
        arrived = arrive_in_reverse(folder, many)
        check_kept_across_hand_over(check, folder, arrived, run, lambda names: sorted(lf(many[n]) for n in names), 0)
        check.equal("handed nothing came twice", len(every), len(set(every)))

    many = {"b%03d.eml" % i: message("by hand %d" % i, [b"message %d" % i]) for i in range(101, 161)}
    with kept_runs(mpop, driver, {}) as (folder, run, every):
        arrived = arrive_in_reverse(folder, many)
        check_kept_across_moves_by_hand(check, folder, arrived, run, lambda names: sorted(lf(many[n]) for n in names), 0)
        check.equal("by hand nothing came twice", len(every), len(set(every)))
    return check.finish()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
