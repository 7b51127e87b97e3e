"""The service simulator (testbed/service/sim.js) on the shared broker, with its control endpoint
and its refusing broker (answers every CONNECT with return code 4)."""
import json
import os
import time
import urllib.request

from . import common


class ServiceSim:
    def setup(self, ctx, env):
        if "KELO_MQTT_PORT" not in env:
            raise RuntimeError("sim needs mosquitto: list it before sim in --peers")
        control, refuse = common.free_ports(2)
        env.update({"KELO_SIM_CONTROL_PORT": str(control), "KELO_SIM_REFUSE_PORT": str(refuse),
                    "KELO_SIM_SERVICE_ID": "server"})
        return {"control": control, "refuse": refuse, "mqtt_port": int(env["KELO_MQTT_PORT"])}

    def start(self, ctx, info, env):
        script = os.path.join(common.TESTBED_ROOT, "service", "sim.js")
        if not os.path.isdir(os.path.join(common.TESTBED_ROOT, "node_modules", "mqtt")):
            raise RuntimeError("testbed/node_modules is missing: run npm ci in testbed/")
        return common.spawn(ctx, "sim", ["node", script, "--mqtt-port", str(info["mqtt_port"]),
                                         "--control-port", str(info["control"]),
                                         "--refuse-port", str(info["refuse"])],
                            cwd=common.TESTBED_ROOT)

    def wait_ready(self, ctx, info, env):
        common.wait_tcp(info["control"], pid=info["pid"])
        common.wait_tcp(info["refuse"], pid=info["pid"])
        bound = common.scaled(15)
        deadline = time.time() + bound
        while time.time() < deadline:
            try:
                with urllib.request.urlopen("http://127.0.0.1:%d/health" % info["control"], timeout=2) as r:
                    if json.load(r).get("mqtt"):
                        return
            except OSError:
                pass
            time.sleep(0.05)
        raise RuntimeError("sim did not connect to the broker within %.0f s" % bound)


PEER = ServiceSim()
