"""The gateway simulator (testbed/gateway_sim, a C++ program of the build): it joins a room of the room
server as the gateway's user, answers the members' media requests over nodrix connections and streams a
Matroska file made here with ffmpeg. List "room" before "gateway" in --peers. Control API: gateway_sim/README.md.

Settings (environment): KELO_GATEWAY_SIM_BIN (the program; default: the newest build under build/),
KELO_GATEWAY_ROOM (default "gateway-room"), KELO_GATEWAY_USER (default "gateway"), KELO_GATEWAY_OFFSET_PERIOD_MS
and KELO_GATEWAY_CLOCK_SKEW_MS (latency offsets from the start from a clock that far behind, default 5000; the demo),
KELO_GATEWAY_CHANNELS (the channels it publishes, e.g. "track_video0,track_video1,track_audio0" for two cameras;
default: the program's own), KELO_GATEWAY_P2P ("g:s1,s2": also its peer-to-peer side, the stream rooms g_s1, g_s2
and the gateway's own room g; g must differ from the room and user above). They are read when the testbed goes
up; a gateway started again (start, restart) runs with the same ones."""
import glob
import json
import os
import time
import urllib.request

from . import common

# 1280x720 30 fps H.264 (constrained baseline, no B-frames, a key frame every 30 frames) and 48 kHz Opus.
FFMPEG_ARGS = ["-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30", "-f", "lavfi", "-i",
               "sine=frequency=440:sample_rate=48000", "-t", "10", "-c:v", "libx264", "-profile:v", "baseline",
               "-bf", "0", "-g", "30", "-keyint_min", "30", "-sc_threshold", "0", "-pix_fmt", "yuv420p",
               "-preset", "ultrafast", "-c:a", "libopus", "-ar", "48000", "-ac", "2", "-f", "matroska"]


def find_program():
    explicit = os.environ.get("KELO_GATEWAY_SIM_BIN")
    if explicit:
        return explicit
    root = os.path.dirname(common.TESTBED_ROOT)
    found = glob.glob(os.path.join(root, "build", "*", "testbed", "gateway_sim", "gateway_sim"))
    if not found:
        raise RuntimeError("gateway_sim is not built: cmake --build build/<preset> --target gateway_sim")
    return max(found, key=os.path.getmtime)


class Gateway:
    def setup(self, ctx, env):
        if "KELO_ROOM_URL" not in env:
            raise RuntimeError("gateway needs the room server: list room before gateway in --peers")
        clip = ctx.path("gateway", "clip.mkv")
        if not os.path.exists(clip):
            common.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y"] + FFMPEG_ARGS + [clip])
        received = ctx.path("gateway", "received", "x")[:-2]
        control = common.free_port()
        info = {"control": control, "program": find_program(), "clip": clip, "received": received,
                "room": os.environ.get("KELO_GATEWAY_ROOM", "gateway-room"),
                "user": os.environ.get("KELO_GATEWAY_USER", "gateway"), "room_url": env["KELO_ROOM_URL"],
                "channels": os.environ.get("KELO_GATEWAY_CHANNELS", ""), "p2p": os.environ.get("KELO_GATEWAY_P2P", ""),
                # Kept with the rest, so that a gateway started again (start, restart) runs as it first did.
                "offset_period_ms": os.environ.get("KELO_GATEWAY_OFFSET_PERIOD_MS", ""),
                "clock_skew_ms": os.environ.get("KELO_GATEWAY_CLOCK_SKEW_MS", "5000")}
        if info["p2p"] and info["p2p"].split(":", 1)[0] in (info["room"], info["user"]):
            raise RuntimeError("KELO_GATEWAY_P2P names the gateway's room or user; its own room would clash")
        env.update({"KELO_GATEWAY_CONTROL_PORT": str(control), "KELO_GATEWAY_ROOM": info["room"],
                    "KELO_GATEWAY_USER": info["user"], "KELO_GATEWAY_FILE": clip,
                    "KELO_GATEWAY_RECORD_DIR": received})
        if info["p2p"]:
            env["KELO_GATEWAY_P2P"] = info["p2p"]
        return info

    def start(self, ctx, info, env):
        # With the broker in the testbed the simulator also speaks MQTT under its user id.
        mqtt = ["--mqtt-port", env["KELO_MQTT_PORT"]] if env.get("KELO_MQTT_PORT") else []
        if info.get("offset_period_ms"):
            mqtt += ["--offset-period-ms", info["offset_period_ms"], "--clock-skew-ms", info["clock_skew_ms"]]
        extra = []
        if info.get("channels"):
            extra += ["--channels", info["channels"]]
        if info.get("p2p"):
            extra += ["--p2p", info["p2p"]]
        return common.spawn(ctx, "gateway", [
            info["program"], "--room-url", info["room_url"], "--room-id", info["room"], "--user-id", info["user"],
            "--file", info["clip"], "--record-dir", info["received"], "--control-port", str(info["control"])] + mqtt +
            extra, env=env)

    def wait_ready(self, ctx, info, env):
        common.wait_tcp(info["control"], pid=info["pid"])
        bound = common.scaled(15)
        deadline = time.time() + bound
        while time.time() < deadline:
            if self._joined(info, "/health") and (not info.get("p2p") or self._joined(info, "/p2p/state")):
                return
            time.sleep(0.05)
        raise RuntimeError("gateway did not join its rooms within %.0f s" % bound)

    @staticmethod
    def _joined(info, path):
        """True when the control answer says joined: /health, or every room of /p2p/state."""
        try:
            with urllib.request.urlopen("http://127.0.0.1:%d%s" % (info["control"], path), timeout=2) as r:
                answer = json.load(r)
        except (OSError, ValueError):
            return False
        if "rooms" in answer:
            return bool(answer["rooms"]) and all(room.get("joined") for room in answer["rooms"])
        return bool(answer.get("joined"))


PEER = Gateway()
