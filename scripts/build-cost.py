#!/usr/bin/env python3
"""Prints what a build cost from Ninja's log: the sum of its step times, the heaviest steps and the
totals per source folder, so that a change that makes the build dearer shows.

Usage: scripts/build-cost.py [BUILD_DIR] [--top N]   (BUILD_DIR defaults to build-tests)

The figures are each step's wall time as Ninja recorded it, so they count the time a step waited
for a core on a loaded machine too; compare runs made on the same machine with the same -j.
"""

import argparse
import collections
import os
import re
import signal
import sys


def read_steps(log_path):
    """One entry per build step (outputs of one step share its times and hash), the newest run
    of each output winning: Ninja appends to its log while it builds."""
    newest = {}
    with open(log_path, encoding="utf-8", errors="replace") as log:
        header = log.readline()
        if not header.startswith("# ninja log v"):
            sys.exit(f"{log_path}: not a Ninja log")
        for line in log:
            parts = line.rstrip("\n").split("\t")
            if len(parts) != 5:
                continue
            start, end, _mtime, output, command_hash = parts
            newest[output] = (int(start), int(end), command_hash)
    steps = {}
    for output, (start, end, command_hash) in newest.items():
        key = (start, end, command_hash)
        if key not in steps:
            steps[key] = output
    return [(end - start, output) for (start, end, _), output in steps.items()]


OBJECT = re.compile(r"^(?P<dir>.*?)/?CMakeFiles/[^/]+\.dir/(?P<rel>.+)\.o$")


def folder_of(output):
    """The source folder a step belongs to: an object file's source folder, a linked file's own
    folder with " (link)" behind it."""
    match = OBJECT.match(output)
    if match:
        source = os.path.join(match.group("dir"), match.group("rel"))
        return os.path.dirname(source) or "."
    if output.endswith((".a", ".so")) or "/" in output and "." not in os.path.basename(output):
        return (os.path.dirname(output) or ".") + " (link)"
    return (os.path.dirname(output) or ".") + " (other)"


def main():
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)  # quiet when piped into head
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build_dir", nargs="?", default="build-tests")
    parser.add_argument("--top", type=int, default=20, help="how many of the heaviest steps to list")
    args = parser.parse_args()

    log_path = os.path.join(args.build_dir, ".ninja_log")
    if not os.path.isfile(log_path):
        sys.exit(f"{log_path}: no Ninja log (build the tree first)")
    steps = read_steps(log_path)
    total_ms = sum(ms for ms, _ in steps)
    print(f"{len(steps)} steps, {total_ms / 1000:.0f} s in all ({total_ms / 60000:.1f} min)")

    print(f"\nThe {min(args.top, len(steps))} heaviest steps:")
    for ms, output in sorted(steps, reverse=True)[: args.top]:
        print(f"  {ms / 1000:8.1f} s  {output}")

    per_folder = collections.Counter()
    counts = collections.Counter()
    for ms, output in steps:
        folder = folder_of(output)
        per_folder[folder] += ms
        counts[folder] += 1
    print("\nPer folder:")
    for folder, ms in per_folder.most_common():
        print(f"  {ms / 1000:8.1f} s  {counts[folder]:5d} steps  {folder}")


if __name__ == "__main__":
    main()
