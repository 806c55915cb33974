#!/usr/bin/python3
"""Memory held by requests that are never admitted: N connections each announce a 64 MiB body
and send part of it, to a management route from a refused peer (403) and to an unknown route
(404). Prints the server's resident memory (VmRSS, and the peak VmHWM) before and after.

    /usr/bin/python3 bench/scripts/unadmitted_bodies.py --bin build/release/switchboard
"""
import argparse
import os
import signal
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import free_port, start_server, status_kib  # noqa: E402

MIB = 1 << 20



def flood(port, path, source, connections, sent_mib):
    head = (f"POST {path} HTTP/1.1\r\nHost: localhost:{port}\r\nContent-Length: {64 * MIB}\r\n"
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
    for name, path, source in [("refused peer (403)", "/channel/prepare", "127.0.0.2"),
                               ("unknown route (404)", "/channel/nothing", "127.0.0.1")]:
        port = free_port()
        proc = start_server(args.bin, port, "logLevel: 2\nmanagementProtect: true\n")
        try:
            before = status_kib(proc.pid, "VmRSS")
            socks = flood(port, path, source, args.connections, args.sent_mib)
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
