"""Clients that misbehave: slow, oversized, cut short, never reading, flooding, malformed frames."""
import os
import resource
import socket
import struct
import sys
import threading
import time

import pytest

from clients import RawWS, frame, listeners, prepare, publish, read_reply, request, show, wait_listeners
from conftest import BIN, checks_dynamic_types, start_server

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "soak"))
from procstats import describe_fds, fd_count, rss_kib, wait_fds_at_most  # noqa: E402
from soak import sanitizer_reports  # noqa: E402

MIB = 1 << 20
LINGER_RESET = struct.pack("ii", 1, 0)
OK_PUSH = b'{"type":"INF","message":"Successfully pushed data to subscriber"}'


@pytest.fixture
def server_factory():
    """As the shared one, and no server may leave a sanitizer report behind."""
    started = []

    def factory(**kwargs):
        started.append(start_server(**kwargs))
        return started[-1]

    yield factory
    for s in started:
        s.stop()
    for s in started:
        assert not sanitizer_reports(s.stderr())


def zero_mask_frame(opcode, payload=b"", fin=True, claimed=None):
    """A client frame whose mask key is 0000, so large payloads go out unchanged."""
    n = len(payload) if claimed is None else claimed
    b0 = (0x80 if fin else 0) | opcode
    if n < 126:
        head = struct.pack("!BB", b0, 0x80 | n)
    elif n < 65536:
        head = struct.pack("!BBH", b0, 0x80 | 126, n)
    else:
        head = struct.pack("!BBQ", b0, 0x80 | 127, n)
    return head + b"\0\0\0\0" + payload


def upgrade_request(port, token):
    return (f"GET /channel/subscribe/{token} HTTP/1.1\r\nHost: localhost:{port}\r\n"
            "Upgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n").encode()


def read_answer(sock):
    """Reads one Content-Length framed answer; returns (status, body)."""
    reply = read_reply(sock)
    return reply.status, reply.body


def reset(sock):
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, LINGER_RESET)
    sock.close()


def expect_no_frame(ws, wait=0.3):
    ws.sock.settimeout(wait)
    with pytest.raises(socket.timeout):
        ws.recv_frame()


# ---- slow clients


def test_request_sent_one_byte_at_a_time_is_served(server):
    ch = prepare(server.port)
    sub = RawWS(server.port, ch["subscriber_token"])
    wait_listeners(server.port, ch["publisher_token"], 1)
    body = b"slow \xe2\x9c\x93 text"
    req = (f"POST /channel/publish/{ch['publisher_token']} HTTP/1.1\r\nHost: localhost\r\n"
           f"Content-Length: {len(body)}\r\n\r\n").encode() + body
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as s:
        for i in range(len(req)):
            s.send(req[i:i + 1])
            time.sleep(0.005)
        assert read_answer(s) == (200, OK_PUSH)
    assert sub.recv_frame() == (True, 0x1, body)


def test_many_slow_connections_do_not_hold_up_others(server_factory):
    s = server_factory(extra={"logLevel": 2})
    request(s.port, "GET", "/channel/show")
    fds0, rss0 = fd_count(s.pid), rss_kib(s.pid)
    head = b"GET /channel/show HTTP/1.1\r\nHost: localhost\r\nX-Filler: abcdefgh\r\n\r\n"
    slow = [socket.create_connection(("127.0.0.1", s.port), timeout=10) for _ in range(200)]
    try:
        for i in range(len(head) - 1):
            for c in slow:
                c.send(head[i:i + 1])
            if i % 10 == 0:
                t0 = time.monotonic()
                r = request(s.port, "GET", "/channel/show", timeout=5)
                assert r.status == 200 and time.monotonic() - t0 < 2.0
            time.sleep(0.01)
        fds_busy, rss_busy = fd_count(s.pid), rss_kib(s.pid)
        assert fds_busy <= fds0 + 200 + 10, (fds0, fds_busy)
        assert rss_busy - rss0 < 64 * 1024, (rss0, rss_busy)
        for c in slow:
            c.send(head[-1:])
        for c in slow:
            assert read_answer(c) == (200, b'{"channels":null}')
    finally:
        for c in slow:
            c.close()
    assert wait_fds_at_most(s.pid, fds0 + 5) <= fds0 + 5


# ---- oversized and cut-short requests


