"""Publishing texts to subscribers and closing channels."""
import asyncio
import concurrent.futures
import socket
import threading
import time

import pytest
import websockets

from clients import RawWS, close_channel, prepare, publish, request, show, wait_listeners

OK_PUSH = b'{"type":"INF","message":"Successfully pushed data to subscriber"}'
OK_CLOSE = b'{"type":"OK","message":"Successfully closed connection"}'
NOT_FOUND = b'{"type":"ERR","message":"Publisher token not found"}'


def subscribers(port, ch, n):
    conns = [RawWS(port, ch["subscriber_token"]) for _ in range(n)]
    wait_listeners(port, ch["publisher_token"], n)
    return conns


@pytest.mark.parametrize("n", [0, 1, 2])
@pytest.mark.parametrize("body", [b"hello", b"", b"\xff\xfe not utf-8 \x00"])
def test_publish_reaches_every_subscriber_once(server, n, body):
    ch = prepare(server.port)
    conns = subscribers(server.port, ch, n)
    r = publish(server.port, ch["publisher_token"], body)
    assert (r.status, r.body) == (200, OK_PUSH)
    for c in conns:
        assert c.recv_frame() == (True, 0x1, body)
    for c in conns:
        c.sock.settimeout(0.3)
        with pytest.raises(OSError):
            c.recv_frame()   # nothing more arrives


def test_publish_logs(server):
    ch = prepare(server.port)
    [c] = subscribers(server.port, ch, 1)
    publish(server.port, ch["publisher_token"], "logged text")
    assert c.recv_frame()[2] == b"logged text"
    server.wait_log("PUSH routine received data: logged text")
    server.wait_log("PUSH routine successfully posted data")


def test_unknown_tokens(server):
    for r in [publish(server.port, "0" * 32, "x"), close_channel(server.port, "0" * 32)]:
        assert (r.status, r.body) == (404, NOT_FOUND)


@pytest.mark.parametrize("n", [0, 2])
def test_close(server, n):
    ch = prepare(server.port)
    conns = subscribers(server.port, ch, n)
    r = close_channel(server.port, ch["publisher_token"])
    assert (r.status, r.body) == (200, OK_CLOSE)
    for c in conns:
        assert c.recv_frame() == (True, 0x8, b"")
        assert c.recv_eof()
    token = ch["publisher_token"]
    assert show(server.port, token).status == 404
    assert request(server.port, "PATCH", f"/channel/edit/{token}", body="{}").status == 500
    assert publish(server.port, token, "x").status == 404
    assert close_channel(server.port, token).status == 404
    sub = RawWS(server.port, ch["subscriber_token"])
    assert sub.status == 404
    if n:
        server.wait_log("PUSH routine received CLOSE signal", count=n)
        server.wait_log("PUSH routine closed", count=n)


def test_two_closes_at_once(server_factory):
    s = server_factory(extra={"pingInterval": 5, "logLevel": 1})
    ch = prepare(s.port)
    [c] = subscribers(s.port, ch, 1)
    # The subscriber does not read yet: its push worker stays busy writing a large text, so both
    # closes find the channel registered and wait for that one worker.
    big = b"x" * (16 << 20)
    assert publish(s.port, ch["publisher_token"], big).status == 200
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        futures = [pool.submit(close_channel, s.port, ch["publisher_token"]) for _ in range(2)]
        time.sleep(0.5)
        assert not any(f.done() for f in futures)
        assert c.recv_frame() == (True, 0x1, big)
        replies = [f.result(timeout=20) for f in futures]
    assert [(r.status, r.body) for r in replies] == [(200, OK_CLOSE)] * 2
    assert c.recv_frame() == (True, 0x8, b"")
    assert c.recv_eof()
    s.wait_log("PUSH routine received CLOSE signal")
    assert s.log_text().count("PUSH routine received CLOSE signal") == 1


