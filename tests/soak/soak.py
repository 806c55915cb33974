"""Soak run against the real server: subscribers come and go while texts are published, hook URLs
edited and channels closed; at the end nothing may be left over and nothing may be lost.

Long-lived channels each have a set of steady subscribers, connected before the first publish and
until the end, and one publisher sending numbered texts; every text that got its 200 must reach
every steady subscriber of its channel exactly once and in order. Churning subscribers join long-lived
and short-lived channels, send texts and leave with a close frame, by ending their stream or by a
reset. Short-lived channels are prepared, published to and closed while churners are on them.
Hooks answer at once, slowly, with 500, or reset the connection.

    /usr/bin/python3 tests/soak/soak.py --seconds 25 --steady 200 --churners 100
"""
import argparse
import asyncio
import base64
import errno
import json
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

LINGER_RESET = struct.pack("ii", 1, 0)
PING_INTERVAL = 2
FD_MARGIN = 12


def sanitizer_reports(stderr):
    """The sanitizer lines of a server's standard error (UBSan goes on after a report)."""
    lines = stderr.decode("utf-8", "replace").splitlines()
    return "\n".join(l for l in lines if "runtime error:" in l or "Sanitizer" in l)[:4000]


class Sub:
    """A WebSocket subscriber on asyncio streams; `pump` answers pings and collects texts."""

    def __init__(self, reader, writer):
        self.reader = reader
        self.writer = writer
        self.texts = []
        self.server_close = None  # payload of the server's close frame, once it came
        self.eof_sent = False
        self.ended = None  # how and when (monotonic) the server's side ended, once it did
        # Steady subscribers keep every text until the end: equal texts are kept once, in this
        # dict of the channel's, or a long run holds gigabytes of copies.
        self.shared = None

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
                    if self.shared is not None:
                        payload = self.shared.setdefault(payload, payload)
                    self.texts.append(payload)
                elif opcode == 0x8:
                    self.server_close = payload
                    self.ended = (f"close frame {payload!r}", time.monotonic())
                    return
        except asyncio.IncompleteReadError:
            self.ended = ("end of stream", time.monotonic())
        except ConnectionError as e:
            self.ended = (repr(e), time.monotonic())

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
    def __init__(self, index, made, hook):
        self.index = index
        self.pub = made["publisher_token"]
        self.sub = made["subscriber_token"]
        self.hook = hook
        self.accepted = []  # texts whose publish answered 200, in order
        self.shared = {}  # each text, once, for the steady subscribers' lists
        self.steady = []  # (Sub, pump task)


