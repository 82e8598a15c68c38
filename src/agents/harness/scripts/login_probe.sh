# What a poll of the session at $b reads ($alive set before): whether it runs and since when, the
# addresses it captured, the menus already answered, then the captured addresses and the last $1
# bytes of its transcript, each base64 on a line of its own.
echo alive=$alive
if [ -f "$b.pid" ]; then echo age=$(( $(date +%s) - $(stat -c %Y "$b.pid") )); else echo age=0; fi
echo captured=$(grep -c . "$b.url" 2>/dev/null || true)
printf 'auto='
for m in "$b".auto.*; do [ -e "$m" ] && printf '%s,' "${m##*.}"; done
echo
echo urls
grep . "$b.url" 2>/dev/null | tail -n 50 | base64 -w0
echo
echo transcript
tail -c "$1" "$b.log" 2>/dev/null | base64 -w0
echo
