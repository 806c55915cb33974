"""Fixtures that start the real server on a free loopback port and stop it by its process id."""
import json
import os
import signal
import socket
import subprocess
import tempfile
import time

import pytest

BIN = os.environ.get("SWITCHBOARD_BIN", os.path.join(os.path.dirname(__file__), "../../build/release/switchboard"))


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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


def wait_listening(port, proc, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.02)
    return False


def start_server(extra=None, env=None, fmt="yml", text=None, args=None, wait=True, port=None, binary=None):
    # A free port can be taken by a test running in parallel between the probe and the bind:
    # a server of ours that lost that race is started again on another port.
    for attempt in range(3):
        server = _start_server(extra, env, fmt, text, args, wait, port, binary)
        lost_race = (port is None and args is None and server.proc.poll() is not None
                     and b"address already in use" in server.stdout())
        if not lost_race or attempt == 2:
            break
        server.stop()
    if wait and not server.listening:
        server.stop()
        raise AssertionError(f"server did not start; stderr:\n{server.stderr()!r}\nstdout:\n{server.stdout()!r}")
    return server


def _start_server(extra, env, fmt, text, args, wait, port, binary):
    workdir = tempfile.mkdtemp(prefix="switchboard-e2e-")
    port = port or free_port()
    cfg = write_config(workdir, port, extra, fmt, text)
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
    server = Server(workdir, port, proc, out_path, err_path)
    server.listening = wait and wait_listening(port, proc)
    return server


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
