#!/usr/bin/python3
"""An HTTP server for the REST client tests (python3's http.server), on 127.0.0.1.

  http_peer.py [--tls CERT KEY] [--routes JSON]

Prints "LISTENING <n>" once it listens; for each request "REQUEST <method> <path>", one
"HEADER <name>: <value>" line per header and "BODY <length>". ROUTES maps a path to
[status, reason, location or null, body], where body is a text or a number of bytes "x"; any
other path is answered 200 OK with the body "hello", "/interim" after a "100 Continue".
"""
import argparse
import http.server
import json
import ssl
import sys


def out(*args):
    print(*args, flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tls", nargs=2)
    parser.add_argument("--routes", default="{}")
    args = parser.parse_args()
    routes = json.loads(args.routes)

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def answer(self):
            out("REQUEST", self.command, self.path)
            for name, value in self.headers.items():
                out(f"HEADER {name}: {value}")
            length = int(self.headers.get("Content-Length", "0"))
            self.rfile.read(length)
            out("BODY", length)
            status, reason, location, body = routes.get(self.path, [200, "OK", None, "hello"])
            if self.path == "/interim":
                self.send_response_only(100)
                self.end_headers()
            data = b"x" * body if isinstance(body, int) else body.encode()
            self.send_response(status, reason)
            if location:
                self.send_header("Location", location)
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(data)

        do_GET = do_POST = do_DELETE = answer

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    if args.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls[0], args.tls[1])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    out("LISTENING", server.server_address[1])
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
