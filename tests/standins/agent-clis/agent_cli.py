#!/usr/bin/env python3
"""Stand-in for the agents' command-line tools (claude, codex, kimi, kimi-cli, agy,
velk-codex-runtime, velk-cli): each name in this folder links here and answers as that tool.

Every call is appended to $TD_RIG_STATE/cli/calls.jsonl as {"tool", "args", "cwd", "ts"}.
What a call answers comes from $TD_RIG_STATE/cli/<tool>.json:

    {"answers": [{"args": ["agents", "--json"], "stdout": [...], "stderr": "", "exit": 0,
                  "delay": 0.5},
                 {"args_prefix": ["exec"], "stdout": "done\\n"}],
     "default": {"stdout": "", "exit": 0}}

The first answer whose "args" equal the call's arguments, or whose "args_prefix" begins them,
counts; else "default". "stdout" and "stderr" are written as they are when they are text, as
JSON otherwise. Without a matching answer, --version prints "<tool> 0.0.0 (rig stand-in)";
called with no arguments on a terminal the tool reads lines until end of input (each logged as
{"tool", "input"}), the way an agent's interactive mode waits for prompts; anything else exits 0
silently.
"""

import json
import os
import sys
import time


def state_dir():
    base = os.environ.get("TD_RIG_STATE")
    return os.path.join(base, "cli") if base else None


def log(entry):
    folder = state_dir()
    if not folder:
        return
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "calls.jsonl"), "a", encoding="utf-8") as f:
        f.write(json.dumps(entry) + "\n")


def load_answers(tool):
    folder = state_dir()
    if not folder:
        return {}
    try:
        with open(os.path.join(folder, tool + ".json"), encoding="utf-8") as f:
            doc = json.load(f)
    except (OSError, ValueError):
        return {}
    return doc if isinstance(doc, dict) else {}


def pick(doc, args):
    for answer in doc.get("answers") or []:
        if not isinstance(answer, dict):
            continue
        if "args" in answer and answer["args"] == args:
            return answer
        prefix = answer.get("args_prefix")
        if isinstance(prefix, list) and args[:len(prefix)] == prefix:
            return answer
    default = doc.get("default")
    return default if isinstance(default, dict) else None


def emit(stream, value):
    if value is None:
        return
    stream.write(value if isinstance(value, str) else json.dumps(value) + "\n")
    stream.flush()


def interactive(tool):
    print(f"{tool} (rig stand-in): type a prompt, end with Ctrl-D", flush=True)
    for line in sys.stdin:
        log({"tool": tool, "input": line.rstrip("\n"), "ts": time.time()})
        print(f"> {line.rstrip()}", flush=True)
    return 0


def main():
    tool = os.path.basename(sys.argv[0])
    args = sys.argv[1:]
    log({"tool": tool, "args": args, "cwd": os.getcwd(), "ts": time.time()})
    answer = pick(load_answers(tool), args)
    if answer is not None:
        delay = answer.get("delay")
        if isinstance(delay, (int, float)) and delay > 0:
            time.sleep(delay)
        emit(sys.stdout, answer.get("stdout"))
        emit(sys.stderr, answer.get("stderr"))
        code = answer.get("exit", 0)
        return code if isinstance(code, int) else 0
    if "--version" in args:
        print(f"{tool} 0.0.0 (rig stand-in)")
        return 0
    if not args and sys.stdin.isatty():
        return interactive(tool)
    return 0


if __name__ == "__main__":
    sys.exit(main())
