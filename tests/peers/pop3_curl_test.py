"""The gateway against curl's POP3 client: listing, fetching byte for byte, custom UIDL and TOP commands, and a
DELE that returns at once and takes effect at curl's QUIT."""

import os
import subprocess
import sys
import tempfile

from pop3peer import Checks, Gateway, require, sample_messages

PASSWORD = "curl-pw"


def main(driver):
    curl = require("curl")
    check = Checks()
    files = sample_messages()
    names = sorted(files)
    with Gateway(driver, {"jo@example.com": (PASSWORD, files)}) as gateway:
        base = "pop3://127.0.0.1:%d/" % gateway.port

        def run(*args, path=""):
            result = subprocess.run([curl, "-sS", "--max-time", "60", "-u", "jo@example.com:" + PASSWORD,
                                     base + path, *args], capture_output=True, timeout=120)
            if result.returncode != 0:
                print("curl %s %s: exit %d %s" % (path, args, result.returncode, result.stderr.decode(errors="replace")))
            return result

        listing = run().stdout
        check.equal("list", listing,
                    b"".join(b"%d %d\r\n" % (i + 1, len(files[n])) for i, n in enumerate(names)))
        with tempfile.TemporaryDirectory() as out:
            for i, name in enumerate(names):
                target = os.path.join(out, name)
                run("-o", target, path=str(i + 1))
                fetched = open(target, "rb").read() if os.path.exists(target) else None
                check.equal("fetch %s" % name, fetched, files[name])
                check.equal("cmp %s" % name,
                            subprocess.run(["cmp", target, os.path.join(gateway.folders["jo@example.com"], name)],
                                           capture_output=True).returncode, 0)
        check.equal("uidl", run("-X", "UIDL").stdout,
                    b"".join(b"%d %s\r\n" % (i + 1, n.encode()) for i, n in enumerate(names)))
        header = files[names[0]].split(b"\r\n\r\n")[0] + b"\r\n\r\n"
        check.equal("top 1 0", run("-X", "TOP 1 0").stdout, header)
        # DELE has a one-line answer: with -I curl waits for no body and quits, which removes the file.
        dele = run("-X", "DELE", "-I", path="1")
        check.equal("dele exit", dele.returncode, 0)
        check.equal("files after dele", gateway.files("jo@example.com"), names[1:])
        check.equal("list after dele", run().stdout,
                    b"".join(b"%d %d\r\n" % (i + 1, len(files[n])) for i, n in enumerate(names[1:])))
        check.equal("out of range", run(path="9").returncode != 0, True)
    return check.finish()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
