"""Fixtures that start the real server on a free loopback port and stop it by its process id."""
import json
import errno
import os
import random
import signal
import socket
import subprocess
import tempfile
import time

import pytest

BIN = os.environ.get("SWITCHBOARD_BIN", os.path.join(os.path.dirname(__file__), "../../build/release/switchboard"))


def _ephemeral_range():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(x) for x in f.read().split())
            return low, high
    except (OSError, ValueError):
        return 32768, 60999


def _bindable(port):
    """Whether PORT is free on every address of both families, as the server's wildcard bind
    needs it: a port held on ::1 alone is free for 127.0.0.1, yet the server could not take it."""
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            s.bind(("::", port))
            return s.getsockname()[1]
    except OSError as e:
        if e.errno == errno.EADDRINUSE:
            return 0
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                return 0
            return s.getsockname()[1]


def free_port():
    """A free port outside the kernel's range for outgoing connections: a port picked inside it
    could be taken by any client's connection (of a test running beside this one) before the
    server binds it."""
    low, high = _ephemeral_range()
    candidates = [p for p in range(10000, 65535) if not low <= p <= high]
    for _ in range(200):
        port = _bindable(random.choice(candidates))
        if port:
            return port
    return _bindable(0)


class Server:
    """One running server process; its standard output and error go to files."""

    def __init__(self, workdir, port, proc, out_path, err_path):
        self.workdir = workdir
        self.port = port
        self.proc = proc
        self.out_path = out_path
        self.err_path = err_path

    @property
    def pid(self):
        return self.proc.pid

    def stdout(self):
        with open(self.out_path, "rb") as f:
            return f.read()

    def stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read()

    def log_text(self):
        return self.stdout().decode("utf-8", "replace")

    def wait_log(self, needle, timeout=10.0, count=1):
        """Waits until the standard output holds `needle` at least `count` times."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.stdout().count(needle.encode() if isinstance(needle, str) else needle) >= count:
                return
            time.sleep(0.02)
        raise AssertionError(f"log never showed {needle!r} x{count}; log:\n{self.log_text()[-4000:]}")

    def stop(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGKILL)
            self.proc.wait(timeout=10)


def checks_dynamic_types(binary=BIN):
    """True for a build with UBSan's type check, which needs a free descriptor (a pipe) to read
    an object it has not seen yet: at the open-file limit it reports valid objects as broken."""
    with open(binary, "rb") as f:
        return b"__ubsan_handle_dynamic_type_cache_miss" in f.read()


def write_config(workdir, port, extra=None, fmt="yml", text=None):
    path = os.path.join(workdir, "config." + fmt)
    if text is None:
        settings = {"port": port, "pingInterval": 10, "logLevel": 3, "managementProtect": "false"}
        settings.update(extra or {})
        lines = []
        for k, v in settings.items():
            if isinstance(v, list):
                lines.append(f"{k}:")
                lines.extend(f"  - {json.dumps(item)}" for item in v)
            else:
                lines.append(f"{k}: {v}")
        text = "\n".join(lines) + "\n"
    with open(path, "w") as f:
        f.write(text)
    return path


def listening_ports(pid):
    """The TCP ports on which process `pid` itself holds a listening socket, read from /proc."""
    inodes = set()
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return set()
    for fd in fds:
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    ports = set()
    for table in ("/proc/net/tcp6", "/proc/net/tcp"):
        with open(table) as f:
            for row in f.readlines()[1:]:
                fields = row.split()
                if fields[3] == "0A" and fields[9] in inodes:
                    ports.add(int(fields[1].rsplit(":", 1)[1], 16))
    return ports


def wait_listening(port, proc, timeout=20.0):
    """True once `proc` listens on `port`; False when it exits first or the time is up.

    A connection alone does not tell: another process may listen on the port (it took the port
    between the probe and our server's bind), so the listening socket must be the process's own.
    """
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                pass
        except OSError:
            time.sleep(0.02)
            continue
        if port in listening_ports(proc.pid):
            return True
        time.sleep(0.02)
    return False


# Starts on a port another process took between the probe and the bind, at most this often.
START_ATTEMPTS = 5


def lost_port_race(proc, output):
    """Whether the process ended at start because its port was already taken."""
    return proc.poll() is not None and b"address already in use" in output


def launch_on_free_port(launch):
    """Calls launch(port) on a free port, and on another whenever the process it started lost
    its port to another process before binding it. launch gives (proc, output), output() being
    what the process has written; the result is the last (port, proc, listening).
    """
    for attempt in range(START_ATTEMPTS):
        port = free_port()
        proc, output = launch(port)
        listening = wait_listening(port, proc)
        if listening or attempt == START_ATTEMPTS - 1 or not lost_port_race(proc, output()):
            return port, proc, listening
        proc.wait(timeout=10)


def start_server(extra=None, env=None, fmt="yml", text=None, args=None, wait=True, port=None,
                 binary=None):
    """Starts the server with a configuration written from `extra` or given as `text` (a string,
    or a function of the port), on `port` or a free one; `binary` in place of the one under test.

    On a port of its own choosing, with the configuration of this harness and wait set, a
    server that lost its port to another process before binding it is started again on another
    one.
    """
    if port is None and args is None and wait:
        started = []

        def launch(free):
            started.append(_start_server(extra, env, fmt, text, args, free, binary))
            return started[-1].proc, lambda: started[-1].stdout() + started[-1].stderr()

        _, _, listening = launch_on_free_port(launch)
        server = started[-1]
    else:
        server = _start_server(extra, env, fmt, text, args, port or free_port(), binary)
        listening = wait and wait_listening(server.port, server.proc)
    server.listening = listening
    if wait and not listening:
        server.stop()
        raise AssertionError(f"server did not start; stderr:\n{server.stderr()!r}\nstdout:\n{server.stdout()!r}")
    return server


def _start_server(extra, env, fmt, text, args, port, binary):
    workdir = tempfile.mkdtemp(prefix="switchboard-e2e-")
    cfg = write_config(workdir, port, extra, fmt, text(port) if callable(text) else text)
    out_path = os.path.join(workdir, "stdout")
    err_path = os.path.join(workdir, "stderr")
    full_env = dict(os.environ)
    full_env.setdefault("SWITCHBOARD_MODE", "release")
    full_env.setdefault("TZ", "UTC")
    full_env.update(env or {})
    cmd = [binary or BIN] + (args if args is not None else ["-configPath", cfg])
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        proc = subprocess.Popen(cmd, stdout=out, stderr=err, stdin=subprocess.DEVNULL,
                                cwd=workdir, env=full_env)
    return Server(workdir, port, proc, out_path, err_path)


@pytest.fixture
def server_factory():
    started = []

    def factory(**kwargs):
        s = start_server(**kwargs)
        started.append(s)
        return s

    yield factory
    for s in started:
        s.stop()


@pytest.fixture
def server(server_factory):
    return server_factory()
