# Mirrors Claude Code's skills (~/.claude/skills) into the skills folders of the other signed-in
# agents. Only the skills this program placed (listed in each folder's manifest) are ever changed
# or removed; everything else in a folder belongs to someone else.
import hashlib
import json
import os
import shutil

HOME = os.path.expanduser("~")
MANIFEST = ".tessaren-mirror.json"
SOURCE = os.path.join(HOME, ".claude", "skills")
kimi_home = os.path.expanduser(os.environ.get("KIMI_CODE_HOME") or "~/.kimi-code")
TARGETS = [("codex", os.path.join(HOME, ".codex", "skills")), ("kimi", os.path.join(kimi_home, "skills")),
           ("antigravity", os.path.join(HOME, ".gemini", "config", "skills"))]
authed = set(os.environ.get("AUTHED", "").split())


def plain_name(name):
    # A manifest is outside input: only a plain folder name may be removed or replaced.
    return isinstance(name, str) and name not in ("", ".", "..") and "/" not in name and "\0" not in name


def skills():
    try:
        names = sorted(os.listdir(SOURCE))
    except OSError:
        return []
    return [n for n in names if os.path.isdir(os.path.join(SOURCE, n)) and not os.path.islink(os.path.join(SOURCE, n))
            and os.path.isfile(os.path.join(SOURCE, n, "SKILL.md"))]


def fingerprint(folder):
    digest = hashlib.sha1()
    for root, dirs, files in os.walk(folder):
        dirs.sort()
        for name in sorted(files):
            path = os.path.join(root, name)
            try:
                st = os.lstat(path)
            except OSError:
                continue
            digest.update(("%s|%d|%d\n" % (os.path.relpath(path, folder), st.st_size, st.st_mtime_ns)).encode())
    return digest.hexdigest()


def read_manifest(folder):
    try:
        with open(os.path.join(folder, MANIFEST), encoding="utf-8") as f:
            value = json.load(f)
    except (OSError, ValueError):
        return {}
    return {k: v for k, v in value.items() if plain_name(k)} if isinstance(value, dict) else {}


def remove(path):
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path, ignore_errors=True)
    else:
        try:
            os.remove(path)
        except OSError:
            pass


reports = []
source_skills = skills()
for key, folder in TARGETS:
    old = read_manifest(folder)
    if key in authed:
        os.makedirs(folder, exist_ok=True)
        new, copied, foreign = {}, 0, 0
        for name in source_skills:
            target = os.path.join(folder, name)
            if os.path.lexists(target) and name not in old:
                foreign += 1
                continue
            mark = fingerprint(os.path.join(SOURCE, name))
            if mark != old.get(name) or not os.path.isdir(target) or os.path.islink(target):
                if os.path.lexists(target):
                    remove(target)
                shutil.copytree(os.path.join(SOURCE, name), target, symlinks=True)
                copied += 1
            new[name] = mark
        stale = [name for name in old if name not in new]
        for name in stale:
            remove(os.path.join(folder, name))
        tmp = os.path.join(folder, MANIFEST + ".tmp")
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(new, f, sort_keys=True)
        os.replace(tmp, os.path.join(folder, MANIFEST))
        reports.append("%s: mirrored=%d copied=%d foreign=%d stale=%d" % (key, len(new), copied, foreign, len(stale)))
    elif old:
        for name in old:
            remove(os.path.join(folder, name))
        try:
            os.remove(os.path.join(folder, MANIFEST))
        except OSError:
            pass
        reports.append("%s: cleared=%d" % (key, len(old)))
print("; ".join(reports) if reports else "nothing to do")
