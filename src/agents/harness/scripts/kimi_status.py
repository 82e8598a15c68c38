# Kimi Code is signed in when its home holds a credentials file, or its config an API key.
import os
import sys

home = os.environ.get("KIMI_CODE_HOME") or os.path.expanduser("~/.kimi-code")
for root, _dirs, files in os.walk(os.path.join(home, "credentials")):
    for name in files:
        path = os.path.join(root, name)
        if os.path.isfile(path) and os.path.getsize(path) > 0:
            print("authed")
            sys.exit(0)
try:
    import tomllib
    with open(os.path.join(home, "config.toml"), "rb") as f:
        config = tomllib.load(f)
except Exception:
    sys.exit(0)
provider = (config.get("providers") or {}).get("managed:kimi-code") or {}
if isinstance(provider, dict) and provider.get("api_key"):
    print("authed")
