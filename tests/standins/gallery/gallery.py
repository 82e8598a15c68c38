#!/usr/bin/env python3
"""Stands in for the public extension registry's gallery interface over HTTPS on loopback.

Each request is answered from ANSWERS (a JSON file read afresh per request), keyed by the request
path without its query: {"status": 200, "headers": {"Content-Type": "..."}, "body": "text"} or
"body_b64" for bytes (a gzip body, say), "delay" in seconds before the answer (the slow
switch) and "cut" (the body ends short of its announced length). A path without an entry is 404 with an empty JSON object. Each request is appended to
REQUEST_LOG as one JSON line {"method", "path", "headers" (name -> list of values, lower-cased
names), "body"}.

Usage: gallery.py ANSWERS CERT KEY PORT_FILE REQUEST_LOG
"""
import base64
import http.server
import json
import ssl
import sys
import threading
import time

ANSWERS, CERT, KEY, PORT_FILE, REQUEST_LOG = sys.argv[1:6]
LOCK = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "gallery-standin/1"

    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        headers = {}
        for name, value in self.headers.items():
            headers.setdefault(name.lower(), []).append(value)
        line = {"method": self.command, "path": self.path, "headers": headers,
                "body": body.decode("utf-8", "replace")}
        with LOCK, open(REQUEST_LOG, "a") as f:
            f.write(json.dumps(line) + "\n")
        try:
            with open(ANSWERS) as f:
                answers = json.load(f)
        except (OSError, ValueError):
            answers = {}
        entry = answers.get(self.path.split("?", 1)[0])
        if entry is None:
            entry = {"status": 404, "headers": {"Content-Type": "application/json"}, "body": "{}"}
        if entry.get("delay"):
            time.sleep(entry["delay"])
        data = base64.b64decode(entry["body_b64"]) if "body_b64" in entry else entry.get("body", "").encode()
        self.send_response(entry.get("status", 200))
        for name, value in entry.get("headers", {}).items():
            self.send_header(name, value)
        # "cut": the head announces more than is sent, then the connection closes.
        self.send_header("Content-Length", str(len(data) + (100 if entry.get("cut") else 0)))
        self.end_headers()
        self.wfile.write(data)
        if entry.get("cut"):
            self.close_connection = True

    do_GET = answer
    do_POST = answer
    do_PUT = answer

    def log_message(self, fmt, *args):
        pass


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(CERT, KEY)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    with open(PORT_FILE + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    import os
    os.replace(PORT_FILE + ".tmp", PORT_FILE)
    server.serve_forever()


if __name__ == "__main__":
    main()
