"""Subscriber texts relayed to the channel's hook URL."""
import json
import os
import ssl
import subprocess
import tempfile
import threading
import time

import pytest

from clients import RawWS, frame, prepare, request, wait_listeners
from hookserver import HookServer
from test_admin import admin_server, wait_metric


@pytest.fixture
def hook():
    h = HookServer()
    yield h
    h.close()


def channel_with_hook(port, url, tag=None):
    body = {"subscriber_message_hook_url": url}
    if tag is not None:
        body["tag"] = tag
    return prepare(port, json.dumps(body))


def subscribe(port, ch, n=1):
    conns = [RawWS(port, ch["subscriber_token"]) for _ in range(n)]
    wait_listeners(port, ch["publisher_token"], n)
    return conns


def test_text_is_posted_exactly(server, hook):
    ch = channel_with_hook(server.port, hook.url + "/hook")
    [ws] = subscribe(server.port, ch)
    server.wait_log("Started CALLBACK routine")
    ws.send_text(b"12345")
    ws.send_text(b"")
    reqs = hook.wait(2)
    by_body = {r[3]: r for r in reqs}
    method, path, headers, body = by_body[b"12345"]
    assert (method, path, body) == ("POST", "/hook", b"12345")
    assert headers["content-length"] == "5"
    assert "content-type" not in headers and "expect" not in headers
    assert "gzip" in headers.get("accept-encoding", "")
    assert by_body[b""][2]["content-length"] == "0"
    time.sleep(0.3)
    assert hook.count() == 2


def test_edit_applies_to_running_relay_workers_and_removal_drops(server, hook):
    other = HookServer()
    try:
        ch = channel_with_hook(server.port, hook.url + "/a")
        [ws] = subscribe(server.port, ch)
        r = request(server.port, "PATCH", f"/channel/edit/{ch['publisher_token']}",
                    body=json.dumps({"subscriber_message_hook_url": other.url + "/b"}))
        assert r.status == 200
        ws.send_text("after edit")
        assert other.wait(1)[0][1:4:2] == ("/b", b"after edit")
        request(server.port, "PATCH", f"/channel/edit/{ch['publisher_token']}", body="{}")
        ws.send_text("dropped")
        ws.send(frame(0x9, b"still open"))
        assert ws.recv_frame() == (True, 0xA, b"still open")
        time.sleep(0.3)
        assert hook.count() == 0 and other.count() == 1
    finally:
        other.close()


def test_hook_given_later_reaches_older_connections_through_newer_relay(server, hook):
    ch = prepare(server.port)
    [old] = subscribe(server.port, ch)
    request(server.port, "PATCH", f"/channel/edit/{ch['publisher_token']}",
            body=json.dumps({"subscriber_message_hook_url": hook.url + "/late"}))
    new = RawWS(server.port, ch["subscriber_token"])
    wait_listeners(server.port, ch["publisher_token"], 2)
    server.wait_log("Started CALLBACK routine")
    old.send_text("from old")
    assert hook.wait(1)[0][3] == b"from old"


@pytest.mark.parametrize("status,method,body", [
    (307, "POST", b"redirected"),
    (308, "POST", b"redirected"),
    (302, "GET", b""),
    (301, "GET", b""),
    (303, "GET", b""),
])
def test_redirects(server, status, method, body):
    h = HookServer(routes={"/first": (status, ["Location: /second"])})
    try:
        ch = channel_with_hook(server.port, h.url + "/first")
        [ws] = subscribe(server.port, ch)
        ws.send_text("redirected")
        reqs = h.wait(2)
        assert reqs[1][0:2] == (method, "/second")
        assert reqs[1][3] == body
    finally:
        h.close()


def test_server_error_is_not_retried(server):
    h = HookServer(routes={"/fail": (500, [])})
    try:
        ch = channel_with_hook(server.port, h.url + "/fail")
        [ws] = subscribe(server.port, ch)
        ws.send_text("once")
        h.wait(1)
        time.sleep(0.5)
        assert h.count() == 1
    finally:
        h.close()


