"""A channel's subscriber side comes and goes with its subscribers; publishes and closes go on
answering as before, also while the first subscriber arrives or the last one leaves."""
import concurrent.futures
import threading
import time

import pytest

from clients import RawWS, close_channel, frame, prepare, publish, show, wait_listeners

OK_PUSH = b'{"type":"INF","message":"Successfully pushed data to subscriber"}'
OK_CLOSE = b'{"type":"OK","message":"Successfully closed connection"}'


def join(port, ch, n):
    conns = [RawWS(port, ch["subscriber_token"]) for _ in range(n)]
    wait_listeners(port, ch["publisher_token"], n)
    return conns


def leave(conns, port, token):
    for c in conns:
        c.send(frame(0x8, b"\x03\xe8"))
        c.close()
    wait_listeners(port, token, 0)


def test_channel_answers_as_before_after_its_subscribers_left(server):
    port = server.port
    ch = prepare(port)
    pub = ch["publisher_token"]
    for rnd in range(3):
        conns = join(port, ch, 2)
        text = f"round {rnd}".encode()
        assert (publish(port, pub, text).status) == 200
        for c in conns:
            assert c.recv_frame() == (True, 0x1, text)
        leave(conns, port, pub)
        r = publish(port, pub, "nobody")
        assert (r.status, r.body) == (200, OK_PUSH)
    # Subscribed again, then closed: the new subscriber gets the close.
    [c] = join(port, ch, 1)
    r = close_channel(port, pub)
    assert (r.status, r.body) == (200, OK_CLOSE)
    assert c.recv_frame() == (True, 0x8, b"")
    assert show(port, pub).status == 404


def publishing(port, token, stop, answers):
    """Publishes "tick" until stop is set; every answer's status goes to answers."""
    while not stop.is_set():
        answers.append(publish(port, token, "tick", timeout=10).status)


@pytest.mark.parametrize("rounds", [15])
def test_first_subscriber_racing_publishes_gets_what_follows(server, rounds):
    port = server.port
    for _ in range(rounds):
        ch = prepare(port)
        stop, answers = threading.Event(), []
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            runs = [pool.submit(publishing, port, ch["publisher_token"], stop, answers)
                    for _ in range(2)]
            [c] = join(port, ch, 1)
            assert publish(port, ch["publisher_token"], "after").status == 200
            while True:  # ticks published while it joined may come first
                fin, op, data = c.recv_frame()
                assert (fin, op) == (True, 0x1)
                if data == b"after":
                    break
                assert data == b"tick"
            stop.set()
            for run in runs:
                run.result(timeout=15)
        assert answers and set(answers) == {200}
        c.close()


def test_last_subscriber_leaving_while_publishes_run_hangs_none(server):
    port = server.port
    ch = prepare(port)
    pub = ch["publisher_token"]
    for _ in range(10):
        conns = join(port, ch, 2)
        stop, answers = threading.Event(), []
        with concurrent.futures.ThreadPoolExecutor(3) as pool:
            runs = [pool.submit(publishing, port, pub, stop, answers) for _ in range(3)]
            time.sleep(0.05)
            for c in conns:
                c.close()  # gone without a close frame, texts unread
            wait_listeners(port, pub, 0)
            time.sleep(0.05)
            stop.set()
            for run in runs:
                run.result(timeout=15)
        assert answers and set(answers) == {200}
    [c] = join(port, ch, 1)
    assert publish(port, pub, "still here").status == 200
    assert c.recv_frame() == (True, 0x1, b"still here")


def test_close_racing_first_subscriber_ends_both(server):
    port = server.port
    for _ in range(15):
        ch = prepare(port)
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            joining = pool.submit(RawWS, port, ch["subscriber_token"])
            r = close_channel(port, ch["publisher_token"], timeout=10)
            assert (r.status, r.body) == (200, OK_CLOSE)
            c = joining.result(timeout=10)
        if c.status == 101:
            # Counted before the close, or ended as if signalled: either way it ends.
            assert c.recv_eof(timeout=10)
        else:
            assert c.status == 404
        c.close()
        assert show(port, ch["publisher_token"]).status == 404
