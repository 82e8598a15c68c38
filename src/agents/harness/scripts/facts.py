# What each AI agent occupies in the workspace: its editor extension, its CLI, its data folders and
# the duplicate copies beside them, with their sizes. The input (first argument) is the base64 of
# a JSON list of {"key", "cli", "ext_ids", "state_dirs"}; prints one JSON object keyed by "key".
import base64
import glob
import json
import os
import platform
import subprocess
import sys

HOME = os.path.expanduser("~")
EXT_DIR = os.path.join(HOME, ".local/share/code-server/extensions")
os.environ["PATH"] = os.pathsep.join([os.path.join(HOME, ".local/bin"), os.path.join(HOME, ".kimi-code/bin"),
                                      os.environ.get("PATH", "")])


def run(argv, limit):
    try:
        done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=limit)
        return done.stdout.decode("utf-8", "replace") if done.returncode == 0 else ""
    except (OSError, subprocess.TimeoutExpired):
        return ""


def size(path):
    words = run(["du", "-sb", path], 40).split()
    try:
        return int(words[0]) if words else 0
    except ValueError:
        return 0


def version_key(text):
    parts = text.replace("-", ".").split(".")
    return tuple(int(p) if p.isdigit() else 0 for p in parts)


def home_path(text):
    text = text.strip("'\"")
    if text.startswith("$HOME"):
        text = HOME + text[5:]
    elif text.startswith("~"):
        text = HOME + text[1:]
    return text


def inside(path, folder):
    path, folder = os.path.realpath(path), os.path.realpath(folder)
    return path == folder or path.startswith(folder.rstrip("/") + "/")


def which(name):
    for folder in os.environ["PATH"].split(os.pathsep):
        path = os.path.join(folder, name)
        if folder and os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    return None


def obsolete():
    try:
        with open(os.path.join(EXT_DIR, ".obsolete"), encoding="utf-8") as f:
            value = json.load(f)
    except (OSError, ValueError):
        return {}
    return value if isinstance(value, dict) else {}


def extension(entry, result):
    ids = [i.lower() for i in entry.get("ext_ids") or []]
    if not ids:
        return None
    try:
        names = os.listdir(EXT_DIR)
    except OSError:
        return None
    copies = []
    for name in names:
        low = name.lower()
        for ident in ids:
            if low.startswith(ident + "-") and os.path.isdir(os.path.join(EXT_DIR, name)):
                version = name[len(ident) + 1:].split("-linux")[0].split("-universal")[0]
                copies.append({"id": entry["ext_ids"][0], "version": version, "dir": name,
                               "bytes": size(os.path.join(EXT_DIR, name))})
                break
    if not copies:
        return None
    copies.sort(key=lambda c: version_key(c["version"]), reverse=True)
    marked = obsolete()
    for old in copies[1:]:
        what = "an older copy of the VS Code extension (%s)" % old["version"]
        if marked.get(old["dir"]):
            what += ", already marked obsolete: the editor removes it on its next restart"
        result["dupes"].append({"what": what, "path": os.path.join(EXT_DIR, old["dir"]), "bytes": old["bytes"],
                                "counted": True})
    return copies[0]


def module_folder(module):
    code = "import importlib.util,os,sys;s=importlib.util.find_spec(sys.argv[1]);" \
           "print(os.path.dirname(s.origin) if s and s.origin else '')"
    return run(["python3", "-c", code, module], 20).strip()


def cli_record(name):
    path = which(name)
    if not path:
        return None
    real = os.path.realpath(path)
    try:
        with open(path, "rb") as f:
            head = f.read(4096).decode("utf-8", "replace")
    except OSError:
        head = ""
    script = head.startswith("#!")
    lines = head.split("\n")
    if script and ("code-server/extensions/" in head or "extension" in head.lower()):
        target = ""
        for word in head.replace("\n", " ").split():
            if "code-server/extensions/" in word:
                target = home_path(word)
                break
        matches = glob.glob(target) if target else []
        return {"path": path, "kind": "wrapper", "target": matches[0] if matches else target, "bytes": 0,
                "target_exists": bool(matches)}
    if inside(real, EXT_DIR):
        return {"path": path, "kind": "wrapper", "target": real, "bytes": 0, "target_exists": True}
    if script and "node" in lines[0]:
        package = os.path.dirname(os.path.dirname(real))
        parent = os.path.dirname(package)
        measured = parent if os.path.basename(parent).startswith("@") else package
        return {"path": path, "kind": "npm", "target": package, "bytes": size(measured),
                "target_exists": os.path.isdir(package)}
    module = next((l.split()[1].split(".")[0] for l in lines if l.startswith("from ") and len(l.split()) > 1), None)
    if script and module:
        folder = module_folder(module)
        return {"path": path, "kind": "python", "target": folder or path,
                "bytes": size(folder) if folder else size(path), "target_exists": bool(folder)}
    if script:
        for word in head.replace("\n", " ").replace("=", " ").split():
            word = word.strip("'\"")
            if word.startswith("$HOME") or word.startswith("~") or word.startswith("/home/"):
                rooted = home_path(word) if not word.startswith("/home/") else \
                    os.path.join(HOME, *word.split("/")[3:])
                found = glob.glob(rooted)
                if found:
                    return {"path": path, "kind": "launcher", "target": found[0], "bytes": size(found[0]),
                            "target_exists": True}
                break
        return {"path": path, "kind": "launcher", "target": path, "bytes": size(path), "target_exists": True}
    folder = os.path.dirname(real)
    whole = os.path.basename(folder) == "bin" and inside(folder, HOME) and \
        os.path.realpath(folder) != os.path.realpath(os.path.join(HOME, ".local/bin"))
    return {"path": path, "kind": "standalone", "target": real, "bytes": size(folder) if whole else size(real),
            "target_exists": True, "from_extension": inside(real, os.path.join(HOME, ".gemini/bin"))}


