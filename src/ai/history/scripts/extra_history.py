# The Kimi Code sessions and Codex threads of the workspace, for the history listing and the
# resume's title lookup. Prints one line: {"kimi": [...], "codex": [...]}. Each part keeps what it
# read before an error of its own, so a broken Kimi index never costs the Codex rows.
# json_records comes from core/workspace/exec/scripts/json_files.py, which the build puts first.
import glob
import json
import os
import re
import sqlite3


def flat(text):
    return str(text or "").replace("\r\n", " ").replace("\r", " ").replace("\n", " ")


kimi = []
codex = []

try:
    index = os.path.expanduser("~/.kimi-code/session_index.jsonl")
    with open(index, encoding="utf-8", errors="replace") as lines:
        for entry in json_records(lines, Exception):
            session_dir = entry.get("sessionDir")
            state = {}
            try:
                with open(os.path.join(str(session_dir), "state.json"), encoding="utf-8") as f:
                    state = json.load(f)
                if not isinstance(state, dict):
                    state = {}
            except Exception:
                state = {}
            if state.get("archived"):
                continue
            title = flat(str(state.get("lastPrompt") or "").strip())[:120]
            if not title:
                continue
            updated = state.get("updatedAt") or 0
            if not updated:
                try:
                    updated = int(os.path.getmtime(str(session_dir)) * 1000)
                except Exception:
                    updated = 0
            kimi.append({"id": entry.get("sessionId"), "title": title, "updated_ms": updated,
                         "cwd": state.get("cwd")})
except Exception:
    pass

try:
    def number(path):
        found = re.search(r"state_(\d+)\.sqlite$", path)
        return int(found.group(1)) if found else -1

    files = glob.glob(os.path.expanduser("~/.codex/state_*.sqlite"))
    if files:
        newest = max(files, key=number)
        db = sqlite3.connect("file:" + newest + "?mode=ro", uri=True)
        try:
            columns = [row[1] for row in db.execute("pragma table_info(threads)")]
            title_expr = "coalesce(nullif(trim(name),''),title)" if "name" in columns else "title"
            columns_sql = "select id, " + title_expr + ", first_user_message, updated_at, cwd from threads "
            rows = list(db.execute(columns_sql + "where archived=0 order by updated_at desc limit 50"))
            # The resume asks for one thread by id: an older one is not among the 50 newest.
            wanted = globals().get("LOOKUP_ID")
            if wanted and not any(row[0] == wanted for row in rows):
                rows += list(db.execute(columns_sql + "where archived=0 and id=?", (wanted,)))
            for tid, title, first, updated, cwd in rows:
                updated = updated or 0
                if updated and updated < 10 ** 12:
                    updated = updated * 1000
                title = str(title or "").strip()
                if not title:
                    title = flat(str(first or "").strip())[:120]
                if not title:
                    continue
                codex.append({"id": tid, "title": title[:120], "snippet": flat(first)[:120],
                              "updated_ms": updated, "cwd": cwd})
        finally:
            db.close()
except Exception:
    pass

print(json.dumps({"kimi": kimi, "codex": codex}))
