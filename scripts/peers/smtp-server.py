#!/usr/bin/python3
"""A real SMTP server (aiosmtpd) for the tests, on three loopback ports at once:

  --tls-port       implicit TLS (SMTPS), AUTH required
  --starttls-port  STARTTLS required before MAIL, AUTH required
  --plain-port     no TLS at all, AUTH required (loopback only)

Every accepted message is written to SPOOL/<n>.eml exactly as received, with SPOOL/<n>.json holding the
envelope (mail_from, rcpt_tos) and the AUTH login used. A recipient whose local part is "reject550" is
refused with a 550 reply of 600 characters, so that the client's cutting of long replies can be seen.
A message to a recipient whose local part is "drop250" is stored, and then the connection is cut before
the 250 reply: the mail went out, the client never hears so.
Runs until it gets SIGTERM; writes READY_FILE once all three servers listen.
"""
import argparse
import itertools
import json
import os
import signal
import ssl
import sys
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword


class SpoolHandler:
    def __init__(self, spool):
        self.spool = spool
        self.counter = itertools.count(1)
        self.lock = threading.Lock()

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.split("@", 1)[0] == "reject550":
            return "550 " + ("mailbox unavailable " * 40)[:596] + "END"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        with self.lock:
            n = next(self.counter)
        base = os.path.join(self.spool, "%d-%06d" % (os.getpid(), n))
        with open(base + ".eml.tmp", "wb") as f:
            f.write(envelope.original_content)
        login = session.authenticated and getattr(session, "auth_data", None)
        meta = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "login": login.login.decode() if isinstance(login, LoginPassword) else None,
            "tls": bool(session.ssl) or server.transport.get_extra_info("ssl_object") is not None,
        }
        with open(base + ".json", "w") as f:
            json.dump(meta, f)
        os.rename(base + ".eml.tmp", base + ".eml")
        if any(r.split("@", 1)[0] == "drop250" for r in envelope.rcpt_tos):
            server.transport.abort()
        return "250 Message accepted"


def make_authenticator(user, password):
    def authenticate(server, session, envelope, mechanism, auth_data):
        if not isinstance(auth_data, LoginPassword):
            return AuthResult(success=False, handled=False)
        ok = auth_data.login.decode() == user and auth_data.password.decode() == password
        return AuthResult(success=ok, handled=False, auth_data=auth_data)
    return authenticate


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tls-port", type=int, required=True)
    ap.add_argument("--starttls-port", type=int, required=True)
    ap.add_argument("--plain-port", type=int, required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--spool", required=True)
    ap.add_argument("--user", required=True)
    ap.add_argument("--password", required=True)
    ap.add_argument("--ready-file", required=True)
    a = ap.parse_args()

    os.makedirs(a.spool, exist_ok=True)
    import logging, warnings
    logging.getLogger("mail.log").setLevel(logging.ERROR)
    warnings.simplefilter("ignore")
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(a.cert, a.key)
    handler = SpoolHandler(a.spool)
    auth = make_authenticator(a.user, a.password)
    common = dict(hostname="127.0.0.1", authenticator=auth, auth_required=True)

    servers = [
        # aiosmtpd does not count an implicit-TLS connection as TLS for AUTH; it is one all the same.
        Controller(handler, port=a.tls_port, ssl_context=ctx, server_hostname="localhost",
                   auth_require_tls=False, **common),
        Controller(handler, port=a.starttls_port, tls_context=ctx, require_starttls=True,
                   auth_require_tls=True, **common),
        Controller(handler, port=a.plain_port, auth_require_tls=False, **common),
    ]
    for s in servers:
        s.start()
    with open(a.ready_file, "w") as f:
        f.write("ready\n")

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    stop.wait()
    for s in servers:
        s.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
