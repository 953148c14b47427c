"""The gateway against Python's poplib: the whole conversation, byte-equal transfers, deletion only at QUIT, one
session per maildrop, and the 51-message listing."""

import poplib
import sys
import time

from pop3peer import Checks, Gateway, sample_messages, message

PASSWORD = "s3cret-pw"


def login(port, user="jo@example.com", password=PASSWORD):
    client = poplib.POP3("127.0.0.1", port, timeout=60)
    client.user(user)
    client.pass_(password)
    return client


def login_after_drop(port, user="jo@example.com"):
    # The gateway learns of a dropped connection only when that session reads its end, so a login straight after
    # may still find the maildrop held; it is let in once that session has ended.
    deadline = time.monotonic() + 20
    while True:
        try:
            return login(port, user)
        except poplib.error_proto:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


def lines_to_file(lines):
    # poplib hands back the lines with their CR LF and the dot-stuffing taken off.
    return b"".join(line + b"\r\n" for line in lines)


def main(driver):
    check = Checks()
    files = sample_messages()
    many = {"m%03d.eml" % i: message("many %d" % i, [b"x"]) for i in range(60)}
    # A password may hold blanks: poplib sends it as the rest of the PASS line.
    spaced = "two words  here"
    accounts = {"jo@example.com": (PASSWORD, files), "many@example.com": (PASSWORD, many),
                "spaced@example.com": (spaced, {"s.eml": message("spaced", [b"in"])})}
    with Gateway(driver, accounts) as gateway:
        names = sorted(files)
        total = sum(len(files[n]) for n in names)

        client = poplib.POP3("127.0.0.1", gateway.port, timeout=60)
        check.equal("greeting", client.getwelcome(), b"+OK Tarvik POP3  Gateway v1.0.0.1 on peerhost ready.")
        check.equal("capa", sorted(client.capa()), ["CAPA", "PIPELINING", "TOP", "UIDL", "USER"])
        check.equal("user", client.user("jo@example.com"), b"+OK Password required for jo@example.com")
        check.equal("pass", client.pass_(PASSWORD), b"+OK jo@'s Maildrop has %d messages (%d bytes)" % (len(names), total))
        check.equal("stat", client.stat(), (len(names), total))
        reply, listing, _ = client.list()
        check.equal("list", listing, [b"%d %d" % (i + 1, len(files[n])) for i, n in enumerate(names)])
        check.equal("list 2", client.list(2), b"+OK 2 %d" % len(files[names[1]]))
        reply, uids, _ = client.uidl()
        check.equal("uidl", uids, [b"%d %s" % (i + 1, n.encode()) for i, n in enumerate(names)])
        for i, name in enumerate(names):
            reply, lines, octets = client.retr(i + 1)
            check.equal("retr %s" % name, lines_to_file(lines), files[name])
            check.equal("retr reply %s" % name, reply, b"+OK %d bytes" % len(files[name]))
        reply, lines, _ = client.top(1, 0)
        header = files[names[0]].split(b"\r\n\r\n")[0]
        check.equal("top 1 0", lines_to_file(lines), header + b"\r\n\r\n")
        reply, lines, _ = client.top(2, 2)
        check.equal("top 2 2", lines_to_file(lines), files[names[1]].split(b"\r\n\r\n")[0] + b"\r\n\r\n.\r\n..\r\n")

        # A second login to the same maildrop is refused while this session lasts.
        try:
            login(gateway.port).quit()
            check.true("second login refused", False)
        except poplib.error_proto as e:
            check.equal("second login", e.args[0], b"-ERR Invalid auth or access denied")

        check.equal("dele", client.dele(1), b"+OK Message deleted")
        check.equal("stat after dele", client.stat(), (len(names) - 1, total - len(files[names[0]])))
        check.equal("rset", client.rset(), b"+OK Maildrop has %d messages (%d bytes)" % (len(names), total))
        check.equal("dele again", client.dele(1), b"+OK Message deleted")
        try:
            client.dele(1)
            check.true("dele twice refused", False)
        except poplib.error_proto as e:
            check.equal("dele twice", e.args[0], b"-ERR Error On delete message 1")
        check.equal("quit", client.quit(), b"+OK Tarvik Mailvane 10 1.0.0.1 closing session")
        check.equal("files after quit", gateway.files("jo@example.com"), names[1:])

        # DELE and then a dropped connection: the message stays.
        client = login(gateway.port)
        client.dele(1)
        client.close()
        client = login_after_drop(gateway.port)
        check.equal("files after drop", gateway.files("jo@example.com"), names[1:])
        check.equal("stat after drop", client.stat()[0], len(names) - 1)
        client.quit()

        # A wrong password, and then the right one in the same session.
        client = poplib.POP3("127.0.0.1", gateway.port, timeout=60)
        client.user("jo@example.com")
        try:
            client.pass_("wrong")
            check.true("wrong password refused", False)
        except poplib.error_proto as e:
            check.equal("wrong password", e.args[0], b"-ERR Invalid auth or access denied")
        client.user("jo@example.com")
        client.pass_(PASSWORD)
        client.quit()

        # Sixty files are listed as fifty-one; the rest wait for a later login.
        client = login(gateway.port, "many@example.com")
        check.equal("sixty as fifty-one", client.stat()[0], 51)
        check.equal("uidl 51", client.uidl(51), b"+OK 51 m050.eml")
        for number in range(1, 52):
            client.dele(number)
        client.quit()
        client = login(gateway.port, "many@example.com")
        check.equal("the other nine", client.stat()[0], 9)
        client.quit()

        client = login(gateway.port, "spaced@example.com", spaced)
        check.equal("password with blanks", client.stat()[0], 1)
        client.quit()
    return check.finish()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
