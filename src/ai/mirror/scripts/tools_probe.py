# How each agent's tools stand in the workspace (Claude Code, Codex, Kimi Code): the command-line
# tool, its version and install method, the editor extensions, the state folders and a list of
# checks. Prints one line of JSON. Every command is bounded and every read guarded, so a broken
# file or a vanished folder only leaves its field at the fallback.
import json, os, subprocess

HOME = os.path.expanduser("~")
LOCAL_BIN = os.path.join(HOME, ".local", "bin")
EXT_DIR = os.path.join(HOME, ".local", "share", "code-server", "extensions")


def sh(command):
    env = dict(os.environ)
    env["PATH"] = LOCAL_BIN + os.pathsep + env.get("PATH", "")
    try:
        r = subprocess.run(command, shell=True, capture_output=True, text=True, timeout=15, env=env)
    except Exception as e:
        return 99, str(e)
    text = r.stdout.strip() or r.stderr.strip()
    return r.returncode, (text.splitlines()[0] if text else "")


def which(name):
    for folder in [LOCAL_BIN] + os.environ.get("PATH", "").split(os.pathsep):
        if not folder:
            continue
        path = os.path.join(folder, name)
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    return None


def size_mb(path):
    full = os.path.expanduser(path)
    if not os.path.exists(full):
        return None
    code, out = sh("du -sm '%s' 2>/dev/null | cut -f1" % full.replace("'", "'\\''"))
    try:
        return int(out.strip())
    except ValueError:
        return None


def ext_folders(pattern):
    try:
        names = os.listdir(EXT_DIR)
    except OSError:
        return []
    return [n for n in names if pattern in n.lower() and not n.endswith(".json")]


def extension(name):
    version = name
    try:
        with open(os.path.join(EXT_DIR, name, "package.json"), encoding="utf-8") as f:
            value = json.load(f).get("version")
        if isinstance(value, str) and value:
            version = value
    except Exception:
        pass
    path = "~/.local/share/code-server/extensions/" + name
    return {"id": name, "version": version, "path": path, "size_mb": size_mb(path)}


def folder(path, keep=10):
    full = os.path.expanduser(path)
    entry = {"path": path, "exists": os.path.exists(full)}
    if os.path.isdir(full):
        try:
            names = sorted(os.listdir(full))
            entry.update({"size_mb": size_mb(path), "entry_count": len(names), "entries": names[:keep]})
        except OSError:
            pass
    return entry


def cli(names, version_command, method_of, size_path):
    path = None
    for name in names:
        path = which(name)
        if path:
            break
    resolved = os.path.realpath(path) if path else None
    version = None
    code, line = (1, "")
    if path:
        code, line = sh(version_command)
        if code == 0 and line:
            version = line
    return {"found": path is not None, "path": path, "resolved": resolved, "version": version,
            "install_method": method_of(resolved or ""), "size_mb": size_mb(size_path) if size_path else None}, code, line


def bins(names):
    return [n for n in names if which(n)]


def live_sessions():
    counts = {}
    folder_path = os.path.join(HOME, ".claude", "sessions")
    try:
        names = os.listdir(folder_path)
    except OSError:
        return 0, None
    for name in names:
        if not name.endswith(".json"):
            continue
        try:
            with open(os.path.join(folder_path, name), encoding="utf-8") as f:
                pid = json.load(f).get("pid")
            if not isinstance(pid, int) or not os.path.isdir("/proc/%d" % pid):
                continue
            exe = os.path.realpath("/proc/%d/exe" % pid)
        except Exception:
            continue
        counts[exe] = counts.get(exe, 0) + 1
    if not counts:
        return 0, None
    top = max(counts, key=lambda k: counts[k])
    runner = "extension bundle" if "extensions/" in top else "CLI install" if "/share/claude/" in top else top
    return sum(counts.values()), runner


def cli_checks(name, c, code, line):
    """Whether the tool is on PATH and its version command runs."""
    return [
        {"label": name + " on PATH", "ok": c["found"], "detail": c["path"] or "not found"},
        {"label": name + " --version runs", "ok": c["found"] and code == 0, "detail": line},
    ]


