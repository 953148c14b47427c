"""The mail server of the support report's peer tests: aiosmtpd on a loopback port. A recipient listed in the file
REFUSE (one address a line, read at each RCPT) is refused with 550. Each message it accepts is written to the output
folder: N.envelope (sender, recipients, the decoded subject, the text part's content type), N.raw (the data as received), N.body (the decoded text part) and, for
each attachment, N.<its file name> (the decoded bytes).

Started by the test binary as its child and stopped by its process id (SIGTERM)."""

import argparse
import asyncio
import email
import email.header
import email.policy
import os
import signal
import sys

from aiosmtpd.smtp import SMTP


class Handler:
    def __init__(self, out, refuse):
        self.out = out
        self.refuse = refuse
        self.count = 0

    def refused(self):
        try:
            with open(self.refuse) as f:
                return {line.strip().lower() for line in f if line.strip()}
        except FileNotFoundError:
            return set()

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.lower() in self.refused():
            return "550 5.1.1 Mailbox unavailable"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        base = os.path.join(self.out, str(self.count))
        with open(base + ".raw", "wb") as f:
            f.write(envelope.original_content)
        message = email.message_from_bytes(envelope.original_content, policy=email.policy.compat32)
        subject = str(email.header.make_header(email.header.decode_header(message.get("Subject", ""))))
        text_type = ""
        for part in message.walk():
            if part.is_multipart():
                continue
            payload = part.get_payload(decode=True) or b""
            name = part.get_filename()
            if name:
                with open(base + "." + os.path.basename(name), "wb") as f:
                    f.write(payload)
            elif part.get_content_type() == "text/plain":
                text_type = f"{part.get_content_type()}; charset={part.get_content_charset()}"
                with open(base + ".body", "wb") as f:
                    f.write(payload)
        # Written last: the test waits for it.
        with open(base + ".envelope", "w") as f:
            f.write(f"from={envelope.mail_from}\n")
            f.write(f"rcpt={' '.join(envelope.rcpt_tos)}\n")
            f.write(f"subject={subject}\n")
            f.write(f"text={text_type}\n")
        return "250 Message accepted for delivery"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--refuse", required=True)
    options = parser.parse_args()
    handler = Handler(options.out, options.refuse)
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    server = loop.run_until_complete(
        loop.create_server(lambda: SMTP(handler, hostname="mx.support.test", decode_data=False),
                           host="127.0.0.1", port=options.port))
    loop.add_signal_handler(signal.SIGTERM, loop.stop)
    print(f"listening on {options.port}", flush=True)
    try:
        loop.run_forever()
    finally:
        server.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
