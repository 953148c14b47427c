"""tarvik-dropwriter fed by a real mail transfer agent: Postfix accepts mail from smtplib and its pipe transport
runs the writer; each message lands as one .eml file with the envelope lines and the message byte for byte."""

import os
import shutil
import smtplib
import sys

from mtapeer import Checks, Postfix, DROP_NAME, make_drop_folder, private_root, require_postfix, sample_messages, \
    wait_until


def main(writer):
    require_postfix()
    check = Checks()
    root = private_root("tarvik-mta-drop-")
    drop = make_drop_folder(root)
    log = ""
    try:
        with Postfix(writer, drop) as postfix:
            sends = [(name, "sender@example.org", ["jo@example.com"], content)
                     for name, content in sample_messages().items()]
            # Every recipient of a message goes into its one file; a bounce's null sender is kept as "<>".
            sends.append(("two recipients", "sender@example.org", ["jo@example.com", "ann@example.com"],
                          sample_messages()["plain"]))
            sends.append(("null sender", "", ["jo@example.com"], sample_messages()["dots"]))
            seen = set()
            for what, sender, recipients, content in sends:
                with smtplib.SMTP("127.0.0.1", postfix.port, timeout=60) as client:
                    refused = client.sendmail(sender, recipients, content)
                check.equal("%s: accepted" % what, refused, {})
                # The writer's temporary file is a dot-name that never ends in .eml.
                arrived = lambda: {n for n in os.listdir(drop) if n.endswith(".eml")} - seen
                check.true("%s: a drop file arrives" % what, wait_until(lambda: arrived(), 60))
                new = arrived()
                check.equal("%s: one file" % what, len(new), 1)
                for name in new:
                    seen.add(name)
                    check.true("%s: name %s" % (what, name), DROP_NAME.match(name))
                    with open(os.path.join(drop, name), "rb") as f:
                        data = f.read()
                    check.drop_file(what, data, sender or "<>", recipients, content)
            deliveries = sum(len(s[2]) for s in sends)
            wait_until(lambda: postfix.log().count("status=sent") >= deliveries, 30)
            log = postfix.log()
            check.equal("every delivery sent", log.count("status=sent"), deliveries)
        check.equal("nothing but the drop files left", sorted(os.listdir(drop)), sorted(seen))
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return check.finish(log)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
