#!/usr/bin/env python3
"""Stand-in for Kimi Code's account endpoint: GET /me with "Authorization: Bearer good-token"
answers {"email": "kimi@example.com"}; anything else 401. Writes its port to the file named by
the first argument once it listens; every request's path is appended to the second."""
import http.server
import json
import os
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(sys.argv[2], "a", encoding="utf-8") as f:
            f.write(self.path + "\n")
        good = self.path.endswith("/me") and self.headers.get("Authorization") == "Bearer good-token"
        body = json.dumps({"email": "kimi@example.com"} if good else {"error": "unauthorized"}).encode()
        self.send_response(200 if good else 401)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
with open(sys.argv[1] + ".tmp", "w", encoding="utf-8") as f:
    f.write(str(server.server_address[1]))
os.replace(sys.argv[1] + ".tmp", sys.argv[1])
server.serve_forever()
