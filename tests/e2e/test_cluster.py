"""Several nodes sharing their channels through one Redis: every request may land on any node."""
import hashlib
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time

import pytest

from clients import RawWS, close_channel, prepare, publish, request, show
from conftest import free_port, start_server
from hookserver import HookServer

REDIS = shutil.which("redis-server")
pytestmark = pytest.mark.skipif(
    REDIS is None, reason="redis-server is not installed (Debian package 'redis-server'; scripts/bootstrap installs it)")

OK_PUSH = b'{"type":"INF","message":"Successfully pushed data to subscriber"}'
OK_CLOSE = b'{"type":"OK","message":"Successfully closed connection"}'
NOT_FOUND = b'{"type":"ERR","message":"Publisher token not found"}'
SUB_NOT_FOUND = b'{"type":"ERR","message":"Subscriber token not found"}'
HEARTBEAT = 1
# A dead node's heart beat lapses after three intervals; the next check after that gives up.
GIVE_UP_BOUND = 4 * HEARTBEAT + 2


class Redis:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="switchboard-redis-")
        # Another process may take the free port before redis-server binds it: then it exits,
        # and it is started again on another.
        for attempt in range(5):
            self.port = free_port()
            self.proc = subprocess.Popen(
                [REDIS, "--port", str(self.port), "--bind", "127.0.0.1", "--dir", self.dir,
                 "--save", "", "--appendonly", "no"],
                stdout=open(os.path.join(self.dir, "log"), "wb"), stderr=subprocess.STDOUT,
                stdin=subprocess.DEVNULL)
            deadline = time.monotonic() + 10
            while self.proc.poll() is None and self.cli("PING") != "PONG":
                assert time.monotonic() < deadline, "redis-server did not start"
                time.sleep(0.05)
            # The answer must come from this redis-server, not one of another test on that port.
            if self.proc.poll() is None and self.dir in self.cli("CONFIG", "GET", "dir"):
                return
            self.stop()
        raise AssertionError("redis-server did not start")

    def cli(self, *args):
        out = subprocess.run(["redis-cli", "-p", str(self.port), *args], capture_output=True)
        return out.stdout.decode().strip()

    def stop(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGKILL)
            self.proc.wait(timeout=10)


@pytest.fixture
def redis():
    r = Redis()
    yield r
    r.stop()


def start_node(redis, extra=None):
    settings = {"redisAddress": f"127.0.0.1:{redis.port}", "heartbeatInterval": HEARTBEAT}
    settings.update(extra or {})
    return start_server(extra=settings)


@pytest.fixture
def nodes(redis):
    started = [start_node(redis) for _ in range(3)]
    yield started
    for n in started:
        n.stop()


def listeners_everywhere(nodes, token):
    return [show(n.port, token).json()["listeners"] for n in nodes]