def test_head_limit_counts_every_header_line(server):
    def head_of(n_lines):
        lines = "".join(f"X-Filler-{i}: {'v' * 1000}\r\n" for i in range(n_lines))
        return f"GET /channel/show HTTP/1.1\r\nHost: x\r\n{lines}\r\n".encode()

    for n_lines, status in [(60, 200), (70, 431)]:
        with socket.create_connection(("127.0.0.1", server.port), timeout=10) as c:
            c.sendall(head_of(n_lines))
            assert read_answer(c)[0] == status, n_lines
            if status == 431:
                assert c.recv(65536) == b""  # closed after the refusal
    assert request(server.port, "GET", "/channel/show").status == 200


def test_chunked_body_over_limit_gets_413(server):
    with socket.create_connection(("127.0.0.1", server.port), timeout=30) as c:
        c.sendall(b"POST /channel/prepare HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n")
        chunk = b"%x\r\n" % MIB + b"a" * MIB + b"\r\n"
        try:
            for _ in range(65):
                c.sendall(chunk)
        except (BrokenPipeError, ConnectionResetError):
            pass
        assert read_answer(c)[0] == 413
    assert request(server.port, "GET", "/channel/show").status == 200


@pytest.mark.parametrize("framing,sent,ending", [
    ("Content-Length: 1000", b"0123456789", "fin"),
    ("Content-Length: 1000", b"0123456789", "reset"),
    ("Transfer-Encoding: chunked", b"a\r\n01234", "fin"),
    ("Transfer-Encoding: chunked", b"5\r\n01234\r\n", "fin"),
])
def test_cut_body_publishes_nothing(server, framing, sent, ending):
    ch = prepare(server.port)
    sub = RawWS(server.port, ch["subscriber_token"])
    wait_listeners(server.port, ch["publisher_token"], 1)
    c = socket.create_connection(("127.0.0.1", server.port), timeout=10)
    c.sendall(f"POST /channel/publish/{ch['publisher_token']} HTTP/1.1\r\nHost: x\r\n{framing}\r\n\r\n"
              .encode() + sent)
    if ending == "reset":
        reset(c)
    else:
        c.shutdown(socket.SHUT_WR)
        assert c.recv(65536) == b""  # no answer at all, above all no 200
        c.close()
    expect_no_frame(sub)
    assert publish(server.port, ch["publisher_token"], "after").status == 200
    assert sub.recv_frame() == (True, 0x1, b"after")
    # The engine refused the cut request itself, as one it could not read: no access-log line.
    server.wait_log("/channel/publish/:publisherToken")
    assert server.stdout().count(b"/channel/publish/:publisherToken") == 1


@pytest.mark.parametrize("codings,status", [
    (["xchunked"], 400), (["identity"], 400), (["gzip"], 400), (["chunked, identity"], 400),
    (["chunked, chunked"], 400), (["gzip, chunked"], 501), (["gzip", "chunked"], 501),
])
def test_transfer_coding_not_ending_in_one_chunked_publishes_nothing(server, codings, status):
    """The body, chunked and holding a second request, is neither published nor served."""
    ch = prepare(server.port)
    sub = RawWS(server.port, ch["subscriber_token"])
    wait_listeners(server.port, ch["publisher_token"], 1)
    path = f"/channel/publish/{ch['publisher_token']}"
    smuggled = f"POST {path} HTTP/1.1\r\nHost: x\r\nContent-Length: 8\r\n\r\nsmuggled".encode()
    lines = "".join(f"Transfer-Encoding: {c}\r\n" for c in codings)
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as c:
        c.sendall(f"POST {path} HTTP/1.1\r\nHost: x\r\n{lines}\r\n".encode()
                  + b"%x\r\n" % len(smuggled) + smuggled + b"\r\n0\r\n\r\n")
        reply = read_reply(c)
        assert (reply.status, reply.header("Connection")) == (status, "close")
        rest = b"x"
        while rest:
            rest = c.recv(65536)
    expect_no_frame(sub)
    assert publish(server.port, ch["publisher_token"], "after").status == 200
    assert sub.recv_frame() == (True, 0x1, b"after")


# ---- a subscriber that never reads


