"""The room server (testbed/room_server.js): socket.io on "/lumolite" (plain, TLS with the test CA, TLS with a
self-signed certificate), the scheduling endpoints "/config" and "/usersig" on the plain and TLS ports, and its
HTTP control endpoint."""
import os
import subprocess

from . import common


class Room:
    def setup(self, ctx, env):
        ensure_node_modules()
        plain, tls, selfsigned, control = common.free_ports(4)
        env.update({
            "KELO_ROOM_HOST": "127.0.0.1",
            "KELO_ROOM_PORT": str(plain),
            "KELO_ROOM_TLS_PORT": str(tls),
            "KELO_ROOM_SELF_SIGNED_PORT": str(selfsigned),
            "KELO_ROOM_CONTROL_PORT": str(control),
            "KELO_ROOM_URL": "http://127.0.0.1:%d" % plain,
            "KELO_ROOM_TLS_URL": "https://127.0.0.1:%d" % tls,
            "KELO_SCHEDULE_URL": "http://127.0.0.1:%d" % plain,
            "KELO_SCHEDULE_TLS_URL": "https://127.0.0.1:%d" % tls,
        })
        return {"ports": [plain, tls, selfsigned, control]}

    def start(self, ctx, info, env):
        plain, tls, selfsigned, control = info["ports"]
        return common.spawn(ctx, "room", [
            "node", os.path.join(common.TESTBED_ROOT, "room_server.js"),
            "--port", str(plain), "--tls-port", str(tls), "--self-signed-port", str(selfsigned),
            "--control-port", str(control)], cwd=common.TESTBED_ROOT, env=env)

    def wait_ready(self, ctx, info, env):
        for port in info["ports"]:
            common.wait_tcp(port, pid=info["pid"])


def ensure_node_modules():
    """The pinned Node packages (npm ci), installed once when missing."""
    if os.path.isdir(os.path.join(common.TESTBED_ROOT, "node_modules", "socket.io")):
        return
    subprocess.run(["npm", "ci", "--no-audit", "--no-fund", "--loglevel=error"], cwd=common.TESTBED_ROOT,
                   check=True, stdout=subprocess.DEVNULL)


PEER = Room()
