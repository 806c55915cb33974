"""The admin listener: health, readiness and metrics on a port of their own."""
import json
import shutil
import socket
import subprocess
import time

import pytest

from clients import RawWS, close_channel, prepare, publish, read_to_end, request, wait_listeners
from conftest import BIN, checks_dynamic_types, free_port, listening_ports, start_server
from hookserver import HookServer

PROMTOOL = shutil.which("promtool")


def admin_server(server_factory, env=None, **extra):
    # Another process may take the admin port between the probe and the bind: the server then
    # ends at start, and is started again with another.
    for attempt in range(5):
        admin = free_port()
        try:
            s = server_factory(extra={"adminPort": admin, **extra}, env=env)
        except AssertionError as e:
            if "address already in use" not in str(e):
                raise
            continue
        s.admin = admin
        deadline = time.monotonic() + 10
        while admin not in listening_ports(s.pid) and s.proc.poll() is None:
            assert time.monotonic() < deadline, s.log_text()
            time.sleep(0.02)
        if s.proc.poll() is None:
            return s
        assert b"address already in use" in s.stdout() + s.stderr(), s.log_text()
    raise AssertionError("the admin listener never got a port of its own")


def get(s, path, method="GET"):
    return request(s.admin, method, path)


def metrics(s):
    """The samples of /metrics as {"name{labels}": value}."""
    r = get(s, "/metrics")
    assert r.status == 200
    out = {}
    for line in r.body.decode().splitlines():
        if line and not line.startswith("#"):
            key, value = line.rsplit(" ", 1)
            out[key] = float(value)
    return out


def wait_metric(s, key, want, timeout=10.0):
    deadline = time.monotonic() + timeout
    while True:
        got = metrics(s)
        if got.get(key) == want:
            return got
        assert time.monotonic() < deadline, f"{key} is {got.get(key)}, wanted {want}"
        time.sleep(0.02)


def test_routes(server_factory):
    s = admin_server(server_factory)
    cases = [
        ("GET", "/healthz", 200, "text/plain; charset=utf-8", b"ok\n"),
        ("GET", "/readyz", 200, "text/plain; charset=utf-8", b"ready\n"),
        ("GET", "/readyz?verbose", 200, "text/plain; charset=utf-8", b"ready\n"),
        ("HEAD", "/healthz", 200, "text/plain; charset=utf-8", b""),
        ("GET", "/", 404, "text/plain; charset=utf-8", b"404 page not found\n"),
        ("GET", "/channel/prepare", 404, "text/plain; charset=utf-8", b"404 page not found\n"),
        ("POST", "/metrics", 405, "text/plain; charset=utf-8", b"405 method not allowed\n"),
    ]
    for method, path, status, ctype, body in cases:
        r = get(s, path, method)
        assert (r.status, r.header("Content-Type"), r.body) == (status, ctype, body), (method, path)
    assert get(s, "/metrics", "POST").header("Allow") == "GET, HEAD"
    assert get(s, "/healthz", "HEAD").header("Content-Length") == "3"
    r = get(s, "/metrics")
    assert r.header("Content-Type") == "text/plain; version=0.0.4; charset=utf-8"
    assert b"# TYPE switchboard_subscribers gauge\n" in r.body
    # The main port knows none of the admin routes.
    assert request(s.port, "GET", "/healthz").status == 404


def test_keep_alive_connection_serves_many_requests(server_factory):
    s = admin_server(server_factory)
    with socket.create_connection(("127.0.0.1", s.admin), timeout=10) as c:
        c.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n" * 3)
        got = b""
        while got.count(b"ok\n") < 3:
            chunk = c.recv(65536)
            assert chunk, got
            got += chunk
    assert got.count(b"HTTP/1.1 200 OK\r\n") == 3


