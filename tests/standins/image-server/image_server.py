#!/usr/bin/env python3
"""Stands in for the release-download host of the workspace image.

Serves one file under every path, honouring "Range: bytes=N-" with 206 answers. What each request
gets is scripted: the control file holds one action per line, and every request takes (and
removes) the first line; with none left, requests are served normally. Actions:

  range          serve normally (206 for a range, 200 otherwise); the others below honour a
                 range the same way, except full
  full           200 with the whole file, ignoring any range
  status N       answer status N with a short body
  short N        announce the full length, send N bytes of the body, then close
  stall N        announce the full length, send N bytes, then send nothing for 30 s
  nolength       send the whole file without a Content-Length, closing at the end
  silent         accept the request and answer nothing for 30 s

Usage: image_server.py FILE CONTROL PORT_FILE REQUEST_LOG
The chosen port is written to PORT_FILE once the server listens; each request is appended to
REQUEST_LOG as one JSON line {"path", "range", "action"}.
"""
import http.server
import json
import os
import sys
import threading
import time

FILE, CONTROL, PORT_FILE, REQUEST_LOG = sys.argv[1:5]
LOCK = threading.Lock()
STALL_SECONDS = 30


def next_action():
    with LOCK:
        try:
            with open(CONTROL) as f:
                lines = [l.strip() for l in f if l.strip()]
        except FileNotFoundError:
            lines = []
        if not lines:
            return "range"
        with open(CONTROL + ".tmp", "w") as f:
            f.write("".join(l + "\n" for l in lines[1:]))
        os.replace(CONTROL + ".tmp", CONTROL)
        return lines[0]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        # The port is one the kernel handed out, so a client of another test may still knock on it
        # for a server it had there before; only the release download is ours to serve and count.
        if not self.path.startswith("/releases/download/"):
            body = b"not here\n"
            self.send_response(404)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        action = next_action()
        rng = self.headers.get("Range")
        with LOCK:
            with open(REQUEST_LOG, "a") as f:
                f.write(json.dumps({"path": self.path, "range": rng, "action": action}) + "\n")
        with open(FILE, "rb") as f:
            data = f.read()
        verb, _, arg = action.partition(" ")
        if verb == "status":
            body = b"no\n"
            self.send_response(int(arg))
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        if verb == "silent":
            time.sleep(STALL_SECONDS)
            self.close_connection = True
            return
        start = 0
        if verb != "full" and rng and rng.startswith("bytes=") and rng.endswith("-"):
            start = int(rng[6:-1])
        if start > 0:
            self.send_response(206)
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, len(data) - 1, len(data)))
        else:
            self.send_response(200)
        body = data[start:]
        if verb == "nolength":
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)
            self.close_connection = True
            return
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if verb in ("short", "stall"):
            self.wfile.write(body[: int(arg)])
            self.wfile.flush()
            if verb == "stall":
                time.sleep(STALL_SECONDS)
            self.close_connection = True
            return
        self.wfile.write(body)


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    with open(PORT_FILE + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(PORT_FILE + ".tmp", PORT_FILE)
    server.serve_forever()


if __name__ == "__main__":
    main()
