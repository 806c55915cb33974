#!/usr/bin/python3
"""What a flooding hook receiver does to the POSTs of another hook.

Per mode, on a fresh server (release mode, a free loopback port, the admin listener on another):
one channel's hook is a flooding receiver, another channel's hook a sound receiver that answers
200 at once and records when each POST arrived. One subscriber on the flooding channel sends one
text; once its POST is read the receiver floods the connection as fast as the socket takes it:

  A  an endless stream of interim answers, `HTTP/1.1 100 Continue` and two header lines each;
  B  `HTTP/1.1 200 OK` with `Transfer-Encoding: chunked`, then endless chunks of one byte.

One second after the flooding text one subscriber on the sound channel sends --texts texts, one
every --interval seconds (0: all in one write). Prints one JSON line per mode: how many texts
arrived while the flood's POST still ran (before the server closed the flooding connection) and
how many within --window seconds of the first sound text, the median and largest delay from a
text's send to its POST's arrival, when the server closed the flooding connection (seconds after
its POST began; null when it was still open at the end, with how long it had been open then),
how many POSTs the flooding receiver
got, and the server's `switchboard_hook_posts_total` samples from /metrics at the end. A summary
table goes to standard error.

Both hooks are `http://127.0.0.1:PORT/...` (the server's own writer); with --host-name they are
`http://localhost:PORT/...` (libcurl). With 4 or more cores the server runs on cores 0,1
(taskset) and this script and its receivers on the others.

  bench/scripts/hook_flood.py --bin build/release/switchboard [--mode A,B] [--host-name]
      [--texts 130] [--interval 0.1] [--window 70]
"""
import argparse
import http.server
import json
import multiprocessing
import os
import queue
import select
import signal
import socket
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "e2e"))
from clients import RawWS, frame, prepare, request, wait_listeners  # noqa: E402
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import free_port, start_server  # noqa: E402

INTERIM = b"HTTP/1.1 100 Continue\r\nX-Flood: 1\r\nX-Padding: abcdefgh\r\n\r\n"
CHUNKED_HEAD = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
CHUNK = b"1\r\nz\r\n"
SERVER_CORES = "0,1"


def read_post(conn, deadline):
    """Reads one request with a Content-Length body; returns the time its first byte came, or
    None when the connection ended first."""
    buf, first = b"", None
    while time.monotonic() < deadline:
        ready, _, _ = select.select([conn], [], [], 0.5)
        if not ready:
            continue
        chunk = conn.recv(65536)
        if not chunk:
            return None
        first = first or time.monotonic()
        buf += chunk
        if b"\r\n\r\n" in buf:
            head, body = buf.split(b"\r\n\r\n", 1)
            length = 0
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value)
            if len(body) >= length:
                return first
    return None


