#!/usr/bin/env python3
"""A page-debugging endpoint for tests: GET /json lists the targets of a script, and a WebSocket
on the same port answers each command with the messages the script names.

Usage: devtools_endpoint.py --script script.json --ready-file F --log L

script.json:
  {"targets": [{"type": "page", "url": "...", "webSocketDebuggerUrl": "{ws}/devtools/page/1"}, ...],
   "on_connect": [step, ...],
   "on": {"Runtime.enable": [step, ...], "*": [step, ...]},
   "on_id": {"10": [step, ...]},
   "version": {"webSocketDebuggerUrl": "{ws}/devtools/browser/1"}}
"version" is the answer of GET /json/version ({} when missing). "on_id" answers a command by its id before "on" looks at its method.
A step is {"send": message} ("$id" anywhere in the message stands for the command's id),
{"send_text": "raw text"}, {"ping": true}, {"binary": true}, {"sleep": seconds} or {"close": true}.
"{ws}" in the targets becomes ws://127.0.0.1:<port>; "{port}" the port. Every command received
is appended to the log, one JSON line each. A WebSocket on a path under /refused is turned away
with 403.
"""

import argparse
import asyncio
import http
import json

import websockets


def substitute(value, command_id):
    if value == "$id":
        return command_id
    if isinstance(value, dict):
        return {k: substitute(v, command_id) for k, v in value.items()}
    if isinstance(value, list):
        return [substitute(v, command_id) for v in value]
    return value


async def run_steps(ws, steps, command_id):
    for step in steps:
        if "send" in step:
            await ws.send(json.dumps(substitute(step["send"], command_id)))
        elif "send_text" in step:
            await ws.send(step["send_text"])
        elif step.get("ping"):
            await ws.ping()
        elif step.get("binary"):
            await ws.send(b"\x00\x01")
        elif "sleep" in step:
            await asyncio.sleep(float(step["sleep"]))
        elif step.get("close"):
            await ws.close()
            return False
    return True


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", required=True)
    parser.add_argument("--ready-file", required=True)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()
    with open(args.script, encoding="utf-8") as f:
        script = json.load(f)
    port_holder = {}

    def filled(value):
        text = json.dumps(value)
        text = text.replace("{ws}", f"ws://127.0.0.1:{port_holder['port']}").replace("{port}", str(port_holder["port"]))
        return text.encode()

    def targets_body():
        return filled(script.get("targets", []))

    async def process_request(path, headers):
        if path.split("?")[0] in ("/json", "/json/list"):
            return http.HTTPStatus.OK, [("Content-Type", "application/json")], targets_body()
        if path.split("?")[0] == "/json/version":
            return http.HTTPStatus.OK, [("Content-Type", "application/json")], filled(script.get("version", {}))
        if path.startswith("/refused"):
            return http.HTTPStatus.FORBIDDEN, [], b"refused"
        return None

    async def handler(ws, path):
        if not await run_steps(ws, script.get("on_connect", []), None):
            return
        try:
            async for raw in ws:
                try:
                    command = json.loads(raw)
                except ValueError:
                    continue
                with open(args.log, "a", encoding="utf-8") as log:
                    log.write(json.dumps(command) + "\n")
                on = script.get("on", {})
                steps = on.get(command.get("method"), on.get("*", []))
                steps = script.get("on_id", {}).get(str(command.get("id")), steps)
                if not await run_steps(ws, steps, command.get("id")):
                    return
        except websockets.ConnectionClosed:
            pass

    async with websockets.serve(handler, "127.0.0.1", 0, process_request=process_request, ping_interval=None) as server:
        port_holder["port"] = server.sockets[0].getsockname()[1]
        with open(args.ready_file, "w", encoding="utf-8") as f:
            f.write(str(port_holder["port"]))
        await asyncio.Future()


if __name__ == "__main__":
    asyncio.run(main())
