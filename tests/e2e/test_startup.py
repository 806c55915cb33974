"""Start-up: command line, configuration files, the first log lines and a failing listener."""
import os
import re
import socket
import subprocess
import tempfile

import pytest

from clients import request
from conftest import BIN, free_port, start_server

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


@pytest.mark.parametrize("key", ["pingInterval", "hookConnectionsPerHost"])
def test_setting_below_one_stops(key):
    d = tempfile.mkdtemp()
    with open(os.path.join(d, "c.yml"), "w") as f:
        f.write(f"{key}: 0\n")
    rc, out, err = run_to_end(["-configPath", "c.yml"], cwd=d)
    assert rc == 2 and out == b"" and key.encode() in err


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
    port = free_port()
    s = start_server(fmt=fmt, text=template.format(port=port), port=port)
    try:
        assert request(port, "GET", "/channel/show").status == 200
    finally:
        s.stop()


def test_port_taken_ends_with_critical_line():
    with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as blocker:
        blocker.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        blocker.bind(("::", 0))
        blocker.listen()
        port = blocker.getsockname()[1]
        d = tempfile.mkdtemp()
        with open(os.path.join(d, "c.yml"), "w") as f:
            f.write(f"port: {port}\nlogLevel: 1\n")
        rc, out, err = run_to_end(["-configPath", "c.yml"], cwd=d)
    assert rc == 1
    lines = log_lines(out)
    assert lines[0][4] == f"Server started on :{port}".encode()
    crit = lines[-1]
    assert crit[0] == b"\x1b[35m" and crit[1:3] == (b"main", b"CRIT")
    assert b"address already in use" in crit[4]
