#!/usr/bin/python3
"""Memory held by WebSocket frames announced and never sent: --connections subscribers each send
the 14-byte header of a --mib MiB text frame and then nothing. Prints the server's VmRSS before
and after as one JSON line; stops the server by its process id.

  /usr/bin/python3 bench/scripts/frame_headers.py --bin build/release/switchboard [--connections 8]
"""
import argparse
import json
import os
import signal
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "e2e"))
from clients import RawWS, prepare, wait_listeners  # noqa: E402
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import free_port, start_server, status_kib  # noqa: E402


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--bin", required=True)
    p.add_argument("--connections", type=int, default=8)
    p.add_argument("--mib", type=int, default=16)
    a = p.parse_args()

    port = free_port()
    proc = start_server(a.bin, port, "logLevel: 2\npingInterval: 30\nmanagementProtect: false\n")
    try:
        ch = prepare(port)
        subs = [RawWS(port, ch["subscriber_token"]) for _ in range(a.connections)]
        wait_listeners(port, ch["publisher_token"], a.connections)
        before = status_kib(proc.pid, "VmRSS")
        # A masked text frame with a 64-bit length and no payload after its mask.
        header = struct.pack("!BBQ", 0x81, 0xFF, a.mib << 20) + b"\0\0\0\0"
        for ws in subs:
            ws.sock.sendall(header)
        time.sleep(1.0)
        after = status_kib(proc.pid, "VmRSS")
        print(json.dumps({"connections": a.connections, "declared_mib": a.mib,
                          "rss_kib_before": before, "rss_kib_after": after,
                          "growth_kib_per_connection": round((after - before) / a.connections)}))
    finally:
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait()


if __name__ == "__main__":
    main()
