#!/bin/bash
# Installs the agents' lifecycle hooks as the work user: writes ~/.velk/td-ai-threads-hook.sh and
# merges a call of it into the hook configuration of every agent present (Claude Code, Codex, Kimi
# Code, Antigravity). Safe to run again: every merge removes the entries it wrote before. A
# configuration that does not parse is left as it is and reported with a ...-HOOKS-SKIPPED line.
# The last line is the number of lines of Claude's settings that name the hook script.
mkdir -p ~/.velk
cat > ~/.velk/td-ai-threads-hook.sh <<'TD_HOOK_SCRIPT_END'
__HOOK_SCRIPT__
TD_HOOK_SCRIPT_END
chmod +x ~/.velk/td-ai-threads-hook.sh

python3 - <<'TD_HOOK_MERGE_END'
import fcntl, json, os

HOME = os.path.expanduser("~")
MARK = "td-ai-threads-hook"
SCRIPT = "~/.velk/td-ai-threads-hook.sh"


def command(event, ai=None):
    kind = f" TD_HOOK_AI={ai}" if ai else ""
    return f"TD_HOOK_EVENT={event}{kind} {SCRIPT}"


def ours(value):
    return MARK in json.dumps(value)


def replace_whole(path, text):
    tmp = path + ".td-tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def write_json(path, value):
    replace_whole(path, json.dumps(value, indent=2) + "\n")


class Unreadable(Exception):
    pass


# A missing or empty file is an empty object; one that cannot be read, does not parse or is not an
# object is someone's configuration we do not understand, so it is not touched.
def load_object(path):
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except FileNotFoundError:
        return {}
    except (OSError, ValueError) as e:
        raise Unreadable(str(e))
    if not text.strip():
        return {}
    try:
        value = json.loads(text)
    except ValueError as e:
        raise Unreadable(str(e))
    if not isinstance(value, dict):
        raise Unreadable("not a JSON object")
    return value


def skipped(agent, name, error):
    print(f"{agent}-HOOKS-SKIPPED ({name} would not parse: {error})", flush=True)


def load_or_skip(agent, path):
    """The file's object, or None once the skip is reported."""
    try:
        return load_object(path)
    except Unreadable as e:
        skipped(agent, os.path.basename(path), e)
        return None


def put_ours(hooks, event, entry):
    """Our entry for the event, in place of any earlier one of ours; the others keep theirs."""
    entries = [e for e in hooks.setdefault(event, []) if not ours(e)]
    entries.append(entry)
    hooks[event] = entries


# Claude Code: four events for every session, and the question tool, whose question waits for the
# person without a Notification.
claude_dir = os.path.join(HOME, ".claude")
os.makedirs(claude_dir, exist_ok=True)
claude_path = os.path.join(claude_dir, "settings.json")
# The Remote Control watch rewrites the same file: both hold this lock from their read to their
# replace, so neither loses the other's change.
claude_lock = open(os.path.join(HOME, ".velk", "claude-settings.lock"), "a")
fcntl.flock(claude_lock, fcntl.LOCK_EX)
settings = load_or_skip("CLAUDE", claude_path)
if settings is not None:
    hooks = settings.setdefault("hooks", {})
    for event in ("SessionStart", "UserPromptSubmit", "Stop", "Notification"):
        put_ours(hooks, event, {"hooks": [{"type": "command", "command": command(event)}]})
    for event in ("PreToolUse", "PostToolUse"):
        put_ours(hooks, event, {"matcher": "AskUserQuestion", "hooks": [{"type": "command", "command": command(event)}]})
    # __RC_GATE__
    if "remoteControlAtStartup" not in settings and __RC_COND__:
        settings["remoteControlAtStartup"] = True
    write_json(claude_path, settings)
claude_lock.close()

