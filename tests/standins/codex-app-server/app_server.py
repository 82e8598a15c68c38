#!/usr/bin/env python3
"""Stand-in for Codex's backend "app-server": JSON-RPC messages over a WebSocket on a Unix socket.

    app_server.py app-server [--listen unix://PATH]

The socket is PATH, else $CODEX_APP_SERVER_SOCKET. What it answers comes from a JSON file, read
afresh for every request: $TD_CODEX_APP_SERVER_STATE, else the socket's path + ".json":

    {"mode": "normal" | "silent" | "ignore_interrupts",
     "version": "26.415.1",
     "threads": [{"id": "t1", "preview": "Fix tests", "status": "idle" | "active",
                  "turns": [{"id": "u1", "status": "inProgress" | "completed" | "interrupted"}]}]}

Methods: "initialize", "thread/loaded/list" (pages of "limit", "nextCursor" the next offset as
text), "thread/read" ({"thread": ...}, turns only with "includeTurns"), "turn/interrupt" (the
thread goes idle and its running turns "interrupted", written back to the file, unless the mode
is "ignore_interrupts"). "silent" accepts connections and never answers. Every request's method
is appended to the state file's path + ".calls", one a line. A missing state file is an idle
backend without threads. Runs until it is signalled; removing its socket leaves it running with
nothing able to reach it.
"""

import asyncio
import json
import os
import sys

import websockets


def socket_path():
    args = sys.argv[1:]
    for i, arg in enumerate(args):
        if arg == "--listen" and i + 1 < len(args) and args[i + 1].startswith("unix://"):
            return args[i + 1][len("unix://"):]
    return os.environ.get("CODEX_APP_SERVER_SOCKET") or ""


SOCKET = socket_path()
STATE = os.environ.get("TD_CODEX_APP_SERVER_STATE") or SOCKET + ".json"


def load():
    try:
        with open(STATE, encoding="utf-8") as f:
            state = json.load(f)
    except (OSError, ValueError):
        state = {}
    return state if isinstance(state, dict) else {}


def save(state):
    with open(STATE + ".tmp", "w", encoding="utf-8") as f:
        json.dump(state, f)
    os.replace(STATE + ".tmp", STATE)


def note(method):
    with open(STATE + ".calls", "a", encoding="utf-8") as f:
        f.write(str(method) + "\n")


def find(state, tid):
    for thread in state.get("threads") or []:
        if thread.get("id") == tid:
            return thread
    return None


def answer(method, params):
    state = load()
    threads = state.get("threads") or []
    if method == "initialize":
        return {"userAgent": "codex-app-server-standin/" + str(state.get("version", "0"))}
    if method == "thread/loaded/list":
        start = int(params.get("cursor") or 0)
        limit = int(params.get("limit") or 100)
        page = threads[start:start + limit]
        more = start + limit < len(threads)
        return {"data": [t.get("id") for t in page], "nextCursor": str(start + limit) if more else None}
    if method == "thread/read":
        thread = find(state, params.get("threadId"))
        if thread is None:
            raise LookupError("thread not loaded: %s" % params.get("threadId"))
        shown = {"id": thread.get("id"), "preview": thread.get("preview", ""),
                 "status": {"type": "idle" if thread.get("status", "idle") == "idle" else "active"}}
        if thread.get("title") is not None:
            shown["title"] = thread["title"]
        shown["turns"] = thread.get("turns", []) if params.get("includeTurns") else []
        return {"thread": shown}
    if method == "turn/interrupt":
        thread = find(state, params.get("threadId"))
        if thread is None:
            raise LookupError("thread not loaded: %s" % params.get("threadId"))
        if state.get("mode") != "ignore_interrupts":
            thread["status"] = "idle"
            for turn in thread.get("turns") or []:
                if turn.get("status") == "inProgress":
                    turn["status"] = "interrupted"
            save(state)
        return {}
    raise LookupError("unknown method " + str(method))


async def serve(ws, *_):
    async for raw in ws:
        try:
            message = json.loads(raw)
        except ValueError:
            continue
        if not isinstance(message, dict) or "method" not in message:
            continue
        note(message["method"])
        if "id" not in message or load().get("mode") == "silent":
            continue
        try:
            reply = {"id": message["id"], "result": answer(message["method"], message.get("params") or {})}
        except Exception as exc:
            reply = {"id": message["id"], "error": {"code": -32600, "message": str(exc)}}
        await ws.send(json.dumps(reply))


async def main():
    if not SOCKET:
        print("app_server.py: no socket (--listen unix://PATH)", file=sys.stderr)
        return 2
    try:
        os.unlink(SOCKET)
    except OSError:
        pass
    async with websockets.unix_serve(serve, SOCKET, compression=None, max_size=None):
        await asyncio.Future()


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
