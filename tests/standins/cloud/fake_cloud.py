#!/usr/bin/env python3
"""Stands in for the maker's cloud service (Ferrin) on a loopback port.

What the desktop calls:
  POST /auth/intents                 a new sign-in intent {token, confirmation_code, expires_at, auth_url}
  GET  /auth/intents/<token>/status  {state: "pending"} until approved, then {state: "authenticated",
                                     session_token}; 410 with "AUTHENTICATION_INTENT_EXPIRED" once expired
  GET  /auth/intent?token=...        the approval page, whose Approve button (POST /auth/intent/approve)
                                     approves the intent with a new session token
  GET  /user                         the profile for a known session (cookie session_token=..., or
                                     "Authorization: Bearer ..."), else 401
  PATCH /user/tessaren/settings      recorded, answered {ok: true}
  POST /user/avatar                  a multipart form: 200 {ok: true} when its part's field name is the
                                     accepted one (default "avatar"), else 422 naming the field
  DELETE /user/avatar                200 {ok: true} for a known session, else 401
Test hooks (not part of the service):
  POST /_test/approve   {token, session_token}: approves an intent with that session token
  POST /_test/expire    {token}: the intent expires
  POST /_test/session   {token, user}: makes a session token known, with the profile /user answers
  POST /_test/script    {path, status, body, headers: [[name, value]...], times}: the next `times`
                        requests of that path (any method) get this answer instead
  POST /_test/config    {intent: {...}}: members of every new intent answer (null removes one)
  POST /_test/avatar    {field}: the form field name the avatar upload accepts from now on
  GET  /_test/log       every request so far: [{method, path, headers, body}]
  GET  /_test/intents   the intent tokens issued so far, oldest first

Usage: fake_cloud.py PORT_FILE. The chosen port is written to PORT_FILE once the server listens.
"""
import html
import http.server
import json
import re
import secrets
import socketserver
import sys
import threading
import urllib.parse
from datetime import datetime, timedelta, timezone

