#!/usr/bin/env python3
"""Stand-in for the agents' command-line tools (claude, codex, kimi, kimi-cli, agy,
velk-codex-runtime, velk-codex, velk-cli): each name in this folder links here and answers as that
tool.

Every call is appended to $TD_RIG_STATE/cli/calls.jsonl as {"tool", "args", "cwd", "ts"}.
What a call answers comes from $TD_RIG_STATE/cli/<tool>.json:

    {"answers": [{"args": ["agents", "--json"], "stdout": [...], "stderr": "", "exit": 0,
                  "delay": 0.5},
                 {"args_prefix": ["exec"], "stdout": "done\\n"}],
     "default": {"stdout": "", "exit": 0}}

The first answer whose "args" equal the call's arguments, or whose "args_prefix" begins them,
counts; else "default". "stdout" and "stderr" are written as they are when they are text, as
JSON otherwise. Without a matching answer, `claude -p --session-id <sid> [--] <prompt>` runs one
headless turn (its transcript written, its hooks fired, the reply printed; steered by
$TD_RIG_STATE/cli/claude-print.json), velk-codex-runtime starts and reports a Codex backend
(codex_runtime.py beside this file), velk-codex's "thread rename <name> --id <id> --native-only"
sets Codex's own name of that conversation in ~/.codex/thread-names.json ({id: name}) and answers
a progress line and {"ok": true, "id", "name"}, and --version prints "<tool> 0.0.0 (rig stand-in)";
called with no arguments on a terminal the tool reads lines until end of input (each logged as
{"tool", "input"}), the way an agent's interactive mode waits for prompts; anything else exits 0
silently.

The agents' lifecycle hooks run as the tool's configuration in HOME names them (Claude's
~/.claude/settings.json, Codex's ~/.codex/hooks.json, Kimi's config.toml under $KIMI_CODE_HOME or
~/.kimi, Antigravity's ~/.gemini/config/hooks.json), each command through bash with the hook input
(JSON) on standard input, one after the other: the interactive mode starts a session and makes
every line a submitted prompt and a stopped turn; an answer with "hooks": ["start", "submit",
"stop"] (and "session", "prompt") runs those moments before it answers. Each run is appended to
$TD_RIG_STATE/cli/hooks.jsonl as {"tool", "event", "command", "exit"}.
"""

import json
import os
import re
import subprocess
import sys
import time
import uuid

HOOK_LIMIT_S = 15

AGENTS = {"claude": "claude", "codex": "codex", "kimi": "kimi", "kimi-cli": "kimi", "agy": "antigravity"}

# The events each agent fires at each moment of a turn.
EVENTS = {
    "claude": {"start": ["SessionStart"], "submit": ["UserPromptSubmit"], "stop": ["Stop"]},
    "codex": {"start": ["SessionStart"], "submit": ["UserPromptSubmit"], "stop": ["Stop"]},
    "kimi": {"start": ["SessionStart"], "submit": ["UserPromptSubmit"], "stop": ["Stop"]},
    "antigravity": {"submit": ["PreInvocation"], "stop": ["PostInvocation", "Stop"]},
}


def state_dir():
    base = os.environ.get("TD_RIG_STATE")
    return os.path.join(base, "cli") if base else None


def log(entry):
    folder = state_dir()
    if not folder:
        return
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "calls.jsonl"), "a", encoding="utf-8") as f:
        f.write(json.dumps(entry) + "\n")


def load_answers(tool):
    folder = state_dir()
    if not folder:
        return {}
    try:
        with open(os.path.join(folder, tool + ".json"), encoding="utf-8") as f:
            doc = json.load(f)
    except (OSError, ValueError):
        return {}
    return doc if isinstance(doc, dict) else {}


def pick(doc, args):
    for answer in doc.get("answers") or []:
        if not isinstance(answer, dict):
            continue
        if "args" in answer and answer["args"] == args:
            return answer
        prefix = answer.get("args_prefix")
        if isinstance(prefix, list) and args[:len(prefix)] == prefix:
            return answer
    default = doc.get("default")
    return default if isinstance(default, dict) else None