class Soak:
    def __init__(self, server, hooks, seconds, steady, churners, channels):
        self.server = server
        self.base = f"http://127.0.0.1:{server.port}"
        self.hooks = hooks
        self.seconds = seconds
        self.steady_count = steady
        self.churner_count = churners
        self.channel_count = channels
        self.stopping = False
        self.channels = []
        self.short_lived = []
        self.failures = []
        self.stats = {k: 0 for k in ["connections", "refused_subscriptions", "publishes",
                                     "short_lived_channels", "subscriber_texts", "edits",
                                     "unanswered_close", "unanswered_fin", "ended_by_server",
                                     "client_stalls_over_1s"]}
        self.stats["client_stall_max_s"] = 0.0
        self.started = time.monotonic()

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

    # ---- the workers of the run

    async def stall_meter(self):
        """How long this client's event loop was kept from running: a stall of the client longer
        than the server's read deadline ends connections on the server's side, by design."""
        while not self.stopping:
            t = time.monotonic()
            await asyncio.sleep(0.1)
            stall = time.monotonic() - t - 0.1
            if stall > 1:
                self.stats["client_stalls_over_1s"] += 1
            self.stats["client_stall_max_s"] = max(self.stats["client_stall_max_s"], round(stall, 2))

    async def publisher(self, ch):
        seq = 0
        while not self.stopping:
            size = 40000 if seq % 50 == 49 else 0
            text = f"{ch.index}:{seq}:" + "p" * size
            seq += 1
            status, reply = await self.call("POST", f"/channel/publish/{ch.pub}", text)
            if status != 200:
                self.fail(f"publish to channel {ch.index} answered {status} {reply[:200]!r}")
                return
            data = text.encode()
            ch.accepted.append(ch.shared.setdefault(data, data))
            self.stats["publishes"] += 1
            await asyncio.sleep(random.uniform(0, 0.03))

    async def talker(self):
        """Steady subscribers send texts now and then."""
        subs = [s for ch in self.channels for s, _ in ch.steady]
        while not self.stopping:
            sub = random.choice(subs)
            sub.send(0x1, f"steady says {time.monotonic()}".encode())
            self.stats["subscriber_texts"] += 1
            await asyncio.sleep(0.02)

    async def churner(self):
        while not self.stopping:
            pool = self.channels + self.short_lived
            ch = random.choice(pool)
            try:
                sub = await Sub.open(self.server.port, ch.sub)
            except (OSError, asyncio.TimeoutError) as e:
                self.fail(f"subscription failed: {e!r}")
                return
            if sub is None:
                self.stats["refused_subscriptions"] += 1
                continue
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
            ch = Channel(-1, made, None)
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

    async def editor(self):
        while not self.stopping:
            await asyncio.sleep(0.5)
            ch = random.choice(self.channels)
            body = {"tag": "soak", "subscriber_message_hook_url": random.choice(self.hooks)}
            status, _ = await self.call("PATCH", f"/channel/edit/{ch.pub}", json.dumps(body))
            if status != 200:
                self.fail(f"edit answered {status}")
            self.stats["edits"] += 1

    # ---- the run

    async def run(self):
        connector = aiohttp.TCPConnector(limit=64)
        async with aiohttp.ClientSession(connector=connector) as self.http:
            for i in range(self.channel_count):
                hook = self.hooks[i % len(self.hooks)]
                self.channels.append(Channel(i, await self.prepare(hook), hook))
            for i in range(self.steady_count):
                ch = self.channels[i % self.channel_count]
                sub = await Sub.open(self.server.port, ch.sub)
                assert sub is not None, "a steady subscriber was refused"
                sub.shared = ch.shared
                ch.steady.append((sub, asyncio.create_task(sub.pump())))
                self.stats["connections"] += 1
            for ch in self.channels:
                got = await self.wait_listeners(ch, len(ch.steady), 30)
                assert got == len(ch.steady), f"channel {ch.index}: {got} listeners"

            started = self.started = time.monotonic()
            workers = [asyncio.create_task(self.publisher(ch)) for ch in self.channels]
            workers += [asyncio.create_task(self.churner()) for _ in range(self.churner_count)]
            workers += [asyncio.create_task(self.short_lived_channels()) for _ in range(2)]
            workers += [asyncio.create_task(self.editor()), asyncio.create_task(self.talker()),
                        asyncio.create_task(self.stall_meter())]
            while time.monotonic() - started < self.seconds and self.server.proc.poll() is None:
                await asyncio.sleep(0.5)
            self.stopping = True
            done, pending = await asyncio.wait(workers, timeout=60)
            if pending:
                self.fail(f"{len(pending)} clients did not finish within 60 s (a hang)")
            for w in done:
                if w.exception() is not None:
                    self.fail(f"client failed: {w.exception()!r}")
            self.stats["duration_s"] = round(time.monotonic() - started, 1)
            if self.server.proc.poll() is not None:
                self.fail(f"server ended with status {self.server.proc.returncode}")
                return
            await self.check_deliveries()
            await self.leave_steady()
            for ch in self.channels:
                got = await self.wait_listeners(ch, 0, 3 * PING_INTERVAL + 10)
                if got != 0:
                    self.fail(f"channel {ch.index} (hook {ch.hook}): {got} listeners left")
            await self.round_trip()

    async def check_deliveries(self):
        deadline = time.monotonic() + 30
        for ch in self.channels:
            for j, (sub, pump) in enumerate(ch.steady):
                while len(sub.texts) < len(ch.accepted) and not pump.done() and \
                        time.monotonic() < deadline:
                    await asyncio.sleep(0.05)
                if sub.texts != ch.accepted:
                    have = set(sub.texts)
                    missing = [t[:20] for t in ch.accepted if t not in have]
                    state = "still open" if sub.ended is None else \
                        f"ended by the server ({sub.ended[0]}) at {sub.ended[1] - self.started:.1f} s"
                    self.fail(f"channel {ch.index} (hook {ch.hook}) steady subscriber {j}: got "
                              f"{len(sub.texts)} of {len(ch.accepted)}, missing {missing[:5]}, "
                              f"{len(sub.texts) - len(have)} duplicates, "
                              f"{len(have - set(ch.accepted))} foreign; connection {state}")
        self.stats["texts_delivered"] = sum(len(s.texts) for ch in self.channels for s, _ in ch.steady)

    async def leave_steady(self):
        ways = ["close", "fin", "reset"]
        leaving = [sub.leave(ways[i % 3], pump, self.stats)
                   for ch in self.channels for i, (sub, pump) in enumerate(ch.steady)]
        await asyncio.gather(*leaving)

    async def round_trip(self):
        made = await self.prepare(None)
        ch = Channel(-1, made, None)
        sub = await Sub.open(self.server.port, ch.sub)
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


def run(seconds=25, steady=200, churners=100, channels=6, log_level=2):
    """Runs one soak; returns (report dict, failures list)."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    ok = HookServer()
    bad = HookServer(routes={"/fail": (500, []), "/reset": ("reset", [])})
    slow = HookServer(delay=0.5)
    hooks = [None, ok.url + "/ok", bad.url + "/fail", bad.url + "/reset", slow.url + "/slow"]
    server = start_server(extra={"pingInterval": PING_INTERVAL, "logLevel": log_level})
    try:
        time.sleep(0.2)
        fds0, rss0 = fd_count(server.pid), rss_kib(server.pid)
        soak = Soak(server, hooks, seconds, steady, churners, channels)
        try:
            asyncio.run(soak.run())
        except AssertionError as e:
            soak.fail(f"run stopped: {e}")
        report = dict(soak.stats)
        report["hook_posts"] = ok.count() + bad.count() + slow.count()
        report["client_rss_max_kib"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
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
        return report, soak.failures
    finally:
        server.stop()
        for h in (ok, bad, slow):
            h.close()


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--seconds", type=float, default=None)
    p.add_argument("--minutes", type=float, default=None)
    p.add_argument("--steady", type=int, default=2000, help="subscribers connected throughout")
    p.add_argument("--churners", type=int, default=500, help="clients that keep joining and leaving")
    p.add_argument("--channels", type=int, default=10, help="long-lived channels")
    p.add_argument("--log-level", type=int, default=2)
    a = p.parse_args()
    seconds = a.seconds if a.seconds is not None else 60 * (a.minutes if a.minutes is not None else 1)
    report, failures = run(seconds, a.steady, a.churners, a.channels, a.log_level)
    for k, v in report.items():
        print(f"{k}: {v}")
    for f in failures:
        print("FAIL:", f)
    print("soak", "failed" if failures else "passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
