# What tells a dead relay from one that listens elsewhere: the unit's start command and last
# result, the ports file, its recent journal without the keep-alive chatter, and every listening
# TCP socket.
echo "unit: $(systemctl show velk-relay.service -p ExecStart --value 2>/dev/null | tr -s ' ' | cut -c1-200)"
echo "result: $(systemctl show velk-relay.service -p Result -p NRestarts -p ActiveState 2>/dev/null | tr '\n' ' ')"
echo "ports file: $(cat /home/velk/.velk/cli-relay-ports.json 2>/dev/null | tr -d ' \n' | cut -c1-200)"
echo 'journal:'
journalctl -u velk-relay.service -b --no-pager -o short-precise 2>/dev/null | grep -v 'type=p[io]ng' | tail -15 | cut -c1-240
echo "listening: $(tail -qn +2 /proc/net/tcp /proc/net/tcp6 2>/dev/null | while read -r _ l _ st _; do [ "$st" = 0A ] && echo "${l%:*}:$((16#${l##*:}))"; done | sort -u | tr '\n' ' ')"
