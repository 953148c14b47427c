"""A message on the whole road through the system: smtplib hands it to Postfix, Postfix's pipe transport to
tarvik-dropwriter, the store watch files it from the drop folder into each addressed mailbox folder, and poplib
fetches it through the POP3 gateway byte for byte and deletes it."""

import glob
import os
import poplib
import shutil
import smtplib
import sys

from mtapeer import Checks, Driver, Postfix, DROP_NAME, free_port, make_drop_folder, private_root, require_postfix, \
    sample_messages, wait_until

PASSWORD = "s3cret-pw"
ACCOUNTS = {"jo@example.com": "jo_example_com", "ann@example.com": "ann_example_com"}


def eml_files(folder):
    return sorted(n for n in os.listdir(folder) if n.lower().endswith(".eml"))


def read(path):
    with open(path, "rb") as f:
        return f.read()


def pop3_leg(check, gateway, root, folder, name, filed):
    """Fetches and deletes the message through the gateway; the files are the mailbox folder's own."""
    settings = os.path.join(root, "pop3-settings")
    os.makedirs(settings)
    port = free_port()
    with Driver([gateway, "--settings", settings, "--port", str(port),
                 "--account", "jo@example.com", PASSWORD, folder], "listening ") as driver:
        client = poplib.POP3("127.0.0.1", port, timeout=60)
        client.user("jo@example.com")
        client.pass_(PASSWORD)
        check.equal("pop3 stat", client.stat(), (1, len(filed)))
        check.equal("pop3 uidl", client.uidl()[1], [b"1 " + name.encode()])
        _, lines, _ = client.retr(1)
        check.equal("pop3 retr byte for byte", b"".join(line + b"\r\n" for line in lines), filed)
        client.dele(1)
        client.quit()
        check.equal("pop3 dele and quit remove the file", eml_files(folder), [])
        check.equal("gateway ends cleanly", driver.stop(), 0)


def main(writer, store_watch, gateway):
    require_postfix()
    check = Checks()
    root = private_root("tarvik-e2e-")
    drop = make_drop_folder(root)
    settings = os.path.join(root, "settings")
    os.makedirs(settings)
    # The mailbox folders themselves are made by the filing.
    os.makedirs(os.path.join(root, "mail"))
    folders = {address: os.path.join(root, "mail", mailbox) for address, mailbox in ACCOUNTS.items()}
    args = [store_watch, "--drop", drop, "--settings", settings, "--sweep", "3600000"]
    for address, folder in folders.items():
        args += ["--account", address, folder]
    sent = sample_messages()["dots"]
    log = ""
    try:
        with Postfix(writer, drop) as postfix:
            # The sweep would not come round for an hour: the watch has to file the message as it lands.
            with Driver(args, "watching ") as watch:
                with smtplib.SMTP("127.0.0.1", postfix.port, timeout=60) as client:
                    refused = client.sendmail("sender@example.org", list(ACCOUNTS), sent)
                check.equal("accepted", refused, {})
                filed = lambda: all(os.path.isdir(f) and eml_files(f) for f in folders.values())
                check.true("filed into both mailboxes", wait_until(filed, 120))
                check.true("drop folder emptied", wait_until(lambda: not eml_files(drop), 30))
                check.equal("store watch ends cleanly", watch.stop(), 0)
            log = postfix.log()

        names = {address: eml_files(folder) if os.path.isdir(folder) else [] for address, folder in folders.items()}
        check.equal("one copy each", [len(n) for n in names.values()], [1, 1])
        name = names["jo@example.com"][0] if names["jo@example.com"] else ""
        check.true("drop file name kept", DROP_NAME.match(name))
        check.equal("same name in both", names["ann@example.com"], [name])
        copies = {address: read(os.path.join(folder, name)) for address, folder in folders.items() if name}
        # Each copy names its own recipient alone: neither learns from the envelope who else the message went to.
        for address, data in copies.items():
            check.drop_file(address, data, "sender@example.org", [address], sent)
        receive_log = "".join(read(p).decode(errors="replace")
                              for p in glob.glob(os.path.join(settings, "Logs", "*receive*.log")))
        check.true("the watch logged the filing", "Found mail for jo_example_com" in receive_log)

        if name:
            pop3_leg(check, gateway, root, folders["jo@example.com"], name, copies["jo@example.com"])
            check.equal("ann's copy untouched", eml_files(folders["ann@example.com"]), [name])
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return check.finish(log)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2], sys.argv[3]))
