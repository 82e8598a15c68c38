# Starts Kimi Code's sign-in. A config of the old schema would stop the 2.x CLI, so it is set aside.
import os

home = os.environ.get("KIMI_CODE_HOME") or os.path.expanduser("~/.kimi-code")
config = os.path.join(home, "config.toml")
try:
    with open(config, encoding="utf-8") as f:
        text = f.read()
    if "[models." in text and "protocol" not in text:
        os.replace(config, config + ".pre-2x-schema")
except OSError:
    pass
os.execvp("kimi", ["kimi", "login", "--region", "global"])
