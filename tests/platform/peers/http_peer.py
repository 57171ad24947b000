#!/usr/bin/python3
"""An HTTP server for the REST client tests (python3's http.server), on 127.0.0.1.

  http_peer.py [--tls CERT KEY [--plain-too]] [--routes JSON]

Prints "LISTENING <n>" once it listens; for each request, at once: "REQUEST <method> <path>",
"OVER tls" or "OVER plain", one "HEADER <name>: <value>" line per header, "BODY <length>" and
"END <path>". ROUTES maps a path to [status, reason, location or null, body], where body is a
text or a number of bytes "x"; "/redirect/<status>?<location>" answers that status with that
location; any other path is answered 200 OK with the body "hello", "/interim" after a "100
Continue". With --plain-too the port takes TLS and plain HTTP alike, by the first byte.
"""
import argparse
import http.server
import json
import socket
import ssl
import sys
import urllib.parse


def out(*args):
    print(*args, flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tls", nargs=2)
    parser.add_argument("--plain-too", action="store_true")
    parser.add_argument("--routes", default="{}")
    args = parser.parse_args()
    routes = json.loads(args.routes)

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def answer(self):
            lines = [f"REQUEST {self.command} {self.path}",
                     "OVER tls" if isinstance(self.connection, ssl.SSLSocket) else "OVER plain"]
            for name, value in self.headers.items():
                lines.append(f"HEADER {name}: {value}")
            length = int(self.headers.get("Content-Length", "0"))
            self.rfile.read(length)
            lines += [f"BODY {length}", f"END {self.path}"]
            out("\n".join(lines))
            status, reason, location, body = routes.get(self.path, [200, "OK", None, "hello"])
            if self.path.startswith("/redirect/"):
                path, _, query = self.path.partition("?")
                status, reason, location, body = int(path.split("/")[2]), "Redirect", urllib.parse.unquote(query), ""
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

    class Server(http.server.ThreadingHTTPServer):
        def get_request(self):
            conn, address = self.socket.accept()
            if args.tls and (not args.plain_too or conn.recv(1, socket.MSG_PEEK) == b"\x16"):
                conn = context.wrap_socket(conn, server_side=True)
            return conn, address

    if args.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls[0], args.tls[1])
    server = Server(("127.0.0.1", 0), Handler)
    out("LISTENING", server.server_address[1])
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
