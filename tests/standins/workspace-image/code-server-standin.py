#!/usr/bin/python3
"""Stand-in for code-server inside the test workspace machine.

Accepts code-server's command line (only --bind-addr HOST:PORT matters) and answers
GET /healthz the way code-server does, so boot and liveness checks have a real peer.
"""
import http.server
import json
import sys
import time


def bind_addr(argv):
    host, port = "127.0.0.1", 7380
    for i, word in enumerate(argv):
        value = None
        if word == "--bind-addr" and i + 1 < len(argv):
            value = argv[i + 1]
        elif word.startswith("--bind-addr="):
            value = word.split("=", 1)[1]
        if value:
            h, _, p = value.rpartition(":")
            host, port = h or host, int(p)
    return host, port


class Handler(http.server.BaseHTTPRequestHandler):
    server_version = "code-server-standin/1"

    def _send(self, status, ctype, body):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        if path == "/healthz":
            beat = int(time.time() * 1000)
            self._send(200, "application/json", json.dumps({"status": "alive", "lastHeartbeat": beat}))
        elif path == "/":
            self._send(200, "text/html", "<!doctype html><title>code-server stand-in</title>")
        else:
            self._send(404, "text/plain", "not found")

    do_HEAD = do_GET

    def log_message(self, fmt, *args):
        pass


def main():
    host, port = bind_addr(sys.argv[1:])
    http.server.ThreadingHTTPServer.allow_reuse_address = True
    http.server.ThreadingHTTPServer((host, port), Handler).serve_forever()


if __name__ == "__main__":
    main()
