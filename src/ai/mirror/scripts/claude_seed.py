# Claude Code's first-run answers: onboarding done and the trust of ~/project, so a new tab opens
# straight into a conversation. Keys a person may have set are filled only when absent.
# read_json_object and write_json: core/workspace/exec/scripts/json_files.py, which the build puts first.
import json, os, subprocess

HOME = os.path.expanduser("~")
path = os.path.join(HOME, ".claude.json")
try:
    data = read_json_object(path)
except FileNotFoundError:
    data = {}
except Exception:
    data = None
if not isinstance(data, dict):
    print("claude-seed: ~/.claude.json unreadable, left alone")
    raise SystemExit(0)
before = json.dumps(data, sort_keys=True)

version = None
# The start-up shell may lack ~/.local/bin on its path.
for program in ("claude", os.path.join(HOME, ".local", "bin", "claude")):
    try:
        r = subprocess.run([program, "--version"], capture_output=True, text=True, timeout=30)
    except Exception:
        continue
    words = r.stdout.split()
    if words:
        version = words[0]
        break

if not data.get("hasCompletedOnboarding"):
    data["hasCompletedOnboarding"] = True
    if version:
        data["lastOnboardingVersion"] = version
if "shiftEnterKeyBindingInstalled" not in data:
    data["shiftEnterKeyBindingInstalled"] = True
if not isinstance(data.get("projects"), dict):
    data["projects"] = {}
project = os.path.expanduser("~/project")
if not isinstance(data["projects"].get(project), dict):
    data["projects"][project] = {}
if "hasTrustDialogAccepted" not in data["projects"][project]:
    data["projects"][project]["hasTrustDialogAccepted"] = True

if json.dumps(data, sort_keys=True) == before:
    print("claude-seed: already set")
else:
    write_json(path, data, 0o600)
    print("claude-seed: written")
