"""Soak run against the real server: subscribers come and go while texts are published, hook URLs
edited and channels closed; at the end nothing may be left over and nothing may be lost.

Long-lived channels each have a set of steady subscribers, connected before the first publish and
until the end, and one publisher sending numbered texts; every text that got its 200 must reach
every steady subscriber of its channel exactly once and in order. Churning subscribers join long-lived
and short-lived channels, send texts and leave with a close frame, by ending their stream or by a
reset. Short-lived channels are prepared, published to and closed while churners are on them.
Hooks answer at once, slowly, with 500, or reset the connection.

The client is spread over several processes, each owning a share of the subscribers, so that it
keeps reading: a subscriber that does not read is ended by the server at its write deadline,
which is then the client's fault, not the server's. Each process measures its own lag (from a
publish's 200 to the text's arrival) and how long its event loop stalled, and checks the texts as
they come without keeping them. The server logs at the level that names why each connection
ended; for a steady subscriber that missed texts the run prints those lines.

    /usr/bin/python3 tests/soak/soak.py --seconds 25 --steady 200 --churners 100
"""
import argparse
import asyncio
import base64
import errno
import json
import mmap
import multiprocessing
import os
import random
import resource
import socket
import struct
import sys
import time

import aiohttp

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

from clients import frame, request  # noqa: E402
from conftest import start_server  # noqa: E402
from hookserver import HookServer  # noqa: E402
from procstats import describe_fds, fd_count, rss_kib, wait_fds_at_most  # noqa: E402
from serverlog import follow, lines_of_peers  # noqa: E402

LINGER_RESET = struct.pack("ii", 1, 0)
PING_INTERVAL = 2
FD_MARGIN = 12
# INFO and above: the level whose lines tell how each connection ended.
LOG_LEVEL = 1
# Every this many texts of a channel one is large, a 16-bit frame length and several segments.
BIG_EVERY = 50
BIG_PAD = b"p" * 40000
# A text that arrives later than this after its publish's 200 is counted as late.
LATE_S = 1.0
# Bounds of the waits between the processes of the client.
SETUP_S = 180
STOP_S = 60
CHECK_S = 30


def sanitizer_reports(stderr):
    """The sanitizer lines of a server's standard error (UBSan goes on after a report)."""
    lines = stderr.decode("utf-8", "replace").splitlines()
    return "\n".join(l for l in lines if "runtime error:" in l or "Sanitizer" in l)[:4000]


def text_of(channel, seq):
    """The text a channel's publisher sends as its seq-th, so subscribers check without copies."""
    return f"{channel}:{seq}:".encode() + (BIG_PAD if seq % BIG_EVERY == BIG_EVERY - 1 else b"")


class Board:
    """What the publishers tell the subscriber processes, in memory shared across fork: when each
    publish answered 200 (a ring per channel, marked with the text's number) and how many of each
    channel's publishes did."""
    SLOTS = 1 << 16

    def __init__(self, channels):
        n = channels * self.SLOTS
        self.mem = mmap.mmap(-1, 16 * n + 8 * channels)
        view = memoryview(self.mem)
        self.marks = view[:8 * n].cast("q")
        self.times = view[8 * n:16 * n].cast("d")
        self.counts = view[16 * n:].cast("q")

    def accepted(self, channel, seq, at):
        i = channel * self.SLOTS + seq % self.SLOTS
        self.times[i] = at
        self.marks[i] = seq + 1
        self.counts[channel] = seq + 1

    def accepted_at(self, channel, seq):
        i = channel * self.SLOTS + seq % self.SLOTS
        return self.times[i] if self.marks[i] == seq + 1 else None


class Lag:
    """The longest time from a publish's 200 to its text's arrival, in this process."""

    def __init__(self):
        self.max = 0.0
        self.late = 0

    def add(self, lag):
        if lag > self.max:
            self.max = lag
        if lag > LATE_S:
            self.late += 1


