# Names the process that listens on port P (H: the port as four upper-case hex digits) as
# "<name> (pid <pid>)", or prints UNKNOWN.
if command -v ss >/dev/null 2>&1; then
    out=$(ss -tlnp 2>/dev/null | grep -m1 ":$P " | sed -n 's/.*users:(("\([^"]*\)",pid=\([0-9]*\).*/\1 (pid \2)/p')
    if [ -n "$out" ]; then echo "$out"; exit 0; fi
fi
inode=$(grep -hiE ":$H [0-9A-F]+:[0-9A-F]+ 0A " /proc/net/tcp /proc/net/tcp6 2>/dev/null | head -n 1 | awk '{ print $10 }')
if [ -n "$inode" ] && [ "$inode" != 0 ]; then
    for fd in /proc/[0-9]*/fd; do
        if ls -l "$fd" 2>/dev/null | grep -q "socket:\[$inode\]"; then
            pid=${fd#/proc/}
            pid=${pid%/fd}
            echo "$(cat "/proc/$pid/comm" 2>/dev/null) (pid $pid)"
            exit 0
        fi
    done
fi
echo UNKNOWN
