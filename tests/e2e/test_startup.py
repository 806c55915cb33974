"""Start-up: command line, configuration files, the first log lines and a failing listener."""
import json
import os
import re
import socket
import subprocess
import tempfile
import time

import pytest

from clients import RawWS, prepare, publish, request, wait_listeners
from conftest import BIN, listening_ports, start_server
from hookserver import HookServer

ESC = b"\x1b"


def run_to_end(args, cwd=None, env=None, timeout=20):
    full_env = dict(os.environ, SWITCHBOARD_MODE="release", TZ="UTC")
    full_env.update(env or {})
    p = subprocess.run([BIN] + args, cwd=cwd or tempfile.mkdtemp(), env=full_env,
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
    return p.returncode, p.stdout, p.stderr


def usage():
    return (f"Usage of {BIN}:\n  -configPath string\n    \tPath to config file "
            f"(default \"config.yml\")\n").encode()


@pytest.mark.parametrize("args,prefix", [
    (["-h"], b""),
    (["--help"], b""),
    (["-nope"], b"flag provided but not defined: -nope\n"),
    (["-configPath"], b"flag needs an argument: -configPath\n"),
    (["-=x"], b"bad flag syntax: -=x\n"),
])
def test_command_line_stops(args, prefix):
    rc, out, err = run_to_end(args)
    assert rc == 2
    assert out == b""
    assert err == prefix + usage()


@pytest.mark.parametrize("name,message", [
    ("", b'Config File "config" Not Found in "[]"\n'),
    ("settings", b'Unsupported Config Type ""\n'),
    ("config.YML", b'Unsupported Config Type "YML"\n'),
])
def test_config_file_stops(name, message):
    rc, out, err = run_to_end(["-configPath=" + name])
    assert (rc, out, err) == (2, b"", message)


def test_missing_file_and_parse_error():
    d = tempfile.mkdtemp()
    rc, _, err = run_to_end(["-configPath", "absent.yml"], cwd=d)
    assert rc == 2 and err == b"open absent.yml: no such file or directory\n"
    with open(os.path.join(d, "empty.json"), "w"):
        pass
    rc, _, err = run_to_end(["-configPath", "empty.json"], cwd=d)
    assert rc == 2 and err.startswith(b"While parsing config: ")


def test_unknown_mode_stops_before_anything():
    rc, out, err = run_to_end(["-h"], env={"SWITCHBOARD_MODE": "fast"})
    assert rc == 2 and out == b"" and b"fast" in err


@pytest.mark.parametrize("line,message", [
    ("pingInterval: 0", b"pingInterval must be a whole number of seconds of at least 1, got 0\n"),
    ("pingInterval: 315360001", b"pingInterval must be a whole number of seconds of at most 315360000, got 315360001\n"),
    ("pingInterval: 9223372036854775807",
     b"pingInterval must be a whole number of seconds of at most 315360000, got 9223372036854775807\n"),
    ("hookConnectionsPerHost: 0", b"hookConnectionsPerHost must be a whole number of at least 1, got 0\n"),
    ("hookOrder: fifo", b'hookOrder must be "any" or "subscriber", got "fifo"\n'),
    ("shutdownGracePeriod: -1",
     b"shutdownGracePeriod must be a whole number of seconds from 0 to 315360000, got -1\n"),
    ("shutdownGracePeriod: 315360001",
     b"shutdownGracePeriod must be a whole number of seconds from 0 to 315360000, got 315360001\n"),
])
def test_setting_out_of_range_stops(line, message):
    d = tempfile.mkdtemp()
    with open(os.path.join(d, "c.yml"), "w") as f:
        f.write(line + "\n")
    rc, out, err = run_to_end(["-configPath", "c.yml"], cwd=d)
    assert (rc, out, err) == (2, b"", message)


def test_largest_ping_interval_sends_no_ping_at_once(server_factory):
    s = server_factory(extra={"pingInterval": 315360000})
    ch = prepare(s.port)
    ws = RawWS(s.port, ch["subscriber_token"])
    wait_listeners(s.port, ch["publisher_token"], 1)
    publish(s.port, ch["publisher_token"], "first")
    assert ws.recv_frame() == (True, 0x1, b"first")   # no ping came before the text
    ws.close()


LINE = re.compile(rb"^(\x1b\[\d+m)?\d\d:\d\d:\d\d\.\d\d\d (\S+) \xe2\x96\xb6 (\w{4}) ([0-9a-f]{3,})\x1b\[0m (.*)$")


def log_lines(raw):
    return [LINE.match(line).groups() for line in raw.split(b"\n") if line]


def test_first_lines_at_debug_level(server_factory):
    s = server_factory(extra={"logLevel": 3})
    s.wait_log("Server started on")
    lines = log_lines(s.stdout())
    assert [(l[1], l[2], l[3], l[4]) for l in lines[:4]] == [
        (b"InitLogger", b"DEBU", b"001", b"Debug level is: DEBUG"),
        (b"InitLogger", b"DEBU", b"002", b"Logger started"),
        (b"Init", b"DEBU", b"003", b"Setup complete"),
        (b"main", b"INFO", b"004", f"Server started on :{s.port}".encode()),
    ]
    assert lines[0][0] == b"\x1b[36m" and lines[3][0] is None


def test_info_level_starts_with_server_line(server_factory):
    s = server_factory(extra={"logLevel": 1})
    s.wait_log("Server started on")
    first = s.stdout().split(b"\n")[0]
    assert not first.startswith(ESC)
    assert log_lines(first)[0][1:] == (b"main", b"INFO", b"001", f"Server started on :{s.port}".encode())


def test_critical_level_writes_nothing(server_factory):
    s = server_factory(extra={"logLevel": 2})
    assert request(s.port, "GET", "/channel/nothing").status == 404
    # Only the access log, which is not the program's log, reaches standard output.
    s.wait_log("/channel/nothing")
    assert [l for l in s.stdout().split(b"\n") if l and not l.startswith(b"[SWITCHBOARD] ")] == []


@pytest.mark.parametrize("fmt,template", [
    ("yaml", "port: {port}\nmanagementProtect: no\n"),
    ("json", '{{"Port": {port}, "managementProtect": false}}'),
    ("toml", "PORT = {port}\nmanagementProtect = false\n"),
    ("hcl", "port = {port}\nmanagementProtect = false\n"),
    ("properties", "port={port}\nmanagementProtect=false\n"),
])
def test_every_format_sets_the_port(fmt, template):
    s = start_server(fmt=fmt, text=lambda port: template.format(port=port))
    try:
        assert request(s.port, "GET", "/channel/show").status == 200
    finally:
        s.stop()


def run_on_taken_port(settings, env=None):
    """Runs the server on a port another socket listens on; gives the port and the results."""
    with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as blocker:
        blocker.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        blocker.bind(("::", 0))
        blocker.listen()
        port = blocker.getsockname()[1]
        d = tempfile.mkdtemp()
        with open(os.path.join(d, "c.yml"), "w") as f:
            f.write(f"port: {port}\n{settings}")
        return (port,) + run_to_end(["-configPath", "c.yml"], cwd=d, env=env)


def test_port_taken_ends_with_critical_line():
    port, rc, out, err = run_on_taken_port("logLevel: 1\n")
    assert rc == 1
    lines = log_lines(out)
    assert lines[0][4] == f"Server started on :{port}".encode()
    crit = lines[-1]
    assert crit[0] == b"\x1b[35m" and crit[1:3] == (b"main", b"CRIT")
    assert b"address already in use" in crit[4]


def test_port_taken_in_debug_mode_reports_the_error_before_the_critical_line():
    port, rc, out, err = run_on_taken_port("managementProtect: true\n", env={"SWITCHBOARD_MODE": ""})
    error = f"listen tcp :{port}: bind: address already in use"
    assert rc == 1
    assert err == f"[SWITCHBOARD-debug] [ERROR] {error}\n".encode()
    lines = out.decode().split("\n")
    assert lines[-1] == ""
    order = [next(i for i, l in enumerate(lines) if needle in l) for needle in [
        "Setup complete", "[WARNING] Running in \"debug\" mode", "/channel/subscribe/:subscriberToken",
        f"127.0.0.1:{port} 127.0.0.1:{port}", "/channel/edit/:publisherToken",
        f"Server started on :{port}", f"Listening and serving HTTP on :{port}"]]
    assert order == sorted(order)
    assert lines[order[-1]] == f"[SWITCHBOARD-debug] Listening and serving HTTP on :{port}"
    assert order[-1] == len(lines) - 3     # right before the CRITICAL line, the last one
    crit = log_lines(lines[-2].encode())[0]
    assert crit[1:3] == (b"main", b"CRIT") and crit[4] == error.encode()


def listening_port(pid, timeout=20.0):
    """The TCP port on which the process listens, read from /proc."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        ports = listening_ports(pid)
        if ports:
            return min(ports)
        time.sleep(0.02)
    raise AssertionError("the server never listened")


def test_port_zero_with_protection_admits_the_port_it_got(server_factory):
    s = server_factory(text="port: 0\nmanagementProtect: true\nlogLevel: 3\n", wait=False)
    port = listening_port(s.pid)
    s.wait_log("Server started on :0")
    assert request(port, "GET", "/channel/show", host=f"127.0.0.1:{port}").status == 200
    assert request(port, "GET", "/channel/show", host="127.0.0.1:0").status == 403
    assert f"\x1b[0m [127.0.0.1 127.0.0.1 127.0.0.1:{port} 127.0.0.1:{port} " in s.log_text()


def test_one_thread_per_cpu_serves_requests_and_subscribers(server_factory):
    # One event loop per CPU the server may run on, each its own thread, serves HTTP and
    # WebSocket connections alike (the hook client's thread starts with the first hook POST).
    s = server_factory()
    ch = prepare(s.port)
    conns = [RawWS(s.port, ch["subscriber_token"]) for _ in range(4)]
    wait_listeners(s.port, ch["publisher_token"], 4)
    assert publish(s.port, ch["publisher_token"], "x").status == 200
    for c in conns:
        assert c.recv_frame() == (True, 0x1, b"x")
    assert len(os.listdir(f"/proc/{s.pid}/task")) == len(os.sched_getaffinity(0))


def thread_cpus(pid):
    """The CPUs each thread of the process may run on, by thread id."""
    cpus = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        cpus[int(tid)] = frozenset(os.sched_getaffinity(int(tid)))
    return cpus


def test_each_loop_is_bound_to_a_cpu_of_its_own_and_the_hook_thread_to_none(server_factory):
    # The server inherits this process's CPUs; each loop thread keeps to one of them, a different
    # one each, while the hook thread (started by a loop thread) may use them all.
    allowed = frozenset(os.sched_getaffinity(0))
    s = server_factory()
    # The port takes connections before the last loop thread has started and bound itself.
    deadline = time.monotonic() + 10
    while True:
        loops = thread_cpus(s.pid)
        bound = sorted(len(c) for c in loops.values()) == [1] * len(allowed)
        if bound or time.monotonic() > deadline:
            break
        time.sleep(0.02)
    assert sorted(len(c) for c in loops.values()) == [1] * len(allowed)
    assert frozenset().union(*loops.values()) == allowed
    h = HookServer()
    try:
        ch = prepare(s.port, json.dumps({"subscriber_message_hook_url": h.url + "/hook"}))
        ws = RawWS(s.port, ch["subscriber_token"])
        wait_listeners(s.port, ch["publisher_token"], 1)
        ws.send_text(b"hi")
        h.wait(1)
        others = {tid: c for tid, c in thread_cpus(s.pid).items() if tid not in loops}
        assert list(others.values()) == [allowed]
    finally:
        h.close()