def test_subscriber_that_never_reads_holds_no_publisher(server_factory):
    s = server_factory(extra={"pingInterval": 1, "logLevel": 2})
    ch = prepare(s.port)
    stuck = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    stuck.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    stuck.connect(("127.0.0.1", s.port))
    stuck.sendall(upgrade_request(s.port, ch["subscriber_token"]))  # and never reads again
    reader = RawWS(s.port, ch["subscriber_token"], timeout=30)
    wait_listeners(s.port, ch["publisher_token"], 2)

    texts = [bytes([ord("A") + i]) * (8 * MIB) for i in range(3)] + [b"small"]
    received = []

    def read_all():
        while len(received) < len(texts):
            _, opcode, payload = reader.recv_frame()
            if opcode == 0x1:
                received.append(payload)

    t = threading.Thread(target=read_all, daemon=True)
    t.start()
    try:
        started = time.monotonic()
        for text in texts:
            t0 = time.monotonic()
            assert publish(s.port, ch["publisher_token"], text, timeout=20).status == 200
            assert time.monotonic() - t0 < 5.0
        assert time.monotonic() - started < 12.0
        t.join(timeout=20)
        assert received == texts
        wait_listeners(s.port, ch["publisher_token"], 1, timeout=10)
    finally:
        stuck.close()
        reader.close()


# ---- a flood of connections


def test_ten_thousand_connections_opened_and_dropped(server_factory):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < 2600:
        pytest.skip(f"open-file hard limit {hard} is too low")
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    s = server_factory(extra={"logLevel": 2})
    ch = prepare(s.port)
    fds0 = fd_count(s.pid)
    half_head = b"GET /channel/show HTTP/1.1\r\nHost: x\r\n"
    upgrade = upgrade_request(s.port, ch["subscriber_token"])
    # What each connection sends before it goes, and whether it goes with a reset.
    kinds = [(b"", False), (b"", True), (half_head, True), (half_head, False),
             (upgrade[:-2], False), (upgrade, True), (upgrade, False), (b"\x16\x03\x01garbage", True)]
    try:
        for _ in range(5):
            batch = []
            for i in range(2000):
                c = socket.create_connection(("127.0.0.1", s.port), timeout=10)
                data, _ = kinds[i % len(kinds)]
                if data:
                    c.sendall(data)
                batch.append((c, kinds[i % len(kinds)][1]))
            for c, rst in batch:
                if rst:
                    reset(c)
                else:
                    c.close()
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    assert s.proc.poll() is None
    assert request(s.port, "GET", "/channel/show", timeout=10).status == 200
    wait_listeners(s.port, ch["publisher_token"], 0, timeout=20)
    assert wait_fds_at_most(s.pid, fds0 + 10, timeout=20) <= fds0 + 10
    sub = RawWS(s.port, ch["subscriber_token"])
    wait_listeners(s.port, ch["publisher_token"], 1)
    assert publish(s.port, ch["publisher_token"], "still here").status == 200
    assert sub.recv_frame() == (True, 0x1, b"still here")


def test_burst_of_subscriptions_at_the_open_file_limit_wedges_nothing(server_factory):
    if checks_dynamic_types(BIN):
        pytest.skip("UBSan's type check cannot run without free descriptors")
    s = server_factory(extra={"logLevel": 2})
    ch = prepare(s.port)
    resource.prlimit(s.pid, resource.RLIMIT_NOFILE, (64, 64))
    fds0 = fd_count(s.pid)
    # No subscriber has connected yet: the first ones all arrive at once, more than fit.
    clients = [socket.create_connection(("127.0.0.1", s.port), timeout=10) for _ in range(80)]
    try:
        for c in clients:
            c.sendall(upgrade_request(s.port, ch["subscriber_token"]))
        answered = 0
        deadline = time.monotonic() + 5
        for c in clients[:40]:
            c.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                answered += c.recv(65536).startswith(b"HTTP/1.1 101 ")
            except OSError:
                pass
        assert answered > 0
    finally:
        for c in clients:
            c.close()
    assert wait_fds_at_most(s.pid, fds0, timeout=20) <= fds0, describe_fds(s.pid)
    t0 = time.monotonic()
    assert show(s.port, ch["publisher_token"], timeout=5).status == 200
    assert time.monotonic() - t0 < 1.0
    wait_listeners(s.port, ch["publisher_token"], 0)


# ---- malformed frames


def subscriber(server):
    ch = prepare(server.port)
    ws = RawWS(server.port, ch["subscriber_token"])
    wait_listeners(server.port, ch["publisher_token"], 1)
    return ch, ws


