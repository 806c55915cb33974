"""logFormat json: every line on standard output is one JSON object (process log, access log and
the engine's debug lines), with no escape sequence; an unknown layout stops the start."""
import json
import re
import socket
import subprocess

import pytest

from clients import RawWS, prepare, publish, read_reply, wait_listeners
from conftest import BIN, write_config

RFC3339 = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d$")
KEYS = {
    "process": {"log", "time", "level", "record", "function", "message"},
    "access": {"log", "time", "status", "latency", "latency_ns", "client_ip", "method", "path",
               "errors"},
    "debug": {"log", "time", "message"},
}


def objects(server):
    lines = server.stdout().split(b"\n")
    assert lines[-1] == b"", server.log_text()
    out = []
    for line in lines[:-1]:
        assert b"\x1b" not in line, line
        obj = json.loads(line)
        assert set(obj) == KEYS[obj["log"]], obj
        assert RFC3339.match(obj["time"]), obj
        out.append(obj)
    return out


def test_every_stdout_line_is_a_json_object(server_factory):
    server = server_factory(extra={"logFormat": "json"}, env={"SWITCHBOARD_MODE": "debug"})
    ch = prepare(server.port)
    ws = RawWS(server.port, ch["subscriber_token"])
    wait_listeners(server.port, ch["publisher_token"], 1)
    # A text with a line feed, an escape sequence, a byte that is not UTF-8 and a C1 control.
    assert publish(server.port, ch["publisher_token"], b"a\n\x1b[31m\xff\xc2\x9b2J").status == 200
    ws.recv_frame()
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as c:
        c.sendall(b"GET /nowhere\xffx?q=1 HTTP/1.1\r\nHost: localhost\r\n\r\n")
        assert read_reply(c).status == 404
    server.wait_log('"path":"/nowhere', timeout=10)

    objs = objects(server)
    process = [o for o in objs if o["log"] == "process"]
    assert [o["record"] for o in process] == list(range(1, len(process) + 1))
    assert process[:3] == [
        dict(process[0], level="DEBUG", function="InitLogger", message="Debug level is: DEBUG"),
        dict(process[1], level="DEBUG", function="InitLogger", message="Logger started"),
        dict(process[2], level="DEBUG", function="Init", message="Setup complete"),
    ]
    assert any(o["level"] == "INFO" and o["function"] == "main" and
               o["message"] == f"Server started on :{server.port}" for o in process)
    assert any(o["message"] == "PUSH routine received data: a%0A%1B[31m%FF%C2%9B2J" for o in process)

    debug = [o["message"] for o in objs if o["log"] == "debug"]
    assert debug[0].startswith("[WARNING] Running in \"debug\" mode."), debug
    assert f"Listening and serving HTTP on :{server.port}" in debug
    assert any(m.startswith("POST   /channel/prepare ") for m in debug), debug

    access = [o for o in objs if o["log"] == "access"]
    by_path = {o["path"]: o for o in access}
    assert by_path["/channel/prepare"]["status"] == 200
    assert by_path["/channel/prepare"]["method"] == "POST"
    assert by_path["/channel/prepare"]["client_ip"] == "127.0.0.1"
    assert by_path["/channel/publish/:publisherToken"]["status"] == 200
    assert by_path["/channel/subscribe/:subscriberToken"]["method"] == "GET"
    assert isinstance(by_path["/channel/prepare"]["latency_ns"], int)
    assert by_path["/channel/prepare"]["errors"] == []
    # A byte that is not UTF-8 in the path, escaped as in the text layout.
    assert by_path["/nowhere%FFx?q=1"]["status"] == 404, by_path
    # Tokens never reach the log.
    text = server.log_text()
    assert ch["publisher_token"] not in text and ch["subscriber_token"] not in text
    ws.close()


def test_text_is_the_default_and_an_unknown_layout_stops_the_start(tmp_path):
    for value, status, err in [
        ('"xml"', 2, b'logFormat must be "text" or "json", got "xml"\n'),
        ("JSON", 2, b'logFormat must be "text" or "json", got "JSON"\n'),
    ]:
        cfg = write_config(str(tmp_path), 0, {"logFormat": value})
        run = subprocess.run([BIN, "-configPath", cfg], capture_output=True, timeout=30,
                             env={"SWITCHBOARD_MODE": "release", "PATH": "/usr/bin:/bin"})
        assert (run.returncode, run.stderr, run.stdout) == (status, err, b""), value


@pytest.mark.parametrize("value", ["text", '""'])
def test_text_layout_by_name_or_empty(server_factory, value):
    server = server_factory(extra={"logFormat": value, "logLevel": 1})
    server.wait_log("Server started on")
    assert re.match(rb"^\d\d:\d\d:\d\d\.\d{3} main \xe2\x96\xb6 INFO 001\x1b\[0m Server started on ",
                    server.stdout()), server.stdout()
