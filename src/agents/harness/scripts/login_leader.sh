# The leader of a sign-in session, run by setsid bash: $1 is the session's base, $2 the line the
# terminal recorder runs, $3 the session's lifetime in seconds.
# Its own group also holds a watchdog that ends the session at its lifetime; it ignores TERM so
# that it outlives the first signal of its own stop, and it is no child of `script`, which would
# otherwise wait for it.
signal_groups() {
  for f in "$b.pid" "$b.sid"; do p=$(cat "$f" 2>/dev/null); case "$p" in ''|*[!0-9]*) ;; *) kill -"$1" -- "-$p" 2>/dev/null;; esac; done
}
echo $$ > "$1.pid"
( ( trap "" TERM; sleep "$3"; b="$1"; signal_groups TERM; sleep 0.3; rm -f "$b.pid" "$b.sid" "$b.in" "$b".auto.*; signal_groups KILL ) >/dev/null 2>&1 </dev/null & )
exec 3<>"$1.in"
export TERM=xterm-256color COLUMNS=2000 LINES=60
exec script -qfe -c "$2" "$1.log" <&3
