#!/usr/bin/env python3
"""Stand-in for the editor extension `velk-vscode`, the HTTP API that code-server's extension host
serves inside the workspace machine.

It answers the requests the desktop application sends, in the forms the application reads, and
runs shell commands for real (bash -lc, in a private HOME; an /exec body's text "stdin" becomes
the command's standard input). Every request is appended to a JSON lines log: {"method", "path",
"body"} with the body parsed when it is JSON (a "stdin" text logged as its length), and "query" when
the target had one.

Routes are plain functions in ROUTES, keyed (method, path); a later feature adds its own with
@route. Tests steer one route's behaviour through POST /__standin/behave:
    {"path": "/exec", "status": 404, "reason": "Gone Away", "body": "...", "hang": true, "delay": 1.5,
     "omit_exit": true, "stall": 5}
("status" and "body" replace the answer; for "/command", "commands": {NAME: {"status", "body"}} answers
only the commands it names so, and for "/exec" the same map keyed by the whole command text; "turns":
[{"status", "body"}, ...] answers the next requests one turn each, then as the rest of the set-up says; "hang"
accepts and never answers; "delay" waits before answering; "omit_exit" ends an /exec/stream without its exit event; "stall" keeps a stream open
and silent for that many seconds after the command's output.) {"path": "/exec"} alone restores
the route.

Usage: velk_vscode_standin.py [--port N] [--ready-file F] [--log F] [--home D] [--port-file F]
       [--started-at TEXT|none] [--detached] [--no-exec] [--no-stats] [--extension-name NAME]
       [--token T]
--no-stats leaves the verb "stats" out of /health (GET /stats still answers).
--port 0 (the default) takes any free port; the port is written to --ready-file once the server
listens. The extension's own ports (8821-8825) are taken only when named: on a host they are
shared with every other program, and with another test run's stand-ins.
--token T runs commands (/exec, /exec/stream) only for requests carrying it in X-Velk-Exec-Token;
anything else gets 403. The tests' stand-ins on the host run with a token of their run, as an
unprivileged user, in a mount namespace of their own (tests/workspace/extension_standin.h).
"""

import argparse
import base64
import codecs
import json
import os
import queue
import signal
import subprocess
import sys
import tempfile
import threading
import time
from datetime import datetime, timezone
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

OUTPUT_CAP = 64000  # characters per stream kept by /exec

ROUTES = {}


def route(method, path):
    def register(fn):
        ROUTES[(method, path)] = fn
        return fn
    return register


class Answer:
    def __init__(self, status=200, body=None, raw=None, reason=None):
        self.status = status
        self.reason = reason
        self.text = raw if raw is not None else json.dumps(body if body is not None else {})


class Extension:
    """The host's state, shared by all request threads."""

    def __init__(self, opts):
        self.opts = opts
        self.lock = threading.Lock()
        self.detached = opts.detached
        self.behaviour = {}
        self.home = opts.home or tempfile.mkdtemp(prefix="velk-standin-home-")
        os.makedirs(self.home, exist_ok=True)
        if opts.started_at == "none":
            self.started_at = None
        else:
            self.started_at = opts.started_at or datetime.now(timezone.utc).isoformat()
        self.stopping = threading.Event()
        self.running = set()  # commands in flight, each in a process group of its own

    def spawn(self, command, with_input=False):
        env = dict(os.environ, HOME=self.home, USER="velk", LOGNAME="velk")
        proc = subprocess.Popen(["bash", "-lc", command], env=env, cwd=self.home,
                                stdin=subprocess.PIPE if with_input else subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        with self.lock:
            self.running.add(proc)
        return proc

    def finished(self, proc):
        with self.lock:
            self.running.discard(proc)

    def kill_all(self):
        with self.lock:
            procs = list(self.running)
        for proc in procs:
            _kill_group(proc)

    def record(self, method, path, raw, query=""):
        try:
            body = json.loads(raw) if raw else None
        except ValueError:
            body = raw
        if isinstance(body, dict) and isinstance(body.get("stdin"), str):
            # A command's standard input may carry a secret: the log keeps its length only.
            body = dict(body, stdin=len(body["stdin"]))
        entry = {"method": method, "path": path, "body": body}
        if query:
            entry["query"] = query
        line = json.dumps(entry) + "\n"
        if self.opts.log:
            with self.lock, open(self.opts.log, "a", encoding="utf-8") as f:
                f.write(line)

    def next_turn(self, path):
        with self.lock:
            turns = self.behaviour.get(path, {}).get("turns")
            return turns.pop(0) if isinstance(turns, list) and turns else None

    def behaviour_for(self, path):
        with self.lock:
            return dict(self.behaviour.get(path, {}))


# ---- routes ---------------------------------------------------------------------------------

@route("GET", "/health")
def health(ext, req, body):
    caps = ["command", "exec", "exec-stream"] if not ext.opts.no_exec else ["command"]
    verbs = list(caps) + ([] if ext.opts.no_stats else ["stats"]) + ["fs.write"]
    answer = {"ok": True, "extension": ext.opts.extension_name, "detached": ext.detached, "capabilities": caps,
              "verbs": verbs}
    if ext.started_at is not None:
        answer["startedAt"] = ext.started_at
    return Answer(200, answer)


def _meminfo_kb(key):
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1])
    return 0


