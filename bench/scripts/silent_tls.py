#!/usr/bin/python3
"""Connections that never finish a TLS handshake: N connections to the TLS port, half of them
silent and half sending the first half of a ClientHello, then nothing more, in two waves. Prints
the server's open descriptors and resident memory (VmRSS) before, right after each wave's
connections are made and after its wait (35 s: past the 30 s head limit), and how many of the
wave's connections the server had closed by then.

    /usr/bin/python3 bench/scripts/silent_tls.py --bin build/release/switchboard
"""
import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import free_port, start_server, status_kib  # noqa: E402

# A TLS record header (handshake, TLS 1.0 framing, 512 bytes) and the start of a ClientHello in
# it: the record never completes.
HALF_HELLO = b"\x16\x03\x01\x02\x00" + b"\x01\x00\x01\xfc\x03\x03" + bytes(range(32)) + b"\x00" * 200


def make_certificate(folder):
    cert, key = os.path.join(folder, "server.crt"), os.path.join(folder, "server.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-days", "2", "-subj", "/CN=localhost", "-keyout", key, "-out", cert],
                   check=True, capture_output=True)
    return cert, key


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def closed_by_server(sock):
    sock.setblocking(False)
    try:
        return sock.recv(4096) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--connections", type=int, default=2000)
    ap.add_argument("--wait", type=float, default=35.0)
    ap.add_argument("--waves", type=int, default=2)
    args = ap.parse_args()
    folder = tempfile.mkdtemp(prefix="switchboard-silent-tls-")
    cert, key = make_certificate(folder)
    port = free_port()
    proc = start_server(args.bin, port, f"logLevel: 2\ntlsCertificateFile: {cert}\ntlsKeyFile: {key}\n")
    socks = []
    try:
        time.sleep(0.5)  # the start-up probe's connection is gone
        rows = [("before", fd_count(proc.pid), status_kib(proc.pid, "VmRSS"))]
        closed = []
        for wave in range(1, args.waves + 1):
            for s in socks:
                s.close()
            socks = []
            for i in range(args.connections):
                s = socket.create_connection(("127.0.0.1", port), timeout=10)
                if i % 2:
                    s.sendall(HALF_HELLO)
                socks.append(s)
            time.sleep(1)
            rows.append((f"wave {wave} connected", fd_count(proc.pid), status_kib(proc.pid, "VmRSS")))
            time.sleep(args.wait)
            rows.append((f"wave {wave} after {args.wait:.0f} s", fd_count(proc.pid),
                         status_kib(proc.pid, "VmRSS")))
            closed.append(sum(closed_by_server(s) for s in socks))
        print(f"{args.connections} connections a wave ({args.connections // 2} silent, "
              f"{args.connections - args.connections // 2} with half a ClientHello), wait {args.wait:.0f} s")
        print("moment | descriptors | VmRSS")
        for name, fds, rss in rows:
            print(f"{name} | {fds} | {rss / 1024:.1f} MiB")
        print("closed by the server, each wave: " + ", ".join(f"{n} of {len(socks)}" for n in closed))
    finally:
        for s in socks:
            s.close()
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
