"""Subscriber connections: the handshake, pings, pongs, close frames and read errors."""
import asyncio
import json
import socket
import struct
import time

import pytest
import websockets

from clients import RawWS, frame, listeners, prepare, read_reply, request, wait_listeners


def handshake(port, token, headers):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        req = f"GET /channel/subscribe/{token} HTTP/1.1\r\nHost: localhost\r\n" + "".join(
            f"{k}: {v}\r\n" for k, v in headers.items()) + "\r\n"
        s.sendall(req.encode())
        out = b""
        while b"\r\n\r\n" not in out:
            chunk = s.recv(65536)
            if not chunk:
                break
            out += chunk
        head, _, body = out.partition(b"\r\n\r\n")
        if head.startswith(b"HTTP/1.1 400"):
            while len(body) < len(b"Bad Request\n"):
                body += s.recv(65536)
        return head, body


GOOD = {"Connection": "Upgrade", "Upgrade": "websocket", "Sec-WebSocket-Version": "13",
        "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ=="}


@pytest.mark.parametrize("change", [
    {"Connection": None, "Upgrade": None, "Sec-WebSocket-Version": None, "Sec-WebSocket-Key": None},
    {"Connection": "keep-alive"},
    {"Connection": "Upgrade keep-alive"},  # read up to "Upgrade keep-alive", not a token
    {"Upgrade": "h2c"},
    {"Sec-WebSocket-Version": "8"},
    {"Sec-WebSocket-Key": None},
    {"Sec-WebSocket-Key": ""},
])
def test_refused_handshakes(server, change):
    ch = prepare(server.port)
    headers = {k: v for k, v in {**GOOD, **change}.items() if v is not None}
    head, body = handshake(server.port, ch["subscriber_token"], headers)
    lines = head.split(b"\r\n")
    assert lines[0].startswith(b"HTTP/1.1 400 ")
    assert b"Sec-Websocket-Version: 13" in lines
    assert b"Content-Type: text/plain; charset=utf-8" in lines
    assert b"X-Content-Type-Options: nosniff" in lines
    assert body == b"Bad Request\n"
    assert listeners(server.port, ch["publisher_token"]) == 0


def test_unknown_token_gets_404_with_or_without_upgrade(server):
    for headers in [GOOD, {}]:
        head, _ = handshake(server.port, "0" * 32, headers)
        assert head.startswith(b"HTTP/1.1 404 ")


def test_accepted_handshake_answer(server):
    ch = prepare(server.port)
    head, _ = handshake(server.port, ch["subscriber_token"],
                        {**GOOD, "Connection": "keep-alive, Upgrade", "Origin": "http://elsewhere.example"})
    assert head == (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    b"Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=")


def test_malformed_connection_list_reaches_the_handshake(server):
    ch = prepare(server.port)
    # "Upgrade" comes before the first piece that is not a token list element: accepted.
    head, _ = handshake(server.port, ch["subscriber_token"], {**GOOD, "Connection": "Upgrade, keep alive"})
    assert head.startswith(b"HTTP/1.1 101 ")
    # Refused by the handshake, the connection stays open as for any HTTP/1.1 answer.
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as s:
        req = (f"GET /channel/subscribe/{ch['subscriber_token']} HTTP/1.1\r\nHost: x\r\n" +
               "".join(f"{k}: {v}\r\n" for k, v in {**GOOD, "Connection": "Upgrade keep-alive"}.items()) +
               f"\r\nGET /channel/show/{ch['publisher_token']} HTTP/1.1\r\nHost: x\r\n\r\n")
        s.sendall(req.encode())
        out = b""
        while b'"listeners"' not in out:
            chunk = s.recv(65536)
            assert chunk, out
            out += chunk
        assert out.startswith(b"HTTP/1.1 400 ") and b"\r\n\r\nBad Request\nHTTP/1.1 200 " in out


