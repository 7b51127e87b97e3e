"""An RTMP receiver: nginx with Debian's RTMP module, application "live", recording every stream it
receives as FLV into the folder KELO_RTMP_RECORD_DIR (one file per publish: <stream>-<unix time>.flv).
A file being recorded carries nginx's write lock (fcntl); the lock goes when the publish ends."""
import os

from . import common

MODULE = "/usr/lib/nginx/modules/ngx_rtmp_module.so"


class Rtmp:
    def setup(self, ctx, env):
        (port,) = common.free_ports(1)
        records = ctx.path("rtmp", "records", "x")[:-2]
        os.makedirs(records, exist_ok=True)
        conf = ctx.path("rtmp", "nginx.conf")
        with open(conf, "w") as f:
            f.write("daemon off;\nmaster_process off;\nworker_processes 1;\n"
                    "pid %s;\nerror_log %s info;\nload_module %s;\n"
                    "events { worker_connections 64; }\n"
                    "rtmp {\n  server {\n    listen 127.0.0.1:%d;\n"
                    "    application live {\n      live on;\n      record all;\n"
                    "      record_path %s;\n      record_unique on;\n      record_lock on;\n    }\n  }\n}\n"
                    % (ctx.path("rtmp", "nginx.pid"), os.path.join(ctx.logs, "rtmp_error.log"), MODULE, port,
                       records))
        env.update({"KELO_RTMP_PORT": str(port), "KELO_RTMP_URL": "rtmp://127.0.0.1:%d/live" % port,
                    "KELO_RTMP_RECORD_DIR": records})
        return {"conf": conf, "prefix": ctx.path("rtmp", "x")[:-2], "port": port}

    def start(self, ctx, info, env):
        return common.spawn(ctx, "rtmp", ["nginx", "-p", info["prefix"], "-c", info["conf"]])

    def wait_ready(self, ctx, info, env):
        common.wait_tcp(info["port"], pid=info["pid"])


PEER = Rtmp()
