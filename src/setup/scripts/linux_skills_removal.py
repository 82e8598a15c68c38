# Removes the skill folders that only the Windows-only package delivered. The built-in names come
# as the arguments; prints how many folders went.
import json
import os
import shutil
import sys

BUILTIN = set(sys.argv[1:])
WINDOWS_PACKAGE = "velk/tessaren-windows-bootstrap"
home = os.environ.get("HOME") or os.path.expanduser("~")


def delivered(entry):
    if not isinstance(entry, dict):
        return []
    names = entry.get("delivered_skills")
    if not isinstance(names, list):
        return []
    return [n for n in names if isinstance(n, str)]


def main():
    record = None
    for candidate in ("project/velk_modules/.installed.json", "velk_modules/.installed.json"):
        path = os.path.join(home, candidate)
        if os.path.exists(path):
            record = path
            break
    if record is None:
        return 0
    try:
        with open(record, encoding="utf-8") as f:
            installed = json.load(f)
    except (OSError, ValueError):
        return 0
    if not isinstance(installed, dict):
        return 0
    others = set()
    for package, entry in installed.items():
        if package != WINDOWS_PACKAGE:
            others.update(delivered(entry))
    removed = 0
    skills = os.path.join(home, ".claude", "skills")
    for name in delivered(installed.get(WINDOWS_PACKAGE)):
        if name in BUILTIN or name in others:
            continue
        if not name or "/" in name or ".." in name or name.startswith("."):
            continue
        folder = os.path.join(skills, name)
        # A link is not a folder this package wrote; leave whatever it points at alone.
        if os.path.islink(folder) or not os.path.isdir(folder):
            continue
        try:
            shutil.rmtree(folder)
        except OSError:
            continue
        removed += 1
    return removed


print(main())
