# JSON-lines records and whole JSON files, the way the workspace's Python scripts read and write
# them. A script is sent to python3 whole, with no module path to import from, so the build puts
# this text in front of each script that uses it (td_embed_text's PRELUDE); it prints nothing and
# leaves sys.argv alone, so the script's arguments and last output line stay its own.
import json
import os


def json_records(lines, skipped=ValueError):
    # An agent's log may end in a line still being written, and another writer's lines may hold
    # other JSON: both are passed over rather than ending the read. A caller that must survive
    # more than a line that does not parse widens `skipped`.
    for line in lines:
        try:
            record = json.loads(line)
        except skipped:
            continue
        if isinstance(record, dict):
            yield record


def read_json_object(path, errors="strict"):
    # A file that holds anything but an object raises ValueError, as one that does not parse does,
    # so a caller keeps one answer for "not a file we understand"; FileNotFoundError stays apart
    # for the callers that start from nothing.
    with open(path, encoding="utf-8", errors=errors) as f:
        value = json.load(f)
    if not isinstance(value, dict):
        raise ValueError("not an object")
    return value


def write_json(path, value, mode=None):
    # Written beside the file and renamed over it, so the agent reading it sees the old content or
    # the new, never half. With `mode` the file gets exactly that mode, whatever a temporary file
    # left behind had; without, the umask decides, as for any new file.
    tmp = path + ".td-tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o666 if mode is None else mode)
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        json.dump(value, f, indent=2)
    if mode is not None:
        os.chmod(tmp, mode)
    os.replace(tmp, path)
