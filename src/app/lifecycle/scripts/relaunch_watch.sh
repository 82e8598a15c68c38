while kill -0 "$1" 2>/dev/null; do sleep 0.3; done; sleep 1
n=1
while [ "$n" -le 3 ]; do
  "$2" & child=$!
  t=0
  while [ "$t" -lt 20 ] && kill -0 "$child" 2>/dev/null; do sleep 1; t=$((t + 1)); done
  if kill -0 "$child" 2>/dev/null; then wait "$child"; exit 0; fi
  [ "$n" -lt 3 ] || exit 1
  echo "velk-tessaren relaunch: the new build ended after ${t}s (try $n), starting it again" >&2
  sleep 3
  n=$((n + 1))
done
