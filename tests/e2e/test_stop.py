"""Stopping: SIGTERM and SIGINT with and without shutdownGracePeriod."""
import asyncio
import json
import os
import re
import signal
import socket
import threading
import time

import pytest
import websockets

from clients import RawWS, frame, prepare, publish, read_reply, request, wait_listeners
from hookserver import HookServer

SHUTTING_DOWN = b'{"type":"ERR","message":"Shutting down"}'
# The server's close frame of a stop: FIN + close, 12 bytes, 1001, "going away".
GOING_AWAY = b"\x88\x0c\x03\xe9going away"
# The process log's INFO line of the end, in release mode.
STOPPED = re.compile(rb"^\d\d:\d\d:\d\d\.\d\d\d main \xe2\x96\xb6 INFO [0-9a-f]{3,}\x1b\[0m (Server stopped.*)$")


def stopped_line(server):
    """The message of the last line, which must be the stop's INFO line."""
    last = server.stdout().rstrip(b"\n").split(b"\n")[-1]
    match = STOPPED.match(last)
    assert match, last
    assert server.stdout().count(b"Server stopped") == 1
    return match.group(1)


def send_signal(server, signo=signal.SIGTERM):
    os.kill(server.pid, signo)


def wait_refusing(port, timeout=10.0):
    """Waits until the server answers new requests 503: the stop has begun."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if request(port, "GET", "/channel/show").status == 503:
            return
        time.sleep(0.02)
    raise AssertionError("the server never began to stop")


def read_interim(sock):
    out = b""
    while not out.endswith(b"\r\n\r\n"):
        chunk = sock.recv(1)
        if not chunk:
            raise EOFError(out)
        out += chunk
    return out


def exit_status(server, timeout=30):
    return server.proc.wait(timeout=timeout)


def raw_request(sock, port, path="/channel/show", method="GET"):
    sock.sendall(f"{method} {path} HTTP/1.1\r\nHost: localhost:{port}\r\n\r\n".encode())
    return read_reply(sock)


@pytest.mark.parametrize("grace,signo", [
    (None, signal.SIGTERM), (None, signal.SIGINT), (None, signal.SIGHUP), (5, signal.SIGHUP),
])
def test_signal_ends_at_once_without_a_stop(server_factory, grace, signo):
    """Without a grace period SIGTERM and SIGINT keep their default action, and SIGHUP always
    does: the process dies of the signal and its subscribers get no close frame."""
    s = server_factory(extra={} if grace is None else {"shutdownGracePeriod": grace})
    ch = prepare(s.port)
    ws = RawWS(s.port, ch["subscriber_token"])
    wait_listeners(s.port, ch["publisher_token"], 1)
    send_signal(s, signo)
    assert exit_status(s, timeout=10) == -signo
    assert ws.recv_eof()
    assert ws.buf == b""
    assert b"Server stopped" not in s.stdout()


def test_stop_closes_every_subscriber_and_waits_for_its_answer(server_factory):
    s = server_factory(extra={"shutdownGracePeriod": 30})
    ch = prepare(s.port)
    raw = RawWS(s.port, ch["subscriber_token"])

    async def run():
        url = f"ws://127.0.0.1:{s.port}/channel/subscribe/{ch['subscriber_token']}"
        async with websockets.connect(url) as ws:
            await asyncio.to_thread(wait_listeners, s.port, ch["publisher_token"], 2)
            send_signal(s)
            with pytest.raises(websockets.ConnectionClosedOK):
                await asyncio.wait_for(ws.recv(), 10)
            assert (ws.close_code, ws.close_reason) == (1001, "going away")

    asyncio.run(run())
    # The raw subscriber got the same frame, then the end of the server's sending side; the
    # server waits for its answer.
    assert raw._read_exact(len(GOING_AWAY)) == GOING_AWAY
    s.wait_log("PUSH routine got client disconnect message. Closing PUSH routine")
    time.sleep(0.5)
    assert s.proc.poll() is None
    raw.send(frame(0x8, b"\x03\xe9bye"))
    assert raw.recv_eof()
    assert exit_status(s) == 0
    log = s.log_text()
    # Both ended as subscribers that closed, none through the channel's close.
    assert log.count("Client going away (1001)") == 2
    assert log.count("Sending shutdown signal. Shutdown code: 1001") == 2
    assert log.count("PUSH routine got client disconnect message. Closing PUSH routine") == 2
    assert log.count("Reading error caught: websocket: close 1001 (going away): going away. "
                     "Closing READ routine.") == 1
    assert log.count("Reading error caught: websocket: close 1001 (going away): bye. "
                     "Closing READ routine.") == 1
    assert "received CLOSE signal" not in log
    assert stopped_line(s) == b"Server stopped"


def test_new_requests_get_503_during_the_stop(server_factory):
    s = server_factory(extra={"shutdownGracePeriod": 30})
    ch = prepare(s.port)
    ws = RawWS(s.port, ch["subscriber_token"])  # never answers the close: the stop lasts
    wait_listeners(s.port, ch["publisher_token"], 1)
    kept = socket.create_connection(("127.0.0.1", s.port), timeout=10)
    assert raw_request(kept, s.port).status == 200
    send_signal(s)
    assert ws._read_exact(len(GOING_AWAY)) == GOING_AWAY
    # A request on a connection kept alive from before, a new connection, a publish and a
    # subscription (refused before any upgrade): each 503 with the same body, then closed.
    replies = [raw_request(kept, s.port)]
    for method, path in [("GET", "/channel/show"),
                         ("POST", f"/channel/publish/{ch['publisher_token']}")]:
        with socket.create_connection(("127.0.0.1", s.port), timeout=10) as c:
            replies.append(raw_request(c, s.port, path, method))
    late = RawWS(s.port, ch["subscriber_token"])
    assert late.status == 503
    assert late.response_head.split(b"\r\n")[0] == b"HTTP/1.1 503 Service Unavailable"
    for r in replies:
        assert (r.status, r.body) == (503, SHUTTING_DOWN)
        assert r.header("Content-Type") == "application/json; charset=utf-8"
        assert r.header("Connection") == "close"
    assert late._read_exact(len(SHUTTING_DOWN)) == SHUTTING_DOWN
    assert late.recv_eof() and late.buf == b""
    kept.settimeout(10)
    assert kept.recv(100) == b""
    assert s.log_text().count("| 503 |") == 4
    assert "PUSH routine received data" not in s.log_text()
    kept.close()
    ws.close()
    assert exit_status(s) == 0


def test_publish_in_flight_reaches_subscribers_before_the_close(server_factory):
    s = server_factory(extra={"shutdownGracePeriod": 30})
    ch = prepare(s.port)
    ws = RawWS(s.port, ch["subscriber_token"])
    wait_listeners(s.port, ch["publisher_token"], 1)
    text = b"last words"
    with socket.create_connection(("127.0.0.1", s.port), timeout=10) as p:
        p.sendall(f"POST /channel/publish/{ch['publisher_token']} HTTP/1.1\r\n"
                  f"Host: localhost:{s.port}\r\nContent-Length: {len(text)}\r\n"
                  "Expect: 100-continue\r\n\r\n".encode())
        # The interim answer comes when the handler is about to read the body: the publish is
        # under way.
        assert read_interim(p) == b"HTTP/1.1 100 Continue\r\n\r\n"
        p.sendall(text[:4])
        send_signal(s)
        wait_refusing(s.port)
        # The stop waits for the publish: nothing reaches the subscriber yet.
        ws.sock.settimeout(0.5)
        with pytest.raises(socket.timeout):
            ws.sock.recv(1)
        ws.sock.settimeout(10)
        p.sendall(text[4:])
        reply = read_reply(p)
    assert reply.status == 200
    assert ws.recv_frame() == (True, 0x1, text)
    assert ws._read_exact(len(GOING_AWAY)) == GOING_AWAY
    ws.send(frame(0x8, b"\x03\xe9"))
    assert exit_status(s) == 0
    assert stopped_line(s) == b"Server stopped"


def test_stop_waits_for_hook_posts_in_flight(server_factory):
    hook = HookServer(delay=3)
    try:
        s = server_factory(extra={"shutdownGracePeriod": 30})
        ch = prepare(s.port, json.dumps({"subscriber_message_hook_url": hook.url + "/h"}))
        ws = RawWS(s.port, ch["subscriber_token"])
        wait_listeners(s.port, ch["publisher_token"], 1)
        ws.send_text("to the hook")
        hook.wait(1)
        send_signal(s)
        assert ws._read_exact(len(GOING_AWAY)) == GOING_AWAY
        ws.send(frame(0x8, b"\x03\xe9"))
        assert ws.recv_eof()
        # The subscriber is gone; the POST is not answered yet, and the process waits for it.
        s.wait_log("PUSH routine got client disconnect message")
        assert s.proc.poll() is None
        assert exit_status(s) == 0
        assert stopped_line(s) == b"Server stopped"
    finally:
        hook.close()


def test_unanswered_close_holds_the_exit_at_most_the_period(server_factory):
    grace = 2
    s = server_factory(extra={"shutdownGracePeriod": grace})
    ch = prepare(s.port)
    ws = RawWS(s.port, ch["subscriber_token"])
    wait_listeners(s.port, ch["publisher_token"], 1)
    start = time.monotonic()
    send_signal(s)
    assert ws._read_exact(len(GOING_AWAY)) == GOING_AWAY
    assert exit_status(s, timeout=grace + 10) == 0
    assert time.monotonic() - start >= grace - 0.2
    assert stopped_line(s) == (
        b"Server stopped at the end of its grace period of 2 s: 0 requests, 1 subscriber "
        b"connections and 0 hook POSTs left unfinished")
    ws.close()


@pytest.mark.parametrize("first,second", [
    (signal.SIGTERM, signal.SIGTERM), (signal.SIGINT, signal.SIGTERM), (signal.SIGTERM, signal.SIGINT),
])
def test_second_signal_ends_at_once(server_factory, first, second):
    s = server_factory(extra={"shutdownGracePeriod": 60})
    ch = prepare(s.port)
    ws = RawWS(s.port, ch["subscriber_token"])
    wait_listeners(s.port, ch["publisher_token"], 1)
    send_signal(s, first)
    assert ws._read_exact(len(GOING_AWAY)) == GOING_AWAY
    send_signal(s, second)
    assert exit_status(s, timeout=10) == -second
    assert b"Server stopped" not in s.stdout()
    ws.close()


def test_stop_with_no_subscribers_exits_at_once(server_factory):
    s = server_factory(extra={"shutdownGracePeriod": 60})
    prepare(s.port)
    send_signal(s, signal.SIGINT)
    assert exit_status(s, timeout=10) == 0
    assert stopped_line(s) == b"Server stopped"


def test_stop_under_publishing_loses_no_answered_text(server_factory):
    """Subscribers on every loop, a publisher that goes on through the signal: each subscriber
    gets every text that was answered 200, in order, then close 1001; nothing refused arrives."""
    s = server_factory(extra={"shutdownGracePeriod": 30})
    ch = prepare(s.port)
    n = 40
    url = f"ws://127.0.0.1:{s.port}/channel/subscribe/{ch['subscriber_token']}"

    def publisher(answered, started):
        i = 0
        while True:
            text = f"text {i}"
            try:
                status = publish(s.port, ch["publisher_token"], text).status
            except OSError:
                return
            if status != 200:
                assert status == 503
                return
            answered.append(text)
            if i == 20:
                started.set()
            i += 1

    async def subscriber():
        got = []
        async with websockets.connect(url) as ws:
            try:
                while True:
                    got.append(await asyncio.wait_for(ws.recv(), 20))
            except websockets.ConnectionClosedOK:
                pass
            return got, ws.close_code, ws.close_reason

    async def run():
        tasks = [asyncio.create_task(subscriber()) for _ in range(n)]
        await asyncio.to_thread(wait_listeners, s.port, ch["publisher_token"], n)
        answered, started = [], threading.Event()
        pub = asyncio.create_task(asyncio.to_thread(publisher, answered, started))
        await asyncio.to_thread(started.wait, 20)
        send_signal(s)
        await pub
        return answered, await asyncio.gather(*tasks)

    answered, results = asyncio.run(run())
    assert len(answered) > 20
    for got, code, reason in results:
        assert (code, reason) == (1001, "going away")
        assert got == answered
    assert exit_status(s) == 0
    assert stopped_line(s) == b"Server stopped"
    assert s.log_text().count("PUSH routine got client disconnect message") == n
