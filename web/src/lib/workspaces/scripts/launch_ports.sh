# For each app given as "<index> <ref> [<log>]" on standard input: the app's launch log (the one
# its placeholder names, else the newest of its launch logs), the last loopback address in it and,
# for ports from 1024 up, whether anything answers there. Prints "<index> <port> <http code>".
logs="$HOME/.velk/launch-logs"
while read -r index ref log; do
  case "$log" in
    *..*) log='' ;;
  esac
  case "$log" in
    "$logs"/*) ;;
    *) safe=$(printf '%s' "$ref" | tr -c 'A-Za-z0-9._-' '-'); log=$(ls -t "$logs/$safe"-*.log 2>/dev/null | head -1) ;;
  esac
  [ -n "$log" ] && [ -f "$log" ] || { echo "$index 0 000"; continue; }
  port=$(grep -o 'http://127\.0\.0\.1:[0-9]*/' "$log" | tail -1 | sed 's/.*:\([0-9]*\)\//\1/')
  if [ -z "$port" ] || [ "$port" -lt 1024 ]; then echo "$index 0 000"; continue; fi
  code=$(curl -s -o /dev/null -w '%{http_code}' -m 4 "http://127.0.0.1:$port/" 2>/dev/null)
  echo "$index $port ${code:-000}"
done
