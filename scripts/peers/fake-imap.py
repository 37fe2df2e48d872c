#!/usr/bin/python3
"""A scripted IMAP server over implicit TLS, for the few behaviours a real dovecot cannot be made to
show (a NO at SELECT, "* ID NIL", FETCH answers out of order, a server that goes silent).

  fake-imap.py --cert C --key K --script S.json --port-file P --log L

The script (JSON) holds:
  greeting     the greeting line, or null to stay silent after the TLS handshake
  messages     {"uid": "raw message"}: the mailbox that UID SEARCH and UID FETCH answer from
  fetch_order  "asc" (default) or "desc": the order of the FETCH answers
  unsolicited  lines sent before the FETCH answers (e.g. a flag update without body)
  trickle      {"after": n, "every": s, "chunk": c, "stop": false}: the FETCH answers go out whole up
               to byte n, then c bytes (default 1) every s seconds (a server that crawls, or a slow
               but steady link); with "stop" nothing more after byte n (a server that stops sending)
  bye_after    n: the first UID FETCH of the server's life answers n messages, then sends BYE and
               closes the connection (a server shutting down mid-fetch); later ones answer whole
  responses    {"VERB": [lines]} overriding the built-in answer of a command ("LOGIN", "SELECT", "ID",
               "UID SEARCH", "UID FETCH", "LIST", "APPEND"); "{tag}" stands for the command's tag and "{line}" for the
               whole command line received (a server that echoes what it was sent); the
               single line "SILENT" sends nothing and waits
  folders      [[attributes, name], ...] for LIST, or [attributes, name, delimiter] (default "/")
  withhold     [uid, ...]: messages that UID SEARCH lists but UID FETCH leaves out of its answer
  flags_only   [uid, ...]: messages that UID FETCH answers with FLAGS only, no body
  uidnext      the UIDNEXT that SELECT reports (none when absent)
  search_star_empty  true: a UID SEARCH whose UID set ends in "*" answers nothing (a server that gets "*" wrong)
  search_empty_above n: a UID SEARCH whose UID set reaches above n answers nothing (a server that gets
               even a closed range up to the highest UID there can be wrong)
  late_search  true: a UID SEARCH that came with another command behind it in the same write is
               answered after that command (a server that runs pipelined commands side by side)
  max_tls      "1", "1.1", "1.2" or "1.3": the highest TLS version the server offers (default: what
               OpenSSL allows); below 1.2 the security level drops to 0, since OpenSSL 3 refuses the
               old versions otherwise
Every command line received is appended to the log, one per line; APPEND data goes to LOG.append and
the server name the client sent (SNI) to LOG.sni.
Serves connections one after the other until it is killed.
"""
import argparse
import json
import re
import select
import socket
import ssl
import sys
import time
import warnings


def uid_set(text):
    out = []
    for piece in text.split(","):
        if ":" in piece:
            a, b = piece.split(":")
            out.append((int(a), None if b == "*" else int(b)))
        else:
            out.append((int(piece), int(piece)))
    return out


def in_set(uid, ranges):
    return any(uid >= a and (b is None or uid <= b) for a, b in ranges)