@route("GET", "/stats")
def stats(ext, req, body):
    with open("/proc/stat") as f:
        fields = [int(x) for x in f.readline().split()[1:9]]
    names = ["user", "nice", "system", "idle", "iowait", "irq", "softirq", "steal"]
    return Answer(200, {"ok": True, "memTotalKb": _meminfo_kb("MemTotal:"),
                        "memAvailableKb": _meminfo_kb("MemAvailable:"), "nproc": os.cpu_count() or 1,
                        "cpu": dict(zip(names, fields)), "oomKills": 0,
                        "oomLast": {"rssKb": 0, "name": ""}})


@route("POST", "/standdown")
def standdown(ext, req, body):
    ext.detached = True
    return Answer(200, {"ok": True, "reason": (body or {}).get("reason", "")})


@route("POST", "/command")
def command(ext, req, body):
    if not isinstance(body, dict) or not isinstance(body.get("command"), str):
        return Answer(400, {"ok": False, "error": "command missing"})
    # {"path": "/command", "commands": {NAME: {"status", "body"}}} answers those commands so, the rest as usual.
    own = (ext.behaviour_for("/command").get("commands") or {}).get(body["command"])
    if isinstance(own, dict):
        return Answer(int(own.get("status", 200)), raw=own.get("body", ""))
    return Answer(200, {"ok": True, "command": body["command"], "args": body.get("args"),
                        "nowait": bool(body.get("nowait", False))})


@route("POST", "/fs/write")
def fs_write(ext, req, body):
    # The workspace's absolute paths land under the stand-in's home ("/home/velk/x" -> <home>/home/velk/x).
    if not isinstance(body, dict) or not isinstance(body.get("path"), str) or not isinstance(body.get("base64"), str):
        return Answer(400, {"ok": False, "error": "path and base64 required"})
    target = os.path.join(ext.home, body["path"].lstrip("/"))
    if body.get("mkdir"):
        os.makedirs(os.path.dirname(target), exist_ok=True)
    data = base64.b64decode(body["base64"])
    with open(target, "wb") as f:
        f.write(data)
    return Answer(200, {"ok": True, "bytes": len(data)})


def _exec_request(body):
    if not isinstance(body, dict) or not isinstance(body.get("command"), str):
        return None, None
    limit = body.get("timeoutSec", 60)
    if not isinstance(limit, (int, float)) or limit <= 0:
        limit = 60
    return body["command"], float(limit)


def _kill_group(proc):
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass


def _token_refused(ext, req):
    """The answer to a command request without this run's token, or None when it may run."""
    if ext.opts.token is None or req.headers.get("X-Velk-Exec-Token") == ext.opts.token:
        return None
    return Answer(403, {"error": "commands run only for this run's token"})


@route("POST", "/exec")
def exec_(ext, req, body):
    refused = _token_refused(ext, req)
    if refused is not None:
        return refused
    cmd, limit = _exec_request(body)
    if cmd is None:
        return Answer(400, {"error": "command missing"})
    # {"path": "/exec", "commands": {COMMAND: {"status", "body"}}} answers those commands so, the rest run.
    own = (ext.behaviour_for("/exec").get("commands") or {}).get(cmd)
    if isinstance(own, dict):
        return Answer(int(own.get("status", 200)), raw=own.get("body", ""))
    given = body.get("stdin")
    given = given.encode("utf-8") if isinstance(given, str) else None
    proc = ext.spawn(cmd, with_input=given is not None)
    timed_out = False
    try:
        out, err = proc.communicate(input=given, timeout=limit)
    except subprocess.TimeoutExpired:
        timed_out = True
        _kill_group(proc)
        out, err = proc.communicate()
    finally:
        ext.finished(proc)
    out = out.decode("utf-8", "replace")
    err = err.decode("utf-8", "replace")
    return Answer(200, {
        "stdout": out[:OUTPUT_CAP], "stderr": err[:OUTPUT_CAP],
        "exitCode": None if timed_out else proc.returncode, "timedOut": timed_out,
        "truncated": len(out) > OUTPUT_CAP or len(err) > OUTPUT_CAP,
    })


