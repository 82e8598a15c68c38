# The e-mail address of each agent's signed-in account, read from the agents' own files in the
# home folder. Prints one line "VELK_ACCOUNTS=" and a JSON object; any failure leaves a member null.
import base64
import glob
import json
import os
import re
import time
import urllib.request

HOME = os.path.expanduser("~")
EMAIL = re.compile(r"[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}")
KIMI_BASE = (os.environ.get("KIMI_CODE_BASE_URL") or "https://api.kimi.com/coding/v1").rstrip("/")


def read_json(path):
    with open(HOME + path, encoding="utf-8") as f:
        return json.load(f)


def first_email(path):
    try:
        with open(path, encoding="utf-8", errors="ignore") as f:
            found = EMAIL.search(f.read())
    except OSError:
        return None
    return found.group(0) if found else None


def claude():
    return read_json("/.claude.json")["oauthAccount"]["emailAddress"]


def codex():
    token = read_json("/.codex/auth.json")["tokens"]["id_token"]
    part = token.split(".")[1]
    part += "=" * (-len(part) % 4)
    return json.loads(base64.urlsafe_b64decode(part))["email"]


def antigravity():
    return (first_email(HOME + "/.gemini/antigravity-cli/antigravity-oauth-token")
            or first_email(HOME + "/.gemini/jetski-standalone-oauth-token"))


def kimi():
    files = sorted(glob.glob(HOME + "/.kimi-code/credentials/*.json"))
    for path in files:
        found = first_email(path)
        if found:
            return found
    cache = HOME + "/.cache/velk-tessaren/kimi-account.json"
    try:
        for path in files:
            with open(path, encoding="utf-8") as f:
                doc = json.load(f)
            token = doc.get("access_token") or ""
            if not token or float(doc.get("expires_at") or 0) < time.time() + 30:
                continue
            request = urllib.request.Request(KIMI_BASE + "/me", headers={"Authorization": "Bearer " + token})
            with urllib.request.urlopen(request, timeout=6) as answer:
                email = json.loads(answer.read().decode("utf-8")).get("email")
            if isinstance(email, str) and email:
                os.makedirs(os.path.dirname(cache), exist_ok=True)
                with open(cache, "w", encoding="utf-8") as f:
                    json.dump({"email": email, "at": int(time.time())}, f)
            break
    except Exception:
        pass
    try:
        with open(cache, encoding="utf-8") as f:
            email = json.load(f).get("email")
        return email if isinstance(email, str) and email else None
    except Exception:
        return None


result = {}
for name, read in (("claude", claude), ("codex", codex), ("antigravity", antigravity), ("kimi", kimi)):
    try:
        value = read()
        result[name] = value if isinstance(value, str) else None
    except Exception:
        result[name] = None
print("VELK_ACCOUNTS=" + json.dumps(result))
