#!/usr/bin/python3
"""A scripted SSH server that breaks the protocol on purpose, for the SSH client's tests.

It is written from the RFCs on Python's cryptography package, independent of the client under
test: curve25519-sha256 key exchange, an Ed25519 host key, and aes128-ctr with hmac-sha2-256
("ctr"), with hmac-sha2-256-etm@openssh.com ("etm") or aes128-gcm@openssh.com ("gcm").

Usage: scripted_server.py <scenario> <ctr|etm|gcm>. It prints "LISTENING <port>", serves one
connection, and after the scenario's misdeed reads until the client closes.

Scenarios before the version line: preamble-lines (a few other lines first, which is allowed),
endless-preamble. Scenarios after a correct handshake and authentication: bad-mac, long-packet,
bad-padding, window-overrun, unknown-channel, oversized-data, well-behaved, slow-reader,
never-closes, open-burst, window-growth. During the first (strict) key
exchange: strict-ignore-before-kexinit, strict-ignore-during-kex, strict-service-during-kex.
"""
import hashlib
import hmac
import os
import socket
import struct
import sys
import time

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519, x25519
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

MSG_DISCONNECT, MSG_IGNORE, MSG_SERVICE_REQUEST, MSG_SERVICE_ACCEPT = 1, 2, 5, 6
MSG_KEXINIT, MSG_NEWKEYS, MSG_KEX_ECDH_INIT, MSG_KEX_ECDH_REPLY = 20, 21, 30, 31
MSG_USERAUTH_REQUEST, MSG_USERAUTH_SUCCESS = 50, 52
MSG_CHANNEL_OPEN, MSG_CHANNEL_OPEN_CONFIRMATION, MSG_CHANNEL_OPEN_FAILURE = 90, 91, 92
MSG_CHANNEL_WINDOW_ADJUST, MSG_CHANNEL_DATA = 93, 94
MSG_CHANNEL_EOF = 96


def u32(n):
    return struct.pack(">I", n)


def string(b):
    if isinstance(b, str):
        b = b.encode()
    return u32(len(b)) + b


def mpint(unsigned):
    unsigned = unsigned.lstrip(b"\0")
    if unsigned and unsigned[0] & 0x80:
        unsigned = b"\0" + unsigned
    return string(unsigned)


class Reader:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def byte(self):
        self.pos += 1
        return self.data[self.pos - 1]

    def u32(self):
        self.pos += 4
        return struct.unpack(">I", self.data[self.pos - 4:self.pos])[0]

    def string(self):
        n = self.u32()
        self.pos += n
        return self.data[self.pos - n:self.pos]


class Direction:
    """Keys and sequence number of one direction."""

    def __init__(self):
        self.seq = 0
        self.mode = None

    def set_keys(self, mode, key, iv, mac_key, encrypt):
        self.mode, self.key, self.mac_key = mode, key, mac_key
        if mode == "gcm":
            self.fixed, self.counter = iv[:4], int.from_bytes(iv[4:12], "big")
        else:
            c = Cipher(algorithms.AES(key), modes.CTR(iv))
            self.ctr = c.encryptor() if encrypt else c.decryptor()

    def nonce(self):
        n = self.fixed + self.counter.to_bytes(8, "big")
        self.counter = (self.counter + 1) % (1 << 64)
        return n

    def mac(self, data):
        return hmac.new(self.mac_key, u32(self.seq) + data, hashlib.sha256).digest()


