#!/usr/bin/env python3
"""code-server as the editor's front reaches it: an HTTP server on a Unix socket that answers every
request 200 with a small page (its /healthz too), and appends each request line to LOG.

Usage: code_server_socket.py SOCKET LOG
"""
import os
import socketserver
import sys
import threading
from http.server import BaseHTTPRequestHandler

SOCKET, LOG = sys.argv[1:3]
LOCK = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        with LOCK, open(LOG, "a") as f:
            f.write(f"{self.command} {self.path}\n")
        body = b"<!doctype html><title>code-server</title><p>EDITOR</p>"
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_POST = do_HEAD = do_GET

    def address_string(self):
        return "unix"

    def log_message(self, *args):
        pass


class Server(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True


if os.path.exists(SOCKET):
    os.unlink(SOCKET)
Server(SOCKET, Handler).serve_forever()