def read_object(path):
    try:
        with open(path, encoding="utf-8") as f:
            value = json.load(f)
    except (OSError, ValueError):
        return {}
    return value if isinstance(value, dict) else {}


def grouped_commands(doc, event):
    hooks = doc.get("hooks")
    groups = hooks.get(event) if isinstance(hooks, dict) else None
    commands = []
    for group in groups if isinstance(groups, list) else []:
        for hook in group.get("hooks") or [] if isinstance(group, dict) else []:
            if isinstance(hook, dict) and hook.get("type") == "command" and isinstance(hook.get("command"), str):
                commands.append(hook["command"])
    return commands


def kimi_commands(path, event):
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except (OSError, ValueError):
        return []
    commands, block = [], None
    for line in text.split("\n") + ["["]:
        stripped = line.strip()
        if stripped.startswith("["):
            if block and block.get("event") == event and isinstance(block.get("command"), str):
                commands.append(block["command"])
            block = {} if stripped == "[[hooks]]" else None
            continue
        m = block is not None and re.match(r'^(event|command)\s*=\s*("(?:[^"\\]|\\.)*")\s*$', stripped)
        if m:
            try:
                block[m.group(1)] = json.loads(m.group(2))
            except ValueError:
                pass
    return commands


def antigravity_commands(doc, event):
    commands = []
    for hook_set in doc.values():
        if not isinstance(hook_set, dict) or hook_set.get("enabled") is False:
            continue
        for hook in hook_set.get(event) or [] if isinstance(hook_set.get(event), list) else []:
            if isinstance(hook, dict) and hook.get("type") == "command" and isinstance(hook.get("command"), str):
                commands.append(hook["command"])
    return commands


def hook_commands(agent, event):
    home = os.path.expanduser("~")
    if agent == "claude":
        return grouped_commands(read_object(os.path.join(home, ".claude", "settings.json")), event)
    if agent == "codex":
        return grouped_commands(read_object(os.path.join(home, ".codex", "hooks.json")), event)
    if agent == "kimi":
        kimi_home = os.environ.get("KIMI_CODE_HOME") or os.path.join(home, ".kimi")
        return kimi_commands(os.path.join(kimi_home, "config.toml"), event)
    if agent == "antigravity":
        return antigravity_commands(read_object(os.path.join(home, ".gemini", "config", "hooks.json")), event)
    return []


def fire(tool, moment, details):
    agent = AGENTS.get(tool)
    for event in EVENTS.get(agent, {}).get(moment, []):
        payload = json.dumps(dict({"hook_event_name": event, "cwd": os.getcwd()}, **details))
        for command in hook_commands(agent, event):
            try:
                done = subprocess.run(["bash", "-c", command], input=payload.encode(), stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL, timeout=HOOK_LIMIT_S)
                code = done.returncode
            except (OSError, subprocess.TimeoutExpired):
                code = None
            hooks_log(tool, event, command, code)


def hooks_log(tool, event, command, code):
    folder = state_dir()
    if not folder:
        return
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "hooks.jsonl"), "a", encoding="utf-8") as f:
        f.write(json.dumps({"tool": tool, "event": event, "command": command, "exit": code}) + "\n")


def emit(stream, value):
    if value is None:
        return
    stream.write(value if isinstance(value, str) else json.dumps(value) + "\n")
    stream.flush()


def interactive(tool):
    print(f"{tool} (rig stand-in): type a prompt, end with Ctrl-D", flush=True)
    session = str(uuid.uuid4())
    fire(tool, "start", {"session_id": session, "source": "startup"})
    for line in sys.stdin:
        log({"tool": tool, "input": line.rstrip("\n"), "ts": time.time()})
        fire(tool, "submit", {"session_id": session, "prompt": line.rstrip("\n")})
        print(f"> {line.rstrip()}", flush=True)
        fire(tool, "stop", {"session_id": session})
    return 0


