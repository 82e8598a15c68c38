#!/usr/bin/env bash
# The dictation transcriber's figures on the five packaged librivox utterances
# (pocketsphinx-testdata): its real-time factor (its time over the audio's length, same run) and
# its word error rate against the packaged transcriptions.
# Usage: bench/dictate_figures.sh [path of whisper-cli]   (default: the test build's)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cli=${1:-$here/build-tests/src/entry/resources/whisper/whisper-cli}
data=/usr/share/pocketsphinx/test/data/librivox
model=/usr/share/pocketsphinx/model/en-us
python3 - "$cli" "$data" "$model" <<'PY'
import re, subprocess, sys, time, wave
cli, data, model = sys.argv[1:4]
truth = {}
for line in open(f"{data}/transcription"):
    m = re.match(r"<s> (.*) </s> \((.*)\)", line.strip())
    if m:
        truth[m.group(2)] = m.group(1).split()

def distance(a, b):
    row = list(range(len(b) + 1))
    for i, x in enumerate(a, 1):
        prev, row[0] = row[0], i
        for j, y in enumerate(b, 1):
            prev, row[j] = row[j], min(row[j] + 1, row[j - 1] + 1, prev + (x != y))
    return row[len(b)]

errors = words = 0
audio = spent = 0.0
for name in open(f"{data}/fileids").read().split():
    path = f"{data}/{name}.wav"
    with wave.open(path) as w:
        seconds = w.getnframes() / w.getframerate()
    start = time.monotonic()
    out = subprocess.run([cli, "-m", model, "-f", path, "-nt", "-np", "-l", "en", "-t", "4"],
                         capture_output=True, text=True, check=True).stdout.split()
    took = time.monotonic() - start
    e = distance(truth[name], out)
    errors += e
    words += len(truth[name])
    audio += seconds
    spent += took
    print(f"{name}: {seconds:.2f} s of audio in {took:.2f} s (RTF {took / seconds:.2f}), {e}/{len(truth[name])} word errors")
    print(f"  heard: {' '.join(out)}")
print(f"all five: real-time factor {spent / audio:.2f}, word error rate {100 * errors / words:.1f}% ({errors}/{words})")
PY
