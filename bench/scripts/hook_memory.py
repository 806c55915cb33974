#!/usr/bin/python3
"""Peak memory of the server while hook bodies wait behind a hook that never reads.

Starts the server (release mode, on a free loopback port), a hook that accepts every
connection and never reads from it, one channel on that hook and one subscriber that sends
--texts texts of --mib MiB each. Prints the server's VmRSS before, its peak (VmHWM) and the
RSS after --hold seconds as one JSON line; stops the server by its process id.

  bench/scripts/hook_memory.py --bin build/release/switchboard [--texts 12] [--mib 8]
"""
import argparse
import json
import os
import signal
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "e2e"))
from clients import RawWS, frame, prepare, wait_listeners  # noqa: E402
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import free_port, start_server, status_kib  # noqa: E402




class DeafHook:
    """Accepts connections and keeps them open without reading a byte."""

    def __init__(self):
        self.sock = socket.create_server(("127.0.0.1", 0), backlog=1024)
        self.port = self.sock.getsockname()[1]
        self.conns = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            self.conns.append(conn)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--bin", required=True)
    p.add_argument("--texts", type=int, default=12)
    p.add_argument("--mib", type=int, default=8)
    p.add_argument("--hold", type=float, default=5.0, help="seconds to watch after the last send")
    a = p.parse_args()

    hook = DeafHook()
    port = free_port()
    proc = start_server(a.bin, port, "logLevel: 2\npingInterval: 30\nmanagementProtect: false\n")
    try:
        ch = prepare(port, json.dumps({"subscriber_message_hook_url":
                                       f"http://127.0.0.1:{hook.port}/hook"}))
        ws = RawWS(port, ch["subscriber_token"])
        wait_listeners(port, ch["publisher_token"], 1)
        before = status_kib(proc.pid, "VmRSS")
        payload = frame(0x1, b"x" * (a.mib << 20))
        for _ in range(a.texts):
            ws.send(payload)
        time.sleep(a.hold)
        result = {"texts": a.texts, "mib": a.mib, "rss_kib_before": before,
                  "rss_kib_peak": status_kib(proc.pid, "VmHWM"),
                  "rss_kib_after_hold": status_kib(proc.pid, "VmRSS"),
                  "hook_connections": len(hook.conns)}
        result["peak_growth_mib"] = round((result["rss_kib_peak"] - before) / 1024, 1)
        print(json.dumps(result))
        ws.close()
    finally:
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait()


if __name__ == "__main__":
    main()
