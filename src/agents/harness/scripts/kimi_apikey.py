# Stores Kimi Code's API key in its config. The key comes base64-encoded on standard input, never in
# the command line; the config is created 0600 (the caller's umask is 077).
import base64
import os
import sys

HEADER = '[providers."managed:kimi-code"]'
BASE_URL = "https://api.kimi.com/coding/v1"

key = base64.b64decode(sys.stdin.read().strip()).decode("utf-8").strip()
home = os.environ.get("KIMI_CODE_HOME") or os.path.expanduser("~/.kimi-code")
os.makedirs(home, exist_ok=True)
path = os.path.join(home, "config.toml")
try:
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
except OSError:
    lines = []
kept, skipping = [], False
for line in lines:
    if line.strip() == HEADER:
        skipping = True
        continue
    if skipping and line.startswith("["):
        skipping = False
    if not skipping:
        kept.append(line)
text = "\n".join(kept).rstrip("\n")
escaped = key.replace("\\", "\\\\").replace('"', '\\"')
section = "\n".join([HEADER, 'type = "kimi"', 'base_url = "%s"' % BASE_URL, 'api_key = "%s"' % escaped]) + "\n"
text = (text + "\n\n" + section) if text.strip() else section
tmp = path + ".td-tmp"
fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
with os.fdopen(fd, "w", encoding="utf-8") as f:
    f.write(text)
os.chmod(tmp, 0o600)
os.replace(tmp, path)
print("written")
