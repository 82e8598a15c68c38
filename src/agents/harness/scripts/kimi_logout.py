# Signs Kimi Code out: its credentials files go, and so does the managed provider's section of
# its config (with its sub-tables such as .oauth).
import os

HEADER = '[providers."managed:kimi-code"'
home = os.environ.get("KIMI_CODE_HOME") or os.path.expanduser("~/.kimi-code")
for root, _dirs, files in os.walk(os.path.join(home, "credentials")):
    for name in files:
        path = os.path.join(root, name)
        if os.path.isfile(path) and not os.path.islink(path):
            try:
                os.remove(path)
            except OSError:
                pass
config = os.path.join(home, "config.toml")
try:
    with open(config, encoding="utf-8") as f:
        text = f.read()
except OSError:
    text = None
if text is not None:
    kept, skipping = [], False
    for line in text.split("\n"):
        stripped = line.strip()
        if stripped.startswith("["):
            skipping = stripped == HEADER + "]" or stripped.startswith(HEADER + ".")
        if not skipping:
            kept.append(line)
    changed = "\n".join(kept)
    if changed != text:
        tmp = config + ".td-tmp"
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(changed)
        os.replace(tmp, config)
print("ok")
