"""mosquitto with four listeners: anonymous, user and password, TLS (test CA) with user and password,
and TLS with a certificate for another host name (same CA, same users)."""
import os
import signal
import subprocess

from . import common

USER = os.environ.get("KELO_TEST_MQTT_USER", "testuser")
PASSWORD = os.environ.get("KELO_TEST_MQTT_PASSWORD", "testpass")


class Mosquitto:
    def setup(self, ctx, env):
        plain, auth, tls, tls_other = common.free_ports(4)
        passwd = ctx.path("mosquitto", "passwd")
        conf = ctx.path("mosquitto", "mosquitto.conf")
        open(passwd, "w").close()
        os.chmod(passwd, 0o600)
        subprocess.run(["mosquitto_passwd", "-b", passwd, USER, PASSWORD], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(conf, "w") as f:
            f.write("per_listener_settings true\nuser root\npersistence false\n"
                    "log_dest stdout\nlog_type error\nlog_type warning\nlog_type notice\nlog_type subscribe\n"
                    "log_timestamp true\n"
                    "listener %d 127.0.0.1\nallow_anonymous true\n"
                    "listener %d 127.0.0.1\nallow_anonymous false\npassword_file %s\n"
                    "listener %d 127.0.0.1\ncafile %s\ncertfile %s\nkeyfile %s\ntls_version tlsv1.2\n"
                    "allow_anonymous false\npassword_file %s\n"
                    "listener %d 127.0.0.1\ncafile %s\ncertfile %s\nkeyfile %s\ntls_version tlsv1.2\n"
                    "allow_anonymous false\npassword_file %s\n"
                    % (plain, auth, passwd, tls, env["KELO_CA_FILE"], env["KELO_SERVER_CERT"],
                       env["KELO_SERVER_KEY"], passwd, tls_other, env["KELO_CA_FILE"],
                       env["KELO_OTHER_HOST_CERT"], env["KELO_OTHER_HOST_KEY"], passwd))
        env.update({"KELO_MQTT_HOST": "127.0.0.1", "KELO_MQTT_PORT": str(plain),
                    "KELO_MQTT_AUTH_PORT": str(auth), "KELO_MQTT_TLS_PORT": str(tls),
                    "KELO_MQTT_TLS_OTHER_PORT": str(tls_other),
                    "KELO_MQTT_USER": USER, "KELO_MQTT_PASSWORD": PASSWORD})
        return {"conf": conf, "passwd": passwd, "ports": [plain, auth, tls, tls_other]}

    def start(self, ctx, info, env):
        # Line-buffered, so tests can read logs/mosquitto.log (e.g. "New connection from ...") as it happens.
        return common.spawn(ctx, "mosquitto", ["stdbuf", "-oL", "mosquitto", "-c", info["conf"]])

    def wait_ready(self, ctx, info, env):
        for port in info["ports"]:
            common.wait_tcp(port, pid=info["pid"])

    def add_user(self, ctx, info, user, password):
        subprocess.run(["mosquitto_passwd", "-b", info["passwd"], user, password], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if common.pid_alive(info.get("pid")):
            os.kill(info["pid"], signal.SIGHUP)


PEER = Mosquitto()
