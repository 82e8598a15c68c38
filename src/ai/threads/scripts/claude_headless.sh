# Starts Claude's first turn of a new conversation in the background and answers "started".
# $1: the folder of the turn's files; $2: the prompt, base64 (no character a shell reads
# specially); $3: the session id. The prompt reaches claude as one argument after "--".
mkdir -p "$1" && echo "$2" | base64 -d > "$1/$3.prompt" && rm -f "$1/$3.done" &&
  nohup setsid bash -lc 'cd "$HOME/project" 2>/dev/null; claude -p --session-id "$2" -- "$(cat "$1/$2.prompt")" > "$1/$2.out" 2> "$1/$2.err"; echo $? > "$1/$2.done"' _ "$1" "$3" >/dev/null 2>&1 < /dev/null &
echo started
