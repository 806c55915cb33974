#!/usr/bin/python3
"""Fan-out over three nodes sharing one Redis, against one node with the same subscribers.

Every row starts what it needs afresh, each process on free loopback ports and in a temporary
folder, and stops it by its process id: a redis-server and three nodes with `redisAddress` set
(the subscribers of each channel spread round-robin over the three, the channels prepared on the
first, the publishers spread over the three); then one node in shared mode on its own Redis;
then one node alone, without Redis. Each runs loadgen's fan-out to 1,000 subscribers of one
channel with 1 publisher, with 8 publishers and paced at 50 publishes/s (light load), and the same
subscribers on 100 channels with 32 publishers.

While a row publishes (from loadgen's "publishing" mark to its "delivered" mark) the script
reads, from /proc/PID/stat and /proc/PID/task/*/stat and schedstat, the CPU time of each node
(and of each of its threads), of redis-server and of loadgen, and the time their threads waited
for a CPU; loadgen reports how busy its own threads were. It takes Redis's INFO commandstats at
both marks (commands per publish), counts the TCP segments sent (/proc/net/snmp, every process
of the machine: segments per delivery show how many texts a write to a subscriber carries), and
times a PING to Redis every 10 ms on a connection of its own.

With 8 or more cores: node A on the first two cores, node B on the next two, node C on two near
the end, Redis on the core before those and loadgen (and this script) on the rest; the single
node has node A's cores. With fewer, nothing is pinned and the table says so.
--link-thread-cpus C1,C2,C3 moves each shared node's Redis thread onto a core of its own (taken
from loadgen's), to see what sharing the event loops' two cores costs it.

    ulimit -n 20000
    /usr/bin/python3 bench/scripts/cluster_fanout.py --bin build/release/switchboard \\
        --loadgen build/release/bench/loadgen/loadgen [--rounds 3] [--quick] [--json FILE]
    /usr/bin/python3 bench/scripts/cluster_fanout.py --from-json FILE   # the table again

Exit status 1 when any run lost, duplicated or misrouted a text, or failed.
"""
import argparse
import json
import os
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../../tests/e2e"))
from conftest import free_port, listening_ports  # noqa: E402

REDIS = shutil.which("redis-server")
TICK = os.sysconf("SC_CLK_TCK")


def cpus_text(cpus):
    return ",".join(map(str, cpus))


class Layout:
    """Which cores each process runs on; None where nothing is pinned."""

    def __init__(self, per_node=2):
        cores = sorted(os.sched_getaffinity(0))
        self.ncores = len(cores)
        self.pinned = self.ncores >= 4 * per_node
        if self.pinned:
            k = per_node
            self.nodes = [cores[0:k], cores[k:2 * k], cores[-1 - k:-1]]
            self.redis = [cores[-2 - k]]
            taken = set(sum(self.nodes, [])) | set(self.redis)
            self.load = [c for c in cores if c not in taken]
        else:
            self.nodes = [None, None, None]
            self.redis = self.load = None

    @staticmethod
    def wrap(cmd, cpus):
        return (["taskset", "-c", cpus_text(cpus)] + cmd) if cpus else cmd

    def describe(self):
        if not self.pinned:
            return f"{self.ncores} cores: too few to pin, every process unpinned"
        a, b, c = (cpus_text(n) for n in self.nodes)
        return (f"{self.ncores} cores; node A on {a}, B on {b}, C on {c}, Redis on "
                f"{cpus_text(self.redis)}, loadgen on {cpus_text(self.load)}; the single node "
                f"on {a}")