def serve(conn, script, log):
    f = conn.makefile("rwb", buffering=0)

    def send(line):
        f.write(line.encode() + b"\r\n")

    messages = {int(k): v.encode() for k, v in script.get("messages", {}).items()}
    greeting = script.get("greeting", "* OK fake IMAP ready")
    if greeting is None:
        while f.readline():
            pass
        return
    send(greeting)
    held, turns = [], 0  # a late search answer, and the commands still to be answered before it
    while True:
        if held and turns == 0:
            for line in held:
                send(line)
            held = []
        turns -= 1
        raw = f.readline()
        if not raw:
            return
        line = raw.decode(errors="replace").rstrip("\r\n")
        with open(log, "a") as lf:
            lf.write(line + "\n")
        parts = line.split(" ")
        tag = parts[0]
        if len(parts) < 2:
            send("* BAD Missing command")
            continue
        verb = " ".join(parts[1:3]).upper() if len(parts) > 2 and parts[1].upper() == "UID" else parts[1].upper()
        override = script.get("responses", {}).get(verb)
        if override == ["SILENT"]:
            while f.readline():
                pass
            return
        if verb == "APPEND":
            m = re.search(r"\{(\d+)\+?\}$", line)
            n = int(m.group(1)) if m else 0
            if override:
                for r in override:
                    send(r.replace("{tag}", tag))
                continue
            send("+ go ahead")
            data = f.read(n)
            f.readline()
            with open(log + ".append", "ab") as af:
                af.write(data)
            send(tag + " OK [APPENDUID 1 1] Append completed.")
            continue
        if override is not None:
            for r in override:
                send(r.replace("{tag}", tag).replace("{line}", line))
            if verb == "LOGOUT":
                return
            continue
        if verb == "LOGIN":
            send(tag + " OK Logged in")
        elif verb == "ID":
            send('* ID ("name" "fake")')
            send(tag + " OK ID completed")
        elif verb in ("SELECT", "EXAMINE"):
            send("* %d EXISTS" % len(messages))
            send("* OK [UIDVALIDITY %d] UIDs valid" % script.get("uidvalidity", 1))
            if "uidnext" in script:
                send("* OK [UIDNEXT %d] Predicted next UID" % script["uidnext"])
            send(tag + " OK [READ-WRITE] Select completed")
        elif verb == "UID SEARCH":
            crit = " ".join(parts[3:])
            uids = sorted(messages)
            m = re.match(r"UID (\S+)", crit)
            if m:
                ranges = uid_set(m.group(1))
                hits = [u for u in uids if in_set(u, ranges)]
                uids = hits or uids[-1:]
                above = script.get("search_empty_above")
                if script.get("search_star_empty") and any(b is None for _, b in ranges):
                    uids = []
                if above is not None and any(b is None or b > above for _, b in ranges):
                    uids = []
            answer = ["* SEARCH" + "".join(" %d" % u for u in uids), tag + " OK Search completed"]
            if script.get("late_search") and (conn.pending() > 0 or select.select([conn], [], [], 0.2)[0]):
                held, turns = answer, 1
                continue
            for line in answer:
                send(line)
        elif verb == "UID FETCH":
            ranges = uid_set(parts[3])
            for u in script.get("unsolicited", []):
                send(u)
            hits = [u for u in sorted(messages) if in_set(u, ranges)]
            if script.get("fetch_order") == "desc":
                hits.reverse()
            answer = b""
            bye_after = script.get("bye_after")
            if bye_after is not None and not script.get("_bye_sent"):
                script["_bye_sent"] = True
                hits = [u for u in hits if u not in script.get("withhold", [])][:bye_after]
                for seq, u in enumerate(hits, 1):
                    body = messages[u]
                    f.write(b"* %d FETCH (UID %d BODY[] {%d}\r\n" % (seq, u, len(body)) + body + b")\r\n")
                send("* BYE Server shutting down")
                return
            for seq, u in enumerate(hits, 1):
                if u in script.get("withhold", []):
                    continue
                if u in script.get("flags_only", []):
                    send("* %d FETCH (UID %d FLAGS (\\Seen))" % (seq, u))
                    continue
                body = messages[u]
                answer += b"* %d FETCH (UID %d BODY[] {%d}\r\n" % (seq, u, len(body)) + body + b")\r\n"
            answer += (tag + " OK Fetch completed\r\n").encode()
            trickle = script.get("trickle")
            if trickle is None:
                f.write(answer)
                continue
            f.write(answer[:trickle["after"]])
            if trickle.get("stop"):
                while f.readline():
                    pass
                return
            chunk = trickle.get("chunk", 1)
            for i in range(trickle["after"], len(answer), chunk):
                time.sleep(trickle["every"])
                f.write(answer[i:i + chunk])
        elif verb == "LIST":
            for entry in script.get("folders", []):
                attrs, name = entry[0], entry[1]
                delimiter = entry[2] if len(entry) > 2 else "/"
                send('* LIST (%s) "%s" "%s"' % (attrs, delimiter, name))
            send(tag + " OK List completed")
        elif verb == "LOGOUT":
            send("* BYE Logging out")
            send(tag + " OK Logout completed")
            return
        else:
            send(tag + " BAD Unknown command")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--script", required=True)
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--log", required=True)
    a = ap.parse_args()
    with open(a.script) as sf:
        script = json.load(sf)
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(a.cert, a.key)
    max_tls = script.get("max_tls")
    if max_tls is not None:
        versions = {"1": ssl.TLSVersion.TLSv1, "1.1": ssl.TLSVersion.TLSv1_1,
                    "1.2": ssl.TLSVersion.TLSv1_2, "1.3": ssl.TLSVersion.TLSv1_3}
        # Python warns on every use of the old versions; offering them is the point here.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            if versions[max_tls] < ssl.TLSVersion.TLSv1_2:
                ctx.minimum_version = ssl.TLSVersion.TLSv1
                ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
            ctx.maximum_version = versions[max_tls]

    def note_sni(sock, name, context):
        with open(a.log + ".sni", "a") as sf:
            sf.write("%s\n" % name)
    ctx.sni_callback = note_sni
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(4)
    with open(a.port_file + ".tmp", "w") as pf:
        pf.write(str(srv.getsockname()[1]))
    import os
    os.rename(a.port_file + ".tmp", a.port_file)
    while True:
        conn, _ = srv.accept()
        try:
            with ctx.wrap_socket(conn, server_side=True) as tls:
                serve(tls, script, a.log)
        except (ssl.SSLError, OSError):
            pass
        finally:
            conn.close()


if __name__ == "__main__":
    sys.exit(main())
