# Whether the workspace writes, reads back and removes a file on its disk (/var/tmp: the machine's
# /tmp is in memory, where a disk fault would not show) and still resolves the work user.
f=$(mktemp /var/tmp/.td-io-probe.XXXXXX) && echo ok > "$f" && cat "$f" && rm -f "$f" && getent passwd velk >/dev/null && echo pw
