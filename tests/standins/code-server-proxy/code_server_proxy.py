#!/usr/bin/env python3
"""Stand-in for code-server's port proxy: "/proxy/<P>/<rest>" is passed on to 127.0.0.1:<P> as
"/<rest>" (with the query), every request header kept except Host, the answer sent back whole.

The workspace shares the host's loopback, so by default <P> is reached on this computer, as
code-server reaches it. `--route P=Q` sends port P's requests to Q instead (a workspace whose
service is not on the host's loopback). Every request is appended to the JSON-lines log with its
method, path and headers (in order, as received).

Start: code_server_proxy.py --port 0 --ready-file F --log L [--route P=Q ...]; the port it
listens on is written to F once it listens.
"""

import argparse
import http.client
import json
import re
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HOP_BY_HOP = {"connection", "keep-alive", "transfer-encoding", "content-length"}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    routes = {}
    log_path = None
    log_lock = threading.Lock()

    def log_message(self, *args):
        pass

    def record(self):
        entry = {"method": self.command, "path": self.path, "headers": [[k, v] for k, v in self.headers.items()]}
        with self.log_lock, open(self.log_path, "a") as log:
            log.write(json.dumps(entry) + "\n")

    def wants_close(self):
        tokens = ",".join(self.headers.get_all("Connection") or []).lower()
        return "close" in [t.strip() for t in tokens.split(",")]

    def answer(self, status, body, headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def handle_any(self):
        self.record()
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        match = re.match(r"^/proxy/(\d+)(/[^?]*)?(\?.*)?$", self.path)
        if not match:
            self.answer(200, b"code-server stand-in\n", [("Content-Type", "text/plain")])
        else:
            port = int(match.group(1))
            target = (match.group(2) or "/") + (match.group(3) or "")
            self.relay(self.routes.get(port, port), target, body)
        if self.wants_close():
            self.close_connection = True

    def relay(self, port, target, body):
        try:
            upstream = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            upstream.putrequest(self.command, target, skip_host=True, skip_accept_encoding=True)
            upstream.putheader("Host", f"127.0.0.1:{port}")
            for name, value in self.headers.items():
                if name.lower() not in HOP_BY_HOP and name.lower() != "host":
                    upstream.putheader(name, value)
            if body or self.command in ("POST", "PUT", "PATCH"):
                upstream.putheader("Content-Length", str(len(body)))
            upstream.endheaders(body or None)
            response = upstream.getresponse()
            data = response.read()
            headers = [(k, v) for k, v in response.getheaders() if k.lower() not in HOP_BY_HOP]
            upstream.close()
        except OSError as error:
            self.answer(502, f"proxy error: {error}\n".encode(), [("Content-Type", "text/plain")])
            return
        self.answer(response.status, data, headers)

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = do_OPTIONS = handle_any


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--ready-file", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--route", action="append", default=[])
    args = parser.parse_args()
    Handler.log_path = args.log
    Handler.routes = {int(p): int(q) for p, q in (r.split("=", 1) for r in args.route)}
    open(args.log, "a").close()
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    with open(args.ready_file, "w") as ready:
        ready.write(str(server.server_address[1]))
    server.serve_forever()


if __name__ == "__main__":
    main()