@pytest.mark.parametrize("known", [False, True])
@pytest.mark.parametrize("framing", ["Content-Length: 67108864", "Transfer-Encoding: chunked"])
def test_subscription_with_a_body_is_answered_on_its_head(server, known, framing):
    """The body is never read: the answer comes while it is still to be sent, then the
    connection closes."""
    ch = prepare(server.port)
    token = ch["subscriber_token"] if known else "0" * 32
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as s:
        s.sendall((f"GET /channel/subscribe/{token} HTTP/1.1\r\nHost: x\r\n" +
                   "".join(f"{k}: {v}\r\n" for k, v in GOOD.items()) + framing + "\r\n\r\n").encode()
                  + b"x" * 1000)
        reply = read_reply(s)
        assert reply.header("Connection") == "close"
        if known:
            assert reply.status == 400
            assert reply.header("Sec-Websocket-Version") == "13"
            assert reply.body == b"Bad Request\n"
        else:
            assert reply.status == 404
            assert json.loads(reply.body) == {"type": "ERR", "message": "Subscriber token not found"}
        rest = b"x"
        while rest:
            rest = s.recv(65536)
    assert listeners(server.port, ch["publisher_token"]) == 0


def test_bytes_after_the_request_close_without_answer(server):
    ch = prepare(server.port)
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as s:
        req = (f"GET /channel/subscribe/{ch['subscriber_token']} HTTP/1.1\r\nHost: x\r\n" +
               "".join(f"{k}: {v}\r\n" for k, v in GOOD.items()) + "\r\n").encode()
        s.sendall(req + frame(0x1, b"early"))
        assert s.recv(65536) == b""
    assert listeners(server.port, ch["publisher_token"]) == 0


def test_two_subscriptions_count_two_and_show_them(server):
    ch = prepare(server.port)
    a, b = RawWS(server.port, ch["subscriber_token"]), RawWS(server.port, ch["subscriber_token"])
    assert a.status == b.status == 101
    wait_listeners(server.port, ch["publisher_token"], 2)
    a.close()
    b.close()
    wait_listeners(server.port, ch["publisher_token"], 0)


@pytest.mark.parametrize("payload,logged,echo", [
    (struct.pack("!H", 1000), "Regular shutdown (1000)", struct.pack("!H", 1000)),
    (struct.pack("!H", 1001), "Client going away (1001)", struct.pack("!H", 1001)),
    (b"", "No status shutdown (1005)", b""),
    (b"\x03", "No status shutdown (1005)", b""),
    (struct.pack("!H", 4000) + b"bye", "Shutdown of connection with code: 4000", struct.pack("!H", 4000)),
])
def test_close_frames_are_answered(server, payload, logged, echo):
    ch = prepare(server.port)
    ws = RawWS(server.port, ch["subscriber_token"])
    wait_listeners(server.port, ch["publisher_token"], 1)
    ws.send(frame(0x8, payload))
    assert ws.recv_frame() == (True, 0x8, echo)
    assert ws.recv_eof()
    wait_listeners(server.port, ch["publisher_token"], 0)
    code = struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else 1005
    server.wait_log(logged)
    server.wait_log(f"Sending shutdown signal. Shutdown code: {code}")
    server.wait_log("PUSH routine got client disconnect message. Closing PUSH routine")
    server.wait_log("Reading error caught: websocket: close %d" % code)


