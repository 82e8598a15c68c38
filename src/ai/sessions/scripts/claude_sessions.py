# Lists the Claude Code conversations of this workspace user as one JSON line: one record per
# transcript with its titles, first and latest texts, live process and armed automation.
# Reads at most 64 KiB at the head and 256 KiB at the tail of each transcript; titles that lie
# further back are found once by a slow read (shared budget per scan) and kept in a memo.
import datetime
import glob
import json
import os

HEAD_BYTES = 65536
TAIL_BYTES = 262144
SLOW_BUDGET = 64 * 1024 * 1024
CHUNK = 1024 * 1024
SLOW_SPAN = 16 * 1024 * 1024

home = os.path.expanduser("~")
memo_path = os.path.join(home, ".cache", "velk-tessaren", "claude-titles.json")


def load(text):
    try:
        return json.loads(text)
    except ValueError:
        return None


def items_of(record):
    message = record.get("message")
    content = message.get("content") if isinstance(message, dict) else None
    if not isinstance(content, list):
        return []
    return [item for item in content if isinstance(item, dict)]


def texts_of(record):
    out = []
    for item in items_of(record):
        text = item.get("text")
        if item.get("type") == "text" and isinstance(text, str) and text.strip():
            out.append(text.strip()[:120])
    return out


def is_user_line(line):
    return '"type":"user"' in line or '"type": "user"' in line


def epoch_seconds(stamp):
    text = stamp.strip()
    if text.endswith("Z") or text.endswith("z"):
        text = text[:-1] + "+00:00"
    try:
        moment = datetime.datetime.fromisoformat(text)
    except ValueError:
        return 0
    if moment.tzinfo is None:
        moment = moment.replace(tzinfo=datetime.timezone.utc)
    return int(moment.timestamp())


def text_string(value):
    if isinstance(value, str):
        return value
    if isinstance(value, list):
        return "".join(entry.get("text", "") for entry in value
                       if isinstance(entry, dict) and isinstance(entry.get("text"), str))
    return ""


def live_sessions():
    live = {}
    for path in glob.glob(os.path.join(home, ".claude", "sessions", "*.json")):
        try:
            with open(path, encoding="utf-8") as handle:
                record = json.load(handle)
            pid = record.get("pid")
            sid = record.get("sessionId")
            if (isinstance(pid, int) and not isinstance(pid, bool) and pid > 0 and isinstance(sid, str)
                    and os.path.isdir("/proc/%d" % pid)):
                live[sid] = pid
        except (OSError, ValueError, AttributeError):
            continue
    return live


def read_memo():
    try:
        with open(memo_path, encoding="utf-8") as handle:
            memo = json.load(handle)
        return memo if isinstance(memo, dict) else {}
    except (OSError, ValueError):
        return {}


class Scan:
    def __init__(self):
        self.budget = SLOW_BUDGET

    def take(self, handle, start, size):
        size = min(size, self.budget)
        if size <= 0:
            return b""
        handle.seek(start)
        data = handle.read(size)
        self.budget -= len(data)
        return data

    def backward_titles(self, handle, size, custom, ai):
        end = size
        read_back = 0
        while (custom is None or ai is None) and end > 0 and read_back < SLOW_SPAN and self.budget > 0:
            start = max(0, end - CHUNK)
            chunk = self.take(handle, start, end - start)
            if not chunk:
                break
            read_back += len(chunk)
            lines = chunk.split(b"\n")
            next_end = start
            if start > 0:
                cut = chunk.find(b"\n")
                lines = lines[1:]
                # The cut line is read whole as the last line of the next chunk.
                if cut >= 0 and start + cut + 1 < end:
                    next_end = start + cut + 1
            for raw in reversed(lines):
                line = raw.decode("utf-8", "replace")
                if custom is None and '"custom-title"' in line:
                    record = load(line)
                    value = record.get("customTitle") if isinstance(record, dict) else None
                    if isinstance(value, str) and value:
                        custom = value
                elif ai is None and '"ai-title"' in line:
                    record = load(line)
                    value = record.get("aiTitle") if isinstance(record, dict) else None
                    if isinstance(value, str) and value:
                        ai = value
                if custom is not None and ai is not None:
                    break
            end = next_end
        return custom, ai

    def first_text(self, handle):
        data = self.take(handle, 0, SLOW_SPAN)
        for raw in data.split(b"\n"):
            line = raw.decode("utf-8", "replace")
            if not is_user_line(line):
                continue
            record = load(line)
            if isinstance(record, dict):
                found = texts_of(record)
                if found:
                    return found[0]
        return None


