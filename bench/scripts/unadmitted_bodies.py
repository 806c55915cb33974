#!/usr/bin/python3
"""Memory held by requests whose body is never read: N connections each announce a 64 MiB body
and send part of it, to a management route from a refused peer (403), to an unknown route (404)
and to the subscribe route, on an unknown token (404) and on a known one (400: a subscription
has no body). Prints the server's resident memory (VmRSS, and the peak VmHWM) before and after.

    /usr/bin/python3 bench/scripts/unadmitted_bodies.py --bin build/release/switchboard
"""
import argparse
import http.client
import json
import os
import signal
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import free_port, start_server, status_kib  # noqa: E402

MIB = 1 << 20



def subscriber_token(port):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    conn.request("POST", "/channel/prepare", body=b"")
    token = json.loads(conn.getresponse().read())["subscriber_token"]
    conn.close()
    return token


def flood(port, method, path, source, connections, sent_mib):
    head = (f"{method} {path} HTTP/1.1\r\nHost: localhost:{port}\r\nContent-Length: {64 * MIB}\r\n"
            "\r\n").encode()
    socks = []

    def one():
        s = socket.create_connection(("127.0.0.1", port), source_address=(source, 0), timeout=20)
        socks.append(s)
        try:
            s.sendall(head)
            for _ in range(sent_mib):
                s.sendall(b"x" * MIB)
        except OSError:
            pass  # the server answered and closed

    threads = [threading.Thread(target=one) for _ in range(connections)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return socks


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--connections", type=int, default=50)
    ap.add_argument("--sent-mib", type=int, default=8)
    args = ap.parse_args()
    print(f"{args.connections} connections, each announcing 64 MiB and sending {args.sent_mib} MiB")
    print("scenario | VmRSS before | VmRSS after | VmHWM after")
    scenarios = [("refused peer (403)", "POST", "/channel/prepare", "127.0.0.2"),
                 ("unknown route (404)", "POST", "/channel/nothing", "127.0.0.1"),
                 ("subscribe, unknown token (404)", "GET", "/channel/subscribe/" + "0" * 32, "127.0.0.1"),
                 ("subscribe, known token (400)", "GET", None, "127.0.0.1")]
    for name, method, path, source in scenarios:
        port = free_port()
        proc = start_server(args.bin, port, "logLevel: 2\nmanagementProtect: true\n")
        try:
            if path is None:
                path = "/channel/subscribe/" + subscriber_token(port)
            before = status_kib(proc.pid, "VmRSS")
            socks = flood(port, method, path, source, args.connections, args.sent_mib)
            time.sleep(0.5)
            after, peak = status_kib(proc.pid, "VmRSS"), status_kib(proc.pid, "VmHWM")
            for s in socks:
                s.close()
            print(f"{name} | {before / 1024:.1f} MiB | {after / 1024:.1f} MiB | {peak / 1024:.1f} MiB")
        finally:
            os.kill(proc.pid, signal.SIGKILL)
            proc.wait()


if __name__ == "__main__":
    main()
