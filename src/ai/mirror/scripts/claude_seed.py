# Claude Code's first-run answers: onboarding done and the trust of ~/project, so a new tab opens
# straight into a conversation. Keys a person may have set are filled only when absent.
import json, os, subprocess

HOME = os.path.expanduser("~")
path = os.path.join(HOME, ".claude.json")
try:
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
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
    tmp = path + ".td-tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        json.dump(data, f, indent=2)
    os.chmod(tmp, 0o600)
    os.replace(tmp, path)
    print("claude-seed: written")
