"""A short soak: a few hundred subscribers come and go for about 25 seconds."""
import asyncio
import collections
import os
import sys
import threading
import time

import pytest

from clients import RawWS, close_channel, prepare, publish, wait_listeners

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "soak"))
import soak  # noqa: E402
import serverlog  # noqa: E402


def test_short_soak():
    report, failures = soak.run(seconds=25, steady=200, churners=100, channels=6)
    print("\n".join(f"{k}: {v}" for k, v in report.items()))
    assert not failures, "\n".join(failures)


@pytest.mark.parametrize("way", ["close", "fin"])
def test_leaving_after_the_server_reset_the_link(server, way):
    """A churner on a channel that is closed meanwhile: the server's close frame comes, the
    churner's next text meets a closed socket and the link is reset, all before the churner's
    event loop reads anything. Leaving then is a normal end, counted as one by the server."""

    async def run():
        ch = prepare(server.port)
        sub = await soak.Sub.open(server.port, ch["subscriber_token"])
        pump = asyncio.create_task(sub.pump())
        await asyncio.sleep(0)
        # From here on nothing yields to the event loop until `leave`.
        wait_listeners(server.port, ch["publisher_token"], 1)
        assert close_channel(server.port, ch["publisher_token"]).status == 200
        time.sleep(0.3)
        sub.send(0x1, b"too late")
        time.sleep(0.3)
        assert not pump.done()
        stats = collections.Counter()
        await sub.leave(way, pump, stats)
        pump.cancel()
        return stats

    stats = asyncio.run(run())
    assert stats == {"ended_by_server": 1}


def test_log_lines_of_a_subscriber_ended_at_its_write_deadline(server_factory, tmp_path):
    """A subscriber that stops reading is ended by the server once a write misses its deadline;
    the soak's follower keeps the lines of that end, found again by the subscriber's port, and
    only near the time it ended (the port is used again by later connections)."""
    server = server_factory(extra={"pingInterval": 1, "logLevel": 1})
    ch = prepare(server.port)
    ws = RawWS(server.port, ch["subscriber_token"])
    port = ws.sock.getsockname()[1]
    wait_listeners(server.port, ch["publisher_token"], 1)
    # Far more than the socket buffers hold, and never read.
    assert publish(server.port, ch["publisher_token"], b"x" * (16 << 20)).status == 200
    wait_listeners(server.port, ch["publisher_token"], 0)
    ended = time.time() % 86400
    ws.sock.close()

    kept = str(tmp_path / "kept.log")
    done = threading.Event()
    done.set()  # read what is there, then stop
    serverlog.follow(server.out_path, kept, done)
    lines = serverlog.lines_of_peers(kept, {port: ended})[port]
    assert len(lines) == 2, lines
    assert "Cannot ping client. Considering it disconnected." in lines[0]
    assert lines[1].endswith(f"->127.0.0.1:{port}: use of closed network connection. "
                             "Closing READ routine."), lines
    assert serverlog.lines_of_peers(kept, {port: (ended + 3600) % 86400}) == {port: []}
    with open(kept, "rb") as f:
        assert b"PUSH routine received data" not in f.read()


def test_log_follower_keeps_exactly_the_lines_worth_keeping(tmp_path, monkeypatch):
    """Lines longer than the follower's buffer, lines split across reads, and a last line
    without its end: the kept file holds the warnings, errors and failed pings, whole."""
    def line(level, text):
        return f"\x1b[31m21:01:14.958 someFunction \u25b6 {level} 8e4\x1b[0m {text}\n".encode()

    lines = [line("INFO", "PUSH routine received data: " + "p" * 700),
             line("ERRO", "Reading error caught: " + "e" * 600 + ". Closing READ routine."),
             line("INFO", "Cannot ping client. Considering it disconnected."),
             line("INFO", "Got a text message from listener: ERRO Cannot ping client"),
             line("WARN", "short"), line("DEBU", "Wrote ping message successfully"),
             line("CRIT", "c" * 90)]
    log = tmp_path / "stdout"
    body = b"".join(lines[i % len(lines)] for i in range(40)) + lines[1].rstrip(b"\n")
    log.write_bytes(body)
    want = b"".join(l for l in body.splitlines(keepends=True)
                    if any(f" {lv} ".encode() in l[:60] for lv in ("ERRO", "WARN", "CRIT"))
                    or b"\x1b[0m Cannot ping client" in l)
    want += b"\n"
    done = threading.Event()
    done.set()
    for chunk in (400, 433, 1000, 1 << 20):
        monkeypatch.setattr(serverlog, "CHUNK", chunk)
        kept = tmp_path / f"kept{chunk}"
        serverlog.follow(str(log), str(kept), done)
        assert kept.read_bytes() == want, chunk
