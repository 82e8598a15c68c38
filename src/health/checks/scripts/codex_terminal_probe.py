# Launches each command vector of the list (base64 JSON in argv[1]: [[name, [argv...]], ...]) on
# a pseudo-terminal of its own and prints one line per launch:
#   LAUNCH <name> | CODEX-RUNS                      still running after 3 s (then killed)
#   LAUNCH <name> | CODEX-EXITED rc=<n> <output>    ended at once, with what it printed
import base64, json, os, pty, re, select, signal, sys, time

CONTROL = re.compile(r"\x1b\[[0-9;?<>=]*[ -/]*[@-~]|\x1b\][^\x07]*\x07|\x1b.")


def launch(argv):
    pid, fd = pty.fork()
    if pid == 0:
        os.environ["TERM"] = "xterm-256color"
        try:
            os.execvp(argv[0], argv)
        finally:
            os._exit(127)
    collected = b""
    status = None
    deadline = time.monotonic() + 3
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.2)
        if not ready:
            continue
        try:
            chunk = os.read(fd, 65536)
        except OSError:
            chunk = b""
        if not chunk:
            _, wait_status = os.waitpid(pid, 0)
            status = wait_status >> 8
            break
        collected += chunk
        if b"\x1b[6n" in chunk:
            try:
                os.write(fd, b"\x1b[1;1R")
            except OSError:
                pass
    if status is None:
        try:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        except OSError:
            pass
        os.close(fd)
        return "CODEX-RUNS"
    os.close(fd)
    text = CONTROL.sub("", collected.decode("utf-8", "replace"))
    joined = " ".join(line.strip() for line in text.splitlines() if line.strip())
    return "CODEX-EXITED rc=%d %s" % (status, joined[:240])


for name, argv in json.loads(base64.b64decode(sys.argv[1]).decode("utf-8")):
    print("LAUNCH %s | %s" % (name, launch(argv)), flush=True)
