# Antigravity's sign-in: the CLI and the extension keep the Google token in two files. Whichever
# side holds a good token is copied to the other, so that one sign-in covers both.
import json
import os
import shutil

home = os.path.expanduser("~")
cli = os.path.join(home, ".gemini", "antigravity-cli", "antigravity-oauth-token")
ext = os.path.join(home, ".gemini", "jetski-standalone-oauth-token")


def good(path):
    try:
        with open(path, encoding="utf-8") as f:
            doc = json.load(f)
    except (OSError, ValueError):
        return False
    token = doc.get("token") if isinstance(doc, dict) else None
    return isinstance(token, dict) and bool(token.get("refresh_token") or token.get("access_token"))


def copy(src, dst):
    os.makedirs(os.path.dirname(dst), exist_ok=True)
    tmp = dst + ".td-tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as out, open(src, "rb") as source:
        shutil.copyfileobj(source, out)
    os.replace(tmp, dst)


cli_ok, ext_ok = good(cli), good(ext)
synced = ""
try:
    if cli_ok and not ext_ok:
        copy(cli, ext)
        synced = "cli->extension"
    elif ext_ok and not cli_ok:
        copy(ext, cli)
        synced = "extension->cli"
except OSError:
    pass
print(json.dumps({"authed": cli_ok or ext_ok, "cli": good(cli), "extension": good(ext), "synced": synced}))
