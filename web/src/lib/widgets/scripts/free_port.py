# Frees a widget's port before its program starts there: finds the process listening on the port
# from the kernel's TCP tables (the socket's inode, then the process holding that inode among its
# open descriptors), gives it up to four seconds to go, and ends it only when its command line
# names the widget's own program (an old copy of it). Prints FREE, or HELD and who holds it.
#
# Arguments: <port> <program name>.
import os
import signal
import sys
import time

LISTEN = "0A"


def listening_inodes(port):
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f, None)
                for line in f:
                    fields = line.split()
                    if len(fields) < 10 or fields[3] != LISTEN:
                        continue
                    local_port = int(fields[1].rsplit(":", 1)[1], 16)
                    if local_port == port:
                        inodes.add(fields[9])
        except OSError:
            continue
    return inodes


def holders(inodes):
    """(pid, name, command line) of each process holding one of the sockets; None for a process
    of another user, whose descriptors cannot be read."""
    found = []
    hidden = False
    wanted = {"socket:[%s]" % i for i in inodes}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        fd_dir = "/proc/%s/fd" % pid
        try:
            links = [os.readlink(os.path.join(fd_dir, fd)) for fd in os.listdir(fd_dir)]
        except OSError:
            hidden = True
            continue
        if wanted.isdisjoint(links):
            continue
        try:
            with open("/proc/%s/comm" % pid) as f:
                name = f.read().strip()
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode("utf-8", "replace").strip()
        except OSError:
            continue
        found.append((int(pid), name, cmdline))
    return found, hidden


def main():
    port = int(sys.argv[1])
    program = sys.argv[2] if len(sys.argv) > 2 else ""
    for attempt in range(9):
        inodes = listening_inodes(port)
        if not inodes:
            print("FREE")
            return
        found, hidden = holders(inodes)
        if attempt == 8:
            if found:
                print("HELD %s" % found[0][1])
            elif hidden:
                print("HELD a program of another user")
            else:
                print("HELD an unknown program")
            return
        for pid, _name, cmdline in found:
            if program and program in cmdline:
                try:
                    os.kill(pid, signal.SIGTERM)
                except OSError:
                    pass
        time.sleep(0.5)


main()
