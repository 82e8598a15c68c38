# Names the Codex conversation behind a thread, or only says which conversation that is. The
# request comes as base64 JSON in argv[1]: "id", or "resource" (a tab resource) to resolve,
# "name" for a rename, "resolve_only". Prints one JSON line.
import base64
import hashlib
import json
import os
import re
import subprocess
import sys
import urllib.parse

ID = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")
NONCE = re.compile(r"(?:velk|nonce)=[A-Za-z0-9_.:-]{1,128}")


def say(answer):
    sys.stdout.write(json.dumps(answer, ensure_ascii=False) + "\n")
    sys.stdout.flush()


def text(value):
    return value if isinstance(value, str) and value else ""


def bound_thread(route):
    # The panel-binding file the Codex integration wrote for a panel opened with this route.
    folder = os.environ.get("VELK_CODEX_BINDINGS_DIR") or os.path.expanduser(
        "~/.local/state/velk/codex-integration/panel-bindings")
    home = os.path.realpath(os.environ.get("CODEX_HOME") or os.path.expanduser("~/.codex"))
    path = os.path.join(folder, hashlib.sha256(home.encode("utf-8")).hexdigest(),
                        hashlib.sha256(route.encode("utf-8")).hexdigest() + ".json")
    try:
        with open(path, encoding="utf-8") as f:
            binding = json.load(f)
    except (OSError, ValueError):
        return ""
    if isinstance(binding, dict) and binding.get("route") == route:
        return text(binding.get("threadId"))
    return ""


def resolve(resource):
    parts = urllib.parse.urlsplit(resource)
    if parts.scheme != "openai-codex" or parts.netloc != "route":
        return ""
    found = re.fullmatch(r"/local/(.*)", parts.path)
    if found and ID.fullmatch(found.group(1)):
        return found.group(1)
    query = urllib.parse.unquote(parts.query)
    if parts.path == "/extension/panel/new" and NONCE.fullmatch(query):
        return bound_thread("/extension/panel/new?" + query)
    return ""


def main():
    a = json.loads(base64.b64decode(sys.argv[1]).decode("utf-8"))
    if not isinstance(a, dict):
        a = {}
    sid = text(a.get("id"))
    res = text(a.get("resource"))
    if not sid and res:
        sid = resolve(res)
    if not ID.fullmatch(sid):
        say({"ok": False, "error": "no verified Codex conversation behind this tab"})
        return
    if a.get("resolve_only"):
        say({"ok": True, "id": sid})
        return
    name = a.get("name")
    if not isinstance(name, str) or not name.strip():
        say({"ok": False, "id": sid, "error": "a rename needs a name"})
        return
    launcher = os.path.expanduser("~/.local/bin/velk-codex")
    try:
        done = subprocess.run([launcher, "thread", "rename", name, "--id", sid, "--native-only"],
                              capture_output=True, text=True, timeout=20)
    except (OSError, subprocess.SubprocessError) as error:
        say({"ok": False, "id": sid, "error": "velk-codex could not run: " + str(error)})
        return
    out = done.stdout.strip()
    answer = {}
    if out:
        try:
            answer = json.loads(out.splitlines()[-1])
        except ValueError:
            answer = {}
    if not isinstance(answer, dict) or not answer:
        answer = {"ok": False, "error": (done.stderr.strip() or "Codex rename failed")[-300:]}
    answer.setdefault("id", sid)
    say(answer)


if hasattr(sys.stdout, "reconfigure"):
    sys.stdout.reconfigure(encoding="utf-8")
main()
