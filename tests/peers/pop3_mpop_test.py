"""The gateway against mpop, which pipelines its commands (the gateway announces PIPELINING): every message into a
Maildir, first kept on the server, then fetched again and deleted. mpop writes Maildir files with LF line ends;
the comparison allows for that."""

import os
import subprocess
import sys
import tempfile

from pop3peer import Checks, Gateway, maildir_messages, require, sample_messages

PASSWORD = "mpop-pw"


def main(driver):
    mpop = require("mpop")
    check = Checks()
    files = sample_messages()
    names = sorted(files)
    want = sorted(files[n].replace(b"\r\n", b"\n") for n in names)
    with Gateway(driver, {"jo@example.com": (PASSWORD, files)}) as gateway, \
            tempfile.TemporaryDirectory() as home:
        rc = os.path.join(home, "mpoprc")
        open(rc, "w").close()
        os.chmod(rc, 0o600)  # mpop refuses a configuration file others can read

        def run(maildir, *options):
            for sub in ("cur", "new", "tmp"):
                os.makedirs(os.path.join(maildir, sub), exist_ok=True)
            result = subprocess.run(
                [mpop, "-C", rc, "--host=127.0.0.1", "--port=%d" % gateway.port, "--user=jo@example.com",
                 "--passwordeval=echo " + PASSWORD, "--tls=off", "--auth=user", "--pipelining=on",
                 "--received-header=off", "--uidls-file=" + os.path.join(home, "uidls"),
                 "--delivery=maildir," + maildir, *options],
                env=dict(os.environ, HOME=home), capture_output=True, text=True, timeout=120)
            if result.returncode != 0:
                print(result.stdout, result.stderr)
            return result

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
    return check.finish()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
