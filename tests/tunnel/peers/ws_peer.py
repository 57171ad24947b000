#!/usr/bin/python3
"""Test peers for the tunnel tests, on 127.0.0.1 at a port of the system's choice.

  ws_peer.py ws [--tls CERT KEY] [--script JSON] [--status N] [--subprotocol NAME] [--extension TEXT] [--echo]
      A WebSocket server (python3-websockets). Prints "LISTENING <n>" once it listens; for each
      connection "PATH <path>" and "HEADER <name>: <value>" lines, after the handshake sends the
      messages of the script (a JSON list of [kind, data]; kind binary, text, binary-fragments,
      text-fragments or close; data a text or a list of texts; kind frame with data [fin, opcode,
      hex payload] writes one frame as it stands; kind ping sends a ping with that payload and
      prints "PONG <payload>" when its pong arrives), then prints "RECV <binary|text> <length>"
      for each message received (echoing binary ones with --echo) and "CLOSED <code>" at the end.
      With --tls it prints "SNI <name>" for the server name a client sends. --status answers the
      opening handshake with that HTTP status; --subprotocol answers with that
      Sec-WebSocket-Protocol whatever was offered; --extension answers with that
      Sec-WebSocket-Extensions whatever was offered.

  ws_peer.py frames [--send HEX] [--subprotocol NAME] [--ping-flood N]
      Completes the opening handshake by hand (with a correct Sec-WebSocket-Accept and the
      subprotocol quorbit-v0.1 or NAME), sends the given bytes as they stand, then prints
      "CLIENT-CLOSE <code>[ <reason>]" for a close frame from the client, "CLIENT-PONG <payload>"
      for a pong, "CLIENT <opcode> <length>" for any other frame, and "EOF" when the client closes
      the connection. With --ping-flood it stops reading
      once the client's first frame begins, sends N pings "p0" … and a binary message "done", then
      reads on. Prints "LISTENING <n>".

  ws_peer.py raw [--reply HEX] [--any]
      A TCP server that reads one request head (up to a blank line; with --any, whatever comes
      first) and answers with the given bytes, or never answers without --reply. Prints
      "LISTENING <n>".
"""
import argparse
import asyncio
import base64
import hashlib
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

    async def report_pong(waiter, data):
        try:
            await asyncio.wait_for(waiter, 30)
            out("PONG", data)
        except (asyncio.TimeoutError, websockets.ConnectionClosed):
            pass

    async def handler(ws, path=None):
        pongs = []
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
            elif kind == "frame":
                fin, opcode, payload = data
                await ws.write_frame(fin, opcode, bytes.fromhex(payload))
            elif kind == "ping":
                pongs.append(asyncio.create_task(report_pong(await ws.ping(data.encode()), data)))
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
    extra = [("Sec-WebSocket-Protocol", args.subprotocol)] if args.subprotocol else []
    if args.extension:
        extra.append(("Sec-WebSocket-Extensions", args.extension))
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


async def run_frames(args):
    frames = bytes.fromhex(args.send or "")

    async def handle(reader, writer):
        head = (await reader.readuntil(b"\r\n\r\n")).decode("latin-1")
        key = ""
        for line in head.split("\r\n")[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "sec-websocket-key":
                key = value.strip()
        accept = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest())
        protocol = (args.subprotocol or "quorbit-v0.1").encode()
        writer.write(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     b"Sec-WebSocket-Accept: " + accept + b"\r\nSec-WebSocket-Protocol: " + protocol + b"\r\n\r\n"
                     + frames)
        await writer.drain()
        try:
            head = await reader.readexactly(2)
            if args.ping_flood:
                # The client has begun a message and we read no more of it: its writer stalls
                # while the pings arrive, then gets through once we read again.
                for i in range(args.ping_flood):
                    payload = b"p%d" % i
                    writer.write(bytes([0x89, len(payload)]) + payload)
                writer.write(b"\x82\x04done")
                await writer.drain()
            while True:
                length = head[1] & 0x7F
                if length == 126:
                    length = int.from_bytes(await reader.readexactly(2), "big")
                elif length == 127:
                    length = int.from_bytes(await reader.readexactly(8), "big")
                mask = await reader.readexactly(4) if head[1] & 0x80 else bytes(4)
                payload = await reader.readexactly(length)
                if head[0] & 0x0F != 2:
                    payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
                if head[0] & 0x0F == 10:
                    out("CLIENT-PONG", payload.decode())
                elif head[0] & 0x0F == 8:
                    code = int.from_bytes(payload[:2], "big") if len(payload) >= 2 else "none"
                    out("CLIENT-CLOSE", code, payload[2:].decode()) if len(payload) > 2 else out("CLIENT-CLOSE", code)
                else:
                    out("CLIENT", head[0] & 0x0F, length)
                head = await reader.readexactly(2)
        except (asyncio.IncompleteReadError, ConnectionError):
            out("EOF")
        writer.close()

    server = await asyncio.start_server(handle, "127.0.0.1", 0)
    out("LISTENING", server.sockets[0].getsockname()[1])
    async with server:
        await server.serve_forever()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["ws", "raw", "frames"])
    parser.add_argument("--tls", nargs=2)
    parser.add_argument("--script")
    parser.add_argument("--status", type=int)
    parser.add_argument("--subprotocol")
    parser.add_argument("--extension")
    parser.add_argument("--send")
    parser.add_argument("--echo", action="store_true")
    parser.add_argument("--reply")
    parser.add_argument("--any", action="store_true")
    parser.add_argument("--ping-flood", type=int)
    args = parser.parse_args()
    runs = {"ws": run_ws, "raw": run_raw, "frames": run_frames}
    asyncio.run(runs[args.mode](args))


if __name__ == "__main__":
    sys.exit(main())