def test_publish_beside_close_always_ends(server):
    for _ in range(20):
        ch = prepare(server.port)
        conns = subscribers(server.port, ch, 3)
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            futures = [pool.submit(publish, server.port, ch["publisher_token"], "x") for _ in range(3)]
            futures.append(pool.submit(close_channel, server.port, ch["publisher_token"]))
            for f in futures:
                assert f.result(timeout=20).status in (200, 404)
        for c in conns:
            c.close()


def test_many_publishers_every_text_exactly_once(server_factory):
    s = server_factory(extra={"logLevel": 2})
    ch = prepare(s.port)
    n_subs, n_pubs, n_texts = 50, 8, 1000
    url = f"ws://127.0.0.1:{s.port}/channel/subscribe/{ch['subscriber_token']}"
    received = [[] for _ in range(n_subs)]
    ready = threading.Event()
    done = threading.Event()

    async def subscribe_all():
        conns = [await websockets.connect(url, max_queue=None) for _ in range(n_subs)]
        ready.set()

        async def drain(i, ws):
            while len(received[i]) < n_pubs * n_texts:
                received[i].append(await ws.recv())
        await asyncio.wait_for(asyncio.gather(*(drain(i, ws) for i, ws in enumerate(conns))), timeout=300)
        for ws in conns:
            await ws.close()
        done.set()

    t = threading.Thread(target=lambda: asyncio.run(subscribe_all()))
    t.start()
    assert ready.wait(60)
    wait_listeners(s.port, ch["publisher_token"], n_subs)

    def publisher(p):
        import http.client
        conn = http.client.HTTPConnection("127.0.0.1", s.port, timeout=120)
        for i in range(n_texts):
            conn.request("POST", f"/channel/publish/{ch['publisher_token']}", body=f"{p}:{i}")
            r = conn.getresponse()
            assert r.status == 200 and r.read() == OK_PUSH
        conn.close()

    with concurrent.futures.ThreadPoolExecutor(n_pubs) as pool:
        list(pool.map(publisher, range(n_pubs)))
    t.join(timeout=300)
    assert done.is_set()
    expected = sorted(f"{p}:{i}" for p in range(n_pubs) for i in range(n_texts))
    for got in received:
        assert sorted(got) == expected
        # Texts of one publisher keep their order.
        for p in range(n_pubs):
            mine = [int(x.split(":")[1]) for x in got if x.startswith(f"{p}:")]
            assert mine == sorted(mine)


def test_subscriptions_racing_a_close_are_all_closed(server_factory):
    s = server_factory(extra={"pingInterval": 1, "logLevel": 1})
    total = 0
    for _ in range(40):
        ch = prepare(s.port)
        accepted = []

        def subscribe_until_refused():
            while True:
                ws = RawWS(s.port, ch["subscriber_token"])
                if ws.status != 101:
                    ws.close()
                    return
                accepted.append(ws)

        threads = [threading.Thread(target=subscribe_until_refused) for _ in range(4)]
        for t in threads:
            t.start()
        deadline = time.monotonic() + 10
        while len(accepted) < 8 and time.monotonic() < deadline:
            time.sleep(0.001)
        r = close_channel(s.port, ch["publisher_token"])
        assert (r.status, r.body) == (200, OK_CLOSE)
        for t in threads:
            t.join(timeout=20)
        # Each connection that was let in ends with a close frame, and no ping follows it.
        for ws in accepted:
            ws.sock.settimeout(1.0)
            frames = []
            try:
                while not frames or frames[-1][1] == 0x9:
                    frames.append(ws.recv_frame())
            except socket.timeout:
                pytest.fail(f"no close frame within a second of the close; got {frames}")
            assert frames[-1] == (True, 0x8, b""), frames
            assert ws.recv_eof(timeout=2.0)
            assert ws.buf == b""
            ws.close()
        total += len(accepted)
    # Every accepted subscription, early or late, ended on the close path with its log lines.
    for line in ["Creating WS handle routines", "PUSH routine received CLOSE signal",
                 "PUSH routine closed"]:
        s.wait_log(line, count=total)
        assert s.log_text().count(line) == total, line
