"""Fan-out and idle memory, plain against TLS, on the same binary.

Starts the server twice (once plain, once with a certificate made here by the openssl command)
on a free loopback port, opens SUBSCRIBERS WebSocket connections on one channel from several
client processes, measures the VmRSS they add while idle, then has PUBLISHERS threads publish
PUBLISHES texts of SIZE bytes over keep-alive connections, and times from the first publish to
the last text received by the last subscriber. The subscribers are lean asyncio readers that
count frames (no per-message library work), the same code for ws:// and wss://; the figures are
the client's as much as the server's, and only the two rows side by side mean something.

    /usr/bin/python3 bench/scripts/tls_fanout.py --bin build/release/switchboard \
        [--server-cpus 4,5] [--subscribers 1000] [--publishers 8] [--publishes 2000]
"""
import argparse
import asyncio
import base64
import http.client
import json
import multiprocessing
import os
import signal
import ssl
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
from benchlib import free_port, status_kib  # noqa: E402


def make_certificate(folder):
    cert, key = os.path.join(folder, "bench.crt"), os.path.join(folder, "bench.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-days", "2", "-subj", "/CN=localhost", "-keyout", key, "-out", cert,
                    "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"], check=True, capture_output=True)
    os.chmod(key, 0o600)
    return cert, key


def start(binary, cpus, port, tls):
    workdir = tempfile.mkdtemp(prefix="switchboard-tlsbench-")
    config = f"port: {port}\nlogLevel: 2\npingInterval: 30\nmanagementProtect: false\n"
    if tls:
        config += f"tlsCertificateFile: {tls[0]}\ntlsKeyFile: {tls[1]}\n"
    with open(os.path.join(workdir, "config.yml"), "w") as f:
        f.write(config)
    cmd = ([ "taskset", "-c", cpus] if cpus else []) + [os.path.abspath(binary), "-configPath", "config.yml"]
    with open(os.path.join(workdir, "stdout"), "wb") as out:
        proc = subprocess.Popen(cmd, cwd=workdir, stdout=out, stderr=subprocess.STDOUT,
                                env={**os.environ, "SWITCHBOARD_MODE": "release"})
    time.sleep(0.5)
    proc.workdir = workdir
    return proc


def heap_in_use(proc, workdir):
    """Bytes of heap in use (glibc's malloc_stats through gdb, summed over its arenas)."""
    out_path = os.path.join(workdir, "stdout")
    mark = os.path.getsize(out_path)
    subprocess.run(["gdb", "-p", str(proc.pid), "-batch", "-ex", "call (void)malloc_stats()"],
                   capture_output=True, timeout=60)
    with open(out_path, "rb") as f:
        f.seek(mark)
        text = f.read().decode("utf-8", "replace")
    totals = [line for line in text.splitlines() if line.startswith("in use bytes")]
    return int(totals[-1].split("=")[1]) if totals else 0


def connection(port, cert):
    if cert:
        return http.client.HTTPSConnection("127.0.0.1", port, timeout=60,
                                           context=ssl.create_default_context(cafile=cert))
    return http.client.HTTPConnection("127.0.0.1", port, timeout=60)


def call(conn, method, path, body=b""):
    conn.request(method, path, body=body, headers={"Host": "localhost"})
    r = conn.getresponse()
    return r.status, r.read()