def state_check(name, detail):
    return {"label": "~/." + name + " state folder", "ok": os.path.isdir(os.path.join(HOME, "." + name)),
            "detail": detail}


def extension_check(exts, none_detail):
    return {"label": "VS Code extension present", "ok": bool(exts), "detail": exts[0]["id"] if exts else none_detail}


def claude():
    def method(resolved):
        if "/share/claude/versions/" in resolved:
            return "official install.sh: native binary, versioned under ~/.local/share/claude/versions, self-updating"
        if "node_modules" in resolved:
            return "npm global"
        return "unknown"
    c, code, line = cli(["claude"], "claude --version", method, "~/.local/share/claude")
    exts = [extension(n) for n in ext_folders("claude")]
    checks = cli_checks("claude", c, code, line) + [
        state_check("claude", "transcripts, sessions, hooks, skills live here"),
        extension_check(exts, "none in code-server extensions"),
    ]
    if exts and c["version"]:
        ext_version = exts[0]["version"]
        first = c["version"].split()[0] if c["version"].split() else ""
        if ext_version in c["version"] or (first and first in ext_version):
            detail = "MATCH: both " + ext_version
        else:
            detail = "INDEPENDENT: cli " + c["version"] + " vs extension " + ext_version
        checks.append({"label": "CLI and extension versions", "ok": True, "detail": detail})
    if exts:
        checks.append({"label": "two separate installs", "ok": True,
                       "detail": "extension bundles its own binary (%s MB) + CLI install (%s MB); they do NOT share "
                                 "files, only ~/.claude state" % (exts[0]["size_mb"] or 0, c["size_mb"] or 0)})
    count, runner = live_sessions()
    if count:
        checks.append({"label": "live threads run", "ok": True, "detail": "%d session(s) via the %s" % (count, runner)})
    return {"key": "claude", "display": "Claude Code", "cli": c, "bins": bins(["claude"]), "extensions": exts,
            "folders": [folder("~/.claude"), folder("~/.claude/projects"), folder("~/.claude/skills"),
                        folder("~/.local/share/claude")],
            "checks": checks}


def codex():
    def method(resolved):
        if "node_modules" in resolved or ".local" in resolved:
            return "npm global into the user prefix (~/.local via npm install -g --prefix)"
        return "unknown"
    c, code, line = cli(["codex"], "codex --version", method, "~/.local/lib/node_modules/@openai/codex")
    exts = [extension(n) for p in ("openai", "chatgpt", "codex") for n in ext_folders(p)]
    checks = cli_checks("codex", c, code, line) + [
        state_check("codex", "config, hooks, session state"),
        extension_check(exts, "none: codex threads in VS Code would need it; CLI and extension version independently"),
    ]
    return {"key": "codex", "display": "Codex (OpenAI)", "cli": c, "bins": bins(["codex"]), "extensions": exts,
            "folders": [folder("~/.codex"), folder("~/.local/lib/node_modules/@openai/codex", 6)], "checks": checks}


def kimi():
    c, code, line = cli(["kimi", "kimi-cli"], "kimi --version 2>/dev/null || kimi-cli --version",
                        lambda resolved: "pip into the user site-packages (pip install --user kimi-cli)", None)
    pip_version = None
    pcode, pout = sh("pip show kimi-cli 2>/dev/null | grep -i '^version:'")
    if pcode == 0 and ":" in pout:
        pip_version = pout.split(":", 1)[1].strip() or None
    if c["version"] is None and pip_version:
        c["version"] = pip_version
    exts = [extension(n) for p in ("kimi", "moonshot") for n in ext_folders(p)]
    checks = cli_checks("kimi", c, code, line) + [
        {"label": "pip package kimi-cli", "ok": pip_version is not None,
         "detail": "version " + pip_version if pip_version else "not in pip"},
        extension_check(exts, "none: kimi threads in VS Code would need it; CLI and extension version independently"),
    ]
    return {"key": "kimi", "display": "Kimi (Moonshot)", "cli": c, "bins": bins(["kimi", "kimi-cli"]),
            "extensions": exts, "folders": [folder("~/.kimi"), folder("~/.config/kimi")], "checks": checks}


print(json.dumps({"ok": True, "tools": [claude(), codex(), kimi()]}))
