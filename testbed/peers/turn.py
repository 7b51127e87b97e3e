"""coturn on 127.0.0.1: TURN and STUN over UDP and TCP on one port, long-term credentials with a user and
password made for this run, relayed addresses on 127.0.0.1 inside a port block of its own (loopback peers
allowed, since every test peer lives there). The password is written to the environment file and to
coturn's configuration (mode 0600), never to a command line."""
import os
import random
import secrets
import socket

from . import common

REALM = "kelo.test"
USER = "kelo"
# Users "kelo-1" ... of the same password, for a test that reads coturn's shared log for its own
# allocations (the log names the user on each line) while other tests use coturn beside it.
OWN_USERS = 4
RELAY_PORTS = 200


def free_port_block(n):
    """The first port of n consecutive UDP ports that are free now (outside Linux's ephemeral range)."""
    for _ in range(50):
        base = random.randrange(20000, 32000 - n)
        socks = []
        try:
            for port in range(base, base + n, 7):  # a sample is enough to skip blocks in use
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                socks.append(s)
                s.bind(("127.0.0.1", port))
            return base
        except OSError:
            continue
        finally:
            for s in socks:
                s.close()
    raise RuntimeError("no free block of %d UDP ports" % n)


class Turn:
    def setup(self, ctx, env):
        port = self.free_udp_tcp_port()
        relay_min = free_port_block(RELAY_PORTS)
        password = secrets.token_hex(16)
        conf = ctx.path("turn", "turnserver.conf")
        names = [USER] + ["%s-%d" % (USER, i) for i in range(1, OWN_USERS + 1)]
        users = "".join("user=%s:%s\n" % (name, password) for name in names)
        fd = os.open(conf, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write("listening-ip=127.0.0.1\nrelay-ip=127.0.0.1\nlistening-port=%d\n"
                    "min-port=%d\nmax-port=%d\n"
                    "lt-cred-mech\n%srealm=%s\nfingerprint\n"
                    "no-tls\nno-dtls\nno-cli\nno-rfc5780\nno-software-attribute\n"
                    "allow-loopback-peers\nno-multicast-peers\n"
                    "relay-threads=2\nverbose\nuserdb=%s\npidfile=%s\nlog-file=stdout\nsimple-log\nno-stdout-log\n"
                    % (port, relay_min, relay_min + RELAY_PORTS - 1, users, REALM,
                       ctx.path("turn", "turndb"), ctx.path("turn", "turnserver.pid")))
        env.update({"KELO_TURN_HOST": "127.0.0.1", "KELO_TURN_PORT": str(port),
                    "KELO_TURN_USER": USER, "KELO_TURN_PASSWORD": password, "KELO_TURN_REALM": REALM,
                    "KELO_TURN_RELAY_MIN_PORT": str(relay_min),
                    "KELO_TURN_RELAY_MAX_PORT": str(relay_min + RELAY_PORTS - 1),
                    "KELO_TURN_LOG": os.path.join(ctx.logs, "turn.log")})
        return {"conf": conf, "port": port}

    @staticmethod
    def free_udp_tcp_port():
        for _ in range(50):
            port = common.free_port()
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                try:
                    s.bind(("127.0.0.1", port))
                    return port
                except OSError:
                    continue
        raise RuntimeError("no port free for both TCP and UDP")

    def start(self, ctx, info, env):
        return common.spawn(ctx, "turn", ["turnserver", "-c", info["conf"]])

    def wait_ready(self, ctx, info, env):
        common.wait_tcp(info["port"], pid=info["pid"])


PEER = Turn()