@pytest.mark.parametrize("data,reason", [
    (frame(0x1, b"hi", mask=False), b"incorrect mask flag"),
    (frame(0x1, b"hi", rsv=4), b"unexpected reserved bits 0x40"),
    (frame(0x1, b"hi", rsv=6), b"unexpected reserved bits 0x60"),
    (frame(0x3, b""), b"unknown opcode 3"),
    (frame(0x9, b"x" * 126), b"control frame length > 125"),
    (frame(0x9, b"", fin=False), b"control frame not final"),
    (frame(0x0, b"x"), b"continuation after final message frame"),
    (frame(0x1, b"a", fin=False) + frame(0x1, b"b"), b"message start before final message frame"),
    (frame(0x8, struct.pack("!H", 1004)), b"invalid close code"),
    (frame(0x8, struct.pack("!H", 1000) + b"\xff"), b"invalid utf8 payload in close frame"),
])
def test_protocol_errors(server, data, reason):
    ch = prepare(server.port)
    ws = RawWS(server.port, ch["subscriber_token"])
    wait_listeners(server.port, ch["publisher_token"], 1)
    ws.send(data)
    assert ws.recv_frame() == (True, 0x8, struct.pack("!H", 1002) + reason)
    assert ws.recv_eof()
    wait_listeners(server.port, ch["publisher_token"], 0)
    server.wait_log(b"Reading error caught: websocket: " + reason + b". Closing READ routine.")
    server.wait_log("PUSH routine got shutdown message from READ routine. Closing PUSH routine")


def test_tcp_end_without_close_frame(server):
    ch = prepare(server.port)
    ws = RawWS(server.port, ch["subscriber_token"])
    wait_listeners(server.port, ch["publisher_token"], 1)
    ws.sock.shutdown(socket.SHUT_WR)
    assert ws.recv_eof()
    wait_listeners(server.port, ch["publisher_token"], 0)
    server.wait_log("Reading error caught: websocket: close 1006 (abnormal closure): unexpected EOF. "
                    "Closing READ routine.")


def test_binary_ignored_ping_answered_text_without_hook_dropped(server):
    ch = prepare(server.port)
    ws = RawWS(server.port, ch["subscriber_token"])
    wait_listeners(server.port, ch["publisher_token"], 1)
    server.wait_log("Ignored CALLBACK routine. No hook url specified")
    ws.send(frame(0x2, b"\x00\x01"))
    ws.send_text("hello there")
    ws.send(frame(0x9, b"are you there"))
    assert ws.recv_frame() == (True, 0xA, b"are you there")
    server.wait_log("Got unsupported message. Ignoring...")
    server.wait_log("Got a text message from listener: hello there")
    assert listeners(server.port, ch["publisher_token"]) == 1
    ws.send(frame(0x8, struct.pack("!H", 1000)))
    assert ws.recv_frame() == (True, 0x8, struct.pack("!H", 1000))


def test_pings_pongs_and_timeout(server_factory):
    s = server_factory(extra={"pingInterval": 1})
    ch = prepare(s.port)
    ws = RawWS(s.port, ch["subscriber_token"])
    wait_listeners(s.port, ch["publisher_token"], 1)
    t0 = time.monotonic()
    assert ws.recv_frame() == (True, 0x9, b"")
    assert 0.8 < time.monotonic() - t0 < 2.0
    # Answer two pings, then keep sending texts but no pongs: cut off 1 + 2 s after the last pong.
    for _ in range(2):
        ws.send(frame(0xA, b""))
        assert ws.recv_frame() == (True, 0x9, b"")
    ws.send(frame(0xA, b""))
    last_pong = time.monotonic()
    s.wait_log("Set read deadline to ", count=3)
    while True:
        try:
            ws.send_text("still here")
            f = ws.recv_frame()
        except (EOFError, ConnectionResetError, BrokenPipeError):
            break
        if f[1] == 0x8:
            break
    elapsed = time.monotonic() - last_pong
    assert 2.5 < elapsed < 4.5, elapsed
    wait_listeners(s.port, ch["publisher_token"], 0)
    s.wait_log("i/o timeout. Closing READ routine.")


def test_real_client_stays_while_answering_pings(server_factory):
    s = server_factory(extra={"pingInterval": 1})
    ch = prepare(s.port)

    async def run():
        async with websockets.connect(f"ws://127.0.0.1:{s.port}/channel/subscribe/{ch['subscriber_token']}") as ws:
            await asyncio.sleep(4.5)
            assert listeners(s.port, ch["publisher_token"]) == 1
            await ws.close()
    asyncio.run(run())
    wait_listeners(s.port, ch["publisher_token"], 0)
    s.wait_log("Pong handler triggered", count=3)
