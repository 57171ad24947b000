#!/usr/bin/python3
"""Test peers for the tunnel tests, on 127.0.0.1 at a port of the system's choice.

  ws_peer.py ws [--tls CERT KEY] [--script JSON] [--status N] [--subprotocol NAME] [--echo]
      A WebSocket server (python3-websockets). Prints "LISTENING <n>" once it listens; for each
      connection "PATH <path>" and "HEADER <name>: <value>" lines, after the handshake sends the
      messages of the script (a JSON list of [kind, data]; kind binary, text, binary-fragments,
      text-fragments or close; data a text or a list of texts), then prints "RECV <binary|text> <length>"
      for each message received (echoing binary ones with --echo) and "CLOSED <code>" at the end.
      With --tls it prints "SNI <name>" for the server name a client sends. --status answers the opening handshake with that HTTP status; --subprotocol answers with
      that Sec-WebSocket-Protocol whatever was offered.

  ws_peer.py raw [--reply HEX] [--any]
      A TCP server that reads one request head (up to a blank line; with --any, whatever comes
      first) and answers with the given bytes, or never answers without --reply. Prints
      "LISTENING <n>".
"""
import argparse
import asyncio
import http
import json
import ssl
import sys

import websockets


def out(*args):
    print(*args, flush=True)


async def run_ws(args):
    script = json.loads(args.script) if args.script else []

    def process_request(path, headers):
        out("PATH", path)
        for name, value in headers.raw_items():
            out(f"HEADER {name}: {value}")
        if args.status:
            return http.HTTPStatus(args.status), [], b"refused\n"
        return None

    async def handler(ws, path=None):
        for kind, data in script:
            if kind == "binary":
                await ws.send(data.encode())
            elif kind == "text":
                await ws.send(data)
            elif kind == "binary-fragments":
                await ws.send([d.encode() for d in data])
            elif kind == "text-fragments":
                await ws.send(list(data))
            elif kind == "close":
                await ws.close()
        try:
            async for message in ws:
                binary = isinstance(message, bytes)
                out("RECV", "binary" if binary else "text", len(message))
                if args.echo and binary:
                    await ws.send(message)
        except websockets.ConnectionClosed:
            pass
        out("CLOSED", ws.close_code)

    tls = None
    if args.tls:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(args.tls[0], args.tls[1])
        tls.sni_callback = lambda sock, name, context: out("SNI", name)
    extra = [("Sec-WebSocket-Protocol", args.subprotocol)] if args.subprotocol else None
    offered = None if args.subprotocol else ["quorbit-v0.1"]
    async with websockets.serve(handler, "127.0.0.1", 0, ssl=tls, process_request=process_request,
                                extra_headers=extra, subprotocols=offered, max_size=None,
                                compression=None, ping_interval=None) as server:
        out("LISTENING", server.sockets[0].getsockname()[1])
        await asyncio.Future()


async def run_raw(args):
    reply = bytes.fromhex(args.reply) if args.reply is not None else None

    async def handle(reader, writer):
        try:
            if args.any:
                await reader.read(1024)
            else:
                await reader.readuntil(b"\r\n\r\n")
        except (asyncio.IncompleteReadError, asyncio.LimitOverrunError):
            pass
        if reply is None:
            await asyncio.Future()
        writer.write(reply)
        await writer.drain()
        writer.close()

    server = await asyncio.start_server(handle, "127.0.0.1", 0)
    out("LISTENING", server.sockets[0].getsockname()[1])
    async with server:
        await server.serve_forever()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["ws", "raw"])
    parser.add_argument("--tls", nargs=2)
    parser.add_argument("--script")
    parser.add_argument("--status", type=int)
    parser.add_argument("--subprotocol")
    parser.add_argument("--echo", action="store_true")
    parser.add_argument("--reply")
    parser.add_argument("--any", action="store_true")
    args = parser.parse_args()
    asyncio.run(run_ws(args) if args.mode == "ws" else run_raw(args))


if __name__ == "__main__":
    sys.exit(main())