def test_unreadable_requests_get_400_and_close(server_factory):
    s = admin_server(server_factory)
    chunked = b"GET /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
    cases = [
        ("chunk size far above the body limit", chunked + b"ffffffff\r\n"),
        ("the same, with chunk data still arriving", chunked + b"ffffffff\r\n" + b"x" * 20000),
        ("chunk size that is no number", chunked + b"zz\r\n"),
        ("length above the body limit", b"GET /healthz HTTP/1.1\r\nHost: x\r\n"
                                        b"Content-Length: 1000000\r\n\r\n"),
        ("no request line", b"BOGUS\r\n\r\n"),
        # A sound request before the refused one on the same connection keeps its answer.
        ("after a sound request", b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n" + chunked
         + b"ffffffff\r\n"),
    ]
    for name, data in cases:
        with socket.create_connection(("127.0.0.1", s.admin), timeout=10) as c:
            c.sendall(data)
            got = read_to_end(c)
        want = (b"HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                b"Cache-Control: no-store\r\nConnection: close\r\nContent-Length: 16\r\n\r\n"
                b"400 bad request\n")
        if name == "after a sound request":
            assert got.startswith(b"HTTP/1.1 200 OK\r\n") and got.count(b"ok\n") == 1, got
            got = got[got.index(b"ok\n") + 3:]
        assert got == want, name
    assert get(s, "/healthz").status == 200


@pytest.mark.skipif(PROMTOOL is None, reason="promtool (Debian package prometheus) is not installed")
def test_metrics_pass_promtool(server_factory):
    s = admin_server(server_factory)
    hook = HookServer()
    try:
        ch = prepare(s.port, json.dumps({"subscriber_message_hook_url": hook.url + "/h"}))
        ws = RawWS(s.port, ch["subscriber_token"])
        wait_listeners(s.port, ch["publisher_token"], 1)
        publish(s.port, ch["publisher_token"], "x")
        body = get(s, "/metrics").body
        p = subprocess.run([PROMTOOL, "check", "metrics"], input=body, capture_output=True,
                           timeout=60)
        assert p.returncode == 0, (p.stdout, p.stderr, body)
        assert p.stdout == b"" and p.stderr == b"", (p.stdout, p.stderr)
        ws.close()
    finally:
        hook.close()


def test_counters_follow_traffic(server_factory):
    s = admin_server(server_factory)
    hook = HookServer(routes={"/bad": (500, [])})
    try:
        before = metrics(s)
        assert before["switchboard_channels"] == 0 and before["switchboard_subscribers"] == 0
        assert 0 < before["process_open_fds"] < before["process_max_fds"]

        ch = prepare(s.port, json.dumps({"subscriber_message_hook_url": hook.url + "/ok"}))
        other = prepare(s.port, json.dumps({"subscriber_message_hook_url": hook.url + "/bad"}))
        subs = [RawWS(s.port, ch["subscriber_token"]) for _ in range(2)]
        wait_listeners(s.port, ch["publisher_token"], 2)
        bad = RawWS(s.port, other["subscriber_token"])
        wait_listeners(s.port, other["publisher_token"], 1)
        assert RawWS(s.port, "no-such-token").status == 404
        assert request(s.port, "GET", f"/channel/subscribe/{ch['subscriber_token']}").status == 400

        m = metrics(s)
        assert m["switchboard_channels"] == 2
        assert m["switchboard_subscribers"] == 3
        assert m["switchboard_handshakes_accepted_total"] == 3
        assert m['switchboard_handshakes_refused_total{reason="token"}'] == 1
        assert m['switchboard_handshakes_refused_total{reason="handshake"}'] == 1

        assert publish(s.port, ch["publisher_token"], "hello").status == 200
        for ws in subs:
            assert ws.recv_frame() == (True, 1, b"hello")
        m = wait_metric(s, "switchboard_deliveries_total", 2)
        assert m["switchboard_publishes_total"] == 1
        assert m["switchboard_publish_bytes_total"] == 5
        assert m["switchboard_delivery_bytes_total"] == 10

        subs[0].send_text(b"abc")
        bad.send_text(b"de")
        hook.wait(2)
        m = wait_metric(s, 'switchboard_hook_posts_total{outcome="other_status"}', 1)
        m = wait_metric(s, 'switchboard_hook_posts_total{outcome="2xx"}', 1)
        assert m["switchboard_subscriber_texts_total"] == 2
        assert m["switchboard_subscriber_text_bytes_total"] == 5
        assert m['switchboard_hook_posts_total{outcome="failed"}'] == 0
        assert m['switchboard_hook_posts_total{outcome="dropped",reason="bytes"}'] == 0
        assert m['switchboard_hook_posts_total{outcome="dropped",reason="waited"}'] == 0
        assert m["switchboard_hook_posts_in_flight"] == 0

        assert close_channel(s.port, ch["publisher_token"]).status == 200
        m = wait_metric(s, "switchboard_subscriber_closes_total", 2)
        assert m["switchboard_close_requests_total"] == 1
        assert m["switchboard_channels"] == 1
        bad.close()
        wait_metric(s, "switchboard_subscriber_closes_total", 3)
        m = wait_metric(s, "switchboard_subscribers", 0)  # lowered as each connection ends
        assert all(v == 0 for k, v in m.items() if k.startswith("switchboard_accept_errors_total"))
    finally:
        hook.close()