class Process:
    """A child in a temporary folder of its own, output to a file there, stopped by its pid."""

    def __init__(self, cmd, workdir, env=None):
        self.workdir = workdir
        with open(os.path.join(workdir, "output"), "wb") as out:
            self.proc = subprocess.Popen(cmd, cwd=workdir, stdout=out, stderr=subprocess.STDOUT,
                                         stdin=subprocess.DEVNULL, env=env)

    @property
    def pid(self):
        return self.proc.pid

    def output(self):
        with open(os.path.join(self.workdir, "output"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGKILL)
            self.proc.wait(timeout=10)
        shutil.rmtree(self.workdir, ignore_errors=True)


def start_listening(make, what):
    """Calls make(port) on a free port until the process it starts listens there itself (another
    process may take the port between the probe and the bind)."""
    for _ in range(5):
        port = free_port()
        p = make(port)
        deadline = time.monotonic() + 20
        while p.proc.poll() is None and time.monotonic() < deadline:
            if port in listening_ports(p.pid):
                p.port = port
                return p
            time.sleep(0.02)
        out = p.output()
        p.stop()
        if "in use" not in out:
            raise RuntimeError(f"{what} did not start: {out[-2000:]}")
    raise RuntimeError(f"{what} found no free port")


def start_redis(cpus):
    def make(port):
        workdir = tempfile.mkdtemp(prefix="switchboard-bench-redis-")
        cmd = [REDIS, "--port", str(port), "--bind", "127.0.0.1", "--dir", workdir, "--save", "",
               "--appendonly", "no"]
        return Process(Layout.wrap(cmd, cpus), workdir)

    return start_listening(make, "redis-server")


def start_node(binary, cpus, redis_port):
    def make(port):
        workdir = tempfile.mkdtemp(prefix="switchboard-bench-node-")
        cfg = os.path.join(workdir, "config.yml")
        with open(cfg, "w") as f:
            f.write(f"port: {port}\nlogLevel: 2\nmanagementProtect: false\npingInterval: 30\n")
            if redis_port:
                f.write(f"redisAddress: 127.0.0.1:{redis_port}\n")
        env = dict(os.environ, SWITCHBOARD_MODE="release", TZ="UTC")
        return Process(Layout.wrap([binary, "-configPath", cfg], cpus), workdir, env)

    return start_listening(make, "switchboard")


class Resp:
    """A blocking connection to Redis speaking just enough RESP for PING and INFO."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""

    def _line(self):
        while b"\r\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("redis closed the connection")
            self.buf += chunk
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def ask(self, *args):
        out = f"*{len(args)}\r\n".encode()
        for a in args:
            a = a.encode()
            out += b"$%d\r\n%s\r\n" % (len(a), a)
        self.sock.sendall(out)
        head = self._line()
        if head[:1] != b"$":
            return head[1:].decode()
        size = int(head[1:])
        while len(self.buf) < size + 2:
            self.buf += self.sock.recv(65536)
        body, self.buf = self.buf[:size], self.buf[size + 2:]
        return body.decode()

    def close(self):
        self.sock.close()


def commandstats(port):
    """{command: calls} from INFO commandstats."""
    conn = Resp(port)
    try:
        text = conn.ask("INFO", "commandstats")
    finally:
        conn.close()
    calls = {}
    for line in text.splitlines():
        if line.startswith("cmdstat_"):
            name, fields = line[len("cmdstat_"):].split(":", 1)
            calls[name] = int(dict(f.split("=") for f in fields.split(","))["calls"])
    return calls


class PingProbe(threading.Thread):
    """Times a PING to Redis every 10 ms on a connection of its own, until stopped."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.conn = Resp(port)
        self.samples = []  # (monotonic time sent, round trip in seconds)
        self.halt = threading.Event()

    def run(self):
        while not self.halt.is_set():
            t = time.monotonic()
            self.conn.ask("PING")
            self.samples.append((t, time.monotonic() - t))
            self.halt.wait(0.01)

    def stop(self):
        self.halt.set()
        self.join()
        self.conn.close()

    def between(self, start, end):
        return sorted(rtt for t, rtt in self.samples if start <= t <= end)


def ticks(pid):
    """utime + stime of the process and of each of its threads, in clock ticks, and the time
    its threads have waited for a CPU while ready to run (schedstat), in seconds."""
    def read(path):
        with open(path) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])

    threads, waited = {}, {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            threads[tid] = read(f"/proc/{pid}/task/{tid}/stat")
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                waited[tid] = int(f.read().split()[1]) / 1e9
        except OSError:
            pass
    return read(f"/proc/{pid}/stat"), threads, waited


def tcp_out_segments():
    """TCP segments sent so far in this network namespace (loopback both ways, every process)."""
    with open("/proc/net/snmp") as f:
        rows = [line.split() for line in f if line.startswith("Tcp:")]
    return int(rows[1][rows[0].index("OutSegs")])


def move_link_thread(pid, cpu):
    """Moves the node's Redis thread onto `cpu`. Each event loop pins its thread to one CPU of
    the node's set; the Redis thread is the one thread besides the main one left on them all."""
    loose = []
    for tid in os.listdir(f"/proc/{pid}/task"):
        if int(tid) != pid and len(os.sched_getaffinity(int(tid))) > 1:
            loose.append(int(tid))
    if len(loose) != 1:
        raise RuntimeError(f"no single Redis thread to move in {pid}: {loose}")
    os.sched_setaffinity(loose[0], {cpu})


def load_average():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def pct(sorted_values, q):
    if not sorted_values:
        return 0.0
    return sorted_values[min(len(sorted_values) - 1, int(len(sorted_values) * q))]


class Setup:
    """The servers of one row: several nodes on one Redis, one node on Redis, or one alone."""

    def __init__(self, name, nodes, shared):
        self.name, self.count, self.shared = name, nodes, shared


SETUPS = [Setup("three nodes", 3, True), Setup("one node, shared mode", 1, True),
          Setup("one node", 1, False)]


def loads(q):
    def s(n):
        return max(10, n // 10) if q else n

    # (label, publishers, texts, publishes/s or 0, channels). The last spreads the subscribers
    # over 100 channels, 10 each: little fan-out work per publish, so what a publish costs
    # Redis weighs most.
    return [("P=1", 1, s(2000), 0, 1), ("P=8", 8, s(4000), 0, 1), ("paced 50/s", 1, s(500), 50, 1),
            ("C=100 P=32", 32, s(40000), 0, 100)]


def run_row(args, layout, setup, load):
    label, publishers, texts, rate, channels = load
    started, redis, probe, lg = [], None, None, None
    try:
        if setup.shared:
            redis = start_redis(layout.redis)
            started.append(redis)
        nodes = []
        for i in range(setup.count):
            nodes.append(start_node(args.bin, layout.nodes[i], redis.port if redis else None))
            started.append(nodes[-1])
            if redis and layout.link_threads:
                move_link_thread(nodes[-1].pid, layout.link_threads[i])
        ports = ",".join(str(n.port) for n in nodes)
        cmd = [args.loadgen, "--mode", "fanout", "--subscribers", str(args.subscribers),
               "--publishers", str(publishers), "--texts", str(texts), "--rate", str(rate),
               "--channels", str(channels),
               "--threads", str(args.threads), "--timeout", "180",
               "--subscribe-ports", ports, "--publish-ports", ports]
        load_before = load_average()
        if redis:
            probe = PingProbe(redis.port)
            probe.start()
        lg = subprocess.Popen(Layout.wrap(cmd, layout.load), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
        watched = {f"node {'ABC'[i]}": n.pid for i, n in enumerate(nodes)}
        if redis:
            watched["redis"] = redis.pid
        watched["loadgen"] = lg.pid
        marks = {}
        human = []

        def snapshot():
            return time.monotonic(), {k: ticks(pid) for k, pid in watched.items()}, (
                commandstats(redis.port) if redis else {}), tcp_out_segments()

        def read_stderr():
            for line in lg.stderr:
                mark = {"publishing": "start", "delivered": "end"}.get(line.strip())
                if mark and mark not in marks:
                    marks[mark] = snapshot()
                else:
                    human.append(line.rstrip())

        reader = threading.Thread(target=read_stderr, daemon=True)
        reader.start()
        result_line = lg.stdout.readline()
        lg.wait(timeout=60)
        reader.join(timeout=10)
        load_after = load_average()
        if probe:
            probe.stop()
        if not result_line or "start" not in marks or "end" not in marks:
            raise RuntimeError("loadgen gave no result: " + " | ".join(human[-5:]))
        r = json.loads(result_line)
        t0, c0, s0, seg0 = marks["start"]
        t1, c1, s1, seg1 = marks["end"]
        window = t1 - t0
        cpu = {}
        for k in watched:
            total = (c1[k][0] - c0[k][0]) / TICK / window
            threads = sorted(((c1[k][1][t] - c0[k][1].get(t, 0)) / TICK / window
                              for t in c1[k][1]), reverse=True)
            # Summed over the threads alive at both ends: a thread near 1.0 waited all along.
            wait = sum(c1[k][2][t] - c0[k][2][t] for t in c1[k][2] if t in c0[k][2]) / window
            cpu[k] = {"total": total, "threads": threads[:4], "runqueue_wait": wait}
        # loadgen's threads end before this script reads them: loadgen reports them itself.
        cpu["loadgen"]["threads"] = sorted(r["subscriber_threads_busy"] +
                                           [r["publisher_thread_busy"]], reverse=True)
        replies = r["publish_latency_us"]["count"] or 1
        # PING and INFO are this script's own.
        per_publish = {name: (calls - s0.get(name, 0)) / replies for name, calls in s1.items()
                       if calls - s0.get(name, 0) > 0 and name not in ("ping", "info")}
        row = {
            "setup": setup.name, "load": label, "publishers": publishers, "texts": texts,
            "channels": channels,
            "rate": rate, "rc": lg.returncode, "human": human[-1] if human else "",
            "deliveries_per_s": r["deliveries_per_s"], "publish_rps": r["publish_rps"],
            "latency_us": r["latency_us"], "publish_latency_us": r["publish_latency_us"],
            "lost": r["lost"], "duplicated": r["duplicated"], "misrouted": r["misrouted"],
            "expected": r["expected"], "delivered": r["delivered"], "window_s": window,
            "cpu": cpu, "redis_calls_per_publish": per_publish,
            # Each write of a batch of frames to a subscriber is one segment or more.
            "segments_per_delivery": (seg1 - seg0) / max(1, r["delivered"]),
            "load_before": load_before, "load_after": load_after,
        }
        if probe:
            rtts = probe.between(t0, t1)
            idle = probe.between(0, t0)
            row["redis_ping_ms"] = {"p50": pct(rtts, 0.5) * 1000, "p99": pct(rtts, 0.99) * 1000,
                                    "count": len(rtts), "before_p50": pct(idle, 0.5) * 1000}
        return row
    finally:
        if lg and lg.poll() is None:
            os.kill(lg.pid, signal.SIGKILL)
            lg.wait(timeout=10)
        if probe and probe.is_alive():
            probe.stop()
        for p in reversed(started):
            p.stop()


def describe(row):
    cpu = ", ".join(f"{k} {v['total']:.2f} (threads " +
                    "/".join(f"{t:.2f}" for t in v["threads"]) +
                    f"; waited {v['runqueue_wait']:.2f})"
                    for k, v in row["cpu"].items())
    text = (f"  {row['setup']:22} {row['load']:10} {row['deliveries_per_s']:10.0f} deliveries/s "
            f"{row['publish_rps']:7.0f} publishes/s; publish answer p50 "
            f"{row['publish_latency_us']['p50'] / 1000:.2f} p99 "
            f"{row['publish_latency_us']['p99'] / 1000:.2f} ms; delivery p50 "
            f"{row['latency_us']['p50'] / 1000:.2f} p99 {row['latency_us']['p99'] / 1000:.2f} ms; "
            f"lost {row['lost']} duplicated {row['duplicated']}; load {row['load_before']:.1f}"
            f"->{row['load_after']:.1f}; TCP segments per delivery "
            f"{row['segments_per_delivery']:.2f}\n    CPUs: {cpu}")
    if "redis_ping_ms" in row:
        ping = row["redis_ping_ms"]
        calls = ", ".join(f"{k} {v:.2f}" for k, v in sorted(row["redis_calls_per_publish"].items()))
        text += (f"\n    Redis per publish: {calls}; PING p50 {ping['p50']:.3f} p99 "
                 f"{ping['p99']:.3f} ms (before {ping['before_p50']:.3f})")
    return text


def median_of(rows, get):
    return statistics.median(get(r) for r in rows)


def ratio(three, one, get):
    return median_of(three, get) / median_of(one, get)


def table(all_rows):
    """Markdown: the median of each row's rounds, with the three nodes' ratio to one node."""
    def group(setup, load):
        return [r for r in all_rows if r["setup"] == setup and r["load"] == load]

    lines = ["| servers | load | deliveries/s | publishes/s | publish answer p50 / p99 | "
             "delivery p50 / p99 | CPUs of each node (waited for a CPU) | Redis: CPUs; commands "
             "per publish | loadgen: CPUs (busiest thread) | TCP segments per delivery | "
             "lost / duplicated |",
             "|---|---|---|---|---|---|---|---|---|---|---|"]
    ratios = []
    for load in dict.fromkeys(r["load"] for r in all_rows):
        for setup in dict.fromkeys(r["setup"] for r in all_rows):
            rows = group(setup, load)
            if not rows:
                continue

            def med(get, rows=rows):
                return median_of(rows, get)

            nodes = " + ".join(f"{med(lambda r, k=k: r['cpu'][k]['total']):.2f} "
                               f"({med(lambda r, k=k: r['cpu'][k]['runqueue_wait']):.2f})"
                               for k in rows[0]["cpu"] if k.startswith("node"))
            redis = "-"
            if "redis" in rows[0]["cpu"]:
                seen = set().union(*(r["redis_calls_per_publish"] for r in rows))
                per = {n: med(lambda r, n=n: r["redis_calls_per_publish"].get(n, 0)) for n in seen}
                calls = ", ".join(f"{n.upper()} {v:.2f}" for n, v in sorted(per.items())
                                  if v >= 0.005)
                redis = f"{med(lambda r: r['cpu']['redis']['total']):.2f}; {calls}"
            lines.append(
                f"| {setup} | {load} | {med(lambda r: r['deliveries_per_s']):,.0f} | "
                f"{med(lambda r: r['publish_rps']):,.0f} | "
                f"{med(lambda r: r['publish_latency_us']['p50']) / 1000:.2f} / "
                f"{med(lambda r: r['publish_latency_us']['p99']) / 1000:.2f} ms | "
                f"{med(lambda r: r['latency_us']['p50']) / 1000:.2f} / "
                f"{med(lambda r: r['latency_us']['p99']) / 1000:.2f} ms | {nodes} | {redis} | "
                f"{med(lambda r: r['cpu']['loadgen']['total']):.2f} "
                f"({med(lambda r: r['cpu']['loadgen']['threads'][0]):.2f}) | "
                f"{med(lambda r: r['segments_per_delivery']):.2f} | "
                f"{sum(r['lost'] for r in rows)} / {sum(r['duplicated'] for r in rows)} |")
        three, one = group("three nodes", load), group("one node", load)
        if three and one:
            ratios.append(
                f"{load}: deliveries/s {ratio(three, one, lambda r: r['deliveries_per_s']):.2f}x, "
                f"publish answer p50 "
                f"{ratio(three, one, lambda r: r['publish_latency_us']['p50']):.2f}x")
    rounds = max(r["round"] for r in all_rows)
    return ("\n".join(lines) + f"\n\nThree nodes against one node (medians of {rounds} rounds): " +
            "; ".join(ratios) + ".")


def summary(all_rows):
    lost = sum(r["lost"] for r in all_rows)
    dup = sum(r["duplicated"] for r in all_rows)
    print()
    print(table(all_rows))
    print(f"\ntexts lost {lost}, duplicated {dup} over {len(all_rows)} runs")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--bin", help="the switchboard binary")
    ap.add_argument("--loadgen")
    ap.add_argument("--subscribers", type=int, default=1000)
    ap.add_argument("--threads", type=int, default=6, help="loadgen's subscriber threads")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--quick", action="store_true", help="a tenth of the texts")
    ap.add_argument("--only", default="", help="rows whose 'servers load' contains this")
    ap.add_argument("--json", help="write every run's figures here, one JSON line each")
    ap.add_argument("--from-json", help="print the table of the runs in this file; run nothing")
    ap.add_argument("--cpus-per-node", type=int, default=2,
                    help="cores each node (and the single node) is pinned to")
    ap.add_argument("--link-thread-cpus", metavar="C1,C2,C3",
                    help="move node A's, B's and C's Redis thread each onto a core of its own "
                         "(taken from loadgen's cores); the shared single node's goes to C1")
    args = ap.parse_args()
    if args.from_json:
        with open(args.from_json) as f:
            summary([json.loads(line) for line in f if line.strip()])
        return
    if not args.bin or not args.loadgen:
        ap.error("--bin and --loadgen are needed to run")
    if REDIS is None:
        sys.exit("redis-server is not installed (Debian package redis-server)")
    args.bin, args.loadgen = os.path.abspath(args.bin), os.path.abspath(args.loadgen)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, 20000)), hard))
    layout = Layout(args.cpus_per_node)
    layout.link_threads = []
    if args.link_thread_cpus:
        # An experiment: each shared node's Redis thread on a core of its own, taken from the load.
        layout.link_threads = [int(c) for c in args.link_thread_cpus.split(",")]
        if not layout.pinned or len(layout.link_threads) != 3:
            ap.error("--link-thread-cpus needs three cores and a pinned layout")
        layout.load = [c for c in layout.load if c not in layout.link_threads]
    if layout.load:
        os.sched_setaffinity(0, layout.load)
    print(layout.describe() + (f"; each node's Redis thread on {args.link_thread_cpus}"
                                if layout.link_threads else ""), flush=True)
    print(f"1-minute load average {load_average():.1f} at the start; "
          f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}", flush=True)
    all_rows, faults = [], []
    for rnd in range(args.rounds):
        print(f"round {rnd + 1}", flush=True)
        for load in loads(args.quick):
            for setup in SETUPS:
                if args.only not in f"{setup.name} {load[0]}":
                    continue
                try:
                    row = run_row(args, layout, setup, load)
                except Exception as e:  # one failed row does not end the others
                    faults.append(f"{setup.name} {load[0]}: {e}")
                    print("  FAILED", faults[-1], flush=True)
                    continue
                row["round"] = rnd + 1
                all_rows.append(row)
                print(describe(row), flush=True)
                if row["rc"] != 0 or row["lost"] or row["duplicated"] or row["misrouted"]:
                    faults.append(f"{setup.name} {load[0]} round {rnd + 1}: {row['human']}")
                if args.json:
                    with open(args.json, "a") as f:
                        f.write(json.dumps(row) + "\n")
    print(f"1-minute load average {load_average():.1f} at the end", flush=True)
    if all_rows:
        summary(all_rows)
    for f in faults:
        print("FAULT:", f)
    sys.exit(1 if faults else 0)


if __name__ == "__main__":
    main()