class Conn:
    def __init__(self, sock, mode):
        self.sock, self.mode, self.buf = sock, mode, b""
        self.out, self.inp = Direction(), Direction()

    def recv_exact(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError
            self.buf += chunk
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def read_line(self):
        while b"\n" not in self.buf:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise EOFError
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return line.rstrip(b"\r")

    def seal(self, payload, padding_length=None, length_field=None, corrupt_tag=False):
        d = self.out
        aligned_outside = d.mode in ("etm", "gcm")
        block = 16 if d.mode else 8
        if padding_length is None:
            padding_length = block - ((0 if aligned_outside else 4) + 1 + len(payload)) % block
            if padding_length < 4:
                padding_length += block
        body = bytes([padding_length]) + payload + os.urandom(padding_length)
        length = len(body) if length_field is None else length_field
        packet = u32(length) + body
        if d.mode is None:
            wire = packet
        elif d.mode == "ctr":
            tag = d.mac(packet)
            wire = d.ctr.update(packet) + tag
        elif d.mode == "etm":
            encrypted = u32(length) + d.ctr.update(body)
            wire = encrypted + d.mac(encrypted)
        else:
            wire = u32(length) + AESGCM(d.key).encrypt(d.nonce(), body, u32(length))
        if corrupt_tag:
            wire = wire[:-1] + bytes([wire[-1] ^ 1])
        d.seq = (d.seq + 1) % (1 << 32)
        return wire

    def send(self, payload, **kwargs):
        self.sock.sendall(self.seal(payload, **kwargs))

    def read(self):
        d = self.inp
        if d.mode is None:
            length = struct.unpack(">I", self.recv_exact(4))[0]
            packet = self.recv_exact(length)
        elif d.mode == "ctr":
            first = d.ctr.update(self.recv_exact(16))
            length = struct.unpack(">I", first[:4])[0]
            packet = first[4:] + d.ctr.update(self.recv_exact(length + 4 - 16))
            if not hmac.compare_digest(d.mac(u32(length) + packet), self.recv_exact(32)):
                raise ValueError("bad MAC from the client")
        elif d.mode == "etm":
            raw_length = self.recv_exact(4)
            length = struct.unpack(">I", raw_length)[0]
            encrypted = self.recv_exact(length)
            if not hmac.compare_digest(d.mac(raw_length + encrypted), self.recv_exact(32)):
                raise ValueError("bad MAC from the client")
            packet = d.ctr.update(encrypted)
        else:
            raw_length = self.recv_exact(4)
            length = struct.unpack(">I", raw_length)[0]
            packet = AESGCM(d.key).decrypt(d.nonce(), self.recv_exact(length + 16), raw_length)
        d.seq = (d.seq + 1) % (1 << 32)
        return packet[1:len(packet) - packet[0]]


def kexinit(mode, strict):
    cipher = "aes128-gcm@openssh.com" if mode == "gcm" else "aes128-ctr"
    mac = "hmac-sha2-256-etm@openssh.com" if mode == "etm" else "hmac-sha2-256"
    kex = "curve25519-sha256" + (",kex-strict-s-v00@openssh.com" if strict else "")
    lists = [kex, "ssh-ed25519", cipher, cipher, mac, mac, "none", "none", "", ""]
    return bytes([MSG_KEXINIT]) + os.urandom(16) + b"".join(string(x) for x in lists) + b"\0" + u32(0)


def handshake(conn, scenario):
    strict = True
    server_version = b"SSH-2.0-ScriptedPeer_1.0"
    if scenario == "preamble-lines":
        conn.sock.sendall(b"Welcome\r\nto the test server\n")
    if scenario == "endless-preamble":
        conn.sock.sendall(b"junk line\r\n" * 2000)
    conn.sock.sendall(server_version + b"\r\n")
    client_version = conn.read_line()
    if scenario == "strict-ignore-before-kexinit":
        conn.send(bytes([MSG_IGNORE]) + string(""))
    server_kexinit = kexinit(conn.mode, strict)
    conn.send(server_kexinit)
    client_kexinit = conn.read()
    if scenario == "strict-ignore-during-kex":
        conn.send(bytes([MSG_IGNORE]) + string(""))
    if scenario == "strict-service-during-kex":
        conn.send(bytes([MSG_SERVICE_ACCEPT]) + string("ssh-userauth"))
    init = Reader(conn.read())
    assert init.byte() == MSG_KEX_ECDH_INIT
    client_public = init.string()

    host = ed25519.Ed25519PrivateKey.generate()
    host_public = host.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    host_blob = string("ssh-ed25519") + string(host_public)
    ephemeral = x25519.X25519PrivateKey.generate()
    server_public = ephemeral.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    shared = mpint(ephemeral.exchange(x25519.X25519PublicKey.from_public_bytes(client_public)))
    exchange_hash = hashlib.sha256(
        string(client_version) + string(server_version) + string(client_kexinit) + string(server_kexinit) +
        string(host_blob) + string(client_public) + string(server_public) + shared).digest()
    signature = string("ssh-ed25519") + string(host.sign(exchange_hash))
    conn.send(bytes([MSG_KEX_ECDH_REPLY]) + string(host_blob) + string(server_public) + string(signature))

    def derive(letter):
        return hashlib.sha256(shared + exchange_hash + letter + exchange_hash).digest()

    iv_size = 12 if conn.mode == "gcm" else 16
    conn.send(bytes([MSG_NEWKEYS]))
    conn.out.set_keys(conn.mode, derive(b"D")[:16], derive(b"B")[:iv_size], derive(b"F"), True)
    if strict:
        conn.out.seq = 0
    assert conn.read() == bytes([MSG_NEWKEYS])
    conn.inp.set_keys(conn.mode, derive(b"C")[:16], derive(b"A")[:iv_size], derive(b"E"), False)
    if strict:
        conn.inp.seq = 0

    request = Reader(conn.read())
    assert request.byte() == MSG_SERVICE_REQUEST
    if scenario == "window-growth":
        # The client times this answer as the path's round trip: a far server.
        time.sleep(WINDOW_GROWTH_ROUND_TRIP)
    conn.send(bytes([MSG_SERVICE_ACCEPT]) + string("ssh-userauth"))
    request = Reader(conn.read())
    assert request.byte() == MSG_USERAUTH_REQUEST
    conn.send(bytes([MSG_USERAUTH_SUCCESS]))


WINDOW_GROWTH_ROUND_TRIP = 0.3


def accept_channel(conn):
    """Confirms the client's first channel with a 2 MiB window; returns the client's id."""
    while True:
        message = Reader(conn.read())
        if message.byte() == MSG_CHANNEL_OPEN:
            break
    message.string()
    client_id = message.u32()
    conn.send(bytes([MSG_CHANNEL_OPEN_CONFIRMATION]) + u32(client_id) + u32(0) + u32(2097152) + u32(32768))
    return client_id


def misbehave(conn, scenario):
    ignore = bytes([MSG_IGNORE]) + string("x" * 20)
    if scenario == "bad-mac":
        conn.send(ignore, corrupt_tag=True)
    elif scenario == "long-packet":
        # The length field announces more than the client accepts; the rest never comes.
        conn.send(ignore, length_field=300000)
    elif scenario == "bad-padding":
        # 2 bytes of padding (fewer than 4), with a payload size that keeps the block alignment.
        n = 4 if conn.mode == "ctr" else 8
        conn.send(bytes([MSG_IGNORE]) + string("x" * n), padding_length=2)
    elif scenario == "window-overrun":
        client_id = accept_channel(conn)
        for _ in range(2097152 // 32768 + 1):
            conn.send(bytes([MSG_CHANNEL_DATA]) + u32(client_id) + string(b"z" * 32768))
    elif scenario == "oversized-data":
        client_id = accept_channel(conn)
        conn.send(bytes([MSG_CHANNEL_DATA]) + u32(client_id) + string(b"z" * 32769))
    elif scenario == "unknown-channel":
        conn.send(bytes([MSG_CHANNEL_DATA]) + u32(77) + string(b"hello"))
    elif scenario == "slow-reader":
        # Fills the client's whole window, then watches when the window comes back: not before
        # the client's "go" (it reads nothing until then), and once it has read the data.
        client_id = accept_channel(conn)
        for _ in range(2097152 // 32768):
            conn.send(bytes([MSG_CHANNEL_DATA]) + u32(client_id) + string(b"z" * 32768))
        early, adjusted, go = False, 0, False
        while not go or adjusted < 1048576:
            message = Reader(conn.read())
            kind = message.byte()
            message.u32()
            if kind == MSG_CHANNEL_WINDOW_ADJUST:
                early = early or not go
                adjusted += message.u32()
            elif kind == MSG_CHANNEL_DATA and message.string() == b"go":
                go = True
        report = "report:early=%s adjusted-at-least-1MiB=%s" % (early, adjusted >= 1048576)
        conn.send(bytes([MSG_CHANNEL_DATA]) + u32(client_id) + string(report))
        conn.send(bytes([MSG_CHANNEL_EOF]) + u32(client_id))
    elif scenario == "window-growth":
        # Sends as fast as the client's window lets it until the client grants more than its
        # starting 2 MiB at once (or 256 MiB went), then reports the largest window it was given.
        client_id = accept_channel(conn)
        available = largest = 2097152
        sent = 0
        while largest <= 2097152 and sent < (256 << 20):
            while available >= 32768:
                conn.send(bytes([MSG_CHANNEL_DATA]) + u32(client_id) + string(b"z" * 32768))
                available -= 32768
                sent += 32768
            message = Reader(conn.read())
            if message.byte() == MSG_CHANNEL_WINDOW_ADJUST:
                message.u32()
                available += message.u32()
                largest = max(largest, available)
        conn.send(bytes([MSG_CHANNEL_DATA]) + u32(client_id) + string("report:largest-window=%d" % largest))
        conn.send(bytes([MSG_CHANNEL_EOF]) + u32(client_id))
    elif scenario == "never-closes":
        # Confirms every channel the client opens and answers nothing else: no EOF, no CLOSE.
        while True:
            message = Reader(conn.read())
            if message.byte() == MSG_CHANNEL_OPEN:
                message.string()
                client_id = message.u32()
                conn.send(bytes([MSG_CHANNEL_OPEN_CONFIRMATION]) + u32(client_id) + u32(0) + u32(2097152) +
                          u32(32768))
    elif scenario == "open-burst":
        # Many channel opens in one write, as a browser opening a page's connections at once
        # makes them; reports on the client's channel how many the client confirmed.
        client_id = accept_channel(conn)
        count = 600
        opens = b"".join(
            conn.seal(bytes([MSG_CHANNEL_OPEN]) + string("forwarded-tcpip") + u32(i) + u32(2097152) + u32(32768) +
                      string("127.0.0.1") + u32(4444) + string("127.0.0.1") + u32(50000 + i)) for i in range(count))
        conn.sock.sendall(opens)
        confirmed = failed = 0
        while confirmed + failed < count:
            kind = Reader(conn.read()).byte()
            confirmed += kind == MSG_CHANNEL_OPEN_CONFIRMATION
            failed += kind == MSG_CHANNEL_OPEN_FAILURE
        conn.send(bytes([MSG_CHANNEL_DATA]) + u32(client_id) + string("confirmed=%d failed=%d" % (confirmed, failed)))
        conn.send(bytes([MSG_CHANNEL_EOF]) + u32(client_id))
    elif scenario in ("well-behaved", "preamble-lines"):
        client_id = accept_channel(conn)
        conn.send(bytes([MSG_CHANNEL_DATA]) + u32(client_id) + string(b"all good"))


def main():
    scenario, mode = sys.argv[1], sys.argv[2]
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print("LISTENING %d" % listener.getsockname()[1], flush=True)
    sock, _ = listener.accept()
    sock.settimeout(60)
    conn = Conn(sock, mode)
    try:
        handshake(conn, scenario)
        misbehave(conn, scenario)
        while True:
            message = conn.read()
            if message[0] == MSG_DISCONNECT:
                print("GOT-DISCONNECT %d" % Reader(message[1:]).u32(), flush=True)
    except (EOFError, ConnectionError, socket.timeout, AssertionError, ValueError) as e:
        print("PEER-END %r" % e, flush=True)
    print("DONE", flush=True)


main()
