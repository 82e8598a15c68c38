#!/usr/bin/env python3
"""Stands in for the cloud service and the cloud workspace mirror over HTTPS on loopback.

Every request is appended to REQUEST_LOG as one JSON line {"method", "path", "headers", "body"}
(headers as [name, value] pairs in the order received). Answers by path:
  .../slow...  waits 3 s, then answers as below
  .../missing  404 {"error": "nope"}
  .../<name>.html  with PAGES_DIR given and a file <name>.html there: 200 text/html with that file,
               and a content-security-policy of the cloud's own that lets every script run
  otherwise    200 {"ok": true} with set-cookie, x-frame-options and access-control-allow-origin

Usage: cloud_service.py CERT KEY PORT_FILE REQUEST_LOG [PAGES_DIR]
"""
import http.server
import json
import os
import ssl
import sys
import threading
import time

CERT, KEY, PORT_FILE, REQUEST_LOG = sys.argv[1:5]
PAGES_DIR = sys.argv[5] if len(sys.argv) > 5 else None
LOCK = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    server_version = "cloud-standin/1"
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        with LOCK, open(REQUEST_LOG, "a") as f:
            f.write(json.dumps({"method": self.command, "path": self.path,
                                "headers": [[k, v] for k, v in self.headers.items()], "body": body}) + "\n")
        if "/slow" in self.path:
            time.sleep(3)
        page = None
        name = os.path.basename(self.path.split("?", 1)[0])
        if PAGES_DIR and name.endswith(".html") and os.path.isfile(os.path.join(PAGES_DIR, name)):
            page = os.path.join(PAGES_DIR, name)
        if page:
            with open(page, "rb") as f:
                data = f.read()
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Security-Policy", "script-src * 'unsafe-inline'")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(data)
            return
        if "/missing" in self.path:
            status, data, extra = 404, b'{"error":"nope"}', []
        else:
            status, data = 200, b'{"ok":true}'
            extra = [("Set-Cookie", "a=1"), ("X-Frame-Options", "DENY"),
                     ("Access-Control-Allow-Origin", "https://cloud.example")]
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        for k, v in extra:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = answer


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(CERT, KEY)
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(PORT_FILE + ".part", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(PORT_FILE + ".part", PORT_FILE)
server.serve_forever()
