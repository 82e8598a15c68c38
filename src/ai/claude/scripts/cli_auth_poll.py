# One look at the Claude tool's sign-in, run as root: its log (as UTF-8 with replacement) and the
# loopback port it listens on for the browser's callback, printed as one JSON document; nothing
# until both are there. The log is opened without following links: the folder belongs to the
# work user.
import json
import os
import subprocess

FOLDER = "/home/velk/.cache/td-claude-cli-auth"


def read_log():
    try:
        folder = os.open(FOLDER, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW)
    except OSError:
        return None
    try:
        fd = os.open("log", os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK, dir_fd=folder)
    except OSError:
        return None
    finally:
        os.close(folder)
    with os.fdopen(fd, "rb") as f:
        return f.read(1 << 20).decode("utf-8", "replace")


def socket_inodes():
    try:
        found = subprocess.run(["pgrep", "-f", "claude auth login"], capture_output=True, text=True, timeout=10)
    except (OSError, subprocess.TimeoutExpired):
        return set()
    inodes = set()
    for pid in found.stdout.split():
        fd_dir = "/proc/%s/fd" % pid
        try:
            entries = os.listdir(fd_dir)
        except OSError:
            continue
        for entry in entries:
            try:
                target = os.readlink(os.path.join(fd_dir, entry))
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[len("socket:["):-1])
    return inodes


def listening_port(inodes):
    try:
        with open("/proc/net/tcp", encoding="ascii", errors="replace") as f:
            rows = f.read().splitlines()[1:]
    except OSError:
        return None
    for row in rows:
        fields = row.split()
        if len(fields) > 9 and fields[3] == "0A" and fields[9] in inodes:
            try:
                return int(fields[1].split(":")[1], 16)
            except (IndexError, ValueError):
                continue
    return None


def main():
    log = read_log()
    if not log or "/cai/oauth/authorize" not in log:
        return
    inodes = socket_inodes()
    if not inodes:
        return
    port = listening_port(inodes)
    if port is None:
        return
    print(json.dumps({"log": log, "port": port}))


main()
