"""examples/cluster-demo: one Redis and three nodes on loopback ports, its walk-through against the
server under test, and that it leaves no process or folder behind however it ends."""
import contextlib
import os
import re
import shutil
import signal
import subprocess

import pytest

from conftest import BIN, free_port

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "../.."))
DEMO = os.path.join(SOURCE, "examples/cluster-demo")

pytestmark = pytest.mark.skipif(
    shutil.which("redis-server") is None,
    reason="redis-server is not installed "
           "(Debian package 'redis-server'; scripts/bootstrap installs it)")


@contextlib.contextmanager
def demo(*args):
    """The demo run with ARGS against the server under test; killed by its id if still there at
    the end. A session of its own: whatever it starts stays in that session, so what it leaves
    behind is found by the session id alone."""
    proc = subprocess.Popen([DEMO, "--binary", BIN, *args], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=True)
    try:
        yield proc
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def wait_ready(proc):
    """What the demo printed up to its last line before it waits for Ctrl-C."""
    out = ""
    while "Ctrl-C stops" not in out:
        line = proc.stdout.readline()
        assert line, f"the demo ended early: {proc.stderr.read()}"
        out += line
    return out


def left_in_session(session):
    """The live processes (zombies aside) of session SESSION, as (pid, command)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                command = f.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        # After the command: state, ppid, pgrp, session.
        if int(fields[3]) == session and fields[0] != "Z":
            found.append((int(entry), command))
    return found


def started(output):
    """The demo's folder, and its processes' ports and pids, as it printed them."""
    folder = re.search(r"^Folder (\S+):", output, re.M).group(1)
    rows = re.findall(r"^(redis-server|node [ABC])\s+127\.0\.0\.1:(\d+)\s+pid (\d+)", output, re.M)
    return folder, [(name, int(port), int(pid)) for name, port, pid in rows]


def assert_nothing_left(proc, folder):
    assert left_in_session(proc.pid) == []
    assert not os.path.exists(folder)


def test_walkthrough_crosses_the_nodes_then_stops_all_it_started():
    with demo("--walkthrough") as proc:
        out, err = proc.communicate(timeout=120)
    assert proc.returncode == 0, err
    folder, procs = started(out)
    assert [name for name, _, _ in procs] == ["redis-server", "node A", "node B", "node C"]
    assert len({port for _, port, _ in procs}) == 4
    # The walk-through checks each step itself and ends 1 on the first that fails; these are
    # the lines a reader follows.
    for line in ['"tag":"demo","listeners":2}',
                 '{"type":"INF","message":"Successfully pushed data to subscriber"}',
                 "subscriber on node B got: Hello from node A",
                 "subscriber on node C got: Hello from node A",
                 '{"type":"OK","message":"Successfully closed connection"}',
                 "subscriber on node C: closed by the server (code 1005)",
                 "Walk-through done; stopping."]:
        assert line in out
    assert out.count('404 {"type":"ERR","message":"Publisher token not found"}') == 3
    assert_nothing_left(proc, folder)


def test_interrupt_stops_all_it_started_on_the_ports_given():
    redis_port = free_port()
    ports = [free_port() for _ in range(3)]
    while len(set(ports + [redis_port])) < 4:
        ports = [free_port() for _ in range(3)]
    with demo("--redis-port", str(redis_port), "--node-ports", ",".join(map(str, ports))) as proc:
        out = wait_ready(proc)
        folder, procs = started(out)
        assert [port for _, port, _ in procs] == [redis_port] + ports
        assert f"ws://127.0.0.1:{ports[1]}/channel/subscribe/$SUB" in out
        # Ctrl-C reaches the demo alone: the terminal's process group is the demo's, its
        # children each have a group of their own.
        for _, _, pid in procs:
            assert os.getpgid(pid) == pid
        os.kill(proc.pid, signal.SIGINT)
        rest, err = proc.communicate(timeout=30)
    assert (proc.returncode, rest.strip(), err) == (0, "Stopping.", "")
    assert_nothing_left(proc, folder)


def test_a_node_that_dies_ends_the_demo_and_the_rest_is_stopped():
    with demo() as proc:
        folder, procs = started(wait_ready(proc))
        node_b = procs[2][2]
        os.kill(node_b, signal.SIGKILL)
        _, err = proc.communicate(timeout=30)
    assert proc.returncode == 1
    assert err == f"cluster-demo: node B (pid {node_b}) ended with status -9\n"
    assert_nothing_left(proc, folder)
