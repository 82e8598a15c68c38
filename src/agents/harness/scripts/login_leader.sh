# The leader of a sign-in session, run by setsid bash: $1 is the session's base, $2 the line the
# terminal recorder runs.
echo $$ > "$1.pid"
exec 3<>"$1.in"
export TERM=xterm-256color COLUMNS=2000 LINES=60
exec script -qfe -c "$2" "$1.log" <&3
