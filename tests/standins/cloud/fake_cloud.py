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
  GET  /users/<name>/repos           that user's repositories (a list) for a known session, else 401
  POST /user/repos, /orgs/<o>/repos  {name, description, private}: a new repository of the session's user
                                     (or the organisation), 201 with its record; 422 when the name is taken
  POST /api/orvane/create-project   {username, projectName}: the part library's project of a repository of
                                     the session's, 201 {ok, project}; 404 for an unknown repository
  POST /api/containers/create        {repo_id, image_id, configure_ssh, class}: a workspace container of
                                     that repository, 201 with its service record (slug, class,
                                     default_hostname, repository {name, owner}, ssh_credentials); 404
                                     for an unknown repository id
  POST /user/avatar                  a multipart form: 200 {ok: true} when its part's field name is the
                                     accepted one (default "avatar"), else 422 naming the field
  DELETE /user/avatar                200 {ok: true} for a known session, else 401
  GET  /bus (WebSocket)              the chat's message bus: each "/chat/query" request is answered
                                     with "/chat/ack" {messageId}, one streamed text block
                                     ("/chat/content_block/start", two "/delta", "/stop") holding the
                                     scripted answer, then "/chat/complete"; when scripted, a thinking
                                     block and a tool block (its input JSON in two halves) stream
                                     first; "/chat/get_tool_list" is answered with the scripted tools
  GET  /api/orvane/list-user-molecules/<owner>           that owner's part-library model names (a list)
  GET  /api/orvane/get-molecule-metadata/<owner>/<name>  a model's metadata, 404 when none is set
  GET  /api/orvane/get-file-content/<user>/<project>/<path>  {content} of a part-library file, else 404
  POST /api/orvane/write-file/<user>/<project>/<path>    {content}: writes the file, {ok: true}
  POST /api/editor/3d-editor/layout/list  {username, projectName}: {layouts: [names]} of that project
  POST /api/editor/3d-editor/layout/load  {username, projectName, layoutName}: {content} (JSON text),
                                     404 {message} when there is no such layout
                                     (all six for a known session, else 401)
  GET  /api/bexal-proxy/workcells    the workcells (a list) for a known session, else 401
  GET  /workcells/<id>/ws (WebSocket) the workcell control service's socket of one online workcell
                                     (404 for any other): it sends "/camera/status" {position} once
                                     open, then answers each frame holding an `id` with {id, method,
                                     data: {ok: true}}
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
  POST /_test/bus       {answer, thinking, tool: {name, input}, tools}: the text the bus streams back
                        from now on, the thinking and tool blocks before it, and the tool list
  GET  /_test/bus-log   every bus frame the page sent so far
  POST /_test/bus-send  {method, data}: a request frame to every page on the bus (a tool request);
                        {sent: <number of pages>}
  POST /_test/repos     {user, repos}: that user's repositories from now on
  POST /_test/library   {files: {"<user>/<project>/<path>": text}, molecules: {owner: [names]},
                        metadata: {"<owner>/<name>": {...}}, layouts: {"<user>/<project>": {name: {...}}}}:
                        the part library and the 3D layouts from now on
  GET  /_test/library   its files now
  POST /_test/workcells {workcells, online}: the workcell list from now on, and the ids whose socket
                        answers
  GET  /_test/workcell-log  every workcell socket event so far: {workcell, event ("open", "frame",
                        "closed"), frame}

