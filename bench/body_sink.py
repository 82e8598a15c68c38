#!/usr/bin/env python3
"""A site that takes request bodies and keeps none of them, for the web-view upload benchmark.

Every request's body is read as it comes (Content-Length or chunked) in pieces of 64 KiB and
dropped; the answer is 200 with the number of bytes taken. GET /count answers the number of body
bytes taken since the start, over all requests, and the number of requests that began.

Usage: body_sink.py PORT_FILE   (the chosen port is written there once it listens)
"""
import http.server
import os
import sys
import threading

PORT_FILE = sys.argv[1]
LOCK = threading.Lock()
TAKEN = 0
BEGAN = 0


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def take(self, n):
        global TAKEN
        with LOCK:
            TAKEN += n

    def read_body(self):
        taken = 0
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    self.rfile.readline()
                    return taken
                while size > 0:
                    piece = self.rfile.read(min(size, 65536))
                    if not piece:
                        raise ConnectionError("cut short")
                    size -= len(piece)
                    taken += len(piece)
                    self.take(len(piece))
                self.rfile.readline()
        left = int(self.headers.get("Content-Length") or 0)
        while left > 0:
            piece = self.rfile.read(min(left, 65536))
            if not piece:
                raise ConnectionError("cut short")
            left -= len(piece)
            taken += len(piece)
            self.take(len(piece))
        return taken

    def answer(self, text):
        data = text.encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path == "/count":
            with LOCK:
                self.answer(f"{TAKEN} {BEGAN}")
            return
        self.answer("sink")

    def do_POST(self):
        global BEGAN
        with LOCK:
            BEGAN += 1
        try:
            self.answer(str(self.read_body()))
        except ConnectionError:
            self.close_connection = True

    do_PUT = do_POST


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
with open(PORT_FILE + ".part", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(PORT_FILE + ".part", PORT_FILE)
server.serve_forever()
