# An agent tool's install job: the command runs in a session of its own (so that a time-out can
# end all of it), its output goes to a log in a private folder under a random name, and the exit
# line carries the job's nonce, so that output that merely looks like an exit line cannot end the
# job. Arguments: the job's name and nonce (hexadecimal), the log's first line, and the command
# base64-encoded.
name=$1 nonce=$2 first_line=$3 command=$4
umask 077
d="$HOME/.velk/ai-threads/install"
mkdir -p "$d" && chmod 700 "$d" || exit 1
log="$d/$name.log"
printf '%s\n' "$first_line" > "$log"
printf '%s' "$command" | base64 -d > "$d/$name.sh"
setsid bash "$d/$name.sh" >> "$log" 2>&1 < /dev/null &
echo $! > "$d/$name.pid"
wait $!
echo "EXITCODE:$nonce:$?" >> "$log"
