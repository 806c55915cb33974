"""Several nodes sharing their channels through one Redis: every request may land on any node."""
import hashlib
import http.client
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


UNAVAILABLE = b'{"type":"ERR","message":"Shared state unavailable"}'
# A command or the heart beat's round trip later than two intervals counts as a hung Redis.
HANG_BOUND = 2 * HEARTBEAT + 2
# Reconnect attempts back off from 100 ms to 5 s; each attempt may hang for its own deadline.
RECONNECT_BOUND = 5 + 2 * HEARTBEAT + 5


class Redis:
    def __init__(self, extra=(), dir=None, port=None):
        self.dir = dir or tempfile.mkdtemp(prefix="switchboard-redis-")
        self.extra = list(extra)
        if port is not None:
            self.port = port
            assert self.start(), "redis-server did not start"
            return
        # Another process may take the free port before redis-server binds it: then it exits,
        # and it is started again on another.
        for attempt in range(5):
            self.port = free_port()
            if self.start():
                return
            self.stop()
        raise AssertionError("redis-server did not start")

    def start(self):
        """Starts redis-server on self.port; whether it is the one that answers there."""
        self.proc = subprocess.Popen(
            [REDIS, "--port", str(self.port), "--bind", "127.0.0.1", "--dir", self.dir,
             "--save", "", "--appendonly", "no", *self.extra],
            stdout=open(os.path.join(self.dir, "log"), "ab"), stderr=subprocess.STDOUT,
            stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while self.proc.poll() is None and self.cli("PING") != "PONG":
            assert time.monotonic() < deadline, "redis-server did not start"
            time.sleep(0.05)
        # The answer must come from this redis-server, not one of another test on that port.
        return self.proc.poll() is None and self.dir in self.cli("CONFIG", "GET", "dir")

    def cli(self, *args):
        out = subprocess.run(["redis-cli", "-p", str(self.port), *args], capture_output=True)
        return out.stdout.decode().strip()

    def stop(self, sig=signal.SIGKILL):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGCONT)
            os.kill(self.proc.pid, sig)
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


def test_counts_follow_subscribers_leaving(nodes, redis):
    a, b, c = nodes
    ch = prepare(c.port)
    subs = [subscribe(n, ch) for n in (a, b, b)]
    wait_counts(nodes, ch["publisher_token"], 3)
    # Test builds serve their counters; a release build answers 404 there.
    counters = [request(n.port, "GET", "/debug/counters") for n in nodes]
    if all(r.status == 200 for r in counters):
        assert [r.json()["channels"] for r in counters] == [1, 1, 0]
    subs[1].close()
    wait_counts(nodes, ch["publisher_token"], 2)
    subs[0].close()
    subs[2].close()
    wait_counts(nodes, ch["publisher_token"], 0)
    # Each node's field leaves the listener hash with its last subscriber.
    listeners_key = f"switchboard:{{{hashlib.sha256(ch['publisher_token'].encode()).hexdigest()}}}:listeners"
    deadline = time.monotonic() + 10
    while redis.cli("HLEN", listeners_key) != "0":
        assert time.monotonic() < deadline, redis.cli("HGETALL", listeners_key)
        time.sleep(0.05)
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