def scan_transcript(scan, path, memo, live, seen):
    sid = os.path.basename(path)[: -len(".jsonl")]
    custom = ai = first = last_type = None
    born = 0
    tail_texts = []
    wakeup = None
    monitors = []
    with open(path, "rb") as handle:
        stat = os.fstat(handle.fileno())
        size = stat.st_size
        for raw in handle.read(HEAD_BYTES).split(b"\n"):
            line = raw.decode("utf-8", "replace")
            if born == 0 and '"timestamp"' in line:
                record = load(line)
                stamp = record.get("timestamp") if isinstance(record, dict) else None
                if isinstance(stamp, str) and stamp:
                    born = epoch_seconds(stamp)
            if is_user_line(line):
                record = load(line)
                if isinstance(record, dict) and record.get("type") == "user":
                    found = texts_of(record)
                    first = found[0] if found else None
                    break
        start = max(0, size - TAIL_BYTES)
        handle.seek(start)
        for raw in handle.read().split(b"\n"):
            line = raw.decode("utf-8", "replace")
            record = None
            if "ScheduleWakeup" in line or '"Monitor"' in line or "Next wakeup scheduled" in line:
                record = load(line)
                if not isinstance(record, dict):
                    continue
                for item in items_of(record):
                    if item.get("type") == "tool_use" and item.get("name") == "ScheduleWakeup":
                        given = item.get("input") if isinstance(item.get("input"), dict) else {}
                        if given.get("stop"):
                            wakeup = None
                        else:
                            wakeup = {"reason": str(given.get("reason") or "")[:120],
                                      "delay_s": given.get("delaySeconds")}
                    elif item.get("type") == "tool_use" and item.get("name") == "Monitor":
                        given = item.get("input") if isinstance(item.get("input"), dict) else {}
                        description = given.get("description")
                        if isinstance(description, str) and description and description not in monitors:
                            monitors.append(description)
                    elif item.get("type") == "tool_result":
                        said = text_string(item.get("content"))
                        marker = "Next wakeup scheduled for"
                        if marker in said and wakeup is not None:
                            words = said.split("scheduled for ", 1)[1].split()
                            if words:
                                wakeup["at"] = words[0]
            if '"custom-title"' in line:
                record = record if record is not None else load(line)
                value = record.get("customTitle") if isinstance(record, dict) else None
                if isinstance(value, str) and value:
                    custom = value
            elif '"ai-title"' in line:
                record = record if record is not None else load(line)
                value = record.get("aiTitle") if isinstance(record, dict) else None
                if isinstance(value, str) and value:
                    ai = value
            elif '"assistant"' in line or '"user"' in line:
                record = record if record is not None else load(line)
                if isinstance(record, dict) and record.get("type") in ("user", "assistant"):
                    last_type = record["type"]
                    for text in texts_of(record):
                        if text in tail_texts:
                            tail_texts.remove(text)
                        tail_texts.append(text)
                        tail_texts = tail_texts[:1] + tail_texts[1:][-3:]
            else:
                record = record if record is not None else load(line)
                if isinstance(record, dict) and isinstance(record.get("type"), str):
                    last_type = record["type"]
        if first is not None:
            texts = [first] + [t for t in tail_texts if t != first][-3:]
        else:
            texts = list(tail_texts)

        entry = memo.get(sid) if isinstance(memo.get(sid), dict) else {}
        before = dict(entry)
        entry = dict(entry)
        if not entry.get("deep") and scan.budget > 0 and (custom is None or ai is None or not texts):
            try:
                custom, ai = scan.backward_titles(handle, size, custom, ai)
                if not texts:
                    found = scan.first_text(handle)
                    if found:
                        texts = [found]
            except OSError:
                pass
            entry["deep"] = 1
    if custom is not None:
        entry["custom"] = custom
    if ai is not None:
        entry["ai"] = ai
    if texts and not entry.get("first"):
        entry["first"] = texts[0]
    if custom is None and isinstance(entry.get("custom"), str):
        custom = entry["custom"]
    if ai is None and isinstance(entry.get("ai"), str):
        ai = entry["ai"]
    if not texts and isinstance(entry.get("first"), str) and entry["first"]:
        texts = [entry["first"]]
    if entry:
        memo[sid] = entry
    seen.add(sid)
    automation = None
    if wakeup is not None or monitors:
        automation = {"wakeup": wakeup, "monitors": [m[:100] for m in monitors[-3:]]}
    record = {
        "session_id": sid,
        "jsonl": path,
        "title": custom if custom is not None else ai,
        "ai_title": ai,
        "pid": live.get(sid),
        "mtime": int(stat.st_mtime),
        "born": born,
        "texts": texts,
        "last_type": last_type,
        "automation": automation,
    }
    return record, entry != before


def main():
    live = live_sessions()
    memo = read_memo()
    scan = Scan()
    seen = set()
    records = []
    changed = False
    for path in glob.glob(os.path.join(home, ".claude", "projects", "*", "*.jsonl")):
        try:
            record, entry_changed = scan_transcript(scan, path, memo, live, seen)
        except (OSError, ValueError):
            continue
        records.append(record)
        changed = changed or entry_changed
    if changed:
        try:
            kept = {sid: entry for sid, entry in memo.items() if sid in seen}
            os.makedirs(os.path.dirname(memo_path), exist_ok=True)
            with open(memo_path + ".tmp", "w", encoding="utf-8") as handle:
                json.dump(kept, handle)
            os.replace(memo_path + ".tmp", memo_path)
        except OSError:
            pass
    print(json.dumps(records, separators=(",", ":")))


main()