class Steady:
    """Checks a steady subscriber's texts as they arrive: each accepted text of its channel once
    and in order. Keeps counts, not texts."""

    def __init__(self, channel, board, lag):
        self.channel = channel
        self.board = board
        self.lag = lag
        self.next = 0  # the number of the text due next; as many came in order
        self.skipped = 0
        self.first_gap = None  # (due, came)
        self.duplicates = 0
        self.foreign = 0

    def __call__(self, payload):
        seq = self.next
        if payload != text_of(self.channel, seq):
            seq = self.number_of(payload)
            if seq is None:
                self.foreign += 1
                return
            if seq < self.next:
                self.duplicates += 1
                return
            if self.first_gap is None:
                self.first_gap = (self.next, seq)
            self.skipped += seq - self.next
        self.next = seq + 1
        at = self.board.accepted_at(self.channel, seq)
        if at is not None:
            self.lag.add(time.monotonic() - at)

    def number_of(self, payload):
        """The number of a text of this channel; None for anything else."""
        channel, _, rest = payload.partition(b":")
        seq, sep, _ = rest.partition(b":")
        if not sep or not seq.isdigit() or channel != str(self.channel).encode():
            return None
        return int(seq) if payload == text_of(self.channel, int(seq)) else None

    def faults(self, accepted):
        """What is wrong once `accepted` texts got their 200; empty when all came once in order."""
        if (self.next, self.skipped, self.duplicates, self.foreign) == (accepted, 0, 0, 0):
            return ""
        return (f"got {self.next - self.skipped} of {accepted}, up to number {self.next - 1}, "
                f"{self.skipped} skipped (first gap {self.first_gap}), "
                f"{self.duplicates} duplicates or out of order, {self.foreign} foreign")


class Sub:
    """A WebSocket subscriber on asyncio streams; `pump` answers pings and hands each text to
    `on_text` (by default kept in `texts`)."""

    def __init__(self, reader, writer):
        self.reader = reader
        self.writer = writer
        self.texts = []
        self.on_text = self.texts.append
        self.port = writer.get_extra_info("sockname")[1]
        self.server_close = None  # payload of the server's close frame, once it came
        self.eof_sent = False
        self.ended = None  # how, and when (monotonic, then wall clock), the server's side ended

    @classmethod
    async def open(cls, port, token, timeout=10):
        reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        writer.write((f"GET /channel/subscribe/{token} HTTP/1.1\r\nHost: localhost:{port}\r\n"
                      f"Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                      "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        try:
            head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), timeout)
        except (asyncio.IncompleteReadError, ConnectionError):
            writer.close()
            return None
        if not head.startswith(b"HTTP/1.1 101 "):
            writer.close()
            return None  # a channel closed meanwhile: 404
        return cls(reader, writer)

    def end(self, how):
        self.ended = (how, time.monotonic(), time.time())

    async def pump(self):
        try:
            while True:
                b0, b1 = await self.reader.readexactly(2)
                n = b1 & 0x7F
                if n == 126:
                    n = struct.unpack("!H", await self.reader.readexactly(2))[0]
                elif n == 127:
                    n = struct.unpack("!Q", await self.reader.readexactly(8))[0]
                payload = await self.reader.readexactly(n)
                opcode = b0 & 0x0F
                if opcode == 0x9:
                    self.send(0xA, payload)
                elif opcode == 0x1:
                    self.on_text(payload)
                elif opcode == 0x8:
                    self.server_close = payload
                    self.end(f"close frame {payload!r}")
                    return
        except asyncio.IncompleteReadError:
            self.end("end of stream")
        except ConnectionError as e:
            self.end(repr(e))

    def send(self, opcode, payload=b""):
        if not self.eof_sent and not self.writer.is_closing():
            self.writer.write(frame(opcode, payload))

    def reset(self):
        sock = self.writer.get_extra_info("socket")
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, LINGER_RESET)
        except OSError:
            pass
        self.writer.transport.abort()

    async def leave(self, way, pump_task, stats):
        """Leaves by "close" (close frame, waits for the echo), "fin" or "reset". A connection
        that the server already ended (its close frame, FIN or a reset came first, read or not)
        is a normal way to leave too, counted as "ended_by_server"."""
        if pump_task.done() or self.writer.is_closing():
            stats["ended_by_server"] += 1
            self.writer.close()
            return
        if way == "reset":
            self.reset()
            return
        if way == "close":
            self.send(0x8, struct.pack("!H", 1000))
        else:
            self.eof_sent = True
            try:
                self.writer.write_eof()
            except OSError as e:
                # A reset that this side has not read yet: shutdown() finds no connection.
                if e.errno not in (errno.ENOTCONN, errno.ECONNRESET, errno.EPIPE):
                    raise
                self.writer.transport.abort()
        if self.writer.is_closing():
            # The write met the server's reset; asyncio closed the transport.
            stats["ended_by_server"] += 1
            self.writer.close()
            return
        try:
            await asyncio.wait_for(asyncio.shield(pump_task), 3)
        except asyncio.TimeoutError:
            stats["unanswered_" + way] += 1
            self.reset()
            return
        self.writer.close()


