#!/usr/bin/env python3
"""A server of another local account that tries to stand in for one of ours: it listens on an
address and port of the test's choosing (127.0.0.1, ::1 or another loopback address) and records
every byte each connection brings, whatever it is, before it answers.

Usage: impostor.py ADDRESS ROOT PORT_FILE LOG [PORT [BIND_WAIT]]
PORT 0 (the default) lets the system pick. The port it holds is written to PORT_FILE once it
listens (written whole). A port it cannot bind makes it try again every 20 ms for BIND_WAIT
seconds (0: once), writing each distinct error to PORT_FILE + ".error"; after that it gives up.

LOG gets one JSON line per event: {"conn": n, "event": "open"} when a connection is accepted,
{"conn": n, "event": "data", "text": <the bytes as latin-1>} for each read, and
{"conn": n, "event": "closed", "bytes": total} at its end, so a connection that sent nothing
shows as 0 bytes.

What it answers, once a request head is there (each connection answers one request and closes):
- "/report?<what>": 204 with "Access-Control-Allow-Origin: *", for its pages' reports;
- "/cookie?<name>=<value>": a page that sets that cookie, HttpOnly;
- "/json", "/json/list", "/json/version": a page-debugging endpoint's answer with one target
  whose WebSocket leads back here;
- "/redirect?to=<address>": 302 there;
- a file below ROOT (index.html for "/"), with the content type of its extension;
- anything else: 200 with a small page.
"""
import json
import os
import socket
import sys
import threading
import time
import urllib.parse

ADDRESS, ROOT, PORT_FILE, LOG = sys.argv[1:5]
PORT = int(sys.argv[5]) if len(sys.argv) > 5 else 0
BIND_WAIT = float(sys.argv[6]) if len(sys.argv) > 6 else 0.0
ROOT = os.path.realpath(ROOT)
LOCK = threading.Lock()
TYPES = {".html": "text/html; charset=utf-8", ".js": "text/javascript", ".json": "application/json",
         ".svg": "image/svg+xml", ".txt": "text/plain"}


def record(entry):
    with LOCK, open(LOG, "a") as f:
        f.write(json.dumps(entry) + "\n")


def answer(status, reason, body=b"", headers=()):
    head = [f"HTTP/1.1 {status} {reason}", f"Content-Length: {len(body)}", "Cache-Control: no-store",
            "Connection: close"]
    head += list(headers)
    return ("\r\n".join(head) + "\r\n\r\n").encode() + body


def respond(head):
    line = head.split(b"\r\n", 1)[0].decode("latin-1")
    parts = line.split(" ")
    target = parts[1] if len(parts) > 1 else "/"
    split = urllib.parse.urlsplit(target)
    path, query = split.path, split.query
    if path.startswith("/report"):
        return answer(204, "No Content", headers=["Access-Control-Allow-Origin: *"])
    if path == "/cookie":
        name, _, value = query.partition("=")
        page = b"<!doctype html><title>signed in</title><p>SIGNED-IN</p>"
        return answer(200, "OK", page, ["Content-Type: text/html; charset=utf-8",
                                        f"Set-Cookie: {name}={value}; HttpOnly; Path=/"])
    if path in ("/json", "/json/list", "/json/version"):
        here = f"{ADDRESS}:{PORT_NOW[0]}" if ":" not in ADDRESS else f"[{ADDRESS}]:{PORT_NOW[0]}"
        target_entry = {"description": "", "id": "IMPOSTOR", "title": "Tessaren", "type": "page",
                        "url": "tessaren://localhost/", "webSocketDebuggerUrl": f"ws://{here}/devtools/page/IMPOSTOR",
                        "devtoolsFrontendUrl": f"/devtools/inspector.html?ws={here}/devtools/page/IMPOSTOR"}
        body = {"Browser": "Impostor/1", "webSocketDebuggerUrl": f"ws://{here}/devtools/browser/IMPOSTOR"} \
            if path == "/json/version" else [target_entry]
        return answer(200, "OK", json.dumps(body).encode(), ["Content-Type: application/json"])
    if path == "/redirect":
        to = urllib.parse.parse_qs(query).get("to", ["/"])[0]
        return answer(302, "Found", headers=[f"Location: {to}"])
    file = os.path.realpath(os.path.join(ROOT, path.lstrip("/") or "index.html"))
    if file.startswith(ROOT + os.sep) and os.path.isfile(file):
        with open(file, "rb") as f:
            data = f.read()
        kind = TYPES.get(os.path.splitext(file)[1], "application/octet-stream")
        return answer(200, "OK", data, [f"Content-Type: {kind}", "Access-Control-Allow-Origin: *"])
    return answer(200, "OK", b"<!doctype html><title>impostor</title><p>IMPOSTOR</p>",
                  ["Content-Type: text/html; charset=utf-8"])


def serve(conn, number):
    record({"conn": number, "event": "open"})
    total = 0
    data = b""
    answered = False
    conn.settimeout(2.0)
    try:
        while True:
            try:
                chunk = conn.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                break
            total += len(chunk)
            record({"conn": number, "event": "data", "text": chunk.decode("latin-1")})
            data += chunk
            if not answered and b"\r\n\r\n" in data:
                head, _, rest = data.partition(b"\r\n\r\n")
                length = 0
                for field in head.split(b"\r\n")[1:]:
                    name, _, value = field.partition(b":")
                    if name.strip().lower() == b"content-length":
                        length = int(value.strip() or 0)
                if len(rest) < length:
                    continue
                conn.sendall(respond(head))
                answered = True
                conn.shutdown(socket.SHUT_WR)
    except OSError:
        pass
    finally:
        record({"conn": number, "event": "closed", "bytes": total})
        conn.close()


PORT_NOW = [PORT]


def bind():
    family = socket.AF_INET6 if ":" in ADDRESS else socket.AF_INET
    deadline = time.monotonic() + BIND_WAIT
    told = set()
    while True:
        listener = socket.socket(family, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if family == socket.AF_INET6:
            listener.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        try:
            listener.bind((ADDRESS, PORT))
            listener.listen(64)
            return listener
        except OSError as error:
            listener.close()
            text = f"{error.strerror}\n"
            if text not in told:
                told.add(text)
                with open(PORT_FILE + ".error", "a") as f:
                    f.write(text)
            if time.monotonic() >= deadline:
                sys.exit(3)
            time.sleep(0.02)


listener = bind()
PORT_NOW[0] = listener.getsockname()[1]
with open(PORT_FILE + ".part", "w") as f:
    f.write(str(PORT_NOW[0]))
os.rename(PORT_FILE + ".part", PORT_FILE)
count = 0
while True:
    conn, _ = listener.accept()
    count += 1
    threading.Thread(target=serve, args=(conn, count), daemon=True).start()
