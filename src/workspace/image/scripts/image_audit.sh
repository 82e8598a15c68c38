# What the user installed outside /home/velk, which a re-image does not keep: against the image's
# baseline when it has one, else from apt's history. Prints one JSON document.
set -u
B=/etc/velk-image-baseline.json
if [ -f "$B" ]; then
python3 - <<'PY'
import json, subprocess
def words(cmd):
    try:
        return subprocess.run(["bash", "-lc", cmd], capture_output=True, text=True, timeout=30).stdout.split()
    except Exception:
        return []
b = json.load(open("/etc/velk-image-baseline.json"))
apt = words("apt-mark showmanual")
usr = words("find /usr/local -maxdepth 3 -type f -o -maxdepth 3 -type l 2>/dev/null")
opt = words("ls -1 /opt 2>/dev/null")
units = words("ls -1 /etc/systemd/system/*.service 2>/dev/null")
print(json.dumps({"tier": "baseline",
  "apt": sorted(set(apt) - set(b.get("apt_manual", []))),
  "usr_local": sorted(set(usr) - set(b.get("usr_local", [])))[:40],
  "opt": sorted(set(opt) - set(b.get("opt", []))),
  "units": sorted(set(units) - set(b.get("units", [])))}))
PY
else
python3 - <<'PY'
import glob, gzip, json, re
cmds = []
for f in sorted(glob.glob("/var/log/apt/history.log*")):
    try:
        opener = gzip.open if f.endswith(".gz") else open
        with opener(f, "rt", errors="ignore") as h:
            for line in h:
                m = re.match(r"Commandline:\s*(.*(?:apt|apt-get)\s+install\s+.*)", line.strip())
                if m:
                    cmds.append(m.group(1)[:120])
    except Exception:
        pass
pk = set()
for c in cmds:
    rest = c.split("install", 1)[1]
    pk.update(w for w in rest.split() if not w.startswith("-"))
print(json.dumps({"tier": "history", "apt": sorted(pk), "usr_local": [], "opt": [], "units": [],
  "apt_commands": cmds[-10:]}))
PY
fi