class Channel:
    def __init__(self, index, pub, sub, hook):
        self.index = index
        self.pub = pub
        self.sub = sub
        self.hook = hook
        self.steady = []  # (Sub, pump task, Steady) of this process


async def receive(pipe, timeout):
    """The next message from the other end of `pipe`, waited for without blocking the loop;
    None at the timeout, ("gone",) when the other end is."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            if pipe.poll():
                return pipe.recv()
        except (EOFError, OSError):
            return ("gone",)
        await asyncio.sleep(0.05)
    return None


class Client:
    """What every process of the client does: management calls, counting, and measuring how
    long its own event loop was kept from running."""
    COUNTS = ["connections", "refused_subscriptions", "publishes", "short_lived_channels",
              "subscriber_texts", "edits", "unanswered_close", "unanswered_fin", "ended_by_server",
              "client_stalls_over_1s"]

    def __init__(self, port):
        self.port = port
        self.base = f"http://127.0.0.1:{port}"
        self.stopping = False
        self.failures = []
        self.stats = {k: 0 for k in self.COUNTS}
        self.stall_max = 0.0

    def fail(self, text):
        if len(self.failures) < 50:
            self.failures.append(text)

    async def call(self, method, path, body=None):
        async with self.http.request(method, self.base + path, data=body) as r:
            return r.status, await r.read()

    async def prepare(self, hook):
        body = {"tag": "soak"}
        if hook is not None:
            body["subscriber_message_hook_url"] = hook
        status, reply = await self.call("POST", "/channel/prepare", json.dumps(body))
        assert status == 200, (status, reply)
        return json.loads(reply)

    async def listeners(self, ch):
        status, reply = await self.call("GET", f"/channel/show/{ch.pub}")
        assert status == 200, (status, reply)
        return json.loads(reply)["listeners"]

    async def wait_listeners(self, ch, n, timeout):
        deadline = time.monotonic() + timeout
        got = await self.listeners(ch)
        while got != n and time.monotonic() < deadline:
            await asyncio.sleep(0.1)
            got = await self.listeners(ch)
        return got

    async def stall_meter(self):
        """How long this process's event loop was kept from running: a client that stops reading
        for longer than the server's write deadline has its connections ended, by design."""
        while not self.stopping:
            t = time.monotonic()
            await asyncio.sleep(0.1)
            stall = time.monotonic() - t - 0.1
            if stall > 1:
                self.stats["client_stalls_over_1s"] += 1
            self.stall_max = max(self.stall_max, round(stall, 2))

    async def stop(self, tasks, what):
        """Stops this process's part of the run and waits (bounded) for its tasks to end."""
        self.stopping = True
        done, pending = await asyncio.wait(tasks, timeout=STOP_S)
        if pending:
            self.fail(f"{len(pending)} {what} did not finish within {STOP_S} s (a hang)")
        for t in done:
            if t.exception() is not None:
                self.fail(f"{what} failed: {t.exception()!r}")

    def session(self):
        return aiohttp.ClientSession(connector=aiohttp.TCPConnector(limit=64))


