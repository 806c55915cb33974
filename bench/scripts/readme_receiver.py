#!/usr/bin/python3
"""The README's hook receiver under a quick burst from one subscriber.

Runs the receiver of the README's walkthrough (Python's http.server: one connection at a time,
HTTP/1.0 so one POST per connection, listen backlog 5) with only its print line changed to carry
the arrival time, prepares one channel whose hook is that receiver, connects one subscriber and
sends --texts texts in one write. Prints one JSON line: how many arrived, the time from the
send to the first, the median, the 97th and the last arrival (seconds; null for an arrival that
never came), and how many SYNs the kernel dropped at full listen queues and how many SYNs were
sent again meanwhile (TcpExt ListenOverflows and TCPSynRetrans of /proc/net/netstat: counters
of the whole network namespace, so other traffic on the machine adds to them). Waits until every
text arrived or --timeout seconds passed.

  bench/scripts/readme_receiver.py --bin build/release/switchboard [--texts 100]
  bench/scripts/readme_receiver.py --port PORT      (a server already running, e.g. the Bun relay)

Exit status 1 when a text did not arrive.
"""
import argparse
import json
import os
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "e2e"))
from clients import RawWS, frame, prepare, wait_listeners  # noqa: E402
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import free_port, start_server  # noqa: E402

# The README's receiver; the print line also writes time.monotonic() (the same clock in every
# process), and "ready" once the socket listens. Its request log goes to standard error, as in the
# README, which is thrown away here.
RECEIVER = r'''
import http.server, sys, time
class Hook(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        print(time.monotonic(), "hook got:", body.decode(), flush=True)
        self.send_response(204)
        self.end_headers()
server = http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), Hook)
print("ready", flush=True)
server.serve_forever()
'''


def tcp_counters(*names):
    """Values of TcpExt counters in /proc/net/netstat."""
    with open("/proc/net/netstat") as f:
        lines = [l.split() for l in f if l.startswith("TcpExt:")]
    values = dict(zip(lines[0][1:], map(int, lines[1][1:])))
    return [values.get(n, 0) for n in names]


def nth(times, k):
    """The time of the k-th arrival (1-based), or None."""
    return round(times[k - 1], 3) if len(times) >= k else None


def run(port, texts, timeout):
    hook_port = free_port()
    receiver = subprocess.Popen([sys.executable, "-c", RECEIVER, str(hook_port)],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        if receiver.stdout.readline().strip() != "ready":
            raise RuntimeError("the receiver did not start")
        arrivals = []
        done = threading.Event()

        def read():
            for line in receiver.stdout:
                arrivals.append(float(line.split(" ", 1)[0]))
                if len(arrivals) >= texts:
                    done.set()

        threading.Thread(target=read, daemon=True).start()
        ch = prepare(port, json.dumps({"subscriber_message_hook_url":
                                       f"http://127.0.0.1:{hook_port}/hook"}))
        ws = RawWS(port, ch["subscriber_token"])
        wait_listeners(port, ch["publisher_token"], 1)
        burst = b"".join(frame(0x1, f"text {i:03d}".encode()) for i in range(texts))
        counters = ("ListenOverflows", "TCPSynRetrans")
        before = tcp_counters(*counters)
        sent = time.monotonic()
        ws.send(burst)
        done.wait(timeout)
        times = sorted(t - sent for t in list(arrivals))
        overflows, syn_retrans = (b - a for a, b in zip(before, tcp_counters(*counters)))
        ws.close()
        return {"texts": texts, "arrived": len(times), "lost": texts - len(times), "first_s": nth(times, 1),
                "median_s": nth(times, (texts + 1) // 2), "p97_s": nth(times, texts * 97 // 100),
                "last_s": nth(times, texts), "timeout_s": timeout,
                "listen_overflows": overflows, "syn_retransmits": syn_retrans}
    finally:
        receiver.kill()
        receiver.wait()


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    where = p.add_mutually_exclusive_group(required=True)
    where.add_argument("--bin", help="start this Switchboard binary (release mode, free port)")
    where.add_argument("--port", type=int, help="use the server already listening here")
    p.add_argument("--texts", type=int, default=100)
    p.add_argument("--timeout", type=float, default=75.0,
                   help="seconds to wait for the last arrival (the server's own limit is 60 s)")
    a = p.parse_args()
    proc = None
    port = a.port
    if a.bin:
        port = free_port()
        proc = start_server(a.bin, port, "logLevel: 2\npingInterval: 30\nmanagementProtect: false\n")
    try:
        result = run(port, a.texts, a.timeout)
    finally:
        if proc:
            os.kill(proc.pid, signal.SIGKILL)
            proc.wait()
    print(json.dumps(result))
    print(f"README receiver, {a.texts} texts: {result['arrived']} arrived; median "
          f"{result['median_s']} s, 97th {result['p97_s']} s, last {result['last_s']} s",
          file=sys.stderr)
    return 0 if result["arrived"] == a.texts else 1


if __name__ == "__main__":
    sys.exit(main())