def test_untrusted_certificate_drops_and_hangs_nothing(server, hook):
    d = tempfile.mkdtemp()
    cert, key = os.path.join(d, "c.pem"), os.path.join(d, "k.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "1", "-subj", "/CN=127.0.0.1"], check=True, capture_output=True)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    import socket
    raw = socket.create_server(("127.0.0.1", 0))
    port = raw.getsockname()[1]
    got = []

    def serve():
        raw.settimeout(10)
        try:
            conn, _ = raw.accept()
            try:
                with ctx.wrap_socket(conn, server_side=True) as tls:
                    got.append(tls.recv(65536))
            except (ssl.SSLError, OSError):
                pass
        except OSError:
            pass
    t = threading.Thread(target=serve, daemon=True)
    t.start()
    ch = channel_with_hook(server.port, f"https://127.0.0.1:{port}/secure")
    [ws] = subscribe(server.port, ch)
    ws.send_text("secret")
    t.join(10)
    assert got == []
    # The connection and the relay go on: a later text reaches a plain hook.
    request(server.port, "PATCH", f"/channel/edit/{ch['publisher_token']}",
            body=json.dumps({"subscriber_message_hook_url": hook.url + "/plain"}))
    ws.send_text("plain")
    assert hook.wait(1)[0][3] == b"plain"
    raw.close()


def test_posts_beyond_the_connection_bound_wait_for_a_free_connection(server_factory):
    server = server_factory(extra={"hookConnectionsPerHost": 2})
    h = HookServer(delay=0.2)
    try:
        ch = channel_with_hook(server.port, h.url + "/slow")
        [ws] = subscribe(server.port, ch)
        texts = [f"text {i}".encode() for i in range(6)]
        for t in texts:
            ws.send_text(t)
        assert sorted(r[3] for r in h.wait(6)) == sorted(texts)
        assert h.connections == 2
    finally:
        h.close()


def test_texts_of_one_connection_are_posted_in_the_order_they_arrived(server_factory):
    # Many relays of the channel, spread over the server's loops, and one hook connection: the
    # hook server sees the POSTs in the order they started.
    server = server_factory(extra={"hookConnectionsPerHost": 1})
    h = HookServer()
    try:
        ch = channel_with_hook(server.port, h.url + "/ordered")
        conns = subscribe(server.port, ch, 12)
        texts = [f"text {i}".encode() for i in range(80)]
        conns[0].sock.sendall(b"".join(frame(0x1, t) for t in texts))
        assert [r[3] for r in h.wait(len(texts))] == texts
        for c in conns:
            c.close()
    finally:
        h.close()


def test_a_receiver_serving_one_connection_with_a_backlog_of_one_gets_every_text(server):
    # Python's http.server: one connection at a time, each closed after its answer; a listen
    # backlog of 1 drops the connection attempts beyond it.
    import http.server

    got = []
    lock = threading.Lock()

    class Hook(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            body = self.rfile.read(int(self.headers["Content-Length"]))
            with lock:
                got.append(body)
            self.send_response(204)
            self.end_headers()

        def log_message(self, *args):
            pass

    class OneAtATime(http.server.HTTPServer):
        request_queue_size = 1

    receiver = OneAtATime(("127.0.0.1", 0), Hook)
    threading.Thread(target=receiver.serve_forever, daemon=True).start()
    try:
        ch = channel_with_hook(server.port, f"http://127.0.0.1:{receiver.server_port}/hook")
        [ws] = subscribe(server.port, ch)
        texts = [f"text {i}".encode() for i in range(100)]
        ws.sock.sendall(b"".join(frame(0x1, t) for t in texts))
        deadline = time.monotonic() + 50
        while time.monotonic() < deadline:
            with lock:
                if len(got) >= len(texts):
                    break
            time.sleep(0.05)
        with lock:
            assert sorted(got) == sorted(texts)
        ws.close()
    finally:
        receiver.shutdown()
        receiver.server_close()


def test_a_hook_redirect_cannot_drive_the_management_routes(server_factory, hook):
    # The hook sends every POST back to the server's own prepare route: the POST fails there
    # unsent, and no channel is made. The admin listener tells when the POST has ended, in
    # every build.
    server = admin_server(server_factory)
    hook.routes["/hook"] = (307, [f"Location: http://127.0.0.1:{server.port}/channel/prepare"])
    ch = channel_with_hook(server.port, hook.url + "/hook")
    [ws] = subscribe(server.port, ch)
    ws.send_text(b'{"tag": "planted"}')
    assert hook.wait(1)[0][1] == "/hook"
    m = wait_metric(server, 'switchboard_hook_posts_total{outcome="failed"}', 1)
    assert m["switchboard_hook_posts_in_flight"] == 0
    assert m["switchboard_channels"] == 1
    listing = json.loads(request(server.port, "GET", "/channel/show?search=planted").body)
    assert not listing["channels"]
    ws.close()


class RawHook:
    """Loopback listener that records each request's bytes exactly and answers 200."""

    def __init__(self, host="127.0.0.1", port=0):
        import socket
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, port))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.requests = []
        self.cond = threading.Condition()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        buf = b""
        with conn:
            while True:
                end = buf.find(b"\r\n\r\n")
                if end >= 0:
                    length = 0
                    for line in buf[:end].split(b"\r\n")[1:]:
                        name, _, value = line.partition(b":")
                        if name.lower() == b"content-length":
                            length = int(value)
                    if len(buf) >= end + 4 + length:
                        with self.cond:
                            self.requests.append(buf[:end + 4 + length])
                            self.cond.notify_all()
                        buf = buf[end + 4 + length:]
                        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
                        continue
                try:
                    chunk = conn.recv(65536)
                except OSError:
                    return
                if not chunk:
                    return
                buf += chunk

    def wait(self, n, timeout=10):
        with self.cond:
            self.cond.wait_for(lambda: len(self.requests) >= n, timeout)
            return list(self.requests)

    def close(self):
        self.sock.close()


