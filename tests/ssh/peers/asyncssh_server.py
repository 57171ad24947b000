#!/usr/bin/python3
"""asyncssh servers for the SSH client's algorithm tests.

argv[1] is a JSON list of servers: {"name", "kex", "host_key", "cipher", "mac", "refuse"}, each
algorithm field naming the only one that server allows (empty: asyncssh's defaults). Every
server listens on its own loopback port, printed as "PORT <name> <port>"; "LISTENING 0" follows
once all are up. Authentication: an empty password, unless "refuse". Channels: "direct-tcpip"
channels echo what they read until EOF.
"""
import asyncio
import json
import sys
import warnings

warnings.filterwarnings("ignore")
import asyncssh  # noqa: E402


class EchoSession(asyncssh.SSHTCPSession):
    def connection_made(self, chan):
        self._chan = chan

    def data_received(self, data, datatype):
        self._chan.write(data)

    def eof_received(self):
        self._chan.write_eof()
        return True


class Server(asyncssh.SSHServer):
    def __init__(self, refuse):
        self._refuse = refuse

    def begin_auth(self, username):
        return True

    def password_auth_supported(self):
        return True

    def validate_password(self, username, password):
        return not self._refuse and password == ""

    def connection_requested(self, dest_host, dest_port, orig_host, orig_port):
        return EchoSession()


def host_key(algorithm):
    if algorithm.startswith("rsa-sha2-"):
        key = asyncssh.generate_private_key("ssh-rsa", key_size=2048)
    else:
        key = asyncssh.generate_private_key(algorithm or "ssh-ed25519")
    keypair = asyncssh.load_keypairs([key])[0]
    if algorithm:
        # An RSA key would offer every RSA signature algorithm.
        keypair.host_key_algorithms = [algorithm.encode()]
    return keypair


async def main():
    servers = []
    for spec in json.loads(sys.argv[1]):
        options = {}
        if spec.get("kex"):
            options["kex_algs"] = [spec["kex"]]
        if spec.get("cipher"):
            options["encryption_algs"] = [spec["cipher"]]
        if spec.get("mac"):
            options["mac_algs"] = [spec["mac"]]
        refuse = bool(spec.get("refuse"))
        server = await asyncssh.create_server(
            lambda refuse=refuse: Server(refuse), "127.0.0.1", 0,
            server_host_keys=[host_key(spec.get("host_key", ""))], **options)
        servers.append(server)
        print("PORT %s %d" % (spec["name"], server.sockets[0].getsockname()[1]), flush=True)
    print("LISTENING 0", flush=True)
    await asyncio.Event().wait()


asyncio.run(main())