def test_admin_requests_write_no_log_line(server_factory):
    s = admin_server(server_factory, logLevel=3)
    # Debug mode as well: the engine's debug lines stay out of the admin listener too.
    d = admin_server(server_factory, env={"SWITCHBOARD_MODE": "debug"}, logLevel=3)
    for srv in (s, d):
        request(srv.port, "GET", "/nowhere")  # the main port's access log still runs
        srv.wait_log("/nowhere")
        before = srv.stdout(), srv.stderr()
        for path in ("/healthz", "/readyz", "/metrics", "/nowhere"):
            deadline = time.monotonic() + 10
            while True:
                try:
                    get(srv, path)
                    break
                except OSError:
                    assert time.monotonic() < deadline
                    time.sleep(0.02)
        time.sleep(0.3)
        assert (srv.stdout(), srv.stderr()) == before


def test_address_setting(server_factory):
    s = admin_server(server_factory, adminAddress="::1")
    r = request(s.admin, "GET", "/healthz", addr="::1", source="::1")
    assert (r.status, r.body) == (200, b"ok\n")
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", s.admin), timeout=2).close()
    assert f"Admin server started on [::1]:{s.admin}" in s.log_text()


@pytest.mark.parametrize("extra, message", [
    ({"adminPort": 70000}, b"adminPort must be a whole number from 0 to 65535, got 70000\n"),
    ({"adminPort": -1}, b"adminPort must be a whole number from 0 to 65535, got -1\n"),
    ({"adminPort": 9, "adminAddress": "localhost"},
     b'adminAddress must be one IP address, got "localhost"\n'),
])
def test_bad_settings_stop_start_up(extra, message):
    s = start_server(extra=extra, wait=False)
    try:
        assert s.proc.wait(timeout=20) == 2
        assert s.stderr() == message
    finally:
        s.stop()


def test_taken_admin_port_ends_the_process():
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        s = start_server(extra={"adminPort": port}, wait=False)
        try:
            assert s.proc.wait(timeout=20) == 1
            assert f"listen tcp 127.0.0.1:{port}: bind: address already in use" in s.log_text()
        finally:
            s.stop()


def test_without_the_setting_only_the_main_port_listens(server):
    assert listening_ports(server.pid) == {server.port}
    assert "Admin server" not in server.log_text()


def test_descriptor_limit_counts_as_an_accept_error(server_factory, tmp_path):
    if checks_dynamic_types(BIN):
        pytest.skip("UBSan's type check cannot run without free descriptors")
    # A hard limit the server cannot raise, a few descriptors above what it holds when idle (one
    # event loop per CPU): connections beyond it fail to be accepted.
    probe = admin_server(server_factory)
    limit = int(metrics(probe)["process_open_fds"]) + 8
    probe.stop()
    wrapper = tmp_path / "limited"
    wrapper.write_text(f'#!/bin/sh\nexec prlimit --nofile={limit}:{limit} {BIN} "$@"\n')
    wrapper.chmod(0o755)
    admin = free_port()
    s = server_factory(extra={"adminPort": admin}, binary=str(wrapper))
    s.admin = admin
    m = metrics(s)
    assert m["process_max_fds"] == limit
    assert m["process_open_fds"] < limit
    clients = []
    try:
        for _ in range(limit + 16):
            clients.append(socket.create_connection(("127.0.0.1", s.port), timeout=10))
        time.sleep(0.5)  # the listener meets the limit and waits
    finally:
        for c in clients:
            c.close()
    # The listener goes on once descriptors are free again; only then is the admin port asked.
    deadline = time.monotonic() + 20
    while True:
        try:
            assert request(s.port, "GET", "/nowhere", timeout=2).status == 404
            break
        except OSError:
            assert time.monotonic() < deadline
            time.sleep(0.05)
    m = metrics(s)
    assert m['switchboard_accept_errors_total{kind="descriptors"}'] >= 1
    assert m['switchboard_accept_errors_total{kind="memory"}'] == 0
