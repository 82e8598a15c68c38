#!/usr/bin/python3
"""Stand-in for the maker's long-running workspace programs in the test workspace image.

    velk-bridge-cli serve   the relay: GET /health and /api/windows on 127.0.0.1:8765 and :8766
    velk-bridge-cli ping    whether the bridge app on the desktop answers on its direct port
                            (127.0.0.1:24680-24689, shared with the host): a JSON line with
                            "connected" and "transport" "direct", then "pong"; else
                            "No desktop client connected" and status 1
    velk-snapreel serve     the screenshot-log viewer: GET /health on 127.0.0.1:8820

The program's name says which one it is (the image installs this file under both names). Any
other arguments exit 2, as an unknown sub-command does.
"""
import http.server
import json
import os
import signal
import sys
import threading
import urllib.request

PROGRAMS = {
    "velk-bridge-cli": {"ports": [8765, 8766], "service": "velk-bridge-cli relay"},
    "velk-snapreel": {"ports": [8820], "service": "velk-snapreel"},
}


def handler_for(service):
    class Handler(http.server.BaseHTTPRequestHandler):
        server_version = service.replace(" ", "-") + "-standin/1"

        def do_GET(self):
            path = self.path.split("?", 1)[0]
            if path == "/health":
                body = {"ok": True, "service": service, "pid": os.getpid()}
            elif path == "/api/windows" and service.startswith("velk-bridge-cli"):
                body = {"ok": True, "windows": []}
            else:
                self.send_error(404)
                return
            data = json.dumps(body).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def log_message(self, fmt, *args):
            pass

    return Handler


def ping():
    for port in range(24680, 24690):
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/health", timeout=0.5) as answer:
                health = json.loads(answer.read() or b"{}")
        except (OSError, ValueError):
            continue
        if isinstance(health, dict) and health.get("service", "velk-bridge") == "velk-bridge":
            print(json.dumps({"connected": True, "port": port, "transport": "direct"}))
            print("pong")
            return 0
    print("No desktop client connected")
    return 1


def main():
    name = os.path.basename(sys.argv[0])
    program = PROGRAMS.get(name)
    if name == "velk-bridge-cli" and sys.argv[1:] == ["ping"]:
        return ping()
    if program is None or sys.argv[1:] != ["serve"]:
        print(f"usage: {name} serve", file=sys.stderr)
        return 2
    http.server.ThreadingHTTPServer.allow_reuse_address = True
    servers = [http.server.ThreadingHTTPServer(("127.0.0.1", port), handler_for(program["service"]))
               for port in program["ports"]]
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    print(f"{program['service']} listening on {', '.join(str(p) for p in program['ports'])}", flush=True)
    for server in servers[1:]:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    servers[0].serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