def expect_closed(server, ch, ws, codes, reason=b""):
    """The server sends one close frame (code in `codes`; `reason` unless None), then ends."""
    _, opcode, payload = ws.recv_frame()
    assert opcode == 0x8 and struct.unpack("!H", payload[:2])[0] in codes, payload
    if reason is not None:
        assert payload[2:] == reason
    assert ws.recv_eof()
    assert ws.buf == b""  # nothing after the close frame
    wait_listeners(server.port, ch["publisher_token"], 0)
    assert request(server.port, "GET", "/channel/show").status == 200


@pytest.mark.parametrize("data,codes,reason", [
    (zero_mask_frame(0x1, claimed=16 * MIB + 1), {1009}, b""),
    (zero_mask_frame(0x2, claimed=1 << 40), {1009}, b""),
    # The top bit of a 64-bit length must be 0: a protocol error or a message too big.
    (zero_mask_frame(0x1, claimed=(1 << 63) | 5), {1002, 1009}, None),
    (frame(0x8, struct.pack("!H", 1000), fin=False), {1002}, b"control frame not final"),
    (frame(0xA, b"x" * 126), {1002}, b"control frame length > 125"),
    (frame(0x8, struct.pack("!H", 1000) + b"x" * 124), {1002}, b"control frame length > 125"),
    (frame(0x1, b"a", fin=False) + frame(0x2, b"b"), {1002},
     b"message start before final message frame"),
    (frame(0x1, b"a") + frame(0x0, b"b"), {1002}, b"continuation after final message frame"),
], ids=["over-16MiB", "40-bit-length", "64-bit-top-bit", "fragmented-close", "pong-126",
        "close-126", "binary-inside-text", "continuation-after-whole"])
def test_malformed_frames_end_the_connection(server, data, codes, reason):
    ch, ws = subscriber(server)
    ws.send(data)
    expect_closed(server, ch, ws, codes, reason)


def test_message_limit_counts_fragments(server):
    ch, ws = subscriber(server)
    # Exactly 16 MiB is still accepted (a binary message, ignored).
    ws.send(zero_mask_frame(0x2, b"b" * (16 * MIB)))
    ws.send(frame(0x9, b"alive"))
    assert ws.recv_frame() == (True, 0xA, b"alive")
    server.wait_log("Got unsupported message. Ignoring...")
    # Two fragments that pass the limit only together.
    ws.send(zero_mask_frame(0x1, b"t" * (8 * MIB), fin=False))
    ws.send(zero_mask_frame(0x0, claimed=8 * MIB + 1))
    expect_closed(server, ch, ws, {1009})


def test_declared_length_alone_commits_no_memory(server_factory):
    s = server_factory(extra={"logLevel": 2})
    ch = prepare(s.port)
    n = 8
    held = [RawWS(s.port, ch["subscriber_token"]) for _ in range(n)]
    wait_listeners(s.port, ch["publisher_token"], n)
    before = rss_kib(s.pid)
    for ws in held:
        ws.send(zero_mask_frame(0x1, claimed=16 * MIB))  # the header, then nothing
    time.sleep(1.0)
    grown = rss_kib(s.pid) - before
    assert grown < n * 512, f"{grown} KiB for {n} connections"
    # A held connection still takes its whole message.
    held[0].send(b"m" * (16 * MIB))
    held[0].send(frame(0x9, b"alive"))
    assert held[0].recv_frame() == (True, 0xA, b"alive")
    for ws in held:
        ws.close()
    wait_listeners(s.port, ch["publisher_token"], 0)


def test_control_frames_between_fragments(server):
    ch, ws = subscriber(server)
    ws.send(frame(0x1, b"ab", fin=False) + frame(0x9, b"p") + frame(0x0, b"c", fin=False) +
            frame(0xA, b"") + frame(0x0, b"d"))
    assert ws.recv_frame() == (True, 0xA, b"p")
    server.wait_log("Got a text message from listener: abcd")
    assert listeners(server.port, ch["publisher_token"]) == 1


def test_junk_after_close_frame_is_ignored(server):
    ch, ws = subscriber(server)
    ws.send(frame(0x8, struct.pack("!H", 1000)) + frame(0x1, b"late", mask=False) + b"\xff" * 64)
    expect_closed(server, ch, ws, {1000})
    server.wait_log("Regular shutdown (1000)")
    assert "Got a text message from listener: late" not in server.log_text()