def wait_counts(nodes, token, n, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if listeners_everywhere(nodes, token) == [n] * len(nodes):
            return
        time.sleep(0.02)
    raise AssertionError(f"listeners never reached {n}: {listeners_everywhere(nodes, token)}")


def subscribe(node, ch):
    ws = RawWS(node.port, ch["subscriber_token"])
    assert ws.status == 101, ws.response_head
    return ws


def test_prepare_edit_and_show_on_every_node(nodes, redis):
    a, b, c = nodes
    ch = prepare(a.port, '{"subscriber_message_hook_url":"http://127.0.0.1:9/x","tag":"room-1"}')
    for n in nodes:
        r = show(n.port, ch["publisher_token"])
        assert (r.status, r.json()) == (200, ch)
    r = request(b.port, "PATCH", f"/channel/edit/{ch['publisher_token']}", body='{"tag":"room-2"}')
    assert r.status == 200 and r.json()["tag"] == "room-2"
    for n in nodes:
        listed = request(n.port, "GET", "/channel/show?search=room-2").json()["channels"]
        assert [x["publisher_token"] for x in listed] == [ch["publisher_token"]]
        assert request(n.port, "GET", "/channel/show?search=room-1").json() == {"channels": None}
    # Keys are named by hashes of the tokens, never by the tokens.
    keys = redis.cli("KEYS", "*")
    assert ch["publisher_token"] not in keys and ch["subscriber_token"] not in keys
    assert hashlib.sha256(ch["publisher_token"].encode()).hexdigest() in keys
    assert show(a.port, "0" * 32).status == 404


def test_edit_on_one_node_moves_the_hook_of_subscribers_on_another(nodes):
    a, b, c = nodes
    first, second = HookServer(), HookServer()
    ch = prepare(a.port, f'{{"subscriber_message_hook_url":"{first.url}/one"}}')
    ws = subscribe(b, ch)
    wait_counts(nodes, ch["publisher_token"], 1)
    ws.send_text("before")
    assert [r[1] for r in first.wait(1)] == ["/one"]
    r = request(c.port, "PATCH", f"/channel/edit/{ch['publisher_token']}",
                body=f'{{"subscriber_message_hook_url":"{second.url}/two"}}')
    assert r.status == 200
    # The edit message reaches node b within one pub/sub delivery; the next text goes there.
    time.sleep(0.5)
    ws.send_text("after")
    got = second.wait(1)
    assert [(x[1], x[3]) for x in got] == [("/two", b"after")]
    assert first.count() == 1


def test_publish_reaches_every_node_once_and_waits(nodes):
    a, b, c = nodes
    ch = prepare(a.port)
    subs = [subscribe(n, ch) for n in (a, b, b, c)]
    wait_counts(nodes, ch["publisher_token"], 4)
    for i in range(20):
        text = f"text {i}".encode()
        r = publish(nodes[i % 3].port, ch["publisher_token"], text)
        assert (r.status, r.body) == (200, OK_PUSH)
    # Each publish was answered before the next was sent: every subscriber has them in order.
    for ws in subs:
        assert [ws.recv_frame() for _ in range(20)] == [(True, 1, f"text {i}".encode()) for i in range(20)]
    for ws in subs:
        ws.sock.settimeout(0.3)
        with pytest.raises(OSError):
            ws.recv_frame()


def test_publish_waits_for_the_report_of_every_node_that_heard_it(nodes):
    a, b, c = nodes
    ch = prepare(a.port)
    held = subscribe(b, ch)
    wait_counts(nodes, ch["publisher_token"], 1)
    # Node b is stopped for less than its heart beat lasts: the publish on c waits for b.
    os.kill(b.pid, signal.SIGSTOP)
    answered = []
    t = threading.Thread(target=lambda: answered.append(publish(c.port, ch["publisher_token"], b"wait")))
    try:
        t.start()
        time.sleep(1.0)
        assert answered == []
    finally:
        os.kill(b.pid, signal.SIGCONT)
    t.join(timeout=20)
    assert (answered[0].status, answered[0].body) == (200, OK_PUSH)
    assert held.recv_frame() == (True, 1, b"wait")


def test_close_on_one_node_closes_everywhere_then_404(nodes):
    a, b, c = nodes
    ch = prepare(a.port)
    subs = [subscribe(n, ch) for n in nodes]
    wait_counts(nodes, ch["publisher_token"], 3)
    r = close_channel(b.port, ch["publisher_token"])
    assert (r.status, r.body) == (200, OK_CLOSE)
    for ws in subs:
        fin, op, payload = ws.recv_frame()
        assert op == 0x8
        assert ws.recv_eof()
    for n in nodes:
        r = show(n.port, ch["publisher_token"])
        assert (r.status, r.body) == (404, NOT_FOUND)
        assert publish(n.port, ch["publisher_token"], b"x").status == 404
        ws = RawWS(n.port, ch["subscriber_token"])
        assert ws.status == 404
        while len(ws.buf) < len(SUB_NOT_FOUND):
            ws.buf += ws.sock.recv(4096)
        assert ws.buf == SUB_NOT_FOUND


def test_counts_follow_subscribers_leaving(nodes):
    a, b, c = nodes
    ch = prepare(c.port)
    subs = [subscribe(n, ch) for n in (a, b, b)]
    wait_counts(nodes, ch["publisher_token"], 3)
    subs[1].close()
    wait_counts(nodes, ch["publisher_token"], 2)
    subs[0].close()
    subs[2].close()
    wait_counts(nodes, ch["publisher_token"], 0)
    # The nodes let go of the topic; a publish with nobody listening answers at once.
    assert publish(a.port, ch["publisher_token"], b"nobody").status == 200


def test_killed_node_leaves_the_counts_and_is_given_up_on(nodes, redis):
    a, b, c = nodes
    ch = prepare(a.port)
    survivor = subscribe(a, ch)
    doomed = [subscribe(b, ch) for _ in range(2)]
    stuck = subscribe(c, ch)
    wait_counts(nodes, ch["publisher_token"], 4)
    # Node c is stopped (not killed) while it holds a subscriber: it has heard nothing and
    # reports nothing; then killed, its heart beat lapses.
    os.kill(c.pid, signal.SIGSTOP)
    b.stop()
    started = time.monotonic()
    r = publish(a.port, ch["publisher_token"], b"after the deaths")
    took = time.monotonic() - started
    os.kill(c.pid, signal.SIGKILL)
    assert (r.status, r.body) == (200, OK_PUSH)
    assert took < GIVE_UP_BOUND, took
    print(f"publish gave up on the dead nodes after {took:.2f} s")
    assert survivor.recv_frame() == (True, 1, b"after the deaths")
    deadline = time.monotonic() + GIVE_UP_BOUND
    while show(a.port, ch["publisher_token"]).json()["listeners"] != 1:
        assert time.monotonic() < deadline
        time.sleep(0.05)
    # The channel lives on in Redis.
    assert show(a.port, ch["publisher_token"]).status == 200
    del doomed, stuck


def test_publish_answers_503_when_redis_is_gone(nodes, redis):
    a, b, c = nodes
    ch = prepare(a.port)
    ws = subscribe(b, ch)
    wait_counts(nodes, ch["publisher_token"], 1)
    redis.stop()
    r = publish(a.port, ch["publisher_token"], b"lost")
    assert (r.status, r.body) == (503, b'{"type":"ERR","message":"Shared state unavailable"}')
    # Subscribers already connected stay connected.
    ws.sock.settimeout(0.5)
    with pytest.raises(OSError):
        ws.recv_frame()
    assert b.proc.poll() is None


def test_node_does_not_start_without_redis():
    port = free_port()
    from conftest import _start_server
    s = _start_server({"redisAddress": f"127.0.0.1:{port}"}, None, "yml", None, None, free_port(), None)
    try:
        assert s.proc.wait(timeout=20) == 1
        assert b"Cannot connect to Redis at 127.0.0.1:" in s.stderr()
    finally:
        s.stop()