Usage: fake_cloud.py PORT_FILE. The chosen port is written to PORT_FILE once the server listens.
"""
import base64
import hashlib
import html
import http.server
import json
import re
import secrets
import socketserver
import struct
import time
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
    "bus_answer": "**Hello** from the bus <b>not bold</b>",
    "bus_log": [],
    "bus_thinking": None,
    "bus_tool": None,
    "bus_tools": [],
    "bus_pages": [],    # [(wfile, write lock)] of the open bus connections
    "repos": {},        # owner name -> [repository record]
    "projects": [],     # "<owner>/<name>" of the part-library projects made
    "containers": [],   # the container records made
    "library": {"files": {}, "molecules": {}, "metadata": {}, "layouts": {}},
    "workcells": [],    # the workcell list
    "workcells_online": [],  # ids of the workcells whose socket answers
    "workcell_log": [],
}

WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def ws_read_frame(rfile):
    head = rfile.read(2)
    if len(head) < 2:
        return None, None
    opcode = head[0] & 0x0F
    masked = head[1] & 0x80
    length = head[1] & 0x7F
    if length == 126:
        length = struct.unpack(">H", rfile.read(2))[0]
    elif length == 127:
        length = struct.unpack(">Q", rfile.read(8))[0]
    mask = rfile.read(4) if masked else b"\0\0\0\0"
    data = bytearray(rfile.read(length))
    for i in range(len(data)):
        data[i] ^= mask[i % 4]
    return opcode, bytes(data)


def ws_frame(opcode, data):
    n = len(data)
    if n < 126:
        head = bytes([0x80 | opcode, n])
    elif n < 65536:
        head = bytes([0x80 | opcode, 126]) + struct.pack(">H", n)
    else:
        head = bytes([0x80 | opcode, 127]) + struct.pack(">Q", n)
    return head + data


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n).decode("utf-8", "replace") if n else ""

    def _send(self, status, body, headers=(), reason=None):
        data = body.encode() if isinstance(body, str) else json.dumps(body).encode()
        self.send_response(status, reason)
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

    def _bus_send(self, method, data, msg_type="response", msg_id=None):
        frame = {"timestamp": int(time.time() * 1000), "source": "bus", "agent": "assistant", "method": method,
                 "type": msg_type, "id": msg_id, "tag": None, "data": data}
        with self._bus_lock:
            self.wfile.write(ws_frame(1, json.dumps(frame).encode()))
            self.wfile.flush()

    def _bus(self):
        self._upgrade()
        self._bus_lock = threading.Lock()
        page = (self.wfile, self._bus_lock)
        with LOCK:
            STATE["bus_pages"].append(page)
        try:
            self._bus_loop()
        finally:
            with LOCK:
                STATE["bus_pages"].remove(page)

    def _bus_loop(self):
        while True:
            opcode, data = ws_read_frame(self.rfile)
            if opcode is None or opcode == 8:
                return
            if opcode == 9:
                with self._bus_lock:
                    self.wfile.write(ws_frame(10, data))
                continue
            if opcode != 1:
                continue
            try:
                frame = json.loads(data.decode("utf-8", "replace"))
            except ValueError:
                continue
            with LOCK:
                STATE["bus_log"].append(frame)
                answer = STATE["bus_answer"]
                thinking = STATE["bus_thinking"]
                tool = STATE["bus_tool"]
                tools = STATE["bus_tools"]
            data = frame.get("data") if isinstance(frame.get("data"), dict) else {}
            if frame.get("method") == "/chat/get_tool_list":
                self._bus_send("/chat/get_tool_list", {"requestId": data.get("requestId"), "tools": tools})
                continue
            if frame.get("method") != "/chat/query" or not isinstance(frame.get("id"), str):
                continue
            self._bus_send("/chat/ack", {"messageId": frame["id"]})
            index = 0
            if thinking:
                self._bus_send("/chat/content_block/start",
                               {"index": index, "content_block": {"type": "thinking", "thinking": ""}})
                self._bus_send("/chat/content_block/delta",
                               {"index": index, "delta": {"type": "thinking_delta", "thinking": thinking}})
                self._bus_send("/chat/content_block/stop", {"index": index})
                index += 1
            if tool:
                text = json.dumps(tool.get("input", {}))
                self._bus_send("/chat/content_block/start", {"index": index, "content_block": {
                    "type": "tool_use", "name": tool.get("name", ""), "input": {}}})
                for part in (text[:len(text) // 2], text[len(text) // 2:]):
                    self._bus_send("/chat/content_block/delta",
                                   {"index": index, "delta": {"type": "input_json_delta", "partial_json": part}})
                self._bus_send("/chat/content_block/stop", {"index": index})
                index += 1
            self._bus_send("/chat/content_block/start", {"index": index, "content_block": {"type": "text", "text": ""}})
            half = len(answer) // 2
            for part in (answer[:half], answer[half:]):
                self._bus_send("/chat/content_block/delta", {"index": index, "delta": {"type": "text_delta", "text": part}})
            self._bus_send("/chat/content_block/stop", {"index": index})
            self._bus_send("/chat/complete", {})

    def _upgrade(self):
        key = self.headers.get("Sec-WebSocket-Key") or ""
        accept = base64.b64encode(hashlib.sha1((key + WS_GUID).encode()).digest()).decode()
        self.send_response(101)
        self.send_header("Upgrade", "websocket")
        self.send_header("Connection", "Upgrade")
        self.send_header("Sec-WebSocket-Accept", accept)
        self.end_headers()
        self.wfile.flush()
        self.close_connection = True

    def _workcell(self, workcell):
        with LOCK:
            online = workcell in STATE["workcells_online"]
        if not online:
            return self._send(404, {"error": "WORKCELL_OFFLINE"})
        self._upgrade()
        send = lambda frame: (self.wfile.write(ws_frame(1, json.dumps(frame).encode())), self.wfile.flush())
        with LOCK:
            STATE["workcell_log"].append({"workcell": workcell, "event": "open"})
        send({"method": "/camera/status", "type": "notification",
              "data": {"position": {"x": 1.5, "y": 2.0, "z": 0.25}}})
        try:
            while True:
                opcode, data = ws_read_frame(self.rfile)
                if opcode is None or opcode == 8:
                    return
                if opcode == 9:
                    self.wfile.write(ws_frame(10, data))
                    continue
                if opcode != 1:
                    continue
                try:
                    frame = json.loads(data.decode("utf-8", "replace"))
                except ValueError:
                    continue
                with LOCK:
                    STATE["workcell_log"].append({"workcell": workcell, "event": "frame", "frame": frame})
                if isinstance(frame, dict) and frame.get("id") is not None:
                    send({"id": frame["id"], "method": frame.get("method"), "data": {"ok": True}})
        except OSError:
            pass
        finally:
            with LOCK:
                STATE["workcell_log"].append({"workcell": workcell, "event": "closed"})

    def _handle(self):
        if self.path == "/bus" and (self.headers.get("Upgrade") or "").lower() == "websocket":
            return self._bus()
        match = re.fullmatch(r"/workcells/([^/?]+)/ws", self.path)
        if match and (self.headers.get("Upgrade") or "").lower() == "websocket":
            return self._workcell(urllib.parse.unquote(match.group(1)))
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
                                      [tuple(h) for h in script.get("headers", [])], script.get("reason"))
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
            if path == "/_test/bus":
                STATE["bus_answer"] = doc.get("answer", STATE["bus_answer"])
                for name in ("thinking", "tool", "tools"):
                    if name in doc:
                        STATE["bus_" + name] = doc[name]
                return self._send(200, {"ok": True})
            if path == "/_test/bus-log":
                return self._send(200, STATE["bus_log"])
            if path == "/_test/bus-send":
                frame = {"timestamp": int(time.time() * 1000), "source": "bus", "agent": "assistant",
                         "method": doc.get("method", ""), "type": "request", "id": None, "tag": None,
                         "data": doc.get("data", {})}
                sent = 0
                for wfile, lock in STATE["bus_pages"]:
                    try:
                        with lock:
                            wfile.write(ws_frame(1, json.dumps(frame).encode()))
                            wfile.flush()
                        sent += 1
                    except OSError:
                        pass
                return self._send(200, {"sent": sent})
            if path == "/_test/library":
                if method == "POST":
                    STATE["library"] = {k: dict(doc.get(k, {})) for k in ("files", "molecules", "metadata", "layouts")}
                return self._send(200, STATE["library"]["files"])
            if path.startswith("/api/orvane/") and path.split("/")[3] in (
                    "list-user-molecules", "get-molecule-metadata", "get-file-content", "write-file"):
                if self._session() not in STATE["sessions"]:
                    return self._send(401, {"error": "UNAUTHENTICATED"})
                route, rest = path.split("/")[3], urllib.parse.unquote("/".join(path.split("/")[4:]))
                library = STATE["library"]
                if route == "list-user-molecules" and method == "GET":
                    return self._send(200, library["molecules"].get(rest, []))
                if route == "get-molecule-metadata" and method == "GET":
                    if rest in library["metadata"]:
                        return self._send(200, library["metadata"][rest])
                    return self._send(404, {"error": "NOT_FOUND"})
                if route == "get-file-content" and method == "GET":
                    if rest in library["files"]:
                        return self._send(200, {"content": library["files"][rest]})
                    return self._send(404, {"error": "NOT_FOUND"})
                if route == "write-file" and method == "POST" and isinstance(doc.get("content"), str):
                    library["files"][rest] = doc["content"]
                    return self._send(200, {"ok": True})
                return self._send(400, {"error": "BAD_REQUEST"})
            if path in ("/api/editor/3d-editor/layout/list", "/api/editor/3d-editor/layout/load") and method == "POST":
                if self._session() not in STATE["sessions"]:
                    return self._send(401, {"error": "UNAUTHENTICATED"})
                mine = STATE["library"]["layouts"].get("%s/%s" % (doc.get("username"), doc.get("projectName")), {})
                if path.endswith("/list"):
                    return self._send(200, {"layouts": list(mine.keys())})
                if doc.get("layoutName") not in mine:
                    return self._send(404, {"message": "Layout '%s' not found" % doc.get("layoutName")})
                return self._send(200, {"content": json.dumps(mine[doc["layoutName"]])})
            if path == "/_test/workcells":
                STATE["workcells"] = list(doc.get("workcells", []))
                STATE["workcells_online"] = list(doc.get("online", []))
                return self._send(200, {"ok": True})
            if path == "/_test/workcell-log":
                return self._send(200, STATE["workcell_log"])
            if path == "/_test/repos":
                STATE["repos"][doc["user"]] = list(doc.get("repos", []))
                return self._send(200, {"ok": True})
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
            match = re.fullmatch(r"/users/([^/]+)/repos", path)
            if match and method == "GET":
                if self._session() not in STATE["sessions"]:
                    return self._send(401, {"error": "UNAUTHENTICATED"})
                return self._send(200, STATE["repos"].get(urllib.parse.unquote(match.group(1)), []))
            match = re.fullmatch(r"/orgs/([^/]+)/repos", path)
            if (path == "/user/repos" or match) and method == "POST":
                profile = STATE["sessions"].get(self._session())
                if profile is None:
                    return self._send(401, {"error": "UNAUTHENTICATED"})
                owner = urllib.parse.unquote(match.group(1)) if match else profile.get("username") or profile.get("name")
                name = doc.get("name") or ""
                mine = STATE["repos"].setdefault(owner, [])
                if not name or any(r["name"] == name for r in mine):
                    return self._send(422, {"error": "REPOSITORY_NAME_TAKEN" if name else "NAME_REQUIRED"})
                record = {"id": "repo_" + secrets.token_hex(4), "name": name, "full_name": owner + "/" + name,
                          "owner": {"name": owner}, "description": doc.get("description") or "",
                          "private": doc.get("private") is True}
                mine.append(record)
                return self._send(201, record)
            if path == "/api/bexal-proxy/workcells" and method == "GET":
                if self._session() not in STATE["sessions"]:
                    return self._send(401, {"error": "UNAUTHENTICATED"})
                return self._send(200, STATE["workcells"])
            if path in ("/api/orvane/create-project", "/api/containers/create") and method == "POST":
                if self._session() not in STATE["sessions"]:
                    return self._send(401, {"error": "UNAUTHENTICATED"})
                every = [r for mine in STATE["repos"].values() for r in mine]
                if path == "/api/orvane/create-project":
                    full = "%s/%s" % (doc.get("username"), doc.get("projectName"))
                    if not any(r.get("full_name") == full for r in every):
                        return self._send(404, {"error": "REPOSITORY_NOT_FOUND"})
                    STATE["projects"].append(full)
                    return self._send(201, {"ok": True, "project": full})
                repo = next((r for r in every if r.get("id") == doc.get("repo_id")), None)
                if repo is None:
                    return self._send(404, {"error": "REPOSITORY_NOT_FOUND"})
                slug = "%s-%s-%s" % (repo["owner"]["name"], repo["name"], secrets.token_hex(3))
                record = {"slug": slug, "class": doc.get("class") or "medium", "image_name": doc.get("image_id"),
                          "default_hostname": slug + ".containers.example",
                          "repository": {"name": repo["name"], "owner": {"name": repo["owner"]["name"]}},
                          "created_at": datetime.now(timezone.utc).isoformat()}
                if doc.get("configure_ssh") is True:
                    record["ssh_credentials"] = {"hostname": slug + ".ssh.example", "port": 22, "username": "velk"}
                STATE["containers"].append(record)
                return self._send(201, record)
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
