"""The SMTP server of the e-mail client's peer tests: aiosmtpd on a loopback port, with LOGIN and PLAIN checked
against a users file, CRAM-MD5 and NTLM (through gss-ntlmssp, acting as the server) in a test handler, and
optionally the DSN extension; a recipient listed in the file given with --refuse (one address a line, read at each
RCPT) is refused with 550. Each message it accepts is written to the output folder: N.envelope (sender,
recipients, their parameters and the login), N.raw (the data as received, transparency undone) and, from Python's
email package, N.summary (decoded subject, parts, defects) and N.part<i> (each leaf part's decoded bytes).

Started by the test binary as its child and stopped by its process id (SIGTERM)."""

import argparse
import asyncio
import base64
import email
import email.header
import email.policy
import hmac
import os
import signal
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword, MISSING

DSN_PARAMETERS = ("RET", "ENVID", "NOTIFY", "ORCPT")


def read_users(path):
    users = {}
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if ":" in line:
                user, password = line.split(":", 1)
                users[user] = password
    return users


class PeerSMTP(SMTP):
    """aiosmtpd's server; with DSN on, it offers the extension and takes its parameters."""

    dsn = False

    def _getparams(self, params):
        result = super()._getparams(params)
        if result is not None and self.dsn:
            for name in DSN_PARAMETERS:
                result.pop(name, None)
        return result


class Handler:
    def __init__(self, out, users, ntlm, dsn, refuse=None):
        self.out = out
        self.users = users
        self.ntlm = ntlm
        self.dsn = dsn
        self.refuse = refuse
        self.count = 0

    def refused(self):
        try:
            with open(self.refuse) as f:
                return {line.strip().lower() for line in f if line.strip()}
        except (TypeError, FileNotFoundError):
            return set()

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.lower() in self.refused():
            return "550 5.1.1 Mailbox unavailable"
        envelope.rcpt_tos.append(address)
        envelope.rcpt_options.extend(rcpt_options)
        return "250 OK"

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        if self.dsn:
            responses.insert(len(responses) - 1, "250-DSN")
        return responses

    async def auth_CRAM__MD5(self, server, args):
        challenge = f"<{os.getpid()}.{self.count}@peer.test>".encode()
        response = await server.challenge_auth(challenge)
        if response is MISSING:
            return AuthResult(success=False, handled=True)
        try:
            user, digest = response.decode().rsplit(" ", 1)
        except ValueError:
            return AuthResult(success=False, handled=False)
        password = self.users.get(user)
        if password is None:
            return AuthResult(success=False, handled=False)
        expected = hmac.new(password.encode(), challenge, "md5").hexdigest()
        if not hmac.compare_digest(expected, digest):
            return AuthResult(success=False, handled=False)
        return AuthResult(success=True, auth_data=LoginPassword(user.encode(), b""))

    async def auth_NTLM(self, server, args):
        if not self.ntlm:
            return AuthResult(success=False, handled=False)
        import gssapi

        mech = gssapi.OID.from_int_seq("1.3.6.1.4.1.311.2.2.10")
        credentials = gssapi.Credentials(usage="accept", mechs=[mech])
        context = gssapi.SecurityContext(creds=credentials, usage="accept")
        try:
            first = base64.b64decode(args[1], validate=True) if len(args) > 1 else await server.challenge_auth(b"")
            if first is MISSING:
                return AuthResult(success=False, handled=True)
            challenge = context.step(first)
            answer = await server.challenge_auth(challenge)
            if answer is MISSING:
                return AuthResult(success=False, handled=True)
            context.step(answer)
        except gssapi.exceptions.GSSError as error:
            print(f"NTLM refused: {error}", flush=True)
            return AuthResult(success=False, handled=False)
        if not context.complete:
            return AuthResult(success=False, handled=False)
        return AuthResult(success=True, auth_data=LoginPassword(str(context.initiator_name).rstrip("\x00").encode(), b""))

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        base = os.path.join(self.out, str(self.count))
        login = session.auth_data.login.decode() if session.auth_data else ""
        with open(base + ".envelope", "w") as f:
            f.write(f"from={envelope.mail_from}\n")
            f.write(f"rcpt={' '.join(envelope.rcpt_tos)}\n")
            f.write(f"mail_options={' '.join(envelope.mail_options)}\n")
            f.write(f"rcpt_options={' '.join(envelope.rcpt_options)}\n")
            f.write(f"login={login}\n")
            f.write(f"helo={session.host_name}\n")
        with open(base + ".raw", "wb") as f:
            f.write(envelope.original_content)
        summarize(envelope.original_content, base)
        return "250 Message accepted for delivery"


def summarize(data, base):
    message = email.message_from_bytes(data, policy=email.policy.compat32)
    lines = []
    subject = message.get("Subject")
    if subject is not None:
        decoded = str(email.header.make_header(email.header.decode_header(subject)))
        lines.append("subject=" + decoded)
    lines.append(f"multipart={int(message.is_multipart())}")
    defects = list(message.defects)
    leaves = [part for part in message.walk() if not part.is_multipart()]
    for part in message.walk():
        defects += part.defects
    lines.append(f"defects={len(defects)}")
    lines.append(f"parts={len(leaves)}")
    for i, part in enumerate(leaves):
        payload = part.get_payload(decode=True) or b""
        lines.append(f"part{i}.type={part.get_content_type()}")
        lines.append(f"part{i}.encoding={part.get('Content-Transfer-Encoding', '')}")
        lines.append(f"part{i}.filename={part.get_filename() or ''}")
        with open(f"{base}.part{i}", "wb") as f:
            f.write(payload)
    with open(base + ".summary", "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--users", required=True)
    parser.add_argument("--ntlm", action="store_true")
    parser.add_argument("--dsn", action="store_true")
    parser.add_argument("--exclude", nargs="*", default=[])
    parser.add_argument("--refuse")
    options = parser.parse_args()

    users = read_users(options.users)
    handler = Handler(options.out, users, options.ntlm, options.dsn, options.refuse)

    def authenticator(server, session, envelope, mechanism, auth_data):
        if not isinstance(auth_data, LoginPassword):
            return AuthResult(success=False, handled=False)
        user = auth_data.login.decode()
        ok = user in users and hmac.compare_digest(users[user].encode(), auth_data.password)
        return AuthResult(success=ok, handled=False, auth_data=auth_data if ok else None)

    exclude = list(options.exclude) + ([] if options.ntlm else ["NTLM"])

    def factory():
        server = PeerSMTP(handler, hostname="peer.test", auth_require_tls=False, authenticator=authenticator,
                          auth_exclude_mechanism=exclude, decode_data=False)
        server.dsn = options.dsn
        return server

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    server = loop.run_until_complete(loop.create_server(factory, host="127.0.0.1", port=options.port))
    loop.add_signal_handler(signal.SIGTERM, loop.stop)
    print(f"listening on {options.port}", flush=True)
    try:
        loop.run_forever()
    finally:
        server.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
