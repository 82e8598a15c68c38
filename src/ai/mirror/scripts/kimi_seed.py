# Kimi Code's default model: the highest K model of its list (a pro variant above the plain one of
# the same version). A marker keeps the model set here, so a later choice of the user stays.
import json, os, re

HOME = os.path.expanduser("~")
kimi_home = os.environ.get("KIMI_CODE_HOME") or os.path.join(HOME, ".kimi-code")
config = os.path.join(kimi_home, "config.toml")
marker_path = os.path.join(HOME, ".velk", "kimi-default-model.json")
try:
    with open(config, encoding="utf-8") as f:
        text = f.read()
except Exception:
    print("kimi-seed: no config yet")
    raise SystemExit(0)

TABLE = re.compile(r'^\[models\."([^"]*)"\]\s*$')
RANK = re.compile(r'(?:^|/)k(\d+)(?:\.(\d+))?(-pro)?$')
ranked = []
for line in text.split("\n"):
    m = TABLE.match(line)
    if not m:
        continue
    name = m.group(1)
    if "highspeed" in name or "256k" in name:
        continue
    r = RANK.search(name)
    if r:
        ranked.append(((int(r.group(1)), int(r.group(2) or 0), 1 if r.group(3) else 0), name))
ranked.sort()

DEFAULT = re.compile(r'^default_model = "([^"]*)"')
lines = text.split("\n")
current = ""
default_at = None
for i, line in enumerate(lines):
    m = DEFAULT.match(line)
    if m or line.startswith("default_model = "):
        current = m.group(1) if m else ""
        default_at = i
        break
if not ranked:
    print("kimi-seed: no K model in the list, left " + current)
    raise SystemExit(0)
wanted = ranked[-1][1]

marked = None
try:
    with open(marker_path, encoding="utf-8") as f:
        value = json.load(f).get("set")
    if isinstance(value, str):
        marked = value
except Exception:
    pass

if current == wanted:
    print("kimi-seed: already " + wanted)
elif marked is not None and current != marked:
    print("kimi-seed: the user chose " + current + ", left alone")
else:
    new_line = 'default_model = "%s"' % wanted
    if default_at is None:
        lines.insert(0, new_line)
    else:
        lines[default_at] = new_line
    tmp = config + ".td-tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write("\n".join(lines))
    os.chmod(tmp, os.stat(config).st_mode & 0o7777)
    os.replace(tmp, config)
    os.makedirs(os.path.dirname(marker_path), exist_ok=True)
    with open(marker_path, "w", encoding="utf-8") as f:
        f.write(json.dumps({"set": wanted, "from": current}))
    print("kimi-seed: default " + current + " -> " + wanted)