def _event(name, data):
    return f"event: {name}\ndata: {json.dumps(data)}\n\n".encode("utf-8")


@route("POST", "/exec/stream")
def exec_stream(ext, req, body):
    refused = _token_refused(ext, req)
    if refused is not None:
        return refused
    cmd, limit = _exec_request(body)
    if cmd is None:
        return Answer(400, {"error": "command missing"})
    behave = ext.behaviour_for("/exec/stream")
    proc = ext.spawn(cmd)
    events = queue.Queue()

    def pump(stream, name):
        decoder = codecs.getincrementaldecoder("utf-8")("replace")
        while True:
            chunk = os.read(stream.fileno(), 8192)
            if not chunk:
                break
            text = decoder.decode(chunk)
            if text:
                events.put((name, text))
        events.put((name, None))

    for stream, name in ((proc.stdout, "stdout"), (proc.stderr, "stderr")):
        threading.Thread(target=pump, args=(stream, name), daemon=True).start()

    req.send_response(200)
    req.send_header("Content-Type", "text/event-stream")
    req.send_header("Cache-Control", "no-cache")
    req.send_header("Connection", "close")
    req.end_headers()
    deadline = time.monotonic() + limit
    open_streams, timed_out = 2, False
    try:
        while open_streams:
            try:
                name, text = events.get(timeout=max(0.0, min(0.2, deadline - time.monotonic())))
            except queue.Empty:
                if time.monotonic() >= deadline:
                    timed_out = True
                    _kill_group(proc)
                    break
                continue
            if text is None:
                open_streams -= 1
                continue
            req.wfile.write(_event(name, text))
            req.wfile.flush()
        code = proc.wait()
        if behave.get("stall"):
            ext.stopping.wait(float(behave["stall"]))
        if not behave.get("omit_exit"):
            req.wfile.write(_event("exit", {"exitCode": None if timed_out else code, "timedOut": timed_out}))
            req.wfile.flush()
    except (BrokenPipeError, ConnectionResetError):
        _kill_group(proc)
    finally:
        ext.finished(proc)
    return None  # answered already


# ---- editor tabs ----------------------------------------------------------------------------
# GET /tabs lists the tabs a test set with POST /__standin/tabs {"tabs": [...]} (rows as the real
# extension gives them: groupIndex, tabIndex, label, kind, resource). POST /tabs/close removes the
# rows every given member matches (tid, label, kind, group 1-based, resource_contains) and answers
# how many; "keep": true in the set-up answers the same but leaves the tabs open, and "then" (a
# raw text) is what GET /tabs answers once a close was asked for.

_TAB_MODEL = {"tabs": [], "keep": False, "then": None, "closed": False}


@route("GET", "/tabs")
def tabs_list(ext, req, body):
    with ext.lock:
        if _TAB_MODEL["closed"] and _TAB_MODEL["then"] is not None:
            return Answer(200, raw=_TAB_MODEL["then"])
        return Answer(200, {"ok": True, "tabs": list(_TAB_MODEL["tabs"])})


@route("POST", "/__standin/tabs")
def tabs_set(ext, req, body):
    body = body if isinstance(body, dict) else {}
    with ext.lock:
        _TAB_MODEL["tabs"] = list(body.get("tabs") or [])
        _TAB_MODEL["keep"] = bool(body.get("keep"))
        _TAB_MODEL["then"] = body.get("then") if isinstance(body.get("then"), str) else None
        _TAB_MODEL["closed"] = False
    return Answer(200, {"ok": True})


def _tab_matches(tab, b):
    if "tid" in b and b["tid"] != "g%st%s" % (tab.get("groupIndex"), tab.get("tabIndex")):
        return False
    if "label" in b and b["label"] != tab.get("label"):
        return False
    if "kind" in b and b["kind"] != tab.get("kind"):
        return False
    if "group" in b and b["group"] != (tab.get("groupIndex", -2) + 1):
        return False
    if "resource_contains" in b and str(b["resource_contains"]) not in str(tab.get("resource", "")):
        return False
    return True


