# Maps each live interactive Claude agent's session id to the name the Claude daemon's roster
# gives it, printed as one JSON object on one line. When the roster names nobody, the Claude
# command-line tool's own agent list is asked instead.
import json
import os
import subprocess

roster = {}
try:
    with open(os.path.join(os.path.expanduser("~"), ".claude", "daemon", "roster.json"), encoding="utf-8") as handle:
        document = json.load(handle)
    if isinstance(document, list):
        entries = document
    elif isinstance(document, dict) and isinstance(document.get("agents"), list):
        entries = document["agents"]
    elif isinstance(document, dict) and isinstance(document.get("sessions"), list):
        entries = document["sessions"]
    else:
        entries = []
    for entry in entries:
        if not isinstance(entry, dict):
            continue
        session_id, name = entry.get("sessionId"), entry.get("name")
        if not isinstance(session_id, str) or not isinstance(name, str):
            continue
        kind = entry.get("kind")
        if kind is not None and kind != "interactive":
            continue
        pid = entry.get("pid")
        if pid is not None and not os.path.isdir("/proc/%d" % pid):
            continue
        roster[session_id] = name
except Exception:
    roster = {}

if not roster:
    try:
        listed = subprocess.run(["claude", "agents", "--json"], capture_output=True, text=True, timeout=10,
                                stdin=subprocess.DEVNULL)
        agents = json.loads(listed.stdout) if listed.stdout.strip() else []
        for entry in agents if isinstance(agents, list) else []:
            if not isinstance(entry, dict):
                continue
            session_id, name = entry.get("sessionId"), entry.get("name")
            if isinstance(session_id, str) and isinstance(name, str):
                roster[session_id] = name
    except Exception:
        roster = {}

print(json.dumps(roster))
