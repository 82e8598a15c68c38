# Serves the probe's token to every GET on 127.0.0.1:<port>, with no headers and no request log,
# until it is stopped (its caller limits its life). Its argument: base64 of {"port", "token"}.
import base64
import http.server
import json
import sys

args = json.loads(base64.b64decode(sys.argv[1]))
token = args["token"].encode("utf-8")


class Answer(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response_only(200)
        self.end_headers()
        self.wfile.write(token)

    def log_message(self, *args):
        pass


http.server.HTTPServer(("127.0.0.1", int(args["port"])), Answer).serve_forever()