# The end of a browser sign-in: the browser's callback on the listener (its path, when given, and
# its state must match) or a code pasted on the terminal, whichever comes first; signed_in(how,
# code) finishes it. Every empty line typed is logged as {"tool", "login": "enter"} (a menu answer
# sent twice shows as two); `tick`, when given, is asked every 0.2 s and may end the wait with its
# own status (a device sign-in approved elsewhere). The wait is capped by TD_RIG_LOGIN_WAIT
# (seconds, default 600).
def wait_for_sign_in(listener, callback_path, state, signed_in, tool="", tick=None):
    import select
    from urllib.parse import parse_qs, urlparse

    until = time.time() + float(os.environ.get("TD_RIG_LOGIN_WAIT") or 600)
    watched = [listener, sys.stdin] if listener is not None else [sys.stdin]
    pending = ""
    while time.time() < until:
        if tick is not None:
            done = tick()
            if done is not None:
                return done
        ready, _, _ = select.select(watched, [], [], max(0.0, min(0.2 if tick else 1.0, until - time.time())))
        for source in ready:
            if source is listener:
                conn, _ = listener.accept()
                conn.settimeout(10)
                try:
                    head = conn.recv(8192).decode("utf-8", "replace")
                except OSError:
                    conn.close()
                    continue
                target = head.split("\r\n", 1)[0].split(" ")[1] if " " in head else "/"
                query = parse_qs(urlparse(target).query)
                good = (callback_path is None or urlparse(target).path == callback_path) \
                    and query.get("state") == [state] and query.get("code")
                body = "Signed in: you may close this tab." if good else "Sign-in callback without a valid code."
                conn.sendall(("HTTP/1.1 %d %s\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: %d\r\n"
                              "Connection: close\r\n\r\n%s" % (200 if good else 400, "OK" if good else "Bad Request",
                                                              len(body.encode()), body)).encode())
                conn.close()
                if good:
                    return signed_in("callback", query["code"][0])
            else:
                try:
                    chunk = os.read(sys.stdin.fileno(), 4096)
                except OSError:  # the terminal hung up
                    chunk = b""
                if not chunk:
                    watched = [listener]
                    continue
                pending += chunk.decode("utf-8", "replace")
                while "\n" in pending or "\r" in pending:
                    line, pending = re.split(r"\r\n?|\n", pending, maxsplit=1)
                    code = line.strip()
                    if code:
                        return signed_in("code", code)
                    log({"tool": tool, "login": "enter", "ts": time.time()})
    print("\r\nLogin timed out.", flush=True)
    return 1


# ---- claude auth login --claudeai: the browser sign-in ----
# Prints an authorize URL (as the real tool does: a terminal hyperlink, so the URL shows twice),
# listens on a loopback port for the browser's callback and reads a code from standard input, the
# fallback when the sign-in page shows one. Either ends the sign-in: ~/.claude/.credentials.json
# is written (0600) and the tool exits. The code itself is never logged. TD_RIG_LOGIN_WAIT caps
# the wait (seconds, default 600).

#
# `claude auth login` is the terminal form: only on a terminal, it prints the same URL and paste
# prompt at once and asks a browser to open the URL 2 s later ($TD_RIG_STATE/cli/claude-login.json
# "browser_after": seconds, null for never, the way a tool finds no browser to start).

