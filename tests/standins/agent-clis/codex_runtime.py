"""velk-codex-runtime as the stand-in answers it when no configured answer matches (agent_cli.py):

- with VELK_CODEX_NATIVE naming a backend executable and the backend's arguments ("app-server"
  among them): stops the backend the newest server.json records, starts
  "$VELK_CODEX_NATIVE ARGS... --listen unix://SOCKET" in a session of its own, waits (10 s at most)
  for its socket and records it in <state>/backend-<pid>/server.json: {"args", "binary", "pid",
  "socket", "start_ticks"} (start_ticks the text of field 22 of /proc/<pid>/stat). The state folder
  is $VELK_CODEX_RUNTIME_STATE, else ~/.local/state/velk/codex-runtime; the socket lies in
  ${TMPDIR:-/tmp}/velk-codex-<uid>/.
- Either way the runtime's vendor folder (~/.local/share/velk/codex/runtime/vendor) gets the
  WebSocket library the probe imports from there: a link to the websockets package this Python
  (or the system's python3-websockets) has.
- --runtime-status: the newest server.json's backend as indented JSON: {"alive": true|false,
  "binary", "pid", "socket", "version"}, version read from the binary's path
  (openai.chatgpt-<version>-).
"""

import glob
import json
import os
import re
import signal
import subprocess
import sys
import time


def state_root():
    return os.environ.get("VELK_CODEX_RUNTIME_STATE") or os.path.join(
        os.path.expanduser("~"), ".local", "state", "velk", "codex-runtime")


def newest_state():
    found = []
    for path in glob.glob(os.path.join(glob.escape(state_root()), "*", "server.json")):
        try:
            with open(path, encoding="utf-8") as f:
                state = json.load(f)
            found.append((os.path.getmtime(path), path, state))
        except (OSError, ValueError):
            continue
    found.sort(key=lambda item: item[0], reverse=True)
    for _, path, state in found:
        if isinstance(state, dict):
            return path, state
    return None, None


def start_ticks(pid):
    try:
        with open("/proc/%d/stat" % pid, encoding="ascii") as f:
            line = f.read()
        words = line[line.rindex(")") + 1:].split()
        return words[19], words[0]
    except (OSError, ValueError, IndexError):
        return None, None


def alive(state):
    pid = state.get("pid")
    if not isinstance(pid, int) or pid <= 0:
        return False
    ticks, letter = start_ticks(pid)
    return ticks is not None and ticks == str(state.get("start_ticks")) and letter != "Z"


def stop(path, state):
    if alive(state):
        try:
            os.kill(state["pid"], signal.SIGTERM)
        except OSError:
            pass
        for _ in range(30):
            if not alive(state):
                break
            time.sleep(0.1)
    try:
        os.remove(path)
        os.rmdir(os.path.dirname(path))
    except OSError:
        pass


def start(native, args):
    if "app-server" not in args:
        print("velk-codex-runtime (stand-in): no app-server among the arguments", file=sys.stderr)
        return 2
    path, state = newest_state()
    if state is not None:
        stop(path, state)
    folder = os.path.join(os.environ.get("TMPDIR") or "/tmp", "velk-codex-%d" % os.getuid())
    os.makedirs(folder, exist_ok=True)
    sock = os.path.join(folder, "app-server-%d-%d.sock" % (os.getpid(), int(time.time())))
    child = subprocess.Popen([native] + args + ["--listen", "unix://" + sock], stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    until = time.time() + 10
    while not os.path.exists(sock) and time.time() < until and child.poll() is None:
        time.sleep(0.05)
    if not os.path.exists(sock):
        print("velk-codex-runtime (stand-in): the backend did not open its socket", file=sys.stderr)
        return 1
    ticks, _ = start_ticks(child.pid)
    record = os.path.join(state_root(), "backend-%d" % child.pid)
    os.makedirs(record, exist_ok=True)
    with open(os.path.join(record, "server.json"), "w", encoding="utf-8") as f:
        json.dump({"args": args, "binary": native, "pid": child.pid, "socket": sock, "start_ticks": ticks}, f)
    print("started backend pid %d from %s" % (child.pid, native), flush=True)
    return 0


def status():
    _, state = newest_state()
    state = state or {}
    binary = state.get("binary")
    found = re.search(r"openai\.chatgpt-([\d.]+)-", binary) if isinstance(binary, str) else None
    print(json.dumps({"alive": alive(state), "binary": binary, "pid": state.get("pid"), "socket": state.get("socket"),
                      "version": found.group(1) if found else None}, indent=2))
    return 0


def ensure_vendor():
    vendor = os.path.join(os.path.expanduser("~"), ".local", "share", "velk", "codex", "runtime", "vendor")
    link = os.path.join(vendor, "websockets")
    if os.path.lexists(link):
        return
    try:
        import websockets
        source = os.path.dirname(websockets.__file__)
    except ImportError:
        source = "/usr/lib/python3/dist-packages/websockets"
        if not os.path.isdir(source):
            return
    try:
        os.makedirs(vendor, exist_ok=True)
        os.symlink(source, link)
    except OSError:
        pass


def answer(args):
    """The runtime's own answer, or None when the call is not one of the two it knows."""
    if "--runtime-status" in args or os.environ.get("VELK_CODEX_NATIVE"):
        ensure_vendor()
    if "--runtime-status" in args:
        return status()
    native = os.environ.get("VELK_CODEX_NATIVE")
    if native:
        return start(native, args)
    return None