def second_copies(name, cli, result):
    npm = run(["npm", "root", "-g"], 15).strip()
    places = {
        "agy": ["~/.gemini/bin/agy", "~/.local/bin/agy"],
        "codex": ["<npm>/@openai/codex", "~/.local/lib/node_modules/@openai/codex", "~/.codex/bin"],
        "claude": ["<npm>/@anthropic-ai/claude-code", "~/.local/lib/node_modules/@anthropic-ai/claude-code",
                   "~/.local/share/claude", "~/.claude/local"],
        "kimi": ["~/.kimi-code/bin/kimi"],
    }.get(name, [])
    seen = []
    if cli:
        seen.append(os.path.realpath(cli["path"]))
        if cli.get("target"):
            seen.append(os.path.realpath(cli["target"]))
    for place in places:
        if place.startswith("<npm>"):
            if not npm:
                continue
            place = npm + place[5:]
        place = home_path(place)
        if not os.path.exists(place) or os.path.islink(place):
            continue
        real = os.path.realpath(place)
        if any(inside(real, s) or inside(s, real) for s in seen):
            continue
        seen.append(real)
        result["dupes"].append({"what": "a second copy of the %s CLI" % name, "path": place, "bytes": size(place),
                                "counted": True})


def kimi_legacy(cli, result):
    folder = module_folder("kimi_cli")
    if not folder:
        return
    binary = os.path.join(HOME, ".kimi-code/bin/kimi")
    if os.path.exists(binary):
        if not (cli and cli.get("target") and inside(cli["target"], folder)):
            result["dupes"].append({"what": "the legacy pip Kimi 1.x package (2.x is the working CLI; 1.x answers 403 "
                                            "and its upgrade kills the TUI)", "path": folder, "bytes": size(folder),
                                    "counted": True})
    elif cli and cli["kind"] == "python":
        cli["legacy"] = True


def redundant(name, ext, cli, result):
    if name not in ("claude", "codex") or not ext or not cli or cli["kind"] == "wrapper":
        return
    folder = os.path.join(EXT_DIR, ext["dir"])
    shipped = os.path.join(folder, "resources/native-binary/claude") if name == "claude" else \
        os.path.join(folder, "bin", "linux-" + platform.machine(), "codex")
    if os.path.exists(shipped):
        cli["redundant"] = True
        result["dupes"].append({"what": "a %s CLI installed on its own although the extension already ships it (the "
                                        "terminal command could be a wrapper onto the extension's binary instead)"
                                        % name, "path": cli["target"], "bytes": cli["bytes"], "counted": False})


def measure(entry):
    result = {"ext": None, "cli": None, "data": [], "data_bytes": 0, "total_bytes": 0, "dupes": []}
    result["ext"] = extension(entry, result)
    name = entry.get("cli") or ""
    if name:
        result["cli"] = cli_record(name)
        second_copies(name, result["cli"], result)
        if name == "kimi":
            kimi_legacy(result["cli"], result)
        redundant(name, result["ext"], result["cli"], result)
    cli = result["cli"]
    for folder in entry.get("state_dirs") or []:
        path = home_path(folder)
        if not os.path.isdir(path):
            continue
        bytes_ = size(path)
        if cli and cli["kind"] in ("standalone", "launcher") and cli["target"] and inside(cli["target"], path):
            bytes_ -= cli["bytes"]
        for dupe in result["dupes"]:
            if inside(dupe["path"], path):
                bytes_ -= dupe["bytes"]
        bytes_ = max(0, bytes_)
        result["data"].append({"dir": folder, "bytes": bytes_})
        result["data_bytes"] += bytes_
    result["dupe_bytes"] = sum(d["bytes"] for d in result["dupes"] if d["counted"])
    result["total_bytes"] = ((result["ext"] or {}).get("bytes", 0) + (cli or {}).get("bytes", 0)
                             + result["data_bytes"] + result["dupe_bytes"])
    return result


entries = json.loads(base64.b64decode(sys.argv[1]).decode("utf-8"))
print(json.dumps({entry["key"]: measure(entry) for entry in entries}))
