"""The HTTP engine seen from outside: fallback, cleaning, redirects, keep-alive and limits."""
import socket
import time

import pytest

from clients import announce_body, request

NOT_FOUND = b'{"type":"ERR","message":"Endpoint not found"}'


def raw(port, data, read_all=True, timeout=10):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        out = b""
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                out += chunk
                if not read_all and b"\r\n\r\n" in out:
                    break
        except socket.timeout:
            pass
        return out


def test_fallback_answer(server):
    r = request(server.port, "GET", "/channel/nothing")
    assert r.status == 404
    assert r.header("Content-Type") == "application/json; charset=utf-8"
    assert r.body == NOT_FOUND


@pytest.mark.parametrize("method,path", [
    ("GET", "/channel/prepare"),
    ("PUT", "/channel/show"),
    ("OPTIONS", "/channel/show"),
    ("GET", "/Channel/show"),
    ("GET", "/channel/subscribe/"),
    ("GET", "/channel/publish/abc/def"),
    ("GET", "/channel/show/a%2Fb"),
])
def test_unknown_endpoints(server, method, path):
    r = request(server.port, method, path)
    assert (r.status, r.body) == (404, NOT_FOUND)


def test_head_gets_404_without_body(server):
    out = raw(server.port, b"HEAD /channel/show HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    head, _, body = out.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 404 ") and body == b""


@pytest.mark.parametrize("method,path,status,location", [
    ("POST", "/channel/prepare/", 307, "/channel/prepare"),
    ("GET", "/channel/show/", 301, "/channel/show"),
    ("GET", "/channel/show/abc/?x=1", 301, "/channel/show/abc?x=1"),
    ("PATCH", "/channel/edit/abc/", 307, "/channel/edit/abc"),
])
def test_trailing_slash_redirects(server, method, path, status, location):
    r = request(server.port, method, path)
    assert (r.status, r.header("Location")) == (status, location)


def test_redirect_with_forwarded_prefix(server):
    r = request(server.port, "GET", "/channel/show/", headers={"X-Forwarded-Prefix": "/relay//x/"})
    assert (r.status, r.header("Location")) == (301, "/relay/x/channel/show")


def test_redirect_location_cannot_inject_a_header(server):
    out = raw(server.port, b"GET /channel/show/a%0d%0aSet-Cookie:%20x=1/ HTTP/1.1\r\nHost: x\r\n"
                           b"Connection: close\r\n\r\n")
    head = out.partition(b"\r\n\r\n")[0]
    assert head.startswith(b"HTTP/1.1 301 ")
    assert b"\r\nSet-Cookie" not in head
    assert b"Location: /channel/show/a%0D%0ASet-Cookie:%20x=1" in head


@pytest.mark.parametrize("path", ["/channel//show", "/channel/./x/../show"])
def test_cleaned_paths_are_served(server, path):
    r = request(server.port, "GET", path)
    assert r.status == 200 and r.body == b'{"channels":null}'


def test_keep_alive_serves_several_requests(server):
    req = b"GET /channel/nothing HTTP/1.1\r\nHost: x\r\n\r\n"
    out = raw(server.port, req * 3 + b"GET /channel/nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    assert out.count(b"HTTP/1.1 404 ") == 4
    assert out.count(NOT_FOUND) == 4


def test_expect_continue_is_answered(server):
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as s:
        s.sendall(b"POST /channel/prepare HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\n"
                  b"Expect: 100-continue\r\n\r\n")
        first = s.recv(65536)
        assert first.startswith(b"HTTP/1.1 100 Continue\r\n")
        s.sendall(b"{}")
        rest = first.partition(b"\r\n\r\n")[2]
        while b"listeners" not in rest:
            rest += s.recv(65536)
        assert b"HTTP/1.1 200 " in rest


@pytest.mark.parametrize("path,status", [("/channel/nothing", 404), ("/channel/prepare/", 307)])
def test_unmatched_request_leaves_its_body_unread(server, path, status):
    # No 100 Continue and no waiting for the 64 MiB: the answer comes at once and ends the
    # connection, whose unread body cannot be skipped.
    r, closed = announce_body(server.port, "POST", path, 64 << 20, sent=b"x" * 1000)
    assert r.status == status and r.header("Connection") == "close"
    assert closed


def test_server_limits(server):
    big_head = b"GET /channel/show HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * (70 * 1024) + b"\r\n\r\n"
    assert raw(server.port, big_head).startswith(b"HTTP/1.1 431 ")
    big_body = b"POST /channel/prepare HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % (65 * 1024 * 1024)
    assert raw(server.port, big_body).startswith(b"HTTP/1.1 413 ")
    assert raw(server.port, b"NOT HTTP AT ALL\r\n\r\n").startswith(b"HTTP/1.1 400 ")
    # The server still answers afterwards.
    assert request(server.port, "GET", "/channel/nothing").status == 404


def test_chunked_body_arriving_in_pieces(server):
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as s:
        s.sendall(b"POST /channel/prepare HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
                  b"2\r\n{}\r\n")
        for piece in [b"0\r\n", b"\r", b"\n"]:
            s.sendall(piece)
            time.sleep(0.05)
        out = b""
        while b"listeners" not in out:
            chunk = s.recv(65536)
            assert chunk, out
            out += chunk
        assert out.startswith(b"HTTP/1.1 200 ")


def test_endless_chunk_extension_is_refused(server):
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as s:
        s.sendall(b"POST /channel/prepare HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n1;")
        answer = b""
        try:
            for _ in range(200):
                s.sendall(b"a" * 4096)
        except (BrokenPipeError, ConnectionResetError):
            pass
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                answer += chunk
        except (ConnectionResetError, socket.timeout):
            pass
        assert answer.startswith(b"HTTP/1.1 400 ")