PORT_FILE = sys.argv[1]
LOCK = threading.Lock()
STATE = {
    "log": [],
    "intents": {},      # token -> {"state": ..., "session_token": ...}
    "sessions": {},     # session token -> profile
    "scripts": [],      # [{path, status, body, headers, times}]
    "intent_extra": {},
    "settings_patches": [],
    "avatar_field": "avatar",
}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n).decode("utf-8", "replace") if n else ""

    def _send(self, status, body, headers=()):
        data = body.encode() if isinstance(body, str) else json.dumps(body).encode()
        self.send_response(status)
        has_type = False
        for name, value in headers:
            self.send_header(name, value)
            has_type = has_type or name.lower() == "content-type"
        if not has_type:
            self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def _session(self):
        auth = self.headers.get("Authorization") or ""
        if auth.startswith("Bearer "):
            return auth[len("Bearer "):]
        for part in (self.headers.get("Cookie") or "").split(";"):
            name, _, value = part.strip().partition("=")
            if name == "session_token":
                return value
        return None

    def _handle(self):
        body = self._body()
        path = self.path
        with LOCK:
            if not path.startswith("/_test/"):
                STATE["log"].append({"method": self.command, "path": path,
                                     "headers": {k.lower(): v for k, v in self.headers.items()}, "body": body})
            bare = path.split("?")[0]
            for script in STATE["scripts"]:
                if script["path"] == bare and script["times"] > 0:
                    script["times"] -= 1
                    return self._send(script.get("status", 200), script.get("body", ""),
                                      [tuple(h) for h in script.get("headers", [])])
        self._form = body
        try:
            doc = json.loads(body) if body else {}
        except ValueError:
            doc = {}
        return self._route(self.command, bare, doc)

    def _route(self, method, path, doc):
        with LOCK:
            if path == "/_test/log":
                return self._send(200, STATE["log"])
            if path == "/_test/intents":
                return self._send(200, list(STATE["intents"].keys()))
            if path == "/_test/approve":
                STATE["intents"].setdefault(doc["token"], {})
                STATE["intents"][doc["token"]].update(state="authenticated", session_token=doc["session_token"])
                STATE["sessions"].setdefault(doc["session_token"], doc.get("user") or
                                             {"id": "u1", "name": "Ada", "email": "ada@example.com"})
                return self._send(200, {"ok": True})
            if path == "/_test/expire":
                STATE["intents"].setdefault(doc["token"], {})["state"] = "expired"
                return self._send(200, {"ok": True})
            if path == "/_test/session":
                STATE["sessions"][doc["token"]] = doc.get("user") or {"id": "u1", "name": "Ada", "email": "ada@example.com"}
                return self._send(200, {"ok": True})
            if path == "/_test/script":
                STATE["scripts"].append(dict(doc, times=doc.get("times", 1)))
                return self._send(200, {"ok": True})
            if path == "/_test/avatar":
                STATE["avatar_field"] = doc.get("field", "avatar")
                return self._send(200, {"ok": True})
            if path == "/_test/config":
                STATE["intent_extra"] = doc.get("intent", {})
                return self._send(200, {"ok": True})
            if method == "POST" and path == "/auth/intents":
                token = "it_" + secrets.token_hex(12)
                STATE["intents"][token] = {"state": "pending"}
                host = self.headers.get("Host")
                answer = {
                    "token": token,
                    "confirmation_code": secrets.token_hex(3).upper(),
                    "expires_at": (datetime.now(timezone.utc) + timedelta(minutes=15)).isoformat(),
                    "auth_url": f"http://{host}/auth/intent?token={token}",
                }
                for key, value in STATE["intent_extra"].items():
                    if value is None:
                        answer.pop(key, None)
                    else:
                        answer[key] = value
                return self._send(201, answer)
            if method == "GET" and path.startswith("/auth/intents/") and path.endswith("/status"):
                token = path[len("/auth/intents/"):-len("/status")]
                intent = STATE["intents"].get(token)
                if intent is None or intent.get("state") == "expired":
                    return self._send(410, {"error": "AUTHENTICATION_INTENT_EXPIRED"})
                return self._send(200, intent)
            if method == "GET" and path == "/auth/intent":
                # A person approves here (scripts/run.sh --local prints this page's link).
                token = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query).get("token", [""])[0]
                page = ("<!doctype html><title>Approve</title><p>Approve</p>"
                        "<form method=post action=/auth/intent/approve>"
                        f"<input type=hidden name=token value=\"{html.escape(token, quote=True)}\">"
                        "<button>Approve</button></form>")
                return self._send(200, page, [("Content-Type", "text/html")])
            if method == "POST" and path == "/auth/intent/approve":
                token = urllib.parse.parse_qs(self._form).get("token", [""])[0]
                intent = STATE["intents"].get(token)
                if intent is None or intent.get("state") != "pending":
                    return self._send(404, "<!doctype html><p>No such sign-in request.</p>",
                                      [("Content-Type", "text/html")])
                session = "st_" + secrets.token_hex(12)
                intent.update(state="authenticated", session_token=session)
                STATE["sessions"][session] = {"id": "u1", "name": "Ada", "email": "ada@example.com"}
                return self._send(200, "<!doctype html><p>Signed in. You can close this tab.</p>",
                                  [("Content-Type", "text/html")])
            if path == "/user" and method == "GET":
                token = self._session()
                if token and token in STATE["sessions"]:
                    return self._send(200, STATE["sessions"][token])
                return self._send(401, {"error": "UNAUTHENTICATED"})
            if path == "/user/avatar" and method == "POST":
                match = re.search(r'name="([^"]*)"', self._form)
                field = match.group(1) if match else ""
                if field == STATE["avatar_field"]:
                    return self._send(200, {"ok": True})
                return self._send(422, {"error": "unexpected form field " + field})
            if path == "/user/avatar" and method == "DELETE":
                if self._session() in STATE["sessions"]:
                    return self._send(200, {"ok": True})
                return self._send(401, {"error": "UNAUTHENTICATED"})
            if path == "/user/tessaren/settings" and method == "PATCH":
                STATE["settings_patches"].append(doc)
                return self._send(200, {"ok": True})
            return self._send(404, {"error": "NOT_FOUND"})

    do_GET = do_POST = do_PATCH = do_PUT = do_DELETE = _handle


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


server = Server(("127.0.0.1", 0), Handler)
with open(PORT_FILE + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
import os
os.replace(PORT_FILE + ".tmp", PORT_FILE)
server.serve_forever()
