#!/usr/bin/python3
"""Runs the server benchmarks on loopback and prints (optionally writes) the results table.

The server runs pinned to cores 0,1 and the load (loadgen, wrk) on the remaining cores when the
machine has at least 4; with fewer cores nothing is pinned and the table says so. Every scenario
starts a fresh server on a free port and stops it by its process id.

  bench/scripts/run.py --build build/release [--quick] [--update-readme] [--json results.json]
"""
import argparse
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import free_port  # noqa: E402

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
README = os.path.join(REPO, "bench", "README.md")
BEGIN, END = "<!-- results:begin -->", "<!-- results:end -->"



class Layout:
    """Which cores the server and the load run on."""

    def __init__(self):
        cores = sorted(os.sched_getaffinity(0))
        self.ncores = len(cores)
        self.pinned = self.ncores >= 4
        if self.pinned:
            self.server = ",".join(map(str, cores[:2]))
            self.load = ",".join(map(str, cores[2:]))
            self.load_count = self.ncores - 2
        else:
            self.server = self.load = None
            self.load_count = self.ncores

    def wrap(self, cmd, cores):
        return (["taskset", "-c", cores] + cmd) if cores else cmd

    def describe(self):
        if self.pinned:
            return f"{self.ncores} cores; server pinned to {self.server}, load on {self.load}"
        return f"{self.ncores} cores; too few to pin, server and load share them unpinned"


class Server:
    def __init__(self, binary, layout, ping_interval=30):
        self.port = free_port()
        self.workdir = tempfile.mkdtemp(prefix="switchboard-bench-")
        cfg = os.path.join(self.workdir, "config.yml")
        with open(cfg, "w") as f:
            f.write(f"port: {self.port}\nlogLevel: 2\nmanagementProtect: false\n"
                    f"pingInterval: {ping_interval}\n")
        env = dict(os.environ, SWITCHBOARD_MODE="release", TZ="UTC")
        self.out_path = os.path.join(self.workdir, "stdout")
        cmd = layout.wrap([binary, "-configPath", cfg], layout.server)
        with open(self.out_path, "wb") as out, open(os.path.join(self.workdir, "stderr"), "wb") as err:
            self.started = time.monotonic()
            self.proc = subprocess.Popen(cmd, stdout=out, stderr=err, stdin=subprocess.DEVNULL,
                                         cwd=self.workdir, env=env)

    @property
    def pid(self):
        return self.proc.pid

    def wait_ready(self, timeout=20.0):
        """Seconds from exec to the first accepted connection and to the first answer."""
        deadline = time.monotonic() + timeout
        connected = None
        request = f"GET /channel/show/none HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\n\r\n".encode()
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"server exited with {self.proc.returncode}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=2) as s:
                    if connected is None:
                        connected = time.monotonic() - self.started
                    s.sendall(request)
                    if s.recv(4096).startswith(b"HTTP/1.1 "):
                        return connected, time.monotonic() - self.started
            except OSError:
                time.sleep(0.0005)
        raise RuntimeError("server never answered")

    def rss_kb(self):
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return -1

    def stop(self):
        if self.proc.poll() is None:
            os.kill(self.pid, signal.SIGKILL)
            self.proc.wait(timeout=10)
        shutil.rmtree(self.workdir, ignore_errors=True)


def post(port, path, body):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        data = body.encode()
        s.sendall(f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Length: {len(data)}\r\n"
                  f"Connection: close\r\n\r\n".encode() + data)
        reply = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            reply += chunk
    return reply.split(b"\r\n\r\n", 1)[1]


