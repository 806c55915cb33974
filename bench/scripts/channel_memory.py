#!/usr/bin/python3
"""Memory per channel, prepares per second, and a listing among many channels.

For each server (this tree's binary, optionally a baseline binary, and the Bun relay of
bench/peers/bun when it is set up), on a fresh process on a free loopback port: prepares N
channels, each with a tag "user-<i>" and a 30-byte hook URL and no subscribers, from several
client processes over keep-alive connections, one request in flight per connection. Reports the
server's VmRSS before and after (from /proc/PID/status) as bytes per channel, and prepares per
second. On the Switchboard servers it then publishes to a few channels (--publishers
connections at --rate each, latency counted from when each publish was due) for --seconds while
nothing else runs and again while listings with a pattern that matches one channel run back to
back, and reports the publish latency percentiles of both spans and the listings' times.
Prints one JSON line per server and N; stops every server by its process id.

  bench/scripts/channel_memory.py --bin build/release/switchboard [--baseline OTHER_BIN]
      [--n 100000 --n 1000000] [--no-bun] [--seconds 5]
"""
import argparse
import json
import multiprocessing
import os
import re
import selectors
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from benchlib import free_port, start_server, status_kib  # noqa: E402

BUN = os.path.join(HERE, "..", "peers", "bun")
TOKEN = re.compile(rb'"publisher_token":"([0-9a-f]{32})"')


def hook_url(i):
    url = f"http://127.0.0.1:9/hooks/{i % 100000:05d}"
    assert len(url) == 30
    return url


def prepare_request(i):
    body = json.dumps({"tag": f"user-{i}", "subscriber_message_hook_url": hook_url(i)},
                      separators=(",", ":")).encode()
    return (b"POST /channel/prepare HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body)) + body


def take_response(buf):
    """(status, body) of the first whole response in buf, removed from it; None when there is
    none yet."""
    end = buf.find(b"\r\n\r\n")
    if end < 0:
        return None
    head = bytes(buf[:end]).lower()
    length = 0
    at = head.find(b"content-length:")
    if at >= 0:
        length = int(head[at + 15:head.find(b"\r\n", at) if head.find(b"\r\n", at) > 0
                          else len(head)])
    if len(buf) < end + 4 + length:
        return None
    status = int(head[9:12])
    body = bytes(buf[end + 4:end + 4 + length])
    del buf[:end + 4 + length]
    return status, body


def connect(port):
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def loop(port, conns, requests, on_response):
    """Sends the requests of the iterator, one in flight on each of `conns` connections, and
    calls on_response(status, body) for every answer; returns when all are answered."""
    sel = selectors.DefaultSelector()
    socks = [connect(port) for _ in range(conns)]
    open_socks = 0
    for s in socks:
        req = next(requests, None)
        if req is None:
            s.close()
            continue
        s.sendall(req)
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ, bytearray())
        open_socks += 1
    while open_socks:
        for key, _ in sel.select():
            s, buf = key.fileobj, key.data
            data = s.recv(1 << 16)
            if not data:
                raise RuntimeError("server closed a connection")
            buf += data
            while True:
                got = take_response(buf)
                if got is None:
                    break
                on_response(*got)
                req = next(requests, None)
                if req is None:
                    sel.unregister(s)
                    s.close()
                    open_socks -= 1
                    break
                s.sendall(req)


def prepare_worker(args):
    port, start, count, conns, keep = args
    tokens = []
    failed = [0]

    def answer(status, body):
        if status != 200:
            failed[0] += 1
        elif len(tokens) < keep:
            m = TOKEN.search(body)
            if m:
                tokens.append(m.group(1).decode())

    loop(port, conns, (prepare_request(i) for i in range(start, start + count)), answer)
    return tokens, failed[0]


def publish_worker(args):
    """Publishes to its token at `rate` per second for `seconds`, one request in flight; the
    latencies in microseconds, each from the moment its request was due (not when it could be
    sent), so a stall counts for every publish it held up."""
    port, token, seconds, rate = args
    req = (b"POST /channel/publish/%s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\n"
           b"hello" % token.encode())
    interval = 1e9 / rate
    start = time.perf_counter_ns()
    stop = start + int(seconds * 1e9)
    latencies = []
    s = connect(port)
    buf = bytearray()
    due = start
    while due < stop:
        now = time.perf_counter_ns()
        if now < due:
            time.sleep((due - now) / 1e9)
        s.sendall(req)
        while True:
            got = take_response(buf)
            if got is not None:
                break
            data = s.recv(1 << 16)
            if not data:
                raise RuntimeError("server closed a connection")
            buf += data
        latencies.append((time.perf_counter_ns() - due) // 1000)
        due += interval
    s.close()
    return latencies


def percentile(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))] if values else None


