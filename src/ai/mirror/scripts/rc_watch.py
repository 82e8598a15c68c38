# Remote Control at start-up for a signed-in Claude, set once when the key is absent: a present
# value, true or false, is the person's. The hook installer rewrites the same file, so both take
# one lock and read the file again under it before replacing it.
import fcntl, json, os

HOME = os.path.expanduser("~")
claude_dir = os.path.join(HOME, ".claude")
path = os.path.join(claude_dir, "settings.json")
os.makedirs(os.path.join(HOME, ".velk"), exist_ok=True)
with open(os.path.join(HOME, ".velk", "claude-settings.lock"), "a") as lock:
    fcntl.flock(lock, fcntl.LOCK_EX)
    try:
        with open(path, encoding="utf-8") as f:
            settings = json.load(f)
    except Exception:
        settings = None
    if not isinstance(settings, dict):
        print("rc-waiting")
    elif "remoteControlAtStartup" in settings:
        print("rc-set")
    elif not os.path.exists(os.path.join(claude_dir, ".credentials.json")):
        print("rc-waiting")
    else:
        settings["remoteControlAtStartup"] = True
        tmp = path + ".td-tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(settings, f, indent=2)
        os.replace(tmp, path)
        print("rc-on")
