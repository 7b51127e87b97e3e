"""Helpers shared by the peer definitions: ports, processes, certificates."""
import os
import signal
import socket
import subprocess
import time

TESTBED_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class Context:
    def __init__(self, d):
        self.dir = d
        self.logs = os.path.join(d, "logs")
        os.makedirs(self.logs, exist_ok=True)

    def path(self, *parts):
        p = os.path.join(self.dir, *parts)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        return p


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_ports(n):
    ports = set()
    while len(ports) < n:
        ports.add(free_port())
    return sorted(ports)


def scaled(seconds):
    """A wait that stands for "long enough", scaled by the tests' time factor (a sanitizer build on
    few cores starts its peers that much slower)."""
    try:
        factor = float(os.environ.get("KELO_TEST_TIME_SCALE") or 1)
    except ValueError:
        factor = 1.0
    return seconds * max(factor, 1.0)


def wait_tcp(port, timeout=15.0, pid=None, host="127.0.0.1"):
    timeout = scaled(timeout)
    deadline = time.time() + timeout
    while time.time() < deadline:
        if pid is not None and not pid_alive(pid):
            raise RuntimeError("process %s ended before port %d opened" % (pid, port))
        try:
            with socket.create_connection((host, port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("port %d did not open within %.0f s" % (port, timeout))


def spawn(ctx, name, argv, cwd=None, env=None):
    log = open(os.path.join(ctx.logs, name + ".log"), "ab")
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    p = subprocess.Popen(argv, cwd=cwd, env=full_env, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                         start_new_session=True)
    log.close()
    return p.pid


def pid_alive(pid):
    if not pid:
        return False
    try:
        wpid, _ = os.waitpid(pid, os.WNOHANG)
        if wpid == pid:
            return False
    except ChildProcessError:
        pass
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    try:  # a zombie is not alive
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def kill_pid(pid, grace=3.0):
    if not pid or not pid_alive(pid):
        return
    for sig in (signal.SIGCONT, signal.SIGTERM):
        try:
            os.killpg(pid, sig)
        except OSError:
            try:
                os.kill(pid, sig)
            except OSError:
                return
    deadline = time.time() + grace
    while time.time() < deadline and pid_alive(pid):
        time.sleep(0.05)
    if pid_alive(pid):
        try:
            os.killpg(pid, signal.SIGKILL)
        except OSError:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass


def run(argv, **kw):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, **kw)


def make_certs(ctx, env):
    """A test CA, a server certificate for localhost/127.0.0.1 signed by it, and a self-signed one."""
    d = ctx.path("certs", "x")[:-2]
    ca_key, ca_crt = os.path.join(d, "ca.key"), os.path.join(d, "ca.crt")
    srv_key, srv_csr, srv_crt = (os.path.join(d, n) for n in ("server.key", "server.csr", "server.crt"))
    ss_key, ss_crt = os.path.join(d, "selfsigned.key"), os.path.join(d, "selfsigned.crt")
    ext = os.path.join(d, "san.ext")
    if not os.path.exists(srv_crt):
        run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca_crt,
             "-days", "30", "-subj", "/CN=Kelo Test CA",
             "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
        run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", srv_key, "-out", srv_csr,
             "-subj", "/CN=localhost"])
        with open(ext, "w") as f:
            f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                    "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n")
        run(["openssl", "x509", "-req", "-in", srv_csr, "-CA", ca_crt, "-CAkey", ca_key, "-CAcreateserial",
             "-out", srv_crt, "-days", "30", "-extfile", ext])
        run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ss_key, "-out", ss_crt,
             "-days", "30", "-subj", "/CN=localhost",
             "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"])
        for k in (ca_key, srv_key, ss_key):
            os.chmod(k, 0o600)
    make_other_host_cert(d, ca_crt, ca_key)
    env.update({"KELO_OTHER_HOST_CERT": os.path.join(d, "otherhost.crt"),
                "KELO_OTHER_HOST_KEY": os.path.join(d, "otherhost.key")})
    env.update({"KELO_CA_FILE": ca_crt, "KELO_SERVER_CERT": srv_crt, "KELO_SERVER_KEY": srv_key,
                "KELO_SELF_SIGNED_CERT": ss_crt, "KELO_SELF_SIGNED_KEY": ss_key})


def make_other_host_cert(d, ca_crt, ca_key):
    """A certificate from the test CA for a host name no test connects to (other.invalid), so that
    clients checking the server's name must refuse it while its chain is trusted."""
    key, csr, crt = (os.path.join(d, n) for n in ("otherhost.key", "otherhost.csr", "otherhost.crt"))
    if os.path.exists(crt):
        return
    ext = os.path.join(d, "otherhost.ext")
    run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=other.invalid"])
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:other.invalid\nbasicConstraints=CA:FALSE\n"
                "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n")
    run(["openssl", "x509", "-req", "-in", csr, "-CA", ca_crt, "-CAkey", ca_key, "-CAcreateserial",
         "-out", crt, "-days", "30", "-extfile", ext])
    os.chmod(key, 0o600)