HEAD_TAIL = b"User-Agent: Switchboard-Hook/1.0\r\nAccept-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello"


# The request bytes a hook receives, whichever HTTP client inside the server writes them.
@pytest.mark.parametrize("listen,url,head", [
    ("127.0.0.1", "http://127.0.0.1:{port}/hook", b"POST /hook HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"),
    ("127.0.0.1", "http://127.0.0.1:{port}", b"POST / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"),
    ("127.0.0.1", "http://127.0.0.1:{port}/a/b?x=1&y=%20z#frag",
     b"POST /a/b?x=1&y=%20z HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"),
    ("::1", "http://[::1]:{port}/v6", b"POST /v6 HTTP/1.1\r\nHost: [::1]:{port}\r\n"),
    ("127.0.0.1", "http://u:p@127.0.0.1:{port}/auth",
     b"POST /auth HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nAuthorization: Basic dTpw\r\n"),
    ("127.0.0.1", "http://localhost:{port}/name", b"POST /name HTTP/1.1\r\nHost: localhost:{port}\r\n"),
    ("127.83.0.80", "http://127.83.0.80/eighty", b"POST /eighty HTTP/1.1\r\nHost: 127.83.0.80\r\n"),
])
def test_hook_request_bytes(server, listen, url, head):
    try:
        hook = RawHook(listen, 80 if "eighty" in url else 0)
    except PermissionError:
        pytest.skip("binding port 80 is not allowed here")
    try:
        port = str(hook.port)
        ch = channel_with_hook(server.port, url.replace("{port}", port))
        [ws] = subscribe(server.port, ch)
        server.wait_log("Started CALLBACK routine")
        ws.send_text(b"hello")
        [raw] = hook.wait(1)
        assert raw == head.replace(b"{port}", port.encode()) + HEAD_TAIL
    finally:
        hook.close()


def test_subscriber_order_posts_each_connections_texts_one_at_a_time(server_factory):
    h = HookServer(delay=0.2)
    try:
        server = server_factory(extra={"hookOrder": "subscriber"})
        ch = channel_with_hook(server.port, h.url + "/ordered")
        a, b = subscribe(server.port, ch, 2)
        server.wait_log("Started CALLBACK routine", count=2)
        for i in range(4):
            a.send_text(f"a{i}")
            b.send_text(f"b{i}")
        reqs = h.wait(8)
        for who in "ab":
            assert [r[3] for r in reqs if r[3].startswith(who.encode())] == \
                [f"{who}{i}".encode() for i in range(4)]
        # One POST of each connection at a time, the two connections side by side.
        assert h.peak == 2
    finally:
        h.close()