class Bench:
    def __init__(self, args):
        self.layout = Layout()
        build = os.path.abspath(args.build)
        self.server_bin = os.path.join(build, "switchboard")
        self.loadgen_bin = os.path.join(build, "bench", "loadgen", "loadgen")
        for b in (self.server_bin, self.loadgen_bin):
            if not os.access(b, os.X_OK):
                sys.exit(f"missing {b}: build the server and loadgen first")
        self.wrk = shutil.which("wrk")
        self.threads = max(1, min(4, self.layout.load_count))
        self.quick = args.quick
        self.rows = []      # (scenario, figure, details)
        self.results = {}   # name -> raw data
        self.faults = []

    def scale(self, n):
        return max(1, n // 10) if self.quick else n

    def row(self, scenario, figure, details=""):
        self.rows.append((scenario, figure, details))
        print(f"| {scenario} | {figure} | {details} |", flush=True)

    def loadgen(self, server, *args, timeout=600):
        cmd = self.layout.wrap([self.loadgen_bin, "--port", str(server.port),
                                "--threads", str(self.threads)] + [str(a) for a in args],
                               self.layout.load)
        p = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
        lines = [l for l in p.stdout.splitlines() if l.startswith("{")]
        if p.returncode != 0 or not lines:
            self.faults.append(f"loadgen {' '.join(map(str, args))} -> rc {p.returncode}: "
                               f"{p.stderr.strip()[-500:]}")
        if not lines:
            raise RuntimeError(f"loadgen failed: {p.stderr[-2000:]}")
        result = json.loads(lines[-1])
        result["human"] = p.stderr.strip().splitlines()[-1] if p.stderr.strip() else ""
        result["cmd"] = " ".join(cmd)
        return result

    def fresh(self):
        s = Server(self.server_bin, self.layout)
        s.wait_ready()
        return s

    def startup(self):
        connects, answers, rss = [], [], []
        for _ in range(5):
            s = Server(self.server_bin, self.layout)
            try:
                c, a = s.wait_ready()
                connects.append(c)
                answers.append(a)
                rss.append(s.rss_kb())
            finally:
                s.stop()
        self.results["startup"] = {"connect_s": connects, "answer_s": answers, "rss_kb": rss}
        self.row("start-up, exec to first accepted connection (median of 5)",
                 f"{statistics.median(connects) * 1000:.1f} ms",
                 f"first answer {statistics.median(answers) * 1000:.1f} ms")
        self.row("idle server RSS (fresh start, median of 5)", f"{statistics.median(rss)} KiB")

    def idle(self):
        n = self.scale(10000)
        s = self.fresh()
        try:
            r = self.loadgen(s, "--mode", "idle", "--subscribers", n, "--server-pid", s.pid,
                             "--settle", 2)
        finally:
            s.stop()
        self.results["idle"] = r
        self.row(f"RSS per idle subscriber, N={n}", f"{r['rss_per_subscriber_bytes']:.0f} bytes",
                 f"server RSS {r['server_rss_before_kb']} -> {r['server_rss_after_kb']} KiB"
                 f"; user space only")
        slab = slab_sizes()
        if slab:
            self.row("kernel memory per idle server socket (slab objects)",
                     f"~{sum(slab.values())} bytes",
                     ", ".join(f"{k} {v}" for k, v in slab.items()) +
                     f"; TCP buffer pages (sockstat, system-wide) {r['tcp_mem_pages_before']}"
                     f" -> {r['tcp_mem_pages_after']}")

    def fanout(self, n, publishers, texts, rate=0, channels=1):
        s = self.fresh()
        try:
            r = self.loadgen(s, "--mode", "fanout", "--subscribers", n, "--publishers", publishers,
                             "--texts", texts, "--rate", rate, "--channels", channels)
        finally:
            s.stop()
        name = f"fanout N={n} P={publishers}" + (f" C={channels}" if channels > 1 else "") + \
               (f" paced {rate}/s" if rate else "")
        self.results[name] = r
        lat = r["latency_us"]
        self.row(name, f"{r['publish_rps']:.0f} publishes/s, {r['deliveries_per_s']:.0f} deliveries/s",
                 f"M={texts}; latency p50 {lat['p50'] / 1000:.2f} ms, p99 {lat['p99'] / 1000:.2f} ms,"
                 f" max {lat['max'] / 1000:.2f} ms; lost {r['lost']}, duplicated {r['duplicated']}")
        if r["lost"] or r["duplicated"] or r.get("misrouted"):
            self.faults.append(f"{name}: lost {r['lost']} duplicated {r['duplicated']} ({r['cmd']})")

    def wrk_run(self, name, server, path, script):
        if not self.wrk:
            self.row(name, "skipped", "wrk is not installed")
            return
        lua = os.path.join(server.workdir, "wrk.lua")
        with open(lua, "w") as f:
            f.write(script)
        cmd = self.layout.wrap([self.wrk, "-t4", "-c64", "-d10s", "--latency", "-s", lua,
                                f"http://127.0.0.1:{server.port}{path}"], self.layout.load)
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=60).stdout
        rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
        p50 = re.search(r"^\s+50%\s+(\S+)", out, re.M).group(1)
        p99 = re.search(r"^\s+99%\s+(\S+)", out, re.M).group(1)
        bad = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
        errors = re.search(r"Socket errors:.*", out)
        self.results[name] = {"cmd": " ".join(cmd), "output": out}
        self.row(name, f"{rps:.0f} requests/s",
                 f"wrk 4 threads, 64 keep-alive connections, 10 s; latency p50 {p50}, p99 {p99}" +
                 (f"; non-2xx {bad.group(1)}" if bad else "") +
                 (f"; {errors.group(0)}" if errors else ""))

    def http(self):
        s = self.fresh()
        try:
            self.wrk_run("prepare (POST /channel/prepare)", s, "/channel/prepare",
                         'wrk.method = "POST"\nwrk.body = "{}"\n')
        finally:
            s.stop()
        s = self.fresh()
        try:
            token = json.loads(post(s.port, "/channel/prepare", "{}"))["publisher_token"]
            self.wrk_run("show (GET /channel/show/:token)", s, f"/channel/show/{token}", "")
        finally:
            s.stop()

    def handshakes(self):
        s = self.fresh()
        try:
            r = self.loadgen(s, "--mode", "handshakes", "--parallel", 64,
                             "--handshakes", self.scale(50000))
        finally:
            s.stop()
        self.results["handshakes"] = r
        self.row("WebSocket handshakes (connect, upgrade, close; 64 in parallel)",
                 f"{r['handshakes_per_s']:.0f} per second",
                 f"{r['completed']} done, {r['failed']} failed")

    def hooks(self):
        n = self.scale(1000)
        s = self.fresh()
        try:
            r = self.loadgen(s, "--mode", "hooks", "--subscribers", n, "--texts", 50, "--depth", 2)
        finally:
            s.stop()
        self.results["hooks"] = r
        lat = r["latency_us"]
        self.row(f"hook POSTs, N={n} subscribers sending", f"{r['hook_posts_per_s']:.0f} POSTs/s",
                 f"{r['expected']} texts, 2 in flight per subscriber; send to POST p50 "
                 f"{lat['p50'] / 1000:.2f} ms, p99 {lat['p99'] / 1000:.2f} ms; lost {r['lost']},"
                 f" duplicated {r['duplicated']}; {r['hook_connections']} hook connections")
        if r["lost"] or r["duplicated"]:
            self.faults.append(f"hooks: lost {r['lost']} duplicated {r['duplicated']} ({r['cmd']})")

    def run(self):
        self.load_before = os.getloadavg()[0]
        print(f"machine: {self.layout.describe()}; loadgen threads {self.threads}", flush=True)
        print("| scenario | figure | details |\n|---|---|---|", flush=True)
        self.startup()
        self.idle()
        self.fanout(1, 1, self.scale(5000))
        self.fanout(1000, 1, self.scale(2000))
        self.fanout(1000, 8, self.scale(2000))
        self.fanout(10000, 1, self.scale(200))
        self.fanout(10000, 8, self.scale(200))
        self.fanout(1000, 1, self.scale(200), rate=20)
        self.fanout(10000, 8, self.scale(4000), channels=100)
        self.http()
        self.handshakes()
        self.hooks()
        self.load_after = os.getloadavg()[0]

    def table(self):
        lines = [f"Machine: {self.layout.describe()}; `nproc` = {os.cpu_count()}; "
                 f"loadgen threads: {self.threads}; {time.strftime('%Y-%m-%d')}; 1-minute load "
                 f"average {self.load_before:.1f} before, {self.load_after:.1f} after (other work on "
                 f"the machine shows up here).", "",
                 "| scenario | figure | details |", "|---|---|---|"]
        lines += [f"| {a} | {b} | {c} |" for a, b, c in self.rows]
        if self.faults:
            lines += ["", "Faults seen:", ""] + [f"- {f}" for f in self.faults]
        return "\n".join(lines)


def slab_sizes():
    """Object sizes of the slab caches every accepted IPv6/IPv4 TCP socket takes."""
    try:
        with open("/proc/slabinfo") as f:
            rows = {l.split()[0]: int(l.split()[3]) for l in f if not l.startswith(("slabinfo", "#"))}
    except (OSError, IndexError, ValueError):
        return {}
    return {k: rows[k] for k in ("TCPv6", "sock_inode_cache", "filp", "dentry") if k in rows}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--build", default=os.path.join(REPO, "build", "release"))
    ap.add_argument("--quick", action="store_true", help="a tenth of every size, for a smoke run")
    ap.add_argument("--update-readme", action="store_true", help="write the table into bench/README.md")
    ap.add_argument("--json", help="write every raw result to this file")
    args = ap.parse_args()
    bench = Bench(args)
    bench.run()
    table = bench.table()
    print("\n" + table)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(bench.results, f, indent=1)
    if args.update_readme:
        text = open(README).read()
        start, end = text.index(BEGIN) + len(BEGIN), text.index(END)
        with open(README, "w") as f:
            f.write(text[:start] + "\n" + table + "\n" + text[end:])
    return 1 if bench.faults else 0


if __name__ == "__main__":
    sys.exit(main())
