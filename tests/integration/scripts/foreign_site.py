#!/usr/bin/env python3
"""A web site of somebody else's, on an address of the test's choosing: it serves the files below
ROOT with the content type their extension names, and records every request it gets.

"/redirect?to=<address>" answers 302 to the (percent-decoded) address. Paths beginning with
"/report" are what its pages tell it: any method, answered 204 with
"Access-Control-Allow-Origin: *" so that a page of any origin can send them. Every request (the
reports too) is appended to REQUEST_LOG as one JSON line {"method", "path", "body", "origin",
"sec_fetch_site", "user_agent"}.

Usage: foreign_site.py ADDRESS ROOT PORT_FILE REQUEST_LOG
The server binds ADDRESS on a port the system picks and writes that port to PORT_FILE once it
listens (written whole: a reader never sees half of it).
"""
import http.server
import json
import os
import sys
import threading
import urllib.parse

ADDRESS, ROOT, PORT_FILE, REQUEST_LOG = sys.argv[1:5]
ROOT = os.path.realpath(ROOT)
LOCK = threading.Lock()
TYPES = {
    ".html": "text/html; charset=utf-8",
    ".svg": "image/svg+xml",
    ".xhtml": "application/xhtml+xml",
    ".xml": "text/xml",
}


class Handler(http.server.BaseHTTPRequestHandler):
    server_version = "foreign-site/1"
    protocol_version = "HTTP/1.1"

    def record(self, body):
        line = {"method": self.command, "path": self.path, "body": body.decode("utf-8", "replace"),
                "origin": self.headers.get("Origin", ""),
                "sec_fetch_site": self.headers.get("Sec-Fetch-Site", ""),
                "user_agent": self.headers.get("User-Agent", "")}
        with LOCK, open(REQUEST_LOG, "a") as f:
            f.write(json.dumps(line) + "\n")

    def answer(self, status, data=b"", content_type=None):
        self.send_response(status)
        if content_type:
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Access-Control-Allow-Origin", "*")
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(data)

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        self.record(body)
        path = self.path.split("?", 1)[0]
        if path.startswith("/report"):
            self.answer(204)
            return
        if path == "/redirect":
            query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
            self.send_response(302)
            self.send_header("Location", query.get("to", ["/"])[0])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        file = os.path.realpath(os.path.join(ROOT, path.lstrip("/")))
        if self.command != "GET" or not file.startswith(ROOT + os.sep) or not os.path.isfile(file):
            self.answer(404, b"not here", "text/plain")
            return
        with open(file, "rb") as f:
            data = f.read()
        self.answer(200, data, TYPES.get(os.path.splitext(file)[1], "application/octet-stream"))

    do_GET = do_POST = do_PUT = do_DELETE = handle_any

    def do_OPTIONS(self):
        self.record(b"")
        self.send_response(204)
        self.send_header("Access-Control-Allow-Origin", "*")
        self.send_header("Access-Control-Allow-Methods", "GET, POST")
        self.send_header("Access-Control-Allow-Headers", "content-type")
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer((ADDRESS, 0), Handler)
server.daemon_threads = True
with open(PORT_FILE + ".part", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(PORT_FILE + ".part", PORT_FILE)
server.serve_forever()