# Codex: an entry already exactly right keeps its place, which the runtime's trust of it follows.
codex_dir = os.path.join(HOME, ".codex")
codex_path = os.path.join(codex_dir, "hooks.json")
codex = load_or_skip("CODEX", codex_path)
if codex is not None:
    hooks = codex.setdefault("hooks", {})
    codex_commands = []
    for event in ("SessionStart", "UserPromptSubmit", "Stop"):
        wanted = [{"type": "command", "command": command(event, "codex")}]
        codex_commands.append(wanted[0]["command"])
        if any(isinstance(e, dict) and e.get("hooks") == wanted for e in hooks.setdefault(event, [])):
            continue
        put_ours(hooks, event, {"hooks": wanted})
    # Codex has no Notification event; an older installer wrote one.
    if "Notification" in hooks:
        left = [e for e in hooks["Notification"] if not ours(e)]
        if left:
            hooks["Notification"] = left
        else:
            del hooks["Notification"]
    if os.path.isdir(codex_dir):
        write_json(codex_path, codex)
        trusted_path = os.path.join(HOME, ".velk", "codex-trusted-hooks.json")
        try:
            with open(trusted_path, encoding="utf-8") as f:
                trusted = json.load(f)
        except (OSError, ValueError):
            trusted = []
        if not isinstance(trusted, list):
            trusted = []
        trusted = [t for t in trusted if not (isinstance(t, str) and MARK in t)]
        trusted.extend(codex_commands)
        write_json(trusted_path, trusted)
        print(f"CODEX-HOOKS-MERGED listed={len(codex_commands)}", flush=True)

# Kimi Code: the command-line tool reads ~/.kimi; the editor extension runs it with
# KIMI_CODE_HOME=~/.kimi-code.
def empty_hook_list(stripped):
    """The default `hooks = [ ]` line, which would clash with [[hooks]] tables."""
    return stripped.startswith("hooks = [") and stripped.endswith("]") and not stripped[len("hooks = ["):-1].strip()


for folder in (os.path.join(HOME, ".kimi"), os.path.join(HOME, ".kimi-code")):
    if not os.path.isdir(folder):
        continue
    path = os.path.join(folder, "config.toml")
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except FileNotFoundError:
        text = ""
    except (OSError, ValueError) as e:
        print(f"KIMI-HOOKS-SKIPPED (config.toml would not parse: {e})", flush=True)
        continue
    lines = text.split("\n")
    kept = []
    i = 0
    while i < len(lines):
        stripped = lines[i].strip()
        if stripped == "[[hooks]]":
            end = i + 1
            while end < len(lines) and not lines[end].strip().startswith("["):
                end += 1
            block = lines[i:end]
            if MARK not in "\n".join(block):
                kept.extend(block)
            i = end
            continue
        # Only the empty list goes: a list with entries holds the person's own hooks, which dropping
        # the line would lose (the parse check below then reports the clash instead).
        if not empty_hook_list(stripped):
            kept.append(lines[i])
        i += 1
    merged = "\n".join(kept).rstrip("\n") + "\n"
    for event in ("SessionStart", "UserPromptSubmit", "Stop", "Notification"):
        merged += f'\n[[hooks]]\nevent = "{event}"\ncommand = "{command(event, "kimi")}"\ntimeout = 5\n'
    try:
        import tomllib
        tomllib.loads(merged)
    except Exception as e:
        print(f"KIMI-HOOKS-SKIPPED (config.toml would not parse: {e})", flush=True)
        continue
    replace_whole(path, merged)
    print(f"KIMI-HOOKS-MERGED {folder}", flush=True)

# Antigravity: these events take a plain list of handlers; a matcher-and-groups shape would make the
# agent reject the whole file. It reads the file when its backend starts.
gemini_dir = os.path.join(HOME, ".gemini")
if os.path.isdir(gemini_dir):
    config_dir = os.path.join(gemini_dir, "config")
    os.makedirs(config_dir, exist_ok=True)
    path = os.path.join(config_dir, "hooks.json")
    try:
        sets = load_object(path)
    except Unreadable as e:
        skipped("ANTIGRAVITY", "hooks.json", e)
        sets = None
    if sets is not None:
        sets = {k: v for k, v in sets.items() if not ours(v)}
        handler = lambda event: [{"type": "command", "command": command(event, "antigravity"), "timeout": 5}]
        sets["tessaren"] = {"enabled": True, "PreInvocation": handler("PreInvocation"),
                            "PostInvocation": handler("PostInvocation"), "Stop": handler("Stop")}
        write_json(path, sets)
        print("ANTIGRAVITY-HOOKS-MERGED", flush=True)

print("HOOKS-MERGED", flush=True)
TD_HOOK_MERGE_END
grep -c td-ai-threads-hook ~/.claude/settings.json
