#!/usr/bin/env python3
"""Stands in for the maker's wiki service over HTTPS on loopback.

GET serves the file at the request's path below ROOT (so the code-server version manifest lives
at ROOT/api/v1/pages/tessaren/files/code-server-version.json and packages wherever the test puts
them); a path that leaves ROOT, or names no file, is 404. A sibling file "<file>.status" holding a
number answers that status instead, with the file's bytes (or nothing) as the body, so a test can
script a refusal (401) or an outage (503); a sibling "<file>.location" is sent as the answer's
Location header, so that a test scripts a redirect (with a 302 in "<file>.status"). A path that names a folder is served from the folder's
"index.json", so that a path can answer beside the paths below it (/api/me/notifications and
/api/me/notifications/read). POST answers the same way from the same files, so a
test scripts a POST's answer by putting a file at its path. Each request is appended to REQUEST_LOG
as one JSON line {"method", "path", "status", "authorization", "user_agent"} (the last two empty
when not sent); a POST's line adds "content_type" and "body" (its text).

Usage: wiki_service.py ROOT CERT KEY PORT_FILE REQUEST_LOG
The server's certificate and key are PEM files (the test signs them with its own authority); the
chosen port is written to PORT_FILE once the server listens. CERT and KEY "-" serve plain HTTP, for
the pages of a running program that read the wiki themselves (the program allows a plain loopback
wiki only under TD_TEST_WIKI_HTTP=1).
"""
import http.server
import json
import os
import ssl
import sys
import threading

ROOT, CERT, KEY, PORT_FILE, REQUEST_LOG = sys.argv[1:6]
ROOT = os.path.realpath(ROOT)
LOCK = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    server_version = "wiki-standin/1"

    def log_request_line(self, status):
        line = {"method": self.command, "path": self.path, "status": status,
                "authorization": self.headers.get("Authorization", ""),
                "user_agent": self.headers.get("User-Agent", "")}
        if self.command == "POST":
            line["content_type"] = self.headers.get("Content-Type", "")
            line["body"] = self.posted.decode("utf-8", "replace")
        with LOCK, open(REQUEST_LOG, "a") as f:
            f.write(json.dumps(line) + "\n")

    def do_GET(self):
        path = os.path.realpath(os.path.join(ROOT, self.path.split("?", 1)[0].lstrip("/")))
        inside = path.startswith(ROOT + os.sep)
        if inside and os.path.isdir(path):
            path = os.path.join(path, "index.json")
        status = 200
        if inside and os.path.isfile(path + ".status"):
            with open(path + ".status") as f:
                status = int(f.read().strip())
        elif not inside or not os.path.isfile(path):
            self.log_request_line(404)
            self.send_error(404)
            return
        data = b""
        if os.path.isfile(path):
            with open(path, "rb") as f:
                data = f.read()
        self.log_request_line(status)
        self.send_response(status)
        self.send_header("Content-Type", "application/json" if path.endswith(".json") else "application/octet-stream")
        self.send_header("Content-Length", str(len(data)))
        if os.path.isfile(path + ".location"):
            with open(path + ".location") as f:
                self.send_header("Location", f.read().strip())
        self.cors()
        self.end_headers()
        self.wfile.write(data)

    def cors(self):
        # Pages read the plain-HTTP form from their own origin, as they read the real wiki.
        if CERT == "-":
            self.send_header("Access-Control-Allow-Origin", "*")

    def do_OPTIONS(self):
        self.send_response(204)
        self.cors()
        self.send_header("Access-Control-Allow-Methods", "GET, POST")
        self.send_header("Access-Control-Allow-Headers", "Authorization, Content-Type")
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_POST(self):
        self.posted = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        self.do_GET()

    def log_message(self, fmt, *args):
        pass


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    if CERT != "-":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(CERT, KEY)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    tmp = PORT_FILE + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(tmp, PORT_FILE)
    server.serve_forever()


if __name__ == "__main__":
    main()
