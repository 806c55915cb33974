"""The access log, token masking and the engine's debug output."""
import json
import re
import socket

import pytest

from clients import RawWS, prepare, publish, request, wait_listeners

ACCESS = re.compile(r"^\[SWITCHBOARD\] (\d{4}/\d\d/\d\d - \d\d:\d\d:\d\d) \| (\d{3}) \| ([ 0-9.a-zµ]{13}) \| "
                    r"(.{15}) \| (.{7})  (.*)$")


def access_lines(server):
    return [ACCESS.match(l) for l in server.log_text().split("\n") if l.startswith("[SWITCHBOARD] ")]


def wait_access(server, n):
    import time
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        lines = access_lines(server)
        if len(lines) >= n:
            return lines
        time.sleep(0.02)
    raise AssertionError(server.log_text())


def test_one_line_per_request_and_none_for_redirects(server_factory):
    s = server_factory(extra={"managementProtect": "true"})
    request(s.port, "GET", "/channel/nothing")
    request(s.port, "GET", "/channel/show", source="127.0.0.2")
    request(s.port, "GET", "/channel/show/")                       # redirect: no line
    with socket.create_connection(("127.0.0.1", s.port)) as c:      # unparsable: no line
        c.sendall(b"BOGUS\r\n\r\n")
        c.recv(100)
    request(s.port, "GET", "/channel/show?search=a&b=c")
    lines = wait_access(s, 3)
    # A line is written once its answer has gone out, so lines of back-to-back requests may swap.
    assert sorted((m.group(2), m.group(5).strip(), m.group(6)) for m in lines) == [
        ("200", "GET", "/channel/show?search=a&b=c"),
        ("403", "GET", "/channel/show"),
        ("404", "GET", "/channel/nothing"),
    ]
    assert all(m is not None for m in lines)
    assert "\x1b[" not in "".join(m.group(0) for m in lines)   # standard output is a file


def test_tokens_never_reach_the_access_log(server):
    ch = prepare(server.port)
    ws = RawWS(server.port, ch["subscriber_token"])
    wait_listeners(server.port, ch["publisher_token"], 1)
    publish(server.port, ch["publisher_token"], "x")
    request(server.port, "PATCH", f"/channel/edit/{ch['publisher_token']}", body="{}")
    request(server.port, "GET", f"/channel/show/{ch['publisher_token']}/")   # redirect line in debug only
    lines = wait_access(server, 5)
    text = server.log_text()
    paths = [m.group(6) for m in lines]
    assert "/channel/subscribe/:subscriberToken" in paths
    assert "/channel/publish/:publisherToken" in paths
    assert "/channel/edit/:publisherToken" in paths
    assert "/channel/show/:publisherToken" in paths
    sub = [m for m in lines if m.group(6) == "/channel/subscribe/:subscriberToken"][0]
    assert sub.group(2) == "200"
    access = "\n".join(m.group(0) for m in lines)
    assert ch["publisher_token"] not in access and ch["subscriber_token"] not in access
    ws.close()


def json_access_paths(server, n):
    import time
    deadline = time.monotonic() + 10
    while True:
        objs = [json.loads(l) for l in server.log_text().split("\n") if l.startswith("{")]
        access = [(o["method"], o["path"]) for o in objs if o["log"] == "access"]
        if len(access) >= n or time.monotonic() > deadline:
            return access
        time.sleep(0.02)


@pytest.mark.parametrize("layout", ["text", "json"])
def test_tokens_masked_on_requests_that_match_no_route(server_factory, layout):
    server = server_factory(extra={"logFormat": layout})
    ch = prepare(server.port)
    pub, sub = ch["publisher_token"], ch["subscriber_token"]
    cases = [
        ("GET", f"/channel/publish/{pub}", "/channel/publish/:publisherToken"),
        ("HEAD", f"/channel/show/{pub}", "/channel/show/:publisherToken"),
        ("GET", f"/channel/subscribe/{sub}/x", "/channel/subscribe/:subscriberToken/x"),
        ("PUT", f"/channel//edit/{pub}/", "/channel/edit/:publisherToken/"),
        ("GET", f"/channel/show/{pub}/a?search=b", "/channel/show/:publisherToken/a?search=b"),
        # The fixed part in another letter case matches no route and still hides the token.
        ("POST", f"/channel/Publish/{pub}", "/channel/Publish/:publisherToken"),
        ("GET", f"/Channel/show/{pub}", "/Channel/show/:publisherToken"),
        ("GET", f"/CHANNEL/subscribe/{sub}", "/CHANNEL/subscribe/:subscriberToken"),
        ("PATCH", f"/channel/EDIT/{pub}?a=1", "/channel/EDIT/:publisherToken?a=1"),
        ("HEAD", "/channel/show", "/channel/show"),          # the listing: no token
        ("GET", "/channel/shows/abc", "/channel/shows/abc"),  # no token route: as received
    ]
    for method, path, _ in cases:
        assert request(server.port, method, path).status == 404
    if layout == "text":
        shown = [(m.group(5).strip(), m.group(6)) for m in wait_access(server, 1 + len(cases))]
    else:
        shown = json_access_paths(server, 1 + len(cases))
    # Lines of requests on different connections may be written in either order: the
    # prepare's line is left out by what it is, not by its place.
    shown.remove(("POST", "/channel/prepare"))
    assert sorted(shown) == sorted((method, want) for method, _, want in cases)
    text = server.log_text()
    assert pub not in text and sub not in text


