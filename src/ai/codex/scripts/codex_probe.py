# Codex's backend as the workspace runs it, as one line: "TDCXRT " and a JSON report of what is
# installed, what runs, whether it is alive, reachable and busy. Every stage keeps its own errors
# in the report, so the line is always printed. With the argument "interrupt" it also interrupts
# the running turns and waits (at most 15 s) for the backend to go idle.
# read_json_object comes from core/workspace/exec/scripts/json_files.py, which the build puts first.
import glob
import json
import os
import re
import sys
import time

INTERRUPT = len(sys.argv) > 1 and sys.argv[1] == "interrupt"
HOME = os.path.expanduser("~")
CODE = os.path.join(HOME, ".local", "share", "code-server")
r = {"installed": [], "running": None, "alive": False, "busy": [], "cli_error": None, "cli_error_at": None,
     "state_dir": None, "args": None, "newer_installed": None, "attached": False}


def cut(text, n):
    return str(text)[:n]


def error_text(exc):
    return str(exc) or type(exc).__name__


def vkey(version):
    return [int(part) for part in version.split(".")]


def newest(paths):
    stamped = []
    for path in paths:
        try:
            stamped.append((os.path.getmtime(path), path))
        except OSError:
            pass
    stamped.sort(key=lambda pair: pair[0], reverse=True)
    return [path for _, path in stamped]


def installed():
    try:
        with open(os.path.join(CODE, "extensions", "extensions.json"), encoding="utf-8", errors="replace") as f:
            entries = json.load(f)
        if not isinstance(entries, list):
            raise ValueError("extensions.json is not a list")
        versions = []
        for entry in entries:
            ident = entry.get("identifier") if isinstance(entry, dict) else None
            if isinstance(ident, dict) and ident.get("id") == "openai.chatgpt":
                version = entry.get("version")
                if version not in versions:
                    versions.append(version)
        try:
            r["installed"] = sorted(versions, key=vkey)
        except (ValueError, AttributeError, TypeError):
            r["installed"] = []
    except Exception as exc:
        r["installed_error"] = cut(error_text(exc), 120)


def alive(pid, ticks):
    try:
        if isinstance(pid, bool) or not isinstance(pid, int) or pid <= 0:
            return False
        if isinstance(ticks, int) and not isinstance(ticks, bool):
            ticks = str(ticks)
        if not isinstance(ticks, str):
            return False
        with open("/proc/%d/stat" % pid, encoding="ascii", errors="replace") as f:
            line = f.read()
        words = line[line.rindex(")") + 1:].split()
        return len(words) > 19 and words[19] == ticks and words[0] != "Z"
    except Exception:
        return False


def socket_ok(path):
    try:
        import stat
        return stat.S_ISSOCK(os.stat(os.path.realpath(path)).st_mode)
    except Exception:
        return False


def runtime_state():
    root = os.environ.get("VELK_CODEX_RUNTIME_STATE") or os.path.join(HOME, ".local", "state", "velk", "codex-runtime")
    for path in newest(glob.glob(os.path.join(glob.escape(root), "*", "server.json"))):
        try:
            state = read_json_object(path, errors="replace")
        except Exception:
            continue
        binary = state.get("binary")
        found = re.search(r"openai\.chatgpt-([\d.]+)-", binary) if isinstance(binary, str) else None
        r["running"] = found.group(1) if found else None
        r["alive"] = alive(state.get("pid"), state.get("start_ticks"))
        r["state_dir"] = os.path.dirname(path)
        r["args"] = state.get("args")
        r["binary"] = state.get("binary")
        r["socket"] = state.get("socket")
        r["pid"] = state.get("pid")
        if isinstance(state.get("socket"), str) and state.get("socket"):
            r["socket_ok"] = socket_ok(state["socket"])
        return


def codex_log():
    logs = newest(glob.glob(os.path.join(glob.escape(CODE), "logs", "*", "exthost*", "openai.chatgpt", "Codex.log")))
    if not logs:
        return
    r["codex_log"] = logs[0]
    try:
        with open(logs[0], encoding="utf-8", errors="replace") as f:
            for line in f:
                stamp = line[:19]
                if "Velk Codex runtime:" in line:
                    message = line.split("Velk Codex runtime:", 1)[1].strip().strip('"').split('"', 1)[0]
                    r["cli_error"] = message[:220]
                    r["cli_error_at"] = stamp
                    if "alive but unavailable" in message:
                        r["unavailable_at"] = stamp
                if "[CodexWebviewProvider] Fatal error" in line:
                    r["webview_fatal_at"] = stamp
                if "[CodexMcpConnection] Initialize received" in line:
                    r["attached_at"] = stamp
    except Exception as exc:
        r["log_error"] = cut(error_text(exc), 120)


