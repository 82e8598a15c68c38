#!/usr/bin/env python3
"""A stand-in for the companion bridge app's direct API on 127.0.0.1, for tests.

Answers GET /health, /status, /permission/state, /update/status, POST /command (a small verb
table), /embedded/enter, /embedded/release, /permission/resolve and /update/apply. Every request
is appended to the log as one JSON line {"method", "path", "delegate", "body"}. Options:
  --port N              where to listen (required)
  --log PATH            the request log (required)
  --user NAME           drop to this user before the socket is made (another user's listener)
  --service TEXT        the "service" of /health (default velk-bridge)
  --discovery-file PATH write "127.0.0.1:<port>" there once listening
  --puppeteer           also run an automated-browser bridge; bridge_list reports its port
  --fault NAME          hang (never answer), identity (the embedded paths refuse for the
                        caller's identity), not-json (every answer is text)
  --slow-health N       the first N answers of /health come after 0.8 s
  --state-file PATH     GET /permission/state answers this file's JSON, read at each request
                        (while it is missing: no request pending)
  --resolve-answer JSON what POST /permission/resolve answers (default {"ok": true})
  --refuse-caption      the verb desktop_caption is refused, as the Linux build of the app does
  --version TEXT        the "version" of /status (default 1.9.0-standin)
  --instance TEXT       the "instanceId" of /health (none when not given)
  --update-status JSON  what GET /update/status answers (default: nothing staged, idle)
  --apply-to VERSION    POST /update/apply answers, then the app restarts as a new instance on
                        the same port: --version VERSION, "<instance>-next", nothing staged
  --enter-answer JSON   what POST /embedded/enter answers (default {"ok": true})
  --grok-plugin-missing the grok_* verbs are unknown ("Unknown verb") until bridge_install has run
  --grok-status JSON    the replies of grok_install_status in turn, the last one repeated
                        (default: one "done" record without paths); grok_readiness answers
                        hostAppInstalled false, grok_install starts
  --grok-readiness JSON what grok_readiness answers instead
  --embedded, --start-hidden, --panel-collapsed
                        accepted as the app's launcher passes them (run.sh)
Once listening it prints "listening <port>" on standard output. The verb "shutdown" answers and
then ends the process.
"""

import argparse
import encodings.idna  # noqa: F401 (loaded before --user drops the rights to read it)
import json
import os
import pwd
import socketserver
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, HTTPServer

VERBS_OK = {
    "window_show", "connect_all", "disconnect_all", "notify_user", "desktop_caption", "request_install_approval",
    "end_install_approval", "request_shell_approval", "shell_auto_approve", "settings_set", "toast_ack",
    "embedded_enter", "embedded_release", "shutdown",
}