class Worker(Client):
    """One process of the client: a share of the steady subscribers, their talker, a share of the
    churners and of the makers of short-lived channels. Talks to the coordinator over `pipe`."""

    def __init__(self, pipe, board, setup):
        super().__init__(setup["port"])
        self.pipe = pipe
        self.board = board
        self.index = setup["index"]
        self.workers = setup["workers"]
        self.hooks = setup["hooks"]
        self.channels = [Channel(*c) for c in setup["channels"]]
        self.steady_count = len(range(self.index, setup["steady"], self.workers))
        self.churner_count = len(range(self.index, setup["churners"], self.workers))
        self.maker_count = len(range(self.index, 2, self.workers))
        self.short_lived = []
        self.lag = Lag()

    async def run(self):
        async with self.session() as self.http:
            for i in range(self.index, self.index + self.steady_count * self.workers, self.workers):
                ch = self.channels[i % len(self.channels)]
                sub = await Sub.open(self.port, ch.sub)
                if sub is None:
                    self.pipe.send(("failed", "a steady subscriber was refused"))
                    return
                check = Steady(ch.index, self.board, self.lag)
                sub.on_text = check
                ch.steady.append((sub, asyncio.create_task(sub.pump()), check))
                self.stats["connections"] += 1
            self.pipe.send(("ready",))
            if await receive(self.pipe, SETUP_S) != ("start",):
                return
            workers = [asyncio.create_task(self.churner()) for _ in range(self.churner_count)]
            workers += [asyncio.create_task(self.short_lived_channels())
                        for _ in range(self.maker_count)]
            workers += [asyncio.create_task(self.talker()), asyncio.create_task(self.stall_meter())]
            # Any message, or the coordinator's end, stops the run.
            await receive(self.pipe, 7 * 86400)
            await self.stop(workers, "clients")
            problems = await self.check_deliveries()
            self.pipe.send(("report", self.report(), self.failures, problems))
            if await receive(self.pipe, SETUP_S) != ("leave",):
                return
            await self.leave_steady()
            self.pipe.send(("left",))

    def report(self):
        r = dict(self.stats)
        r["texts_delivered"] = sum(c.next - c.skipped for ch in self.channels
                                   for _, _, c in ch.steady)
        r["client_lag_max_s"] = round(self.lag.max, 3)
        r["texts_late"] = self.lag.late
        r["client_stall_max_s"] = self.stall_max
        r["client_rss_max_kib"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        return r

    async def talker(self):
        """Steady subscribers send texts now and then; all processes together about 50 a second."""
        subs = [s for ch in self.channels for s, _, _ in ch.steady]
        while not self.stopping and subs:
            sub = random.choice(subs)
            sub.send(0x1, f"steady says {time.monotonic()}".encode())
            self.stats["subscriber_texts"] += 1
            await asyncio.sleep(0.02 * self.workers)

    async def churner(self):
        while not self.stopping:
            ch = random.choice(self.channels + self.short_lived)
            try:
                sub = await Sub.open(self.port, ch.sub)
            except (OSError, asyncio.TimeoutError) as e:
                self.fail(f"subscription failed: {e!r}")
                return
            if sub is None:
                self.stats["refused_subscriptions"] += 1
                continue
            sub.on_text = lambda _: None
            self.stats["connections"] += 1
            pump = asyncio.create_task(sub.pump())
            for i in range(random.randint(0, 3)):
                sub.send(0x1, f"churner text {i}".encode())
                self.stats["subscriber_texts"] += 1
                await asyncio.sleep(random.uniform(0, 0.2))
            await asyncio.sleep(random.uniform(0.05, 1.0))
            await sub.leave(random.choice(["close", "fin", "reset"]), pump, self.stats)
            pump.cancel()

    async def short_lived_channels(self):
        while not self.stopping:
            made = await self.prepare(random.choice(self.hooks))
            ch = Channel(-1, made["publisher_token"], made["subscriber_token"], None)
            self.short_lived.append(ch)
            self.stats["short_lived_channels"] += 1
            await asyncio.sleep(random.uniform(0.3, 1.5))
            for i in range(3):
                status, _ = await self.call("POST", f"/channel/publish/{ch.pub}", f"short {i}")
                if status != 200:
                    self.fail(f"publish to a short-lived channel answered {status}")
            self.short_lived.remove(ch)
            status, reply = await self.call("DELETE", f"/channel/publish/{ch.pub}")
            if status != 200:
                self.fail(f"close answered {status} {reply!r}")
            status, _ = await self.call("POST", f"/channel/publish/{ch.pub}", "too late")
            if status != 404:
                self.fail(f"publish after close answered {status}")

    async def check_deliveries(self):
        """Waits (bounded) for the texts still on their way, then names each steady subscriber
        that did not get every accepted text once and in order."""
        deadline = time.monotonic() + CHECK_S
        problems = []
        for ch in self.channels:
            accepted = self.board.counts[ch.index]
            for sub, pump, check in ch.steady:
                while check.next < accepted and not pump.done() and time.monotonic() < deadline:
                    await asyncio.sleep(0.05)
                faults = check.faults(accepted)
                if faults:
                    problems.append({"channel": ch.index, "hook": ch.hook, "port": sub.port,
                                     "faults": faults, "ended": sub.ended})
        return problems

    async def leave_steady(self):
        ways = ["close", "fin", "reset"]
        leaving = [sub.leave(ways[i % 3], pump, self.stats)
                   for ch in self.channels for i, (sub, pump, _) in enumerate(ch.steady)]
        await asyncio.gather(*leaving)


def worker_main(pipe, board):
    """A client process: waits for its setup, then runs its share of the soak."""
    setup = pipe.recv()
    if setup is None:
        return
    asyncio.run(Worker(pipe, board, setup).run())


def follower_main(pipe, stop):
    """The log follower's process: waits for the paths, then follows the log until stopped."""
    paths = pipe.recv()
    if paths is not None:
        follow(*paths, stop)


class Soak(Client):
    """The coordinator, in the first process: prepares the long-lived channels, runs their
    publishers and the hook editor, and steers the worker processes through the run."""

    def __init__(self, server, hooks, seconds, steady, churners, channels, workers, board):
        super().__init__(server.port)
        self.server = server
        self.hooks = hooks
        self.seconds = seconds
        self.steady_count = steady
        self.churner_count = churners
        self.channel_count = channels
        self.workers = workers  # (process, pipe)
        self.board = board
        self.channels = []
        self.reports = []
        self.problems = []
        self.publish_max = 0.0
        self.started = time.monotonic()

    def tell(self, message):
        for _, pipe in self.workers:
            pipe.send(message)

    async def hear_all(self, timeout, what):
        """One message from each worker; a fault for each that gives none in time."""
        got = []
        deadline = time.monotonic() + timeout
        for i, (_, pipe) in enumerate(self.workers):
            message = await receive(pipe, max(0.0, deadline - time.monotonic()))
            if message is None or message[0] != what:
                self.fail(f"client process {i} sent {message!r}, not {what!r}")
            else:
                got.append(message)
        return got

    async def publisher(self, ch):
        seq = 0
        while not self.stopping:
            text = text_of(ch.index, seq)
            sent = time.monotonic()
            status, reply = await self.call("POST", f"/channel/publish/{ch.pub}", text)
            if status != 200:
                self.fail(f"publish to channel {ch.index} answered {status} {reply[:200]!r}")
                return
            answered = time.monotonic()
            self.board.accepted(ch.index, seq, answered)
            self.publish_max = max(self.publish_max, answered - sent)
            seq += 1
            self.stats["publishes"] += 1
            await asyncio.sleep(random.uniform(0, 0.03))

    async def editor(self):
        while not self.stopping:
            await asyncio.sleep(0.5)
            ch = random.choice(self.channels)
            body = {"tag": "soak", "subscriber_message_hook_url": random.choice(self.hooks)}
            status, _ = await self.call("PATCH", f"/channel/edit/{ch.pub}", json.dumps(body))
            if status != 200:
                self.fail(f"edit answered {status}")
            self.stats["edits"] += 1

    async def run(self):
        async with self.session() as self.http:
            for i in range(self.channel_count):
                hook = self.hooks[i % len(self.hooks)]
                made = await self.prepare(hook)
                self.channels.append(Channel(i, made["publisher_token"], made["subscriber_token"],
                                             hook))
            for i, (_, pipe) in enumerate(self.workers):
                pipe.send({"index": i, "workers": len(self.workers), "port": self.port,
                           "hooks": self.hooks, "steady": self.steady_count,
                           "churners": self.churner_count,
                           "channels": [(c.index, c.pub, c.sub, c.hook) for c in self.channels]})
            ready = await self.hear_all(SETUP_S, "ready")
            assert len(ready) == len(self.workers), "the client processes did not get ready"
            for ch in self.channels:
                want = len(range(ch.index, self.steady_count, self.channel_count))
                got = await self.wait_listeners(ch, want, 30)
                assert got == want, f"channel {ch.index}: {got} listeners, {want} subscribed"

            started = self.started = time.monotonic()
            self.tell(("start",))
            tasks = [asyncio.create_task(self.publisher(ch)) for ch in self.channels]
            tasks += [asyncio.create_task(self.editor()), asyncio.create_task(self.stall_meter())]
            while time.monotonic() - started < self.seconds and self.server.proc.poll() is None \
                    and all(p.is_alive() for p, _ in self.workers):
                await asyncio.sleep(0.5)
            await self.stop(tasks, "publishers")
            # Every publish has its answer now: the counts on the board are final.
            self.tell(("stop",))
            for _, report, failures, problems in await self.hear_all(STOP_S + CHECK_S + 30,
                                                                    "report"):
                self.reports.append(report)
                self.failures += failures
                self.problems += problems
            self.stats["duration_s"] = round(time.monotonic() - started, 1)
            if self.server.proc.poll() is not None:
                self.fail(f"server ended with status {self.server.proc.returncode}")
                return
            self.tell(("leave",))
            await self.hear_all(30, "left")
            for ch in self.channels:
                got = await self.wait_listeners(ch, 0, 3 * PING_INTERVAL + 10)
                if got != 0:
                    self.fail(f"channel {ch.index} (hook {ch.hook}): {got} listeners left")
            await self.round_trip()

    async def round_trip(self):
        made = await self.prepare(None)
        ch = Channel(-1, made["publisher_token"], made["subscriber_token"], None)
        sub = await Sub.open(self.port, ch.sub)
        pump = asyncio.create_task(sub.pump())
        if await self.wait_listeners(ch, 1, 10) != 1:
            self.fail("a fresh subscriber was never counted")
        status, _ = await self.call("POST", f"/channel/publish/{ch.pub}", "last")
        await asyncio.sleep(0.5)
        if status != 200 or sub.texts != [b"last"]:
            self.fail(f"round trip after the run: {status} {sub.texts}")
        status, _ = await self.call("DELETE", f"/channel/publish/{ch.pub}")
        await asyncio.wait_for(pump, 10)
        if status != 200 or sub.server_close != b"":
            self.fail(f"closing after the run: {status} {sub.server_close!r}")
        sub.writer.close()

    def report(self):
        """The counts of all processes together, and each process's own lag, stall and memory."""
        r = dict(self.stats)
        for w in self.reports:
            for k in self.COUNTS + ["texts_delivered", "texts_late"]:
                r[k] = r.get(k, 0) + w[k]
        r["publish_answer_max_s"] = round(self.publish_max, 3)
        r["client_lag_max_s"] = max([w["client_lag_max_s"] for w in self.reports], default=None)
        for k in ("client_lag_max_s", "client_stall_max_s", "client_rss_max_kib"):
            r[k + "_per_process"] = [w[k] for w in self.reports]
        r["coordinator_stall_max_s"] = self.stall_max
        r["coordinator_rss_max_kib"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        return r

    def problem_texts(self, kept_path):
        """One failure per steady subscriber that missed texts, with the server's log lines of
        its connection."""
        def around(p):
            return None if p["ended"] is None else p["ended"][2] % 86400

        logs = lines_of_peers(kept_path, {p["port"]: around(p) for p in self.problems})
        out = []
        for p in self.problems:
            ended = p["ended"]
            state = "still open" if ended is None else \
                f"ended by the server ({ended[0]}) at {ended[1] - self.started:.1f} s"
            lines = logs[p["port"]]
            log = "\n    ".join(lines) if lines else "(no line of the server's log names it)"
            out.append(f"channel {p['channel']} (hook {p['hook']}) steady subscriber on port "
                       f"{p['port']}: {p['faults']}; connection {state}; server log:\n    {log}")
        return out


# Counters that need not be zero once the run is over: live channels, and drops since start.
NOT_LIVE_WORK = ("channels", "hook_dropped")


def wait_counters_idle(port, timeout):
    """The test build's live counters once no worker or hook transfer is left (or at the
    timeout); None when the server is a production build without the counters route."""
    deadline = time.monotonic() + timeout
    while True:
        reply = request(port, "GET", "/debug/counters")
        if reply.status == 404:
            return None
        counters = reply.json()
        idle = all(v == 0 for k, v in counters.items() if k not in NOT_LIVE_WORK)
        if idle or time.monotonic() > deadline:
            return counters
        time.sleep(0.2)


def run(seconds=25, steady=200, churners=100, channels=6, log_level=LOG_LEVEL, processes=2,
        server_cpus=None, client_cpus=None, ping_interval=PING_INTERVAL):
    """Runs one soak with the client in `processes` processes, the server on `server_cpus` and
    the client on `client_cpus` (sets of CPU numbers; None leaves them as they are) and the
    server's pingInterval `ping_interval`; returns (report dict, failures list)."""
    global PING_INTERVAL
    PING_INTERVAL = ping_interval  # before the client's processes are forked, so they see it
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    own_cpus = os.sched_getaffinity(0)
    if client_cpus:
        os.sched_setaffinity(0, client_cpus)
    # The client's processes are forked before any thread starts; they get their part later.
    ctx = multiprocessing.get_context("fork")
    board = Board(channels)
    workers = []
    stop_follower = ctx.Event()
    follower_pipe, follower_end = ctx.Pipe()
    follower = ctx.Process(target=follower_main, args=(follower_end, stop_follower), daemon=True)
    follower.start()
    for _ in range(processes):
        pipe, end = ctx.Pipe()
        p = ctx.Process(target=worker_main, args=(end, board), daemon=True)
        p.start()
        workers.append((p, pipe))
    ok = HookServer(keep=False)
    bad = HookServer(routes={"/fail": (500, []), "/reset": ("reset", [])}, keep=False)
    slow = HookServer(delay=0.5, keep=False)
    hooks = [None, ok.url + "/ok", bad.url + "/fail", bad.url + "/reset", slow.url + "/slow"]
    server = None
    paths_sent = False
    try:
        if server_cpus:
            os.sched_setaffinity(0, server_cpus)
        try:
            server = start_server(extra={"pingInterval": PING_INTERVAL, "logLevel": log_level})
        finally:
            os.sched_setaffinity(0, client_cpus or own_cpus)
        kept_path = os.path.join(server.workdir, "kept.log")
        follower_pipe.send((server.out_path, kept_path))
        paths_sent = True
        time.sleep(0.2)
        fds0, rss0 = fd_count(server.pid), rss_kib(server.pid)
        soak = Soak(server, hooks, seconds, steady, churners, channels, workers, board)
        try:
            asyncio.run(soak.run())
        except AssertionError as e:
            soak.fail(f"run stopped: {e}")
        report = soak.report()
        report["hook_posts"] = ok.count() + bad.count() + slow.count()
        alive = server.proc.poll() is None
        if alive:
            # libcurl keeps idle hook connections for reuse; they are counted apart.
            hook_ports = {ok.port, bad.port, slow.port}
            fds1 = wait_fds_at_most(server.pid, fds0 + FD_MARGIN, 20, hook_ports)
            report.update(fds_before=fds0, fds_after=fds1,
                          idle_hook_connections=fd_count(server.pid) - fd_count(server.pid, hook_ports),
                          rss_kib_before=rss0, rss_kib_after=rss_kib(server.pid))
            if fds1 > fds0 + FD_MARGIN:
                soak.fail(f"descriptors: {fds0} before, {fds1} after (hook connections apart):\n  " +
                          "\n  ".join(describe_fds(server.pid)))
        if alive:
            counters = wait_counters_idle(server.port, 20)
            if counters is not None:
                report["counters_after"] = counters
                busy = {k: v for k, v in counters.items() if k not in NOT_LIVE_WORK and v != 0}
                if busy:
                    soak.fail(f"workers or hook transfers left behind: {counters}")
        faults = sanitizer_reports(server.stderr())
        if faults:
            soak.fail("sanitizer reports on standard error:\n" + faults)
        server.stop()
        stop_follower.set()
        follower.join(120)
        if follower.is_alive():
            soak.fail("the log follower did not finish reading the server's log")
        report["server_log_bytes"] = os.path.getsize(server.out_path)
        report["server_log_kept"] = kept_path
        return report, soak.problem_texts(kept_path) + soak.failures
    finally:
        if server is not None:
            server.stop()
        for h in (ok, bad, slow):
            h.close()
        if not paths_sent:
            follower_pipe.send(None)
        stop_follower.set()
        for p, pipe in workers:
            try:
                pipe.send(None)
            except OSError:
                pass
        for p in [follower] + [p for p, _ in workers]:
            p.join(10)
            if p.is_alive():
                p.kill()
                p.join(10)
        os.sched_setaffinity(0, own_cpus)


def cpu_set(text):
    """"2,3,8-11" -> {2, 3, 8, 9, 10, 11}"""
    cpus = set()
    for part in text.split(","):
        low, _, high = part.partition("-")
        cpus.update(range(int(low), int(high or low) + 1))
    return cpus


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--seconds", type=float, default=None)
    p.add_argument("--minutes", type=float, default=None)
    p.add_argument("--steady", type=int, default=2000, help="subscribers connected throughout")
    p.add_argument("--churners", type=int, default=500, help="clients that keep joining and leaving")
    p.add_argument("--channels", type=int, default=10, help="long-lived channels")
    p.add_argument("--processes", type=int, default=4, help="processes of the client")
    p.add_argument("--server-cpus", type=cpu_set, default=None, help="e.g. 0,1")
    p.add_argument("--client-cpus", type=cpu_set, default=None, help="e.g. 2-7")
    p.add_argument("--log-level", type=int, default=LOG_LEVEL)
    a = p.parse_args()
    seconds = a.seconds if a.seconds is not None else 60 * (a.minutes if a.minutes is not None else 1)
    report, failures = run(seconds, a.steady, a.churners, a.channels, a.log_level, a.processes,
                           a.server_cpus, a.client_cpus)
    for k, v in report.items():
        print(f"{k}: {v}")
    for f in failures:
        print("FAIL:", f)
    print("soak", "failed" if failures else "passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
