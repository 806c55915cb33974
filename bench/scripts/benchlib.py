"""Small pieces the benchmark scripts share: a free loopback port, a server started in release
mode in a temporary folder, and a process's memory."""
import os
import socket
import subprocess
import tempfile
import time


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def status_kib(pid, field):
    """A kibibyte field of /proc/PID/status (VmRSS, VmHWM, ...); 0 when it is not there."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def start_server(binary, port, config, prefix=()):
    """Starts BINARY in release mode with the YAML CONFIG (the port line is added) in a new
    temporary folder, output to a file there; returns the process once the port answers.
    PREFIX goes before the command (e.g. taskset -c 0,1). Stop it with
    os.kill(proc.pid, signal.SIGKILL)."""
    workdir = tempfile.mkdtemp(prefix="switchboard-bench-")
    cfg = os.path.join(workdir, "config.yml")
    with open(cfg, "w") as f:
        f.write(f"port: {port}\n{config}")
    with open(os.path.join(workdir, "stdout"), "wb") as out:
        proc = subprocess.Popen([*prefix, os.path.abspath(binary), "-configPath", cfg], cwd=workdir,
                                stdout=out, stderr=subprocess.STDOUT,
                                env={**os.environ, "SWITCHBOARD_MODE": "release"})
    deadline = time.monotonic() + 20
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return proc
        except OSError:
            if proc.poll() is not None:
                raise RuntimeError("server did not start")
            if time.monotonic() > deadline:
                proc.kill()
                proc.wait()
                raise RuntimeError("server did not start")
            time.sleep(0.02)
