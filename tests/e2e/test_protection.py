"""Management routes restricted to allowed hosts and peers."""
import socket

import pytest

from clients import RawWS, announce_body, prepare, publish, read_reply, request, wait_listeners

REFUSED = b'{"type":"err","message":"Unauthorized"}'


@pytest.fixture
def protected(server_factory):
    return server_factory(extra={"managementProtect": "true"})


def host_table(port):
    return [
        (f"localhost:{port}", True), ("localhost", True), (f"127.0.0.1:{port}", True), ("127.0.0.1", True),
        (f"LOCALHOST:{port}", False), ("localhost:80", False), ("example.com", False),
    ]


def test_host_table(protected):
    for host, admitted in host_table(protected.port):
        r = request(protected.port, "GET", "/channel/show", host=host)
        if admitted:
            assert r.status == 200, host
        else:
            assert (r.status, r.body) == (403, REFUSED), host
            assert r.header("Content-Type") == "application/json; charset=utf-8"


def test_two_host_lines_are_refused_before_the_protection(protected):
    p = protected.port
    for hosts in [(f"127.0.0.1:{p}", "evil.example"), ("evil.example", f"127.0.0.1:{p}"),
                  (f"127.0.0.1:{p}", f"127.0.0.1:{p}")]:
        with socket.create_connection(("127.0.0.1", p), timeout=10) as s:
            s.sendall(("GET /channel/show HTTP/1.1\r\n" + "".join(f"Host: {h}\r\n" for h in hosts)
                       + "\r\n").encode())
            reply = read_reply(s)
            assert (reply.status, reply.header("Connection"), reply.body) == (400, "close", b"400 Bad Request")
    # Refused by the engine itself, as an unparsable request is: no access-log line.
    assert request(p, "GET", "/channel/show").status == 200
    protected.wait_log("/channel/show")
    assert protected.stdout().count(b"/channel/show") == 1


def test_allowed_list_logged(protected):
    p = protected.port
    text = protected.log_text()
    assert (f"[127.0.0.1 127.0.0.1 127.0.0.1:{p} 127.0.0.1:{p} 127.0.0.1 localhost 127.0.0.1:{p} localhost:{p}]"
            in text) or (f"[127.0.0.1 127.0.0.1 127.0.0.1:{p} 127.0.0.1:{p} ::1 localhost ::1:{p} localhost:{p}]" in text)


def test_foreign_peer_refused_even_with_forwarding_headers(protected):
    p = protected.port
    for headers in [{}, {"X-Forwarded-For": "127.0.0.1"}, {"X-Real-Ip": "127.0.0.1"}]:
        r = request(p, "GET", "/channel/show", host=f"localhost:{p}", source="127.0.0.2", headers=headers)
        assert (r.status, r.body) == (403, REFUSED)


def test_refused_requests_change_nothing(protected):
    p = protected.port
    r = request(p, "POST", "/channel/prepare", body="{}", source="127.0.0.2")
    assert r.status == 403
    assert request(p, "GET", "/channel/show?search=").body == b'{"channels":null}'
    ch = prepare(p)
    ws = RawWS(p, ch["subscriber_token"])
    wait_listeners(p, ch["publisher_token"], 1)
    assert publish(p, ch["publisher_token"], "nope", source="127.0.0.2").status == 403
    assert publish(p, ch["publisher_token"], "yes").status == 200
    assert ws.recv_frame()[2] == b"yes"


def test_refused_request_leaves_its_body_unread(protected):
    p = protected.port
    ch = prepare(p)
    ws = RawWS(p, ch["subscriber_token"])
    wait_listeners(p, ch["publisher_token"], 1)
    for expect in [True, False]:
        r, closed = announce_body(p, "POST", f"/channel/publish/{ch['publisher_token']}", 64 << 20,
                                  sent=b"x" * 1000, source="127.0.0.2", expect=expect)
        assert (r.status, r.body, r.header("Connection")) == (403, REFUSED, "close")
        assert closed
    assert publish(p, ch["publisher_token"], "yes").status == 200
    assert ws.recv_frame()[2] == b"yes"


def test_unprotected_routes_answer_foreign_peers(protected):
    p = protected.port
    ch = prepare(p)
    ws = RawWS(p, ch["subscriber_token"], addr="127.0.0.1")
    assert ws.status == 101
    sock = socket.create_connection(("127.0.0.1", p), source_address=("127.0.0.2", 0))
    sock.close()
    assert request(p, "GET", "/channel/nothing", source="127.0.0.2").status == 404
    assert request(p, "GET", "/channel/show/", source="127.0.0.2").status == 301


def test_subscribe_from_foreign_peer(protected):
    p = protected.port
    ch = prepare(p)
    s = socket.create_connection(("127.0.0.1", p), source_address=("127.0.0.2", 0), timeout=10)
    s.sendall((f"GET /channel/subscribe/{ch['subscriber_token']} HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n"
               "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
               "Sec-WebSocket-Version: 13\r\n\r\n").encode())
    assert s.recv(65536).startswith(b"HTTP/1.1 101 ")
    s.close()


@pytest.mark.parametrize("names,admitted", [
    (["nothing.invalid", "127.0.0.1"], True),
    (["nothing.invalid"], False),
    ([], False),
])
def test_allowed_names(server_factory, names, admitted):
    if names:
        s = server_factory(extra={"managementProtect": "true", "allowedHostnames": names})
    else:
        s = server_factory(extra={"managementProtect": "true", "allowedHostnames": "[]"})
    r = request(s.port, "GET", "/channel/show", host="127.0.0.1")
    assert r.status == (200 if admitted else 403)


def test_protection_off_admits_everyone(server_factory):
    s = server_factory(extra={"managementProtect": "false"})
    r = request(s.port, "GET", "/channel/show", host="example.com", source="127.0.0.2")
    assert r.status == 200


def test_ipv6_peer(server_factory):
    try:
        socket.create_server(("::1", 0), family=socket.AF_INET6).close()
    except OSError:
        pytest.skip("no IPv6 loopback")
    s = server_factory(extra={"managementProtect": "true", "allowedHostnames": ["::1"]})
    p = s.port
    assert request(p, "GET", "/channel/show", host="::1", addr="::1", source="::1").status == 200
    assert request(p, "GET", "/channel/show", host=f"::1:{p}", addr="::1", source="::1").status == 200
    assert request(p, "GET", "/channel/show", host=f"[::1]:{p}", addr="::1", source="::1").status == 403
    assert request(p, "GET", "/channel/show", host="::1", addr="127.0.0.1").status == 403
