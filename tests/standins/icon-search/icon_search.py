#!/usr/bin/env python3
"""Stands in for the public icon service the icon picker searches, over plain HTTP on loopback.

It knows the icons of ICONS_JSON, a file {"<prefix>:<name>": "<svg body>", ...}, and answers as the
service does, with "Access-Control-Allow-Origin: *" (the page fetches it from its own origin):

- GET /search?query=Q&limit=N&prefix=P: {"icons": [names of prefix P whose name holds Q, at most
  N], "total", "limit", "start": 0}. A query holding "outage" answers 503, so that a test scripts a
  failing service.
- GET /<prefix>.json?icons=a,b: {"prefix", "icons": {"a": {"body"}, ...}, "width": 24, "height": 24};
  names it does not know are listed under "not_found".
- anything else: 404.

Each request is appended to REQUEST_LOG as one JSON line {"method", "path", "status", "origin"}.

Usage: icon_search.py ICONS_JSON PORT_FILE REQUEST_LOG
The chosen port is written to PORT_FILE once the server listens.
"""
import http.server
import json
import os
import sys
import threading
import urllib.parse

ICONS_JSON, PORT_FILE, REQUEST_LOG = sys.argv[1:4]
LOCK = threading.Lock()
with open(ICONS_JSON) as f:
    ICONS = json.load(f)


class Handler(http.server.BaseHTTPRequestHandler):
    server_version = "icon-search-standin/1"

    def answer(self, status, value):
        with LOCK, open(REQUEST_LOG, "a") as f:
            f.write(json.dumps({"method": self.command, "path": self.path, "status": status,
                                "origin": self.headers.get("Origin", "")}) + "\n")
        data = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Access-Control-Allow-Origin", "*")
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        first = lambda key, default="": query.get(key, [default])[0]
        if url.path == "/search":
            q = first("query").lower()
            if "outage" in q:
                return self.answer(503, {"error": "outage"})
            prefix = first("prefix")
            limit = int(first("limit", "64") or 64)
            found = [n for n in ICONS if n.startswith(prefix + ":") and q in n.split(":", 1)[1]]
            return self.answer(200, {"icons": found[:limit], "total": len(found), "limit": limit, "start": 0})
        if url.path.endswith(".json") and url.path.count("/") == 1:
            prefix = url.path[1:-len(".json")]
            names = [n for n in first("icons").split(",") if n]
            known = {n: {"body": ICONS[prefix + ":" + n]} for n in names if prefix + ":" + n in ICONS}
            value = {"prefix": prefix, "icons": known, "width": 24, "height": 24}
            missing = [n for n in names if n not in known]
            if missing:
                value["not_found"] = missing
            return self.answer(200, value)
        self.answer(404, {"error": "not found"})

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(PORT_FILE + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.replace(PORT_FILE + ".tmp", PORT_FILE)
server.serve_forever()
