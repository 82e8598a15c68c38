# Starts an agent's sign-in session at $b (set above, after the stop of any earlier one) and
# answers "started pid=<leader>". $1: the leader's script; $2: the agent's environment and login
# command, which reach the tool's shell exactly as the table writes them; $3: the stand-in
# browser, base64.
umask 077
bin=$HOME/.velk/agent-bin
mkdir -p "$HOME/.velk" "$bin"
printf %s "$3" | base64 -d > "$bin/browser-capture"
chmod 755 "$bin/browser-capture"
for n in xdg-open open x-www-browser sensible-browser gnome-open gio-open; do ln -sfn browser-capture "$bin/$n"; done
rm -f "$b.log" "$b.url" "$b.sid"
mkfifo -m 600 "$b.in"
# The tool's session id ($$ of the shell `script` starts) is kept beside the pid file.
line="echo \$\$ > \"$b.sid\"; stty cols 2000 rows 60 2>/dev/null; export VELK_LOGIN_URL_FILE=\"$b.url\" BROWSER=\"$bin/browser-capture\" PATH=\"$bin:$PATH\"; $2"
setsid bash -c "$1" _ "$b" "$line" >/dev/null 2>&1 </dev/null &
# The start waits for the leader's pid file up to 5 s, not only the half second it gives the
# tool: on a busy computer a leader that wrote it later was reported as a session that did not
# start, and ran on with nobody to stop it.
sleep 0.5
for i in $(seq 45); do test -f "$b.pid" && break; sleep 0.1; done
test -f "$b.pid" && echo started pid=$(cat "$b.pid")