@pytest.mark.parametrize("headers,client", [
    ({"X-Forwarded-For": " 10.0.0.1 , 10.0.0.2"}, "10.0.0.1"),
    ({"X-Real-Ip": " 10.9.9.9 "}, "10.9.9.9"),
    ({}, "127.0.0.1"),
])
def test_client_address(server, headers, client):
    request(server.port, "GET", "/channel/nothing", headers=headers)
    [m] = wait_access(server, 1)
    assert m.group(4).strip() == client


def test_debug_mode_lines(server_factory):
    s = server_factory(extra={"managementProtect": "true"}, env={"SWITCHBOARD_MODE": ""})
    s.wait_log(f"Listening and serving HTTP on :{s.port}")
    request(s.port, "GET", f"/channel/show/abc/")
    s.wait_log("redirecting request 301: /channel/show/:publisherToken/ --> /channel/show/:publisherToken")
    text = s.log_text()
    routes = re.findall(r"\] (GET|POST|DELETE|PATCH) +(/channel\S*) +--> (\S+) \((\d+) handlers\)", text)
    assert [r[1] for r in routes] == ["/channel/subscribe/:subscriberToken", "/channel/prepare", "/channel/show",
                                      "/channel/show/:publisherToken", "/channel/publish/:publisherToken",
                                      "/channel/publish/:publisherToken", "/channel/edit/:publisherToken"]
    assert [r[3] for r in routes] == ["3", "4", "4", "4", "4", "4", "4"]
    # The allowed list comes after the subscribe route's line and before the management routes.
    assert text.index("/channel/subscribe/:subscriberToken") < text.index("[127.0.0.1 127.0.0.1") < \
        text.index("/channel/prepare")


def test_release_mode_prints_no_debug_line(server_factory):
    s = server_factory(env={"SWITCHBOARD_MODE": "release"})
    request(s.port, "GET", "/channel/show/abc/")
    request(s.port, "GET", "/channel/nothing")
    wait_access(s, 1)
    assert "-debug]" not in s.log_text()


def test_no_colour_on_a_pipe_and_with_dumb_terminal():
    import os
    import subprocess
    import tempfile
    import threading
    from conftest import BIN, launch_on_free_port, write_config
    for env in [{}, {"TERM": "dumb"}]:
        runs = []

        def launch(port):
            cfg = write_config(tempfile.mkdtemp(), port)
            proc = subprocess.Popen([BIN, "-configPath", cfg], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                    stdin=subprocess.DEVNULL, env=dict(os.environ, SWITCHBOARD_MODE="release", **env))
            lines = []
            reader = threading.Thread(target=lambda: lines.extend(proc.stdout), daemon=True)
            reader.start()
            runs.append((reader, lines))
            return proc, lambda: (reader.join(5), b"".join(lines))[1]

        port, proc, listening = launch_on_free_port(launch)
        reader, lines = runs[-1]
        try:
            assert listening
            request(port, "GET", "/channel/nothing")
            import time
            deadline = time.monotonic() + 10
            while not any(l.startswith(b"[SWITCHBOARD] ") for l in lines) and time.monotonic() < deadline:
                time.sleep(0.02)
        finally:
            proc.kill()
            proc.wait()
        reader.join(5)
        access = [l for l in lines if l.startswith(b"[SWITCHBOARD] ")]
        assert len(access) == 1 and b"\x1b[" not in access[0]
        # The program's own log keeps its colours.
        assert any(l.startswith(b"\x1b[36m") for l in lines)