@route("POST", "/tabs/close")
def tabs_close(ext, req, body):
    b = body if isinstance(body, dict) else {}
    with ext.lock:
        hit = [t for t in _TAB_MODEL["tabs"] if _tab_matches(t, b)]
        _TAB_MODEL["closed"] = True
        if not _TAB_MODEL["keep"]:
            _TAB_MODEL["tabs"] = [t for t in _TAB_MODEL["tabs"] if t not in hit]
    if not hit:
        return Answer(404, {"ok": False, "closed": 0, "error": "no matching tab"})
    return Answer(200, {"ok": True, "closed": len(hit)})


@route("POST", "/__standin/behave")
def behave(ext, req, body):
    if not isinstance(body, dict) or not isinstance(body.get("path"), str):
        return Answer(400, {"error": "path missing"})
    path = body.pop("path")
    with ext.lock:
        if body:
            ext.behaviour[path] = body
        else:
            ext.behaviour.pop(path, None)
    return Answer(200, {"ok": True})


# ---- server ---------------------------------------------------------------------------------

class Handler(BaseHTTPRequestHandler):
    server_version = "velk-vscode-standin"
    ext = None  # set in main

    def log_message(self, fmt, *args):  # quiet: the request log is the record
        pass

    def _serve(self, method):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        path, _, query = self.path.partition("?")
        ext = self.ext
        if not path.startswith("/__standin/"):
            ext.record(method, path, raw, query)
        behave = ext.behaviour_for(path)
        if behave.get("hang"):
            ext.stopping.wait()
            return
        if behave.get("delay"):
            ext.stopping.wait(float(behave["delay"]))
        turn = ext.next_turn(path)
        if isinstance(turn, dict):
            self._send(Answer(int(turn.get("status", 200)), raw=turn.get("body", "")))
            return
        if "status" in behave or "body" in behave:
            self._send(Answer(int(behave.get("status", 200)), raw=behave.get("body", ""), reason=behave.get("reason")))
            return
        handler = ROUTES.get((method, path))
        if handler is None:
            self._send(Answer(404, {"error": f"no route {method} {path}"}))
            return
        try:
            body = json.loads(raw) if raw else None
        except ValueError:
            self._send(Answer(400, {"error": "body is not JSON"}))
            return
        answer = handler(ext, self, body)
        if answer is not None:
            self._send(answer)

    def _send(self, answer):
        data = answer.text.encode("utf-8")
        self.send_response(answer.status, answer.reason)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self._serve("GET")

    def do_POST(self):
        self._serve("POST")


def write_whole(path, text):
    folder = os.path.dirname(os.path.abspath(path))
    os.makedirs(folder, exist_ok=True)
    fd, tmp = tempfile.mkstemp(dir=folder)
    with os.fdopen(fd, "w") as f:
        f.write(text)
    os.replace(tmp, path)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--ready-file")
    p.add_argument("--log")
    p.add_argument("--home")
    p.add_argument("--port-file")
    p.add_argument("--started-at")
    p.add_argument("--detached", action="store_true")
    p.add_argument("--no-exec", action="store_true")
    p.add_argument("--no-stats", action="store_true")
    p.add_argument("--extension-name", default="velk-vscode")
    p.add_argument("--token")
    opts = p.parse_args()

    ext = Extension(opts)
    Handler.ext = ext
    server = ThreadingHTTPServer(("127.0.0.1", opts.port), Handler)
    server.daemon_threads = True
    port = server.server_address[1]
    port_file = opts.port_file or os.path.join(ext.home, ".local/share/velk-vscode/port.json")
    write_whole(port_file, json.dumps({"port": port, "pid": os.getpid(), "startedAt": ext.started_at}) + "\n")
    if opts.ready_file:
        write_whole(opts.ready_file, f"{port}\n")

    def stop(*_):
        ext.stopping.set()
        ext.kill_all()
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    # A test that crashed cannot end its stand-ins: leave when the parent is gone.
    parent = os.getppid()

    def watch_parent():
        while not ext.stopping.wait(0.5):
            if os.getppid() != parent:
                stop()

    threading.Thread(target=watch_parent, daemon=True).start()
    server.serve_forever(poll_interval=0.1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