def spans(values):
    return {"n": len(values), "p50_us": percentile(values, 0.5),
            "p99_us": percentile(values, 0.99), "p999_us": percentile(values, 0.999),
            "max_us": max(values) if values else None}


def http_get(port, path):
    s = connect(port)
    s.sendall(b"GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % path.encode())
    buf = bytearray()
    while True:
        got = take_response(buf)
        if got is not None:
            s.close()
            return got
        data = s.recv(1 << 20)
        if not data:
            raise RuntimeError("server closed a connection")
        buf += data


def prepare_all(pool, port, n, procs, conns):
    per = [n // procs + (1 if k < n % procs else 0) for k in range(procs)]
    starts = [sum(per[:k]) for k in range(procs)]
    t0 = time.monotonic()
    results = pool.map(prepare_worker, [(port, starts[k], per[k], conns, 4) for k in range(procs)])
    elapsed = time.monotonic() - t0
    tokens = [t for r in results for t in r[0]]
    failed = sum(r[1] for r in results)
    return elapsed, tokens, failed


def listing_phase(pool, port, tokens, n, seconds, publishers, rate):
    """Publish latencies without and with listings running; the listings' times in ms."""
    args = [(port, tokens[k % len(tokens)], seconds, rate) for k in range(publishers)]
    quiet = [v for r in pool.map(publish_worker, args) for v in r]
    target = n // 2
    path = f"/channel/show?search=%5Euser-{target}%24"
    times = []
    matched = []
    done = threading.Event()

    def lister():
        while not done.is_set():
            t0 = time.perf_counter()
            status, body = http_get(port, path)
            times.append((time.perf_counter() - t0) * 1000)
            matched.append(body.count(b'"publisher_token"') if status == 200 else -status)

    result = pool.map_async(publish_worker, args)
    time.sleep(0.5)  # the publishers are under way before the first listing
    t = threading.Thread(target=lister)
    t.start()
    busy = [v for r in result.get() for v in r]
    done.set()
    t.join()
    return {"publish_quiet": spans(quiet), "publish_listing": spans(busy),
            "listings": len(times), "listing_ms_median": statistics.median(times) if times else None,
            "listing_ms_max": max(times) if times else None,
            "listing_matched": sorted(set(matched))}


def start_bun(port):
    out = subprocess.run([os.path.join(BUN, "start.sh"), str(port)], capture_output=True,
                         text=True, check=True)
    return int(out.stdout.strip().splitlines()[-1])


def run_one(name, start, n, a, pool):
    port = free_port()
    pid = start(port)
    try:
        time.sleep(0.5)
        before = status_kib(pid, "VmRSS")
        elapsed, tokens, failed = prepare_all(pool, port, n, a.procs, a.conns)
        time.sleep(1.0)
        after = status_kib(pid, "VmRSS")
        row = {"server": name, "n": n, "rss_before_kib": before, "rss_after_kib": after,
               "bytes_per_channel": round((after - before) * 1024 / n),
               "prepares_per_s": round(n / elapsed), "failed": failed}
        if name != "bun" and a.seconds > 0:
            row.update(listing_phase(pool, port, tokens, n, a.seconds, a.publishers, a.rate))
            row["rss_after_listings_kib"] = status_kib(pid, "VmRSS")
        print(json.dumps(row), flush=True)
    finally:
        os.kill(pid, signal.SIGKILL)
        try:
            os.waitpid(pid, 0)
        except ChildProcessError:
            pass


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--bin", required=True)
    p.add_argument("--baseline", help="another Switchboard binary, run the same way")
    p.add_argument("--n", type=int, action="append", help="channels (repeatable)")
    p.add_argument("--procs", type=int, default=8, help="client processes for the prepares")
    p.add_argument("--conns", type=int, default=8, help="connections per client process")
    p.add_argument("--publishers", type=int, default=4, help="publishing connections")
    p.add_argument("--rate", type=float, default=2000, help="publishes per second on each")
    p.add_argument("--seconds", type=float, default=5.0, help="each publish span; 0 skips it")
    p.add_argument("--no-bun", action="store_true")
    a = p.parse_args()
    config = "logLevel: 2\npingInterval: 30\nmanagementProtect: false\n"

    def switchboard(binary):
        return lambda port: start_server(binary, port, config).pid

    servers = [("switchboard", switchboard(a.bin))]
    if a.baseline:
        servers.append(("baseline", switchboard(a.baseline)))
    if not a.no_bun and os.access(os.path.join(BUN, "node_modules", ".bin", "bun"), os.X_OK):
        servers.append(("bun", start_bun))
    with multiprocessing.Pool(max(a.procs, a.publishers)) as pool:
        for n in a.n or [100000, 1000000]:
            for name, start in servers:
                run_one(name, start, n, a, pool)


if __name__ == "__main__":
    main()