def test_large_text_goes_by_reference_intact_once_and_in_order(redis):
    # Redis drops a pub/sub client whose output buffer passes its limit (set low here): a large
    # text must not cross in the channel's topic.
    assert redis.cli("CONFIG", "SET", "client-output-buffer-limit", "pubsub 2mb 1mb 60") == "OK"
    started = [start_node(redis) for _ in range(3)]
    try:
        a, b, c = started
        ch = prepare(a.port)
        subs = [subscribe(n, ch) for n in (a, b, c, c)]
        wait_counts(started, ch["publisher_token"], 4)
        big = bytes(range(256)) * (20 * 1024 * 1024 // 256)
        texts = [b"small before", big, b"small after", big[::-1], b"last"]
        received = [[] for _ in subs]

        def read(ws, into):
            ws.sock.settimeout(120)  # sanitizer builds write 20 MiB slowly
            while len(into) < len(texts):
                frame = ws.recv_frame()
                if frame[1] == 0x1:  # pings may come between the texts
                    into.append(frame)

        readers = [threading.Thread(target=read, args=(ws, into)) for ws, into in zip(subs, received)]
        for t in readers:
            t.start()
        results = []
        for i, text in enumerate(texts):
            r = publish(started[i % 3].port, ch["publisher_token"], text, timeout=120)
            results.append((r.status, r.body))
        for t in readers:
            t.join(timeout=120)
        assert results == [(200, OK_PUSH)] * len(texts)
        for ws, got in zip(subs, received):
            assert [(len(g[2]), g[2][:20]) for g in got] == [(len(t), t[:20]) for t in texts]
            assert len(got) == len(texts)
            ws.sock.settimeout(0.3)
            with pytest.raises(OSError):
                while ws.recv_frame()[1] != 0x1:  # nothing more but pings
                    pass
        # Every report is in: the stored texts are gone.
        assert redis.cli("KEYS", "*:text:*") == ""
    finally:
        for n in started:
            n.stop()


def assert_unavailable(node, ch):
    r = publish(node.port, ch["publisher_token"], b"during")
    assert (r.status, r.body) == (503, UNAVAILABLE)
    r = show(node.port, ch["publisher_token"])
    assert (r.status, r.body) == (503, UNAVAILABLE)
    ws = RawWS(node.port, ch["subscriber_token"])
    assert ws.status == 503, ws.response_head


def wait_back(nodes, ch, n):
    deadline = time.monotonic() + RECONNECT_BOUND
    while True:
        try:
            if listeners_everywhere(nodes, ch["publisher_token"]) == [n] * len(nodes):
                return
        except (KeyError, ValueError):
            pass
        assert time.monotonic() < deadline, "the nodes did not take up their counts again"
        time.sleep(0.1)


def test_hung_redis_answers_503_then_nodes_take_up_their_subscriptions(nodes, redis):
    a, b, c = nodes
    ch = prepare(a.port)
    subs = [subscribe(n, ch) for n in (a, b, c)]
    wait_counts(nodes, ch["publisher_token"], 3)
    os.kill(redis.proc.pid, signal.SIGSTOP)
    try:
        started = time.monotonic()
        r = publish(b.port, ch["publisher_token"], b"hung")
        took = time.monotonic() - started
        assert (r.status, r.body) == (503, UNAVAILABLE)
        assert took < HANG_BOUND, took
        print(f"a publish on a hung Redis answered 503 after {took:.2f} s")
        time.sleep(HANG_BOUND)
        for n in nodes:
            assert_unavailable(n, ch)
    finally:
        os.kill(redis.proc.pid, signal.SIGCONT)
    wait_back(nodes, ch, 3)
    # Subscribers stayed connected, and hear publishes from every node again.
    for i, n in enumerate(nodes):
        r = publish(n.port, ch["publisher_token"], f"back {i}".encode())
        assert (r.status, r.body) == (200, OK_PUSH)
    for ws in subs:
        assert [ws.recv_frame() for _ in range(3)] == [(True, 1, f"back {i}".encode()) for i in range(3)]


def test_restarted_redis_keeps_channels_and_nodes_take_them_up(tmp_path):
    redis = Redis(extra=["--appendonly", "yes", "--appendfsync", "always"])
    started = [start_node(redis) for _ in range(3)]
    try:
        a, b, c = started
        ch = prepare(a.port)
        subs = [subscribe(n, ch) for n in (b, c, c)]
        wait_counts(started, ch["publisher_token"], 3)
        redis.stop(signal.SIGTERM)
        assert_unavailable(a, ch)
        assert redis.start(), "redis-server did not start again"
        wait_back(started, ch, 3)
        assert show(b.port, ch["publisher_token"]).json() == dict(ch, listeners=3)
        r = publish(a.port, ch["publisher_token"], b"after the restart")
        assert (r.status, r.body) == (200, OK_PUSH)
        for ws in subs:
            assert ws.recv_frame() == (True, 1, b"after the restart")
        # A new subscriber on the restarted Redis counts as before.
        more = subscribe(a, ch)
        wait_counts(started, ch["publisher_token"], 4)
        del more
    finally:
        for n in started:
            n.stop()
        redis.stop()


def test_publishers_through_a_hung_redis_get_200_only_for_delivered_texts(nodes, redis):
    ch = prepare(nodes[0].port)
    subs = [subscribe(nodes[i % 3], ch) for i in range(6)]
    wait_counts(nodes, ch["publisher_token"], 6)
    answers = {}  # text -> status
    stop_at = threading.Event()

    after = set()  # texts sent once every node was back

    def publisher(p):
        node = nodes[p % 3]
        i = 0
        extra = 0
        while extra < 10:
            if stop_at.is_set():
                extra += 1
            text = f"p{p} {i}"
            r = publish(node.port, ch["publisher_token"], text.encode())
            answers[text] = r.status
            if extra:
                after.add(text)
            i += 1

    threads = [threading.Thread(target=publisher, args=(p,)) for p in range(4)]
    for t in threads:
        t.start()
    time.sleep(0.5)
    os.kill(redis.proc.pid, signal.SIGSTOP)
    time.sleep(HANG_BOUND + 1)
    os.kill(redis.proc.pid, signal.SIGCONT)
    wait_back(nodes, ch, 6)
    stop_at.set()
    for t in threads:
        t.join(timeout=120)
    # The last texts of each publisher are sent once every node is back: all are answered 200.
    assert set(answers.values()) <= {200, 503}
    assert 503 in answers.values()
    for ws in subs:
        got = []
        ws.sock.settimeout(2)
        try:
            while True:
                fin, op, payload = ws.recv_frame()
                if op == 0x1:  # pings may come between the texts
                    got.append(payload.decode())
        except OSError:
            pass
        # Never twice, each publisher's texts in order, nothing that was not published.
        assert len(got) == len(set(got))
        for p in range(4):
            mine = [int(t.split()[1]) for t in got if t.startswith(f"p{p} ")]
            assert mine == sorted(mine)
        assert set(got) <= set(answers)
        # Every text answered 200 before the hang, and every one sent after every node was
        # back, reached every subscriber.
        for p in range(4):
            sent = sorted((int(t.split()[1]), s) for t, s in answers.items() if t.startswith(f"p{p} "))
            before = [i for i, s in sent[:next(k for k, (_, s) in enumerate(sent) if s != 200)]]
            assert set(f"p{p} {i}" for i in before) <= set(got)
        assert after <= set(got)
        assert {answers[t] for t in after} == {200}


def test_publishers_on_three_nodes_reach_every_subscriber_once_in_order(nodes):
    ch = prepare(nodes[0].port)
    subs = [subscribe(nodes[i % 3], ch) for i in range(60)]
    wait_counts(nodes, ch["publisher_token"], 60)
    publishers, texts = 8, 1000
    received = [[] for _ in subs]

    # Pings come every pingInterval, so a reader gives up at a deadline, not at a quiet socket.
    deadline = time.monotonic() + 180

    def read(ws, into):
        ws.sock.settimeout(60)
        while len(into) < publishers * texts and time.monotonic() < deadline:
            fin, op, payload = ws.recv_frame()
            if op == 0x1:
                into.append(payload)

    answers = []

    def publisher(p):
        # One kept-alive connection per publisher, as a back-end would hold.
        conn = http.client.HTTPConnection("127.0.0.1", nodes[p % 3].port, timeout=60)
        try:
            for i in range(texts):
                conn.request("POST", f"/channel/publish/{ch['publisher_token']}",
                             body=f"{p} {i}".encode())
                r = conn.getresponse()
                answers.append((r.status, r.read()))
        finally:
            conn.close()

    readers = [threading.Thread(target=read, args=(ws, into)) for ws, into in zip(subs, received)]
    senders = [threading.Thread(target=publisher, args=(p,)) for p in range(publishers)]
    for t in readers + senders:
        t.start()
    for t in senders + readers:
        t.join(timeout=240)
    assert answers == [(200, OK_PUSH)] * (publishers * texts)
    for got in received:
        assert len(got) == publishers * texts
        assert len(set(got)) == len(got)
        for p in range(publishers):
            mine = [int(x.split()[1]) for x in got if x.startswith(f"{p} ".encode())]
            assert mine == list(range(texts))


def test_node_killed_while_publishes_are_in_flight(nodes):
    a, b, c = nodes
    ch = prepare(a.port)
    survivors = [subscribe(n, ch) for n in (a, c, c)]
    doomed = [subscribe(b, ch) for _ in range(3)]
    wait_counts(nodes, ch["publisher_token"], 6)
    answers = []  # (text, status, seconds)
    stop = threading.Event()

    def publisher(p):
        i = 0
        while not stop.is_set():
            text = f"{p} {i}"
            started = time.monotonic()
            r = publish((a, c)[p].port, ch["publisher_token"], text.encode())
            answers.append((text, r.status, time.monotonic() - started))
            i += 1

    senders = [threading.Thread(target=publisher, args=(p,)) for p in range(2)]
    for t in senders:
        t.start()
    time.sleep(0.5)
    os.kill(b.pid, signal.SIGKILL)
    time.sleep(GIVE_UP_BOUND + 1)
    stop.set()
    for t in senders:
        t.join(timeout=2 * GIVE_UP_BOUND)
    assert {s for _, s, _ in answers} == {200}
    assert max(took for _, _, took in answers) < GIVE_UP_BOUND
    sent = [t for t, _, _ in answers]
    for ws in survivors:
        ws.sock.settimeout(10)
        got = []
        while len(got) < len(sent):
            fin, op, payload = ws.recv_frame()
            if op == 0x1:
                got.append(payload.decode())
        assert sorted(got) == sorted(sent)
    del doomed


# ---- the admin listener and the stop, in the shared mode


def node_with_admin(server_factory, redis, **extra):
    from test_admin import admin_server
    return admin_server(server_factory, redisAddress=f"127.0.0.1:{redis.port}",
                        heartbeatInterval=HEARTBEAT, **extra)


def test_admin_listener_shows_the_link_to_redis_and_the_waits(server_factory, redis):
    from test_admin import PROMTOOL, get, metrics, wait_metric
    a = node_with_admin(server_factory, redis)
    b = start_node(redis)
    ch = prepare(b.port)
    held = subscribe(b, ch)
    wait_counts([a, b], ch["publisher_token"], 1)
    m = wait_metric(a, "switchboard_channels", 1)
    assert m["switchboard_redis_link_up"] == 1
    assert m["switchboard_shared_channels_held"] == 0
    assert m["switchboard_shared_waiting_for_nodes"] == 0
    if PROMTOOL:
        out = subprocess.run([PROMTOOL, "check", "metrics"], input=get(a, "/metrics").body,
                             capture_output=True, timeout=30)
        assert out.returncode == 0, out.stdout + out.stderr
    # A publish on a that waits for the report of b, stopped for less than its heart beat lasts.
    os.kill(b.pid, signal.SIGSTOP)
    answered = []
    t = threading.Thread(target=lambda: answered.append(publish(a.port, ch["publisher_token"], b"w")))
    try:
        t.start()
        wait_metric(a, "switchboard_shared_waiting_for_nodes", 1)
    finally:
        os.kill(b.pid, signal.SIGCONT)
    t.join(timeout=20)
    assert answered[0].status == 200
    assert held.recv_frame() == (True, 1, b"w")
    wait_metric(a, "switchboard_shared_waiting_for_nodes", 0)
    # A hung Redis makes the node unready until it is back.
    assert get(a, "/readyz").status == 200
    os.kill(redis.proc.pid, signal.SIGSTOP)
    try:
        deadline = time.monotonic() + HANG_BOUND
        while get(a, "/readyz").status != 503:
            assert time.monotonic() < deadline, "the node stayed ready with Redis hung"
            time.sleep(0.05)
        r = get(a, "/readyz")
        assert r.body == b"shared state unavailable\n"
        assert metrics(a)["switchboard_redis_link_up"] == 0
        assert get(a, "/healthz").status == 200
    finally:
        os.kill(redis.proc.pid, signal.SIGCONT)
    deadline = time.monotonic() + RECONNECT_BOUND
    while get(a, "/readyz").status != 200:
        assert time.monotonic() < deadline, "the node did not become ready again"
        time.sleep(0.1)
    assert metrics(a)["switchboard_redis_link_up"] == 1
    b.stop()


def heartbeats(redis):
    return sorted(k for k in redis.cli("KEYS", "switchboard:node:*").split() if k)


def test_graceful_stop_takes_the_heart_beat_away_at_once(redis):
    a = start_node(redis)
    b = start_node(redis, {"shutdownGracePeriod": 1})
    try:
        ch = prepare(a.port)
        # A subscriber that never answers the close frame keeps b busy to the end of its period.
        stuck = subscribe(b, ch)
        wait_counts([a, b], ch["publisher_token"], 1)
        assert len(heartbeats(redis)) == 2
        os.kill(b.pid, signal.SIGTERM)
        assert b.proc.wait(timeout=10) == 0
        # Gone at once, not three heart beats later: its listener no longer counts anywhere.
        assert len(heartbeats(redis)) == 1
        assert show(a.port, ch["publisher_token"]).json()["listeners"] == 0
        r = publish(a.port, ch["publisher_token"], b"after")
        assert (r.status, r.body) == (200, OK_PUSH)
        stuck.sock.close()
    finally:
        a.stop()
        b.stop()


def test_listing_sums_each_channels_listeners_over_live_nodes(nodes):
    a, b, c = nodes
    chans = [prepare(a.port, f'{{"tag":"count-{i}"}}') for i in range(3)]
    held = [subscribe(a, chans[0]), subscribe(a, chans[1]), subscribe(b, chans[1]),
            subscribe(b, chans[1])]
    wait_counts(nodes, chans[1]["publisher_token"], 3)

    def listed():
        got = request(c.port, "GET", "/channel/show?search=^count-").json()["channels"]
        return {x["publisher_token"]: x["listeners"] for x in got}

    want = {chans[0]["publisher_token"]: 1, chans[1]["publisher_token"]: 3,
            chans[2]["publisher_token"]: 0}
    assert listed() == want
    # A killed node's counts leave every channel's sum once its heart beat lapses.
    b.stop()
    want[chans[1]["publisher_token"]] = 1
    deadline = time.monotonic() + GIVE_UP_BOUND
    while listed() != want:
        assert time.monotonic() < deadline, listed()
        time.sleep(0.1)
    for ws in held:
        ws.sock.close()
