#!/usr/bin/python3
"""Writes the configuration files that the reader tests load, made with xml.etree as a writer independent of ours.

Usage: write_test_configs.py OUTDIR
Each case becomes OUTDIR/<case>/TarvikMailvane.config; folder paths in the files lie below OUTDIR.
"""
import base64
import os
import sys
import xml.etree.ElementTree as ET

OUT = sys.argv[1]
SPECIAL = "d&a\"v'e <ü>"  # markup characters, quotes and non-ASCII in one value


def b64(data):
    return base64.b64encode(data.encode("utf-8") if isinstance(data, str) else data).decode("ascii")


def config(version="1.1.2.611", update=None, outbound=None, mailboxes=(), root="TARVIK", extra=()):
    top = ET.Element(root)
    ET.SubElement(top, "MailvaneVersion").text = "1.1.2.627"
    if version is not None:
        ET.SubElement(top, "AdminVersion").text = version
    if update is not None:
        ET.SubElement(top, "AutoUpdate", update)
    pop3 = ET.SubElement(top, "POP3")
    if outbound is not None:
        ET.SubElement(pop3, "Outbound", outbound)
    accounts = ET.SubElement(top, "accounts")
    for attributes in mailboxes:
        ET.SubElement(accounts, "mailbox", attributes)
    for element in extra:
        top.append(element)
    return top


def write(name, top=None, raw=None):
    folder = os.path.join(OUT, name)
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "TarvikMailvane.config")
    if raw is not None:
        with open(path, "wb") as f:
            f.write(raw)
    else:
        ET.ElementTree(top).write(path, encoding="utf-8")  # UTF-8 without declaration, as the format says
    os.chmod(path, 0o600)
    return folder


def element(name, children):
    parent = ET.Element(name)
    for child, text in children:
        ET.SubElement(parent, child).text = text
    return parent


# Port and bind address: (case, ServerIP, ServerPort); None leaves the attribute out.
for case, ip, port in [
    ("port_colon", "127.0.0.5:995", "70000"),
    ("port_nocolon", "127.0.0.5", "70000"),
    ("port_max", "127.0.0.5", "65535"),
    ("port_over", "127.0.0.5", "65536"),
    ("port_minus", "127.0.0.5", "-1"),
    ("port_absent", "127.0.0.5", None),
    ("port_zero", "127.0.0.5", "0"),
    ("port_huge", "127.0.0.5", "99999999999999999999"),
    ("port_colonhuge", "127.0.0.5:99999999999", "70000"),
    ("port_noip", None, "995"),
]:
    outbound = {"UseOutboundPop3": "true"}
    if ip is not None:
        outbound["ServerIP"] = ip
    if port is not None:
        outbound["ServerPort"] = port
    write(case, config(outbound=outbound))

# Password forms: (case, AdminVersion, password attribute).
for case, version, password in [
    ("pw_611", "1.1.2.611", b64("s3cr&t \"ü'<>")),
    ("pw_610", "1.1.2.610", b64("s3cr&t")),
    ("pw_none", None, b64("s3cr&t")),
    ("pw_zero", "1.1.2.611", b64(b"abc\x00def")),
]:
    write(case, config(version=version, mailboxes=[
        {"destination": "alice@example.org", "datadir": os.path.join(OUT, case, "alice"), "password": password},
        {"destination": "bob@example.org", "datadir": os.path.join(OUT, case, "bob")},
    ]))

# Passwords that no POP3 login can send, one reason each, beside ones that can.
write("pw_unsendable", config(mailboxes=[
    {"destination": "good@example.org", "password": b64("s3cret\tpw!")},
    {"destination": "blank@example.org", "password": b64("two words")},
    {"destination": "ends@example.org", "password": b64(" lead")},
    {"destination": "umlaut@example.org", "password": b64("p\u00e4ss")},
    {"destination": "long@example.org", "password": b64("x" * 251)},
    {"destination": "longest@example.org", "password": b64("y" * 250)},
    {"destination": "notb64@example.org", "password": "s3cret!!"},
    {"destination": "none@example.org"},
]))

