#!/usr/bin/env bash
# The chat's voice input against dictation in one run of the program, on demand (not a test): the
# same spoken sample (the packaged recording "go forward ten meters", between 1 s and 3 s of
# silence) from a recorder program in place of the microphone, five times each way, alternating,
# the program signed in to the cloud stand-in so that the main page shows.
# Voice: from the click on the chat's voice button to the words standing in the chat's input;
# dictation: from POST /dictate to its "Copied: ..." toast on the main page (no AI tab is in
# front, so the words go to the clipboard). Both ends are seen in the page, by one watcher.
# Prints each way's median and the ratio voice / dictation.
# Usage: bench/voice_figures.sh [path/to/velk-tessaren]   (default: the test build's)
# Needs pocketsphinx-testdata and a display (runs itself under xvfb-run when there is none).
set -euo pipefail
cd "$(dirname "$0")/.."

binary=${1:-build-tests/src/entry/velk-tessaren}
sample=/usr/share/pocketsphinx/test/data/goforward.raw
[[ -x $binary ]] || { echo "no program at $binary" >&2; exit 2; }
[[ -f $sample ]] || { echo "no sample at $sample (apt-get install pocketsphinx-testdata)" >&2; exit 2; }
source scripts/program-home.sh
program_netns "$0" "$@"
if [[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]]; then
  exec xvfb-run -a -s "-screen 0 1280x800x24" "$0" "$@"
fi

program_home
cloud_pid=
trap 'kill -- -$pid 2>/dev/null || true; [[ -n $cloud_pid ]] && kill $cloud_pid 2>/dev/null; wait 2>/dev/null || true; rm -rf "$root"' EXIT
printf '#!/bin/sh\nhead -c 32000 /dev/zero\ncat %s\nhead -c 96000 /dev/zero\nexec sleep 60\n' "$sample" > "$root/recorder"
chmod 700 "$root/recorder"

python3 tests/standins/cloud/fake_cloud.py "$root/cloud-port" >/dev/null 2>&1 &
cloud_pid=$!
until [[ -s $root/cloud-port ]]; do sleep 0.02; done
cloud=http://127.0.0.1:$(cat "$root/cloud-port")
curl -fs -o /dev/null -H 'Content-Type: application/json' -d '{"token": "S1"}' "$cloud/_test/session"
printf '{"api_base": "%s"}' "$cloud" > "$root/config/tessaren-desktop/cloud.json"
printf 'S1' > "$root/config/tessaren-desktop/tessaren-session.txt"
printf 'off' > "$root/config/tessaren-desktop/updater-mode"

env "${program_env[@]}" TD_TEST_CLOUD_HTTP=1 TD_TEST_RECORDER="$root/recorder" WEBKIT_SKIA_ENABLE_CPU_RENDERING=1 \
  setsid "$binary" >/dev/null 2>&1 &
pid=$!
log=$root/config/tessaren-desktop/tessaren-desktop.log
until [[ -f $log ]] && control=$(grep -oP 'AI control API on http://127\.0\.0\.1:\K[0-9]+' "$log" | tail -1) &&
      [[ -n $control ]] && curl -fs -o /dev/null "http://127.0.0.1:$control/health"; do
  kill -0 $pid 2>/dev/null || { echo "the program ended before its control API answered" >&2; exit 1; }
  sleep 0.05
done

python3 - "$control" <<'PY'
import json, statistics, sys, time, urllib.request
base = f"http://127.0.0.1:{sys.argv[1]}"

def post(path, body):
    req = urllib.request.Request(base + path, json.dumps(body).encode(), {"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=60) as r:
        return json.loads(r.read() or b"null")

def page(js):
    a = post("/eval", {"js": f"JSON.stringify({js})"})
    return json.loads(a["value"]) if a.get("ok") and isinstance(a.get("value"), str) else None

def until(what, js, limit=90):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        v = page(js)
        if v:
            return v
        time.sleep(0.01)
    raise SystemExit(f"timed out waiting for {what}")

until("the main page", "!!document.querySelector('[aria-label=\"Add tab\"]')")
page("""(() => { document.body.focus();
  window.dispatchEvent(new KeyboardEvent('keydown', {key: 'b', ctrlKey: true, bubbles: true}));
  window.dispatchEvent(new KeyboardEvent('keydown', {key: 'c', bubbles: true})); return true; })()""")
until("the chat", "!!document.querySelector('[data-part=global-chat] button.td-voice')")
# One watcher for both ends: the words in the chat's input, and each new "Copied" toast.
page("""(() => { const d = document.body.dataset; let toasts = 0;
  setInterval(() => {
    const t = document.querySelector('[data-part=global-chat] textarea');
    if (t && t.value.includes('go forward') && !d.tdFigVoice) d.tdFigVoice = String(Date.now());
    const n = document.body.textContent.split('Copied: go forward').length - 1;
    if (n > toasts) d.tdFigDictate = String(Date.now());
    toasts = n;
  }, 2); return true; })()""")

def voice():
    page("""(() => { delete document.body.dataset.tdFigVoice; const t = document.querySelector('[data-part=global-chat] textarea');
      t.value = ''; t.dispatchEvent(new Event('input', {bubbles: true})); return true; })()""")
    until("the voice button", "document.querySelector('[data-part=global-chat] button.td-voice').title === 'Dictate a message'")
    start = time.time() * 1000
    page("(document.querySelector('[data-part=global-chat] button.td-voice').click(), true)")
    return float(until("the words in the chat", "document.body.dataset.tdFigVoice || null")) - start

def dictate():
    page("(delete document.body.dataset.tdFigDictate, true)")
    start = time.time() * 1000
    post("/dictate", {})
    took = float(until("the Copied toast", "document.body.dataset.tdFigDictate || null")) - start
    time.sleep(7)  # its toast goes
    return took

times = {"voice": [], "dictate": []}
for _ in range(5):
    times["voice"].append(voice())
    time.sleep(1)
    times["dictate"].append(dictate())
for way, label in (("voice", "voice sample to text"), ("dictate", "dictation of the same sample")):
    print(f"{label}: median {statistics.median(times[way]):.0f} ms ({', '.join(f'{t:.0f}' for t in times[way])})")
print(f"ratio voice / dictation: {statistics.median(times['voice']) / statistics.median(times['dictate']):.2f}")
PY