def claude_login(terminal=False):
    import hashlib
    import secrets
    import socket
    from urllib.parse import quote

    if terminal and not sys.stdin.isatty():
        sys.stderr.write("Error: claude auth login needs a terminal\n")
        return 1
    folder = state_dir()
    steer = read_object(os.path.join(folder, "claude-login.json")) if folder else {}
    browser_after = steer.get("browser_after", 2) if terminal else None
    state = secrets.token_urlsafe(24)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    url = ("https://claude.ai/cai/oauth/authorize?code=true&client_id=rig-client&response_type=code&redirect_uri="
           + quote("https://console.anthropic.com/oauth/code/callback", safe="")
           + "&scope=user%3Ainference&code_challenge=" + secrets.token_urlsafe(32)
           + "&code_challenge_method=S256&state=" + state)
    link = "\x1b]8;;" + url + "\x1b\\" + url + "\x1b]8;;\x1b\\"
    sys.stdout.write("\x1b[2mOpening browser to sign in\x1b[0m\r\nBrowser didn't open? Use the url below to sign in:\r\n\r\n"
                     + link + "\r\n\r\nPaste code here if prompted > ")
    sys.stdout.flush()

    def signed_in(how, code):
        folder = os.path.join(os.path.expanduser("~"), ".claude")
        os.makedirs(folder, mode=0o700, exist_ok=True)
        path = os.path.join(folder, ".credentials.json")
        fd = os.open(path + ".tmp", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        token = "rig-" + hashlib.sha256(code.encode()).hexdigest()[:24]
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            json.dump({"claudeAiOauth": {"accessToken": token, "refreshToken": token, "expiresAt": 4102444800000,
                                         "scopes": ["user:inference"], "rigCode": code}}, f)
        os.replace(path + ".tmp", path)
        log({"tool": "claude", "login": how, "ts": time.time()})
        print("\r\nLogin successful.", flush=True)
        return 0

    opened = [False]
    started = time.time()

    def open_browser():
        if isinstance(browser_after, (int, float)) and not opened[0] and time.time() - started >= browser_after:
            opened[0] = True
            subprocess.run(["xdg-open", url], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        return None

    return wait_for_sign_in(listener, callback_path="/callback", state=state, signed_in=signed_in, tool="claude",
                            tick=open_browser if terminal else None)


# ---- codex login: the browser sign-in, on a terminal only ----
# Listens on a loopback port for the browser's callback (ignoring SIGHUP, as a tool that outlives
# its terminal would), asks a browser to open the authorize URL and then a second, foreign URL,
# prints the authorize URL and reads a pasted code from the terminal. The callback or a code ends
# the sign-in: ~/.codex/auth.json is written (0600) and the tool exits; only the code's length is
# logged. TD_RIG_LOGIN_WAIT caps the wait (seconds, default 600).

def codex_login():
    import hashlib
    import secrets
    import signal
    import socket
    from urllib.parse import quote

    if not sys.stdin.isatty():
        sys.stderr.write("Error: codex login needs a terminal\n")
        return 1
    signal.signal(signal.SIGHUP, signal.SIG_IGN)
    state = secrets.token_urlsafe(24)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    port = listener.getsockname()[1]
    url = ("https://auth.openai.com/oauth/authorize?response_type=code&client_id=rig-codex&redirect_uri="
           + quote("http://localhost:%d/auth/callback" % port, safe="") + "&scope=openid&state=" + state)
    subprocess.run(["xdg-open", url], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    sys.stdout.write("Starting local login server on http://localhost:%d.\r\nIf your browser did not open, navigate "
                     "to this URL to authenticate:\r\n\r\n%s\r\n\r\n" % (port, url))
    sys.stdout.flush()
    subprocess.run(["xdg-open", "https://evil.test/?auth.openai.com"], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=False)
    log({"tool": "codex", "login": "waiting", "port": port, "ts": time.time()})
    sys.stdout.write("Or paste the authorization code here: ")
    sys.stdout.flush()

    def signed_in(how, code):
        token = "rig-" + hashlib.sha256(code.encode()).hexdigest()[:24]
        write_private(os.path.join(os.path.expanduser("~"), ".codex", "auth.json"),
                      {"tokens": {"access_token": token}, "rigCode": code})
        log({"tool": "codex", "login": how, "code_chars": len(code), "ts": time.time()})
        print("\r\nSuccessfully logged in", flush=True)
        return 0

    return wait_for_sign_in(listener, callback_path=None, state=state, signed_in=signed_in, tool="codex")


def antigravity_token_paths():
    home = os.path.expanduser("~")
    return (os.path.join(home, ".gemini", "antigravity-cli", "antigravity-oauth-token"),
            os.path.join(home, ".gemini", "jetski-standalone-oauth-token"))


def antigravity_signed_in():
    for path in antigravity_token_paths():
        token = read_object(path).get("token")
        if isinstance(token, dict) and (token.get("access_token") or token.get("refresh_token")):
            return True
    return False


# ---- agy with no arguments, not signed in, on a terminal: the Google sign-in ----
# A menu first ("Select login method"; Enter takes its first choice, Google), then a Google
# authorize URL on the terminal only (no browser is asked), a loopback listener for its callback
# and a prompt for a pasted authorization code. The callback or a code writes the CLI's token file
# ~/.gemini/antigravity-cli/antigravity-oauth-token (0600) and ends the tool.

def antigravity_login():
    import hashlib
    import secrets
    import select
    import socket
    from urllib.parse import quote

    if not sys.stdin.isatty():
        sys.stderr.write("Error: agy needs a terminal to sign in\n")
        return 1
    sys.stdout.write("Antigravity CLI (rig stand-in)\r\n\r\nSelect login method:\r\n> 1. Sign in with Google\r\n"
                     "  2. Use a Gemini API key\r\n")
    sys.stdout.flush()
    until = time.time() + float(os.environ.get("TD_RIG_LOGIN_WAIT") or 600)
    pending = ""
    while True:
        if time.time() >= until:
            print("\r\nNo login method chosen.", flush=True)
            return 1
        ready, _, _ = select.select([sys.stdin], [], [], 0.5)
        if not ready:
            continue
        try:
            chunk = os.read(sys.stdin.fileno(), 4096)
        except OSError:
            chunk = b""
        if not chunk:
            return 1
        pending += chunk.decode("utf-8", "replace")
        if "\n" in pending or "\r" in pending:
            choice, pending = re.split(r"\r\n?|\n", pending, maxsplit=1)
            log({"tool": "agy", "login": "enter" if not choice.strip() else "choice", "ts": time.time()})
            if choice.strip() in ("", "1"):
                break
            print("\r\nOnly the Google sign-in is offered here.", flush=True)
            return 1
    state = secrets.token_urlsafe(24)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    port = listener.getsockname()[1]
    url = ("https://accounts.google.com/o/oauth2/v2/auth?client_id=rig-agy&redirect_uri="
           + quote("http://localhost:%d/oauth2callback" % port, safe="") + "&response_type=code&scope=openid"
           + "&code_challenge=" + secrets.token_urlsafe(32) + "&state=" + state)
    sys.stdout.write("\r\nSign in with Google at:\r\n\r\n%s\r\n\r\nWaiting for the browser, or enter the "
                     "authorization code: " % url)
    sys.stdout.flush()
    log({"tool": "agy", "login": "waiting", "port": port, "ts": time.time()})
    code = None  # a code typed on the menu's heels, in the same read
    while code is None and ("\n" in pending or "\r" in pending):
        line, pending = re.split(r"\r\n?|\n", pending, maxsplit=1)
        if line.strip():
            code = line.strip()
        else:
            log({"tool": "agy", "login": "enter", "ts": time.time()})

    def signed_in(how, value):
        token = "rig-" + hashlib.sha256(value.encode()).hexdigest()[:24]
        write_private(antigravity_token_paths()[0], {"token": {"access_token": token, "refresh_token": token}})
        log({"tool": "agy", "login": how, "code_chars": len(value), "ts": time.time()})
        print("\r\nSigned in with Google.", flush=True)
        return 0

    if code:
        return signed_in("code", code)
    return wait_for_sign_in(listener, callback_path="/oauth2callback", state=state, signed_in=signed_in, tool="agy")


# ---- kimi login [--region <r>]: the device sign-in, on a terminal only ----
# Prints the device page's URL and the code ABCD-EFGH and waits until the code is approved: the
# site's side is $TD_RIG_STATE/cli/kimi-device.json {"approved": "ABCD-EFGH"}. Then the
# credentials file $KIMI_CODE_HOME/credentials/kimi-code.json (~/.kimi-code without it; 0600) is
# written and the tool ends. TD_RIG_LOGIN_WAIT caps the wait (seconds, default 600).

KIMI_DEVICE_CODE = "ABCD-EFGH"


def kimi_login():
    import secrets

    if not sys.stdin.isatty():
        sys.stderr.write("Error: kimi login needs a terminal\n")
        return 1
    url = "https://www.kimi.com/code/device?user_code=" + KIMI_DEVICE_CODE
    sys.stdout.write("Open this page to sign in to Kimi Code:\r\n\r\n  %s\r\n\r\nand confirm the code %s\r\n"
                     "Waiting for confirmation...\r\n" % (url, KIMI_DEVICE_CODE))
    sys.stdout.flush()
    log({"tool": "kimi", "login": "waiting", "ts": time.time()})
    folder = state_dir()
    until = time.time() + float(os.environ.get("TD_RIG_LOGIN_WAIT") or 600)
    while time.time() < until:
        if folder and read_object(os.path.join(folder, "kimi-device.json")).get("approved") == KIMI_DEVICE_CODE:
            home = os.environ.get("KIMI_CODE_HOME") or os.path.join(os.path.expanduser("~"), ".kimi-code")
            write_private(os.path.join(home, "credentials", "kimi-code.json"),
                          {"access_token": "rig-" + secrets.token_hex(12), "expires_at": 4102444800})
            log({"tool": "kimi", "login": "device", "ts": time.time()})
            print("Logged in to Kimi Code.", flush=True)
            return 0
        time.sleep(0.2)
    print("Login timed out.", flush=True)
    return 1


def codex_thread_rename(args):
    name, sid = args[2], args[4]
    path = os.path.expanduser("~/.codex/thread-names.json")
    names = read_object(path)
    names[sid] = name
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        json.dump(names, f, ensure_ascii=False)
    os.replace(path + ".tmp", path)
    print(f"renaming thread {sid}")
    print(json.dumps({"ok": True, "id": sid, "name": name}, ensure_ascii=False))
    return 0


def claude_print(args):
    """`claude -p --session-id <sid> [--] <prompt>`: one headless turn in a new conversation, kept
    as the agent keeps it (~/.claude/projects/<working folder, "-" for every character but letters
    and digits>/<sid>.jsonl: the prompt, the reply and a title), its hooks fired, the reply printed.
    The reply is $TD_RIG_STATE/cli/claude-print.json's "reply", else "Done."; "exit" fails the turn
    with that status after writing "error" to standard error."""
    rest = list(args[1:])
    if rest[:1] != ["--session-id"] or len(rest) < 3:
        return None
    sid = rest[1]
    prompt_args = rest[2:]
    if prompt_args[:1] == ["--"]:
        prompt_args = prompt_args[1:]
    if len(prompt_args) != 1:
        return None
    prompt = prompt_args[0]
    folder = state_dir()
    steer = read_object(os.path.join(folder, "claude-print.json")) if folder else {}
    code = steer.get("exit", 0)
    if isinstance(code, int) and code != 0:
        sys.stderr.write(str(steer.get("error", "error")) + "\n")
        return code
    reply = steer.get("reply") if isinstance(steer.get("reply"), str) else "Done."
    fire("claude", "start", {"session_id": sid, "source": "startup"})
    fire("claude", "submit", {"session_id": sid, "prompt": prompt})
    cwd = os.getcwd()
    project = re.sub(r"[^A-Za-z0-9]", "-", cwd)
    transcript = os.path.join(os.path.expanduser("~"), ".claude", "projects", project, sid + ".jsonl")
    os.makedirs(os.path.dirname(transcript), exist_ok=True)
    stamp = time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime())
    with open(transcript, "a", encoding="utf-8") as f:
        for role, text in (("user", prompt), ("assistant", reply)):
            f.write(json.dumps({"type": role, "sessionId": sid, "cwd": cwd, "timestamp": stamp, "uuid": str(uuid.uuid4()),
                                "message": {"role": role, "content": [{"type": "text", "text": text}]}}) + "\n")
        f.write(json.dumps({"type": "ai-title", "sessionId": sid, "aiTitle": prompt[:60]}) + "\n")
    fire("claude", "stop", {"session_id": sid})
    print(reply)
    return 0


# ---- sign-in state: status, API keys and sign-out, kept in the tool's own files under HOME ----
# claude: ~/.claude/.credentials.json (the browser sign-in above) or env.ANTHROPIC_API_KEY in
# ~/.claude/settings.json; codex: ~/.codex/auth.json. Keys are read on standard input and never
# logged (only their length). TD_RIG_KIMI_VERSION sets what `kimi --version` reports ("2.1.0").

def write_private(path, value):
    os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
    fd = os.open(path + ".tmp", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        json.dump(value, f)
    os.replace(path + ".tmp", path)


def account(tool, args):
    home = os.path.expanduser("~")
    if tool == "claude" and args == ["auth", "status", "--json"]:
        creds = os.path.join(home, ".claude", ".credentials.json")
        settings = read_object(os.path.join(home, ".claude", "settings.json"))
        keyed = isinstance(settings.get("env"), dict) and bool(settings["env"].get("ANTHROPIC_API_KEY"))
        signed = os.path.exists(creds) or keyed
        print("claude (rig stand-in) checking the sign-in")
        print(json.dumps({"loggedIn": signed, "email": "rig@example.com" if os.path.exists(creds) else "",
                          "authMethod": "api_key" if keyed else ("claude.ai" if signed else "none")}))
        return 0 if signed else 1
    if tool == "claude" and args == ["auth", "logout"]:
        try:
            os.remove(os.path.join(home, ".claude", ".credentials.json"))
        except OSError:
            pass
        print("Successfully logged out")
        return 0
    auth = os.path.join(home, ".codex", "auth.json")
    if tool == "codex" and args == ["login", "--with-api-key"]:
        key = sys.stdin.read().strip()
        if not key:
            sys.stderr.write("no API key on standard input\n")
            return 1
        write_private(auth, {"OPENAI_API_KEY": key})
        log({"tool": tool, "login": "api-key", "key_chars": len(key), "ts": time.time()})
        print("Successfully logged in")
        return 0
    if tool == "codex" and args == ["login", "status"]:
        if os.path.exists(auth) and os.path.getsize(auth) > 0:
            print("Logged in using an API key" if "OPENAI_API_KEY" in read_object(auth) else "Logged in using ChatGPT")
            return 0
        print("Not logged in")
        return 1
    if tool == "codex" and args == ["logout"]:
        try:
            os.remove(auth)
        except OSError:
            pass
        print("Successfully logged out")
        return 0
    if tool in ("kimi", "kimi-cli") and args == ["--version"]:
        print("kimi, version " + (os.environ.get("TD_RIG_KIMI_VERSION") or "2.1.0"))
        return 0
    return None


def main():
    tool = os.path.basename(sys.argv[0])
    args = sys.argv[1:]
    log({"tool": tool, "args": args, "cwd": os.getcwd(), "ts": time.time()})
    answer = pick(load_answers(tool), args)
    if answer is not None:
        moments = answer.get("hooks")
        if isinstance(moments, list):
            session = answer.get("session") if isinstance(answer.get("session"), str) else str(uuid.uuid4())
            for moment in moments:
                details = {"session_id": session}
                if moment == "start":
                    details["source"] = "startup"
                if moment == "submit" and isinstance(answer.get("prompt"), str):
                    details["prompt"] = answer["prompt"]
                fire(tool, moment, details)
        delay = answer.get("delay")
        if isinstance(delay, (int, float)) and delay > 0:
            time.sleep(delay)
        emit(sys.stdout, answer.get("stdout"))
        emit(sys.stderr, answer.get("stderr"))
        code = answer.get("exit", 0)
        return code if isinstance(code, int) else 0
    if tool == "velk-codex-runtime":
        sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
        import codex_runtime
        code = codex_runtime.answer(args)
        if code is not None:
            return code
    if tool == "velk-codex" and len(args) == 6 and args[:2] == ["thread", "rename"] and args[3] == "--id" \
            and args[5] == "--native-only":
        return codex_thread_rename(args)
    if tool == "claude" and args == ["auth", "login", "--claudeai"]:
        return claude_login()
    if tool == "claude" and args == ["auth", "login"]:
        return claude_login(terminal=True)
    if tool in ("kimi", "kimi-cli") and args[:1] == ["login"]:
        return kimi_login()
    if tool == "agy" and not args and not antigravity_signed_in():
        return antigravity_login()
    if tool == "codex" and args == ["login"]:
        return codex_login()
    code = account(tool, args)
    if code is not None:
        return code
    if tool == "claude" and args[:1] == ["-p"]:
        code = claude_print(args)
        if code is not None:
            return code
    if "--version" in args:
        print(f"{tool} 0.0.0 (rig stand-in)")
        return 0
    if not args and sys.stdin.isatty():
        return interactive(tool)
    return 0


if __name__ == "__main__":
    sys.exit(main())