async def subscriber(port, token, cert, expected, done_at):
    ctx = ssl.create_default_context(cafile=cert) if cert else None
    reader, writer = await asyncio.open_connection("127.0.0.1", port, ssl=ctx)
    key = base64.b64encode(os.urandom(16)).decode()
    writer.write((f"GET /channel/subscribe/{token} HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n"
                  f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    head = await reader.readuntil(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 101"), head
    buf, texts = b"", 0
    while texts < expected:
        buf += await reader.read(1 << 16)
        while len(buf) >= 2:
            length, at = buf[1] & 0x7F, 2
            if length == 126:
                if len(buf) < 4:
                    break
                length, at = int.from_bytes(buf[2:4], "big"), 4
            elif length == 127:
                if len(buf) < 10:
                    break
                length, at = int.from_bytes(buf[2:10], "big"), 10
            if len(buf) < at + length:
                break
            if buf[0] & 0x0F == 1:
                texts += 1
            buf = buf[at + length:]
    done_at.append(time.monotonic())
    writer.close()


def client_process(port, token, cert, count, expected, queue):
    async def main():
        done = []
        tasks = [asyncio.create_task(subscriber(port, token, cert, expected, done)) for _ in range(count)]
        await asyncio.wait(tasks, timeout=300)
        for t in tasks:
            if t.done() and t.exception():
                raise t.exception()
        queue.put((len(done), max(done) if done else 0.0))
    asyncio.run(main())


def listeners(port, cert, token):
    conn = connection(port, cert)
    try:
        return json.loads(call(conn, "GET", f"/channel/show/{token}")[1])["listeners"]
    finally:
        conn.close()


def run(args, tls):
    port = free_port()
    cert = tls[0] if tls else None
    proc = start(args.bin, args.server_cpus, port, tls)
    try:
        conn = connection(port, cert)
        ch = json.loads(call(conn, "POST", "/channel/prepare")[1])
        conn.close()
        time.sleep(0.5)
        before = status_kib(proc.pid, "VmRSS")
        heap_before = heap_in_use(proc, proc.workdir) if args.heap else 0
        queue = multiprocessing.Queue()
        share = [args.subscribers // args.procs + (i < args.subscribers % args.procs) for i in range(args.procs)]
        workers = [multiprocessing.Process(target=client_process,
                                           args=(port, ch["subscriber_token"], cert, n, args.publishes, queue))
                   for n in share]
        # Two waves, half the client processes each. The first wave's figure holds what the
        # handshakes needed at their peak and the allocator keeps; the second wave's handshakes
        # reuse that room, so its figure is closer to what an idle connection holds.
        half = len(workers) // 2
        idle = []
        for first, wave in ((True, workers[:half]), (False, workers[half:])):
            for w in wave:
                w.start()
            want = sum(share[:half]) if first else args.subscribers
            deadline = time.monotonic() + 120
            while listeners(port, cert, ch["publisher_token"]) < want:
                assert time.monotonic() < deadline, "subscribers did not all connect"
                time.sleep(0.1)
            time.sleep(1.0)
            now = status_kib(proc.pid, "VmRSS")
            idle.append(round((now - before) / (want if first else want - sum(share[:half])), 1))
            before = now
        heap = round((heap_in_use(proc, proc.workdir) - heap_before) / args.subscribers) if args.heap else None
        body = b"x" * args.size
        per = [args.publishes // args.publishers + (i < args.publishes % args.publishers) for i in range(args.publishers)]

        def publisher(n):
            c = connection(port, cert)
            for _ in range(n):
                status, _ = call(c, "POST", f"/channel/publish/{ch['publisher_token']}", body)
                assert status == 200
            c.close()

        started = time.monotonic()
        threads = [threading.Thread(target=publisher, args=(n,)) for n in per]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        published = time.monotonic()
        results = [queue.get(timeout=300) for _ in workers]
        for w in workers:
            w.join()
        got = sum(r[0] for r in results)
        assert got == args.subscribers, f"{got} of {args.subscribers} subscribers got every text"
        last = max(r[1] for r in results)
        elapsed = last - started
        return {"mode": "TLS" if tls else "plain", "idle_kib_per_subscriber_first_wave": idle[0],
                "idle_kib_per_subscriber_second_wave": idle[1],
                "heap_bytes_per_subscriber": heap,
                "publishes_per_s": round(args.publishes / (published - started)),
                "deliveries_per_s": round(args.publishes * args.subscribers / elapsed),
                "seconds": round(elapsed, 2)}
    finally:
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait()


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--bin", required=True)
    p.add_argument("--server-cpus", default="")
    p.add_argument("--subscribers", type=int, default=1000)
    p.add_argument("--publishers", type=int, default=8)
    p.add_argument("--publishes", type=int, default=2000)
    p.add_argument("--size", type=int, default=64)
    p.add_argument("--heap", action="store_true", help="also the heap in use per idle subscriber (gdb)")
    p.add_argument("--procs", type=int, default=6, help="client processes holding the subscribers")
    args = p.parse_args()
    folder = tempfile.mkdtemp(prefix="switchboard-tlsbench-cert-")
    tls = make_certificate(folder)
    for row in (run(args, None), run(args, tls)):
        print(json.dumps(row))


if __name__ == "__main__":
    main()