class Server(socketserver.ThreadingMixIn, HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--user")
    parser.add_argument("--service", default="velk-bridge")
    parser.add_argument("--discovery-file")
    parser.add_argument("--puppeteer", action="store_true")
    parser.add_argument("--fault", default="")
    parser.add_argument("--slow-health", type=int, default=0)
    parser.add_argument("--state-file")
    parser.add_argument("--resolve-answer", default='{"ok": true}')
    parser.add_argument("--refuse-caption", action="store_true")
    parser.add_argument("--version", default="1.9.0-standin")
    parser.add_argument("--instance")
    parser.add_argument("--update-status", default='{"update_ready": false, "busy": false}')
    parser.add_argument("--apply-to")
    parser.add_argument("--enter-answer", default='{"ok": true}')
    parser.add_argument("--grok-plugin-missing", action="store_true")
    parser.add_argument("--grok-status", default='[{"state": "done", "paths": []}]')
    parser.add_argument("--grok-readiness", default='{"ok": true, "hostAppInstalled": false}')
    parser.add_argument("--embedded", action="store_true")
    parser.add_argument("--start-hidden", action="store_true")
    parser.add_argument("--panel-collapsed", action="store_true")
    opts = parser.parse_args()

    if opts.user:
        entry = pwd.getpwnam(opts.user)
        os.setgroups([])
        os.setgid(entry.pw_gid)
        os.setuid(entry.pw_uid)

    lock = threading.Lock()
    puppeteer_port = [0]
    grok = {"plugin": not opts.grok_plugin_missing, "status": json.loads(opts.grok_status)}

    def record(method, path, headers, body):
        with lock, open(opts.log, "a", encoding="utf-8") as log:
            log.write(json.dumps({"method": method, "path": path,
                                  "delegate": headers.get("X-Velk-Caller-Delegate"), "body": body}) + "\n")

    def verb_reply(verb):
        if verb == "embedded_status":
            return {"embedded": False, "owner": "", "enteredVia": None, "markerExists": False}
        if verb == "bridge_list":
            bridges = [{"name": "kicad", "status": "running", "port": 1}]
            if puppeteer_port[0]:
                bridges.append({"name": "puppeteer", "status": "running", "port": puppeteer_port[0]})
            return {"ok": True, "bridges": bridges}
        if verb == "settings_get":
            return {"ok": True, "schema": {}, "sections": []}
        if verb == "desktop_caption" and opts.refuse_caption:
            return {"success": False, "error": "desktop captions are not supported on Linux"}
        if verb == "bridge_install":
            grok["plugin"] = True
            return {"ok": True, "status": "installed"}
        if verb and verb.startswith("grok_"):
            if not grok["plugin"]:
                return {"ok": False, "error": "Unknown verb: " + verb}
            if verb == "grok_readiness":
                return json.loads(opts.grok_readiness)
            if verb == "grok_install":
                return {"ok": True, "started": True}
            if verb == "grok_install_status":
                with lock:
                    return grok["status"].pop(0) if len(grok["status"]) > 1 else grok["status"][0]
        if verb in VERBS_OK:
            return {"ok": True}
        return {"ok": False, "error": "unknown verb " + verb, "errorCode": "unknown_verb"}

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def answer(self, value, status=200):
            text = "plain text, not JSON" if opts.fault == "not-json" else json.dumps(value)
            data = text.encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            self.wfile.flush()

        def read_body(self):
            size = int(self.headers.get("Content-Length") or 0)
            raw = self.rfile.read(size) if size else b""
            try:
                return json.loads(raw) if raw else None
            except ValueError:
                return raw.decode("utf-8", "replace")

        def do_GET(self):
            record("GET", self.path, self.headers, None)
            if opts.fault == "hang":
                time.sleep(3600)
            if self.path == "/health":
                with lock:
                    slow = opts.slow_health > 0
                    opts.slow_health -= 1 if slow else 0
                if slow:
                    time.sleep(0.8)
                health = {"service": opts.service, "pid": os.getpid()}
                if opts.instance:
                    health["instanceId"] = opts.instance
                return self.answer(health)
            if self.path == "/status":
                return self.answer({"version": opts.version})
            if self.path == "/permission/state":
                state = {"shell": {"autoApproved": False}, "pending": []}
                if opts.state_file and os.path.exists(opts.state_file):
                    with open(opts.state_file, encoding="utf-8") as source:
                        state = json.load(source)
                return self.answer(state)
            if self.path == "/update/status":
                return self.answer(json.loads(opts.update_status))
            self.answer({"ok": False, "error": "no such path"}, 404)

        def do_POST(self):
            body = self.read_body()
            record("POST", self.path, self.headers, body)
            if opts.fault == "hang":
                time.sleep(3600)
            if self.path == "/command":
                verb = body.get("command") if isinstance(body, dict) else None
                self.answer(verb_reply(verb))
                if verb == "shutdown":
                    threading.Thread(target=lambda: (time.sleep(0.05), os._exit(0))).start()
                return
            if self.path in ("/embedded/enter", "/embedded/release"):
                if opts.fault == "identity":
                    return self.answer({"ok": False, "error": "caller block refused",
                                        "errorCode": "caller_identity_required"}, 403)
                if self.path == "/embedded/enter":
                    return self.answer(json.loads(opts.enter_answer))
                return self.answer({"ok": True})
            if self.path == "/permission/resolve":
                return self.answer(json.loads(opts.resolve_answer))
            if self.path == "/update/apply":
                self.answer({"ok": True})
                if opts.apply_to:
                    threading.Thread(target=restart_updated).start()
                return
            self.answer({"ok": False, "error": "no such path"}, 404)

    class Puppeteer(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_POST(self):
            size = int(self.headers.get("Content-Length") or 0)
            body = json.loads(self.rfile.read(size) or b"null")
            record("POST", "puppeteer" + self.path, self.headers, body)
            url = body.get("args", {}).get("url", "") if isinstance(body, dict) else ""
            data = json.dumps({"ok": True, "output": json.dumps({"opened": url, "windowId": 7})}).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

    def restart_updated():
        time.sleep(0.2)
        argv, skip = [], False
        for arg in sys.argv[1:]:
            if skip:
                skip = False
                continue
            if arg in ("--version", "--instance", "--update-status", "--apply-to"):
                skip = True
                continue
            argv.append(arg)
        argv += ["--version", opts.apply_to, "--instance", (opts.instance or "standin") + "-next"]
        server.server_close()
        os.execv(sys.executable, [sys.executable, sys.argv[0]] + argv)

    if opts.puppeteer:
        browser = Server(("127.0.0.1", 0), Puppeteer)
        puppeteer_port[0] = browser.server_address[1]
        threading.Thread(target=browser.serve_forever, daemon=True).start()

    server = Server(("127.0.0.1", opts.port), Handler)
    if opts.discovery_file:
        with open(opts.discovery_file, "w", encoding="utf-8") as out:
            out.write("127.0.0.1:%d\n" % server.server_address[1])
    print("listening %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
