"""The DNS server of the support report's peer tests (python3-dnslib), on UDP and TCP of one loopback port: the
domain support.test has one mail exchanger, localhost; every other name does not exist.

Started by the test binary as its child and stopped by its process id (SIGTERM)."""

import argparse
import signal
import sys
import threading

from dnslib import MX, QTYPE, RCODE, RR
from dnslib.server import BaseResolver, DNSServer


class SupportResolver(BaseResolver):
    def resolve(self, request, handler):
        reply = request.reply()
        name = str(request.q.qname).rstrip(".").lower()
        if name == "support.test":
            if QTYPE[request.q.qtype] == "MX":
                reply.add_answer(RR("support.test.", QTYPE.MX, rdata=MX("localhost.", 10), ttl=60))
            return reply
        reply.header.rcode = RCODE.NXDOMAIN
        return reply


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    options = parser.parse_args()
    servers = [DNSServer(SupportResolver(), port=options.port, address="127.0.0.1", tcp=tcp) for tcp in (False, True)]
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