def deferred():
    folder = r["state_dir"]
    try:
        names = sorted(os.listdir(folder))
    except Exception:
        return
    for name in names:
        if not name.endswith(".json") or name == "server.json":
            continue
        try:
            record = read_json_object(os.path.join(folder, name), errors="replace")
        except Exception:
            continue
        if record.get("state") == "deferred":
            reason = record.get("reason")
            r["deferred"] = {"file": name, "reason": cut(reason if isinstance(reason, str) else json.dumps(reason), 160),
                             "protocolCompatible": record.get("protocolCompatible")}


def newer():
    if r["installed"] and isinstance(r["running"], str):
        try:
            if vkey(r["installed"][-1]) > vkey(r["running"]):
                r["newer_installed"] = r["installed"][-1]
        except ValueError:
            pass


def ask_backend(path):
    sys.path.insert(0, os.path.join(HOME, ".local", "share", "velk", "codex", "runtime", "vendor"))
    import asyncio
    import websockets

    async def run():
        loop = asyncio.get_running_loop()
        ids = [0]
        async with websockets.unix_connect(path, uri="ws://localhost/", compression=None, max_size=None,
                                           open_timeout=5, close_timeout=1) as ws:
            async def request(method, params):
                ids[0] += 1
                rid = ids[0]
                await ws.send(json.dumps({"id": rid, "method": method, "params": params}))
                deadline = loop.time() + 6
                while True:
                    left = deadline - loop.time()
                    if left <= 0:
                        raise RuntimeError("timeout " + method)
                    try:
                        raw = await asyncio.wait_for(ws.recv(), left)
                    except asyncio.TimeoutError:
                        raise RuntimeError("timeout " + method)
                    try:
                        message = json.loads(raw)
                    except ValueError:
                        continue
                    if not isinstance(message, dict) or message.get("id") != rid:
                        continue
                    if "error" in message:
                        error = message["error"]
                        if isinstance(error, dict) and isinstance(error.get("message"), str):
                            raise RuntimeError(error["message"])
                        raise RuntimeError(json.dumps(error))
                    return message.get("result")

            async def busy_threads(with_turns):
                found, cursor = [], None
                while True:
                    page = await request("thread/loaded/list", {"cursor": cursor, "limit": 100})
                    page = page if isinstance(page, dict) else {}
                    for item in page.get("data") or []:
                        tid = item.get("id") if isinstance(item, dict) else item
                        answer = await request("thread/read", {"threadId": tid, "includeTurns": with_turns})
                        answer = answer if isinstance(answer, dict) else {}
                        thread = answer.get("thread") if isinstance(answer.get("thread"), dict) else answer
                        status = thread.get("status")
                        if isinstance(status, dict) and status.get("type") == "idle":
                            continue
                        title = thread.get("preview") or thread.get("title") or ""
                        title = str(title).replace("\r", " ").replace("\n", " ").strip()[:70]
                        turn = None
                        for t in thread.get("turns") or []:
                            if isinstance(t, dict) and t.get("status") == "inProgress":
                                turn = t.get("id")
                        found.append({"id": tid, "title": title, "turn": turn})
                    cursor = page.get("nextCursor")
                    if not cursor:
                        return found

            await request("initialize", {"clientInfo": {"name": "tessaren-codex-probe", "version": "1"},
                                         "capabilities": {"experimentalApi": True}})
            await ws.send(json.dumps({"method": "initialized"}))
            r["busy"] = await busy_threads(False)
            if INTERRUPT and r["busy"]:
                r["interrupted"] = []
                for entry in await busy_threads(True):
                    try:
                        await request("turn/interrupt", {"threadId": entry["id"], "turnId": entry["turn"]})
                        r["interrupted"].append({"id": entry["id"], "title": entry["title"]})
                    except Exception as exc:
                        r.setdefault("interrupt_errors", []).append(cut(error_text(exc), 120))
                until = time.monotonic() + 15
                while True:
                    r["busy"] = await busy_threads(False)
                    if not r["busy"] or time.monotonic() >= until:
                        break
                    await asyncio.sleep(0.5)

    asyncio.run(run())
    r["probed"] = True


for stage in (installed, runtime_state, codex_log):
    try:
        stage()
    except Exception:
        pass
r["attached"] = bool(r.get("attached_at")) and (not r["cli_error_at"] or r.get("attached_at") > r["cli_error_at"])
if r["state_dir"]:
    try:
        deferred()
    except Exception:
        pass
newer()
if r["alive"] and r["newer_installed"] and isinstance(r.get("socket"), str) and r.get("socket"):
    try:
        ask_backend(r["socket"])
    except BaseException as exc:
        r["probe_error"] = cut(error_text(exc), 160)
print("TDCXRT " + json.dumps(r, separators=(",", ":")), flush=True)
