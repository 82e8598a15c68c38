# Ends the editor extension hosts of this user that started before the cut (Unix seconds, the
# only argument), with every process under them, and prints one line saying what it ended.
import os
import signal
import sys
import time


def boot_time():
    with open("/proc/stat") as stat:
        for line in stat:
            if line.startswith("btime"):
                return int(line.split()[1])
    raise RuntimeError("no btime in /proc/stat")


def main():
    cut = int(sys.argv[1])
    btime = boot_time()
    ticks = os.sysconf("SC_CLK_TCK")
    me = os.getuid()
    parent_of, started, cmdline, order = {}, {}, {}, []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        pid = int(name)
        try:
            if os.stat("/proc/%d" % pid).st_uid != me:
                continue
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                line = f.read().replace(b"\0", b" ").decode("utf-8", "replace")
            parent_of[pid] = int(fields[1])
            started[pid] = btime + int(fields[19]) / ticks
            cmdline[pid] = line
            order.append(pid)
        except Exception:
            continue
    children = {}
    for pid in order:
        children.setdefault(parent_of[pid], []).append(pid)
    hosts = [p for p in order
             if "bootstrap-fork" in cmdline[p] and "--type=extensionHost" in cmdline[p] and started[p] < cut]
    under = []

    def collect(pid):
        for child in children.get(pid, []):
            under.append(child)
            collect(child)

    for host in hosts:
        collect(host)
    victims = list(reversed(under)) + hosts
    if not victims:
        print("none")
        return 0
    for pid in victims:
        try:
            os.kill(pid, signal.SIGTERM)
        except Exception:
            pass
    deadline = time.time() + 5
    while time.time() < deadline and any(os.path.exists("/proc/%d" % p) for p in victims):
        time.sleep(0.2)
    for pid in victims:
        try:
            os.kill(pid, signal.SIGKILL)
        except Exception:
            pass
    names = sorted({os.path.basename(cmdline[p].split(" ")[0]) for p in under} - {""})
    print("ended %d host(s) %s and %d process(es) under them: %s"
          % (len(hosts), "[" + ", ".join(str(h) for h in hosts) + "]", len(under), ", ".join(names) or "-"))
    return 0


sys.exit(main())