def flood(conn, mode, number, events, deadline):
    """Serves one connection of the flooding receiver: reads the POST, then writes the flood
    until the server closes the connection or the deadline passes."""
    began = read_post(conn, deadline)
    if began is None:
        return
    events.put(("post", number, began))
    if mode == "B":
        conn.sendall(CHUNKED_HEAD)
    unit = INTERIM if mode == "A" else CHUNK
    block = memoryview(unit * (65536 // len(unit)))
    offset, sent, how = 0, 0, "still open"
    conn.setblocking(False)
    while time.monotonic() < deadline:
        select.select([], [conn], [], 0.5)
        try:
            n = conn.send(block[offset:])
        except BlockingIOError:
            continue
        except OSError as e:  # the server closed: a reset or a broken pipe
            how = type(e).__name__
            break
        sent += n
        offset = (offset + n) % len(block)
    events.put(("closed", number, time.monotonic(), sent, how))
    conn.close()


def flooding_receiver(mode, events, seconds):
    sock = socket.create_server(("127.0.0.1", 0))
    events.put(("port", sock.getsockname()[1]))
    deadline = time.monotonic() + seconds
    sock.settimeout(0.5)
    number = 0
    while time.monotonic() < deadline:
        try:
            conn, _ = sock.accept()
        except socket.timeout:
            continue
        number += 1
        threading.Thread(target=flood, args=(conn, mode, number, events, deadline), daemon=True).start()
    time.sleep(1)  # the flooding threads report their end


def sound_receiver(events):
    class Hook(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_POST(self):
            body = self.rfile.read(int(self.headers["Content-Length"]))
            events.put(("arrived", time.monotonic(), body.decode()))
            self.send_response(200)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def log_message(self, *args):
            pass

    class Server(http.server.ThreadingHTTPServer):
        def handle_error(self, request, client_address):
            pass  # a connection reset when the server is stopped at the end

    server = Server(("127.0.0.1", 0), Hook)
    events.put(("port", server.server_address[1]))
    server.serve_forever()


def hook_posts(admin_port):
    """The switchboard_hook_posts_total samples of /metrics as {labels: value}."""
    body = request(admin_port, "GET", "/metrics", timeout=10).body.decode()
    prefix = "switchboard_hook_posts_total"
    return {line[len(prefix):].rsplit(" ", 1)[0]: int(float(line.rsplit(" ", 1)[1]))
            for line in body.splitlines() if line.startswith(prefix + "{")}


def run(binary, mode, host, texts, interval, window, pinned):
    ctx = multiprocessing.get_context("spawn")
    flood_events, sound_events = ctx.Queue(), ctx.Queue()
    flooder = ctx.Process(target=flooding_receiver, args=(mode, flood_events, window + 30), daemon=True)
    sound = ctx.Process(target=sound_receiver, args=(sound_events,), daemon=True)
    flooder.start()
    sound.start()
    proc = None
    try:
        flood_port, sound_port = flood_events.get(timeout=10)[1], sound_events.get(timeout=10)[1]
        port, admin = free_port(), free_port()
        proc = start_server(binary, port, f"logLevel: 2\npingInterval: 30\nmanagementProtect: false\n"
                            f"adminPort: {admin}\n",
                            prefix=("taskset", "-c", SERVER_CORES) if pinned else ())
        flood_ch = prepare(port, json.dumps({"subscriber_message_hook_url": f"http://{host}:{flood_port}/flood"}))
        sound_ch = prepare(port, json.dumps({"subscriber_message_hook_url": f"http://{host}:{sound_port}/hook"}))
        flood_ws, sound_ws = RawWS(port, flood_ch["subscriber_token"]), RawWS(port, sound_ch["subscriber_token"])
        wait_listeners(port, flood_ch["publisher_token"], 1)
        wait_listeners(port, sound_ch["publisher_token"], 1)

        start = time.monotonic()
        flood_ws.send_text("flood")
        time.sleep(max(0.0, start + 1 - time.monotonic()))
        sent = {}
        if interval > 0:
            for i in range(texts):
                time.sleep(max(0.0, start + 1 + i * interval - time.monotonic()))
                sent[f"text {i:03d}"] = time.monotonic()
                sound_ws.send_text(f"text {i:03d}")
        else:
            burst = b"".join(frame(0x1, f"text {i:03d}".encode()) for i in range(texts))
            sent = {f"text {i:03d}": time.monotonic() for i in range(texts)}
            sound_ws.send(burst)
        first_send = min(sent.values())

        # Waits out the window, or less once every text arrived and the flood's connection ended.
        arrivals, posts, closes = {}, {}, {}
        end = first_send + window
        while time.monotonic() < end:
            try:
                kind, *rest = sound_events.get(timeout=0.05)
                arrivals.setdefault(rest[1], rest[0])
                continue
            except queue.Empty:
                pass
            while not flood_events.empty():
                kind, number, *rest = flood_events.get()
                (posts if kind == "post" else closes)[number] = rest
            if len(arrivals) >= texts and posts and set(closes) == set(posts):
                break
        stopped = time.monotonic()
        try:
            samples = hook_posts(admin)
        except OSError as e:
            samples = {"error": str(e)}
        flood_ws.close()
        sound_ws.close()
    finally:
        if proc:
            os.kill(proc.pid, signal.SIGKILL)
            proc.wait()
        for child in (flooder, sound):
            child.kill()
            child.join(5)

    began = posts.get(1, [None])[0]
    closed = closes.get(1, [None])[0]
    end_of_flood = closed if closed is not None else end
    delays = sorted(arrivals[t] - sent[t] for t in arrivals if t in sent and arrivals[t] <= end)
    return {"mode": mode, "hook": "libcurl" if host == "localhost" else "own writer",
            "pace": f"every {interval} s" if interval > 0 else "all at once", "texts": texts,
            "during_flood": sum(1 for t in arrivals if t in sent and arrivals[t] < end_of_flood),
            "arrived": len(delays), "window_s": window,
            "median_delay_s": round(statistics.median(delays), 3) if delays else None,
            "max_delay_s": round(delays[-1], 3) if delays else None,
            "flood_post_after_s": round(began - start, 3) if began else None,
            "flood_closed_after_s": round(closed - began, 4) if closed and began else None,
            "flood_open_when_watching_ended_s": round(stopped - began, 1) if began and not closed else None,
            "flood_mib_written": round(closes.get(1, [0, 0])[1] / 2**20, 1) if closes.get(1) else None,
            "flood_posts": len(posts), "hook_posts_total": samples}


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--bin", required=True, help="the Switchboard binary to start")
    p.add_argument("--mode", default="A,B", help="A (endless 100 Continue), B (endless chunks) or A,B")
    p.add_argument("--host-name", action="store_true", help="hooks at localhost (libcurl), not 127.0.0.1")
    p.add_argument("--texts", type=int, default=130)
    p.add_argument("--interval", type=float, default=0.1, help="seconds between texts; 0: all at once")
    p.add_argument("--window", type=float, default=70.0, help="seconds from the first text to wait")
    a = p.parse_args()
    modes = [m.strip().upper() for m in a.mode.split(",")]
    if any(m not in ("A", "B") for m in modes):
        p.error("--mode takes A, B or A,B")
    pinned = (os.cpu_count() or 1) >= 4
    if pinned:
        os.sched_setaffinity(0, set(range(2, os.cpu_count())))
    results = []
    for mode in modes:
        results.append(run(a.bin, mode, "localhost" if a.host_name else "127.0.0.1", a.texts,
                           a.interval, a.window, pinned))
        print(json.dumps(results[-1]), flush=True)
    print("| mode | hook | during flood | arrived | median s | max s | flood closed after s |",
          file=sys.stderr)
    for r in results:
        print(f"| {r['mode']} | {r['hook']} | {r['during_flood']} | {r['arrived']} of {r['texts']} | "
              f"{r['median_delay_s']} | {r['max_delay_s']} | "
              f"{r['flood_closed_after_s'] or 'open at %s' % r['flood_open_when_watching_ended_s']} |", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
