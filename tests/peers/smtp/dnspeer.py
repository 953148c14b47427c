"""A scripted DNS server for the e-mail client's peer tests (python3-dnslib), on UDP and TCP of one loopback port:

  mx.test        three MX records, answered in the order of preference 20, 10, 30
  cname.test     any question answered with a CNAME record only
  nodata.test    the name exists and has no record of the type asked (no answer, NOERROR)
  keys.test      TXT records: "s1._domainkey.keys.test" in two strings, "_domainkey.keys.test" in one
  support.test   one MX record, localhost (the administration program's support report)
  nullmx.test    a null MX (RFC 7505): preference 0, the root as exchange
  big.test       forty MX records: too long for UDP, so the UDP answer comes truncated and the client asks over TCP
  many.test      2,800 MX records x0001 to x2800, answered from the least preferred; x<n>.many.test has the
                 address 127.0.<n / 256>.<n % 256>
  silent.test    three MX records whose exchangers' addresses are never answered
  anything else  NXDOMAIN

Started by the test binary as its child and stopped by its process id (SIGTERM)."""

import argparse
import signal
import sys
import threading

from dnslib import A, CNAME, DNSError, DNSRecord, MX, QTYPE, RCODE, RR, SOA, TXT
from dnslib.server import BaseResolver, DNSHandler, DNSServer


class TruncatingHandler(DNSHandler):
    """An answer over UDP that does not fit in 512 bytes goes out as a plain DNS server sends it: the header with
    the truncation bit and the question, no records."""

    def get_reply(self, data):
        request = DNSRecord.parse(data)
        packed = self.server.resolver.resolve(request, self).pack()
        if self.protocol == "udp" and len(packed) > 512:
            truncated = request.reply()
            truncated.header.tc = 1
            packed = truncated.pack()
        return packed


# The MX records of the domains that have them, as (preference, exchange), in the order they are answered.
EXCHANGERS = {
    "mx.test": [(preference, f"mx{preference}.mx.test.") for preference in (20, 10, 30)],
    "support.test": [(10, "localhost.")],
    "nullmx.test": [(0, ".")],
    "big.test": [(preference, f"exchanger-{preference:02d}.big.test.") for preference in range(40, 0, -1)],
    "many.test": [(preference, f"x{preference:04d}.many.test.") for preference in range(2800, 0, -1)],
    "silent.test": [(preference, f"q{preference}.silent.test.") for preference in (10, 20, 30)],
}


class ScriptedResolver(BaseResolver):
    def resolve(self, request, handler):
        reply = request.reply()
        name = str(request.q.qname).rstrip(".").lower()
        qtype = QTYPE[request.q.qtype]
        if name in EXCHANGERS:
            if qtype == "MX":
                for preference, exchange in EXCHANGERS[name]:
                    reply.add_answer(RR(name + ".", QTYPE.MX, rdata=MX(exchange, preference), ttl=60))
            return reply
        if name.endswith(".many.test") and name[1:5].isdigit():
            number = int(name[1:5])
            if qtype == "A":
                reply.add_answer(RR(name + ".", QTYPE.A, rdata=A(f"127.0.{number // 256}.{number % 256}"), ttl=60))
            return reply
        if name.endswith(".silent.test"):
            raise DNSError("never answered")
        if name == "cname.test":
            reply.add_answer(RR("cname.test.", QTYPE.CNAME, rdata=CNAME("elsewhere.test."), ttl=60))
            return reply
        if name == "nodata.test":
            reply.add_auth(RR("nodata.test.", QTYPE.SOA, rdata=SOA("ns.nodata.test.", "admin.nodata.test."), ttl=60))
            return reply
        if name == "s1._domainkey.keys.test" and qtype == "TXT":
            reply.add_answer(RR(name + ".", QTYPE.TXT, rdata=TXT(["v=DKIM1; k=rsa; ", "p=MIGfMA0GCSqGSIb3"]), ttl=60))
            return reply
        if name == "_domainkey.keys.test" and qtype == "TXT":
            reply.add_answer(RR(name + ".", QTYPE.TXT, rdata=TXT(["o=~"]), ttl=60))
            return reply
        reply.header.rcode = RCODE.NXDOMAIN
        return reply


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    options = parser.parse_args()
    resolver = ScriptedResolver()
    servers = [DNSServer(resolver, port=options.port, address="127.0.0.1", tcp=tcp, handler=TruncatingHandler)
               for tcp in (False, True)]
    for server in servers:
        server.start_thread()
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    print(f"listening on {options.port}", flush=True)
    stop.wait()
    for server in servers:
        server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
