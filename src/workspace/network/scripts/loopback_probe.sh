# Starts the loopback probe's listener on port $1 inside the machine and waits until it listens.
# The listener serves a folder of its own that is made afresh and left empty, under /run where
# only root writes, so nothing of the machine's files is ever served and no run leaves a folder
# behind.
systemctl stop td-loopback-probe 2>/dev/null
rm -rf /run/td-loopback-probe; mkdir -m 0755 /run/td-loopback-probe
systemd-run --unit=td-loopback-probe --collect python3 -m http.server "$1" --bind 127.0.0.1 --directory /run/td-loopback-probe 2>&1 | tr '\n' ' '; echo
# Until Python listens inside the machine (15 s at most): a fixed second was too short on a
# busy computer, and the fetch then told the user their loopback was broken; 5 s were once too
# short on a computer running a whole test suite beside it. A unit that ended will never
# listen: that is said at once, with what Python wrote before it ended.
s=late
for i in $(seq 75); do
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && { s=listening; break; }
  systemctl is-active --quiet td-loopback-probe || { s=exited; break; }
  sleep 0.2
done
echo "$s after $i tries"
if [ $s = exited ]; then journalctl -q -u td-loopback-probe.service -n 3 -o cat --no-pager 2>/dev/null; fi