# The drop folder: made by the reader when missing; one that holds mailbox folders but is not sticky.
for case, make in [("store_made", False), ("store_notsticky", True)]:
    folder = os.path.join(OUT, case)
    if make:
        os.makedirs(os.path.join(folder, "drop"), mode=0o755, exist_ok=True)
    write(case, config(outbound={"ServerIP": "127.0.0.1", "StoreFolder": os.path.join(folder, "drop") + "/"},
                       mailboxes=[{"destination": "inside@example.org", "password": b64("pw")},
                                  {"destination": "outside@example.org", "password": b64("pw"),
                                   "datadir": os.path.join(folder, "outside")}]))

# Booleans: every flag of AutoUpdate and Outbound set to the same text.
for case, text in [("bool_FALSE", "FALSE"), ("bool_False", "False"), ("bool_0", "0"), ("bool_no", "no"),
                   ("bool_empty", ""), ("bool_true", "true")]:
    write(case, config(
        update={"UpdateCheck": text, "UpdateDwnld": text, "UpdateEmail": text, "UpdateInstall": text},
        outbound={"UseOutboundPop3": text, "ServerIP": "127.0.0.1", "UseSSL": text}))

# Mailboxes: folders, skipped entries, a second Outbound and AutoUpdate that are ignored.
folder = os.path.join(OUT, "mailboxes")
os.makedirs(os.path.join(folder, "store"), exist_ok=True)
top = config(
    update={"UpdateCheck": "false"},
    outbound={"UseOutboundPop3": "true", "ServerIP": "127.0.0.1", "ServerPort": "1110",
              "StoreFolder": os.path.join(folder, "store") + "/", "QueueCheckTime": "9"},
    mailboxes=[
        {"destination": "alice@example.org", "datadir": os.path.join(folder, "data-alice"), "isdomain": "false"},
        {"destination": "bob.b@example.org"},                                      # no datadir
        {"datadir": os.path.join(folder, "nodestination")},                        # no destination
        {"destination": "", "datadir": os.path.join(folder, "emptydestination")},
        {"destination": "../up@example.org"},
        {"destination": ".."},
        {"destination": "tab\there@example.org"},
        {"destination": "carol@example.org", "datadir": os.path.join(folder, "missing", "deeper", "carol")},
        {"destination": "example.net", "datadir": os.path.join(folder, SPECIAL) + "/"},
    ])
pop3 = top.find("POP3")
ET.SubElement(pop3, "Outbound", {"ServerIP": "10.9.9.9", "ServerPort": "2220"})
top.insert(3, ET.Element("AutoUpdate", {"UpdateCheck": "true"}))  # after the first AutoUpdate
write("mailboxes", top)

# Text values with markup characters, quotes and non-ASCII; Base64 password of the same.
folder = os.path.join(OUT, "special")
os.makedirs(os.path.join(folder, "store " + SPECIAL), exist_ok=True)
write("special", config(
    outbound={"ServerIP": "h\u00f6st&\"'<>", "StoreFolder": os.path.join(folder, "store " + SPECIAL) + "\\"},
    mailboxes=[{"destination": "j\u00fcrgen&\"o'<x>@example.org", "password": b64("p\u00e4ss&\"'<>w\u00f6rd")}]))

# Log and archive items, which the writer never produces.
write("logarchive", config(extra=[
    element("Log", [("UseArchiving", "false"), ("LogLevel", "5"), ("ArchiveFolder", os.path.join(OUT, "la")),
                    ("ArchivingPeriod", "7")]),
    element("Archiving", [("UseArchiving", "FALSE"), ("ArchivingPeriod", "30"), ("ArchivingKeepDaily", "false"),
                          ("ArchivingDelete", "true"), ("ArchivingFolder", os.path.join(OUT, "ma") + "/")]),
]))

# An empty file of the writer's shape, a foreign root, and a file that does not parse.
write("empty", config(outbound={"ServerIP": "127.0.0.1"}))
write("root_other", config(root="CONFIG", update={"UpdateCheck": "true"},
                           outbound={"ServerIP": "10.1.1.1", "ServerPort": "995"},
                           mailboxes=[{"destination": "alice@example.org"}]))
write("malformed", raw=b"<TARVIK><POP3><Outbound ServerPort=\"1\"></POP3></TARVIK>")
