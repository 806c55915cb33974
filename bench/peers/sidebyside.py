#!/usr/bin/python3
"""Side-by-side rounds: every scenario against Switchboard, nchan and Bun, the servers taking
turns within each round (the order rotates from round to round), each scenario on a fresh server
started by its start.sh on a free loopback port and stopped by the pid it printed.

Writes every raw result (JSON lines), the table of medians with Switchboard's ratio to each peer
(markdown) and a plot of deliveries/s and p99 latency against the subscriber count (PNG, gnuplot).

  bench/peers/sidebyside.py --loadgen build/release/bench/loadgen/loadgen [--rounds 3]
      [--out /tmp/sidebyside] [--quick] [--update-readme] [--baseline OTHER_SWITCHBOARD_BIN]

--baseline adds a fourth server, "before": another Switchboard binary (say, the one built from the
branch this tree is to be merged into), run like this tree's, with a column and a ratio of its own.

--only "hook burst" runs the hook bursts alone (Switchboard and Bun): a second table gives every
figure of each server, and --update-readme writes both into their own block of bench/README.md.
"""
import argparse
import json
import os
import socket
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.abspath(os.path.join(HERE, "..", ".."))
README = os.path.join(REPO, "bench", "README.md")
BEGIN, END = "<!-- peers:begin -->", "<!-- peers:end -->"
PEERS = ["switchboard", "nchan", "bun"]
# The top point stays under the open-file limit of this sandbox (20,000 per process).
PLOT_N = [1000, 3000, 10000, 18000]


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Scenario:
    """One row: the loadgen arguments, the figure read from its answer, and which way is better."""

    def __init__(self, key, args, figure, unit, higher=True, peers=PEERS, target=None,
                 source=None, sampled=False, script=None):
        self.key, self.args, self.figure, self.unit = key, args, figure, unit
        self.higher, self.peers, self.target = higher, peers, target
        self.source = source or key  # rows with another source read that row's runs
        # sampled: loadgen reads the server's memory and, of Switchboard, its /metrics; texts
        # lost are then one of the figures, not a failed run. script: a command of its own
        # instead of loadgen, given the server's port.
        self.sampled, self.script = sampled, script


def fanout(n, p, m, extra=()):
    return ["--mode", "fanout", "--subscribers", n, "--publishers", p, "--texts", m,
            "--timeout", 180, *extra]


def hook_rows(s):
    """1,000 subscribers on 10 channels, 100 texts each, 2 in flight per subscriber; the same
    with one channel on a hook that answers after 100 ms and one on a hook that refuses
    connections, beside the 8 remaining channels alone."""
    def hooks(n, c, extra=()):
        return ["--mode", "hooks", "--subscribers", n, "--channels", c, "--texts", s(100),
                "--depth", 2, "--timeout", 120, *extra]

    posts = lambda r: r["hook_posts_per_s"]
    both = ["switchboard", "bun"]
    main = "hooks N=1000 C=10"
    mixed = "hooks N=1000 C=10, 1 slow + 1 refusing (8 others)"
    return [
        Scenario(main, hooks(1000, 10), posts, "POSTs/s", peers=both, target=("bun", 2.0)),
        Scenario(main + " (p50)", None, lambda r: r["latency_us"]["p50"] / 1000, "ms p50",
                 higher=False, peers=both, target=("bun", 1.0), source=main),
        Scenario(main + " (p99)", None, lambda r: r["latency_us"]["p99"] / 1000, "ms p99",
                 higher=False, peers=both, target=("bun", 1.0), source=main),
        Scenario(main + " (connections)", None, lambda r: r["hook_connections"],
                 "hook connections", higher=False, peers=both, source=main),
        Scenario("hooks N=800 C=8", hooks(800, 8), posts, "POSTs/s", peers=both),
        Scenario(mixed, hooks(1000, 10, ("--slow-channels", 1, "--failing-channels", 1)), posts,
                 "POSTs/s", peers=both),
    ]


BURST = "hook burst"
BUDGET_MIB = 256  # the hook client's byte budget


def burst_rows(s):
    """Every subscriber sends all its texts at once (64 to 1,024 bytes each) to one hook that
    answers every POST at once: 1,000 subscribers x 10 texts and 10,000 x 1, on 10 channels;
    the first with half the channels on a second hook that reads every POST and never answers,
    once as it is and once with texts of 32 to 64 KiB (about 240 MiB towards each hook, so the
    dead one can take the byte budget); and the README's own receiver
    (bench/scripts/readme_receiver.py) under 100 quick texts."""
    def burst(n, k, extra=(), size=(64, 1024)):
        return ["--mode", "hooks", "--subscribers", s(n), "--channels", 10, "--texts", k,
                "--burst", 1, "--size", size[0], "--size-max", size[1], "--hook-threads", 2,
                "--timeout", 120, *extra]

    posts = lambda r: r["hook_posts_per_s"]
    both = ["switchboard", "bun"]
    rows = []
    for key, args in ((f"{BURST} N=1000 K=10", burst(1000, 10)),
                      (f"{BURST} N=10000 K=1", burst(10000, 1)),
                      (f"{BURST} N=1000 K=10, 5 of 10 channels on a dead hook",
                       burst(1000, 10, ("--dead-channels", 5))),
                      (f"{BURST} N=1000 K=10 of 32-64 KiB, 5 of 10 channels on a dead hook",
                       burst(1000, 10, ("--dead-channels", 5), (32 << 10, 64 << 10)))):
        rows += [
            Scenario(key, args, posts, "POSTs/s", peers=both, target=("bun", 2.0), sampled=True),
            Scenario(key + " (p99)", None, lambda r: r["latency_us"]["p99"] / 1000, "ms p99",
                     higher=False, peers=both, target=("bun", 1.0), source=key),
        ]
    texts = s(100)
    readme = os.path.join(REPO, "bench", "scripts", "readme_receiver.py")
    rows.append(Scenario(
        f"{BURST}, README receiver, {texts} texts (last arrival)", None,
        lambda r: r["last_s"] if r["last_s"] is not None else r["timeout_s"], "s", higher=False,
        peers=both,
        script=lambda port: [sys.executable, readme, "--port", port, "--texts", texts]))
    return rows


def scenarios(q):
    def s(n):  # a tenth of every size for a smoke run
        return max(1, n // 10) if q else n

    deliveries = lambda r: r["deliveries_per_s"]
    p99 = lambda r: r["latency_us"]["p99"] / 1000
    rows = [
        Scenario("fanout N=1000 P=1", fanout(1000, 1, s(2000)), deliveries, "deliveries/s",
                 target=("nchan", 1.2)),
        Scenario("fanout N=10000 P=1", fanout(10000, 1, s(200)), deliveries, "deliveries/s",
                 target=("nchan", 1.2)),
        Scenario("fanout N=1000 P=8", fanout(1000, 8, s(4000)), deliveries, "deliveries/s",
                 target=("bun", 1.2)),
        Scenario("fanout N=10000 P=8", fanout(10000, 8, s(400)), deliveries, "deliveries/s",
                 target=("bun", 1.2)),
        Scenario("many channels C=1000 N=4000 P=32",
                 fanout(4000, 32, s(40000), ("--channels", 1000)),
                 lambda r: r["publish_rps"], "publishes/s", target=("best", 1.5)),
        Scenario("paced 50/s N=1000 P=1 (p99)", fanout(1000, 1, s(500), ("--rate", 50)), p99,
                 "ms p99", higher=False, target=("best", 1.0)),
        Scenario("idle N=10000", ["--mode", "idle", "--subscribers", 10000, "--settle", 2,
                                  "--timeout", 180],
                 lambda r: r["rss_per_subscriber_bytes"], "bytes/subscriber", higher=False,
                 target=("bun", 1.0)),
        Scenario("idle N=18000", ["--mode", "idle", "--subscribers", s(18000), "--settle", 2,
                                  "--timeout", 240],
                 lambda r: r["rss_per_subscriber_bytes"], "bytes/subscriber", higher=False,
                 target=("bun", 1.0)),
        Scenario("handshakes K=64", ["--mode", "handshakes", "--parallel", 64, "--handshakes",
                                     s(30000), "--timeout", 120],
                 lambda r: r["handshakes_per_s"], "handshakes/s", target=("best", 1.5)),
        *hook_rows(s),
        *burst_rows(s),
    ]
    for n in PLOT_N:
        if n not in (1000, 10000):
            rows.append(Scenario(f"fanout N={n} P=8", fanout(n, 8, s(max(100, 4000000 // n))),
                                 deliveries, "deliveries/s"))
    return rows


class Runner:
    def __init__(self, args):
        self.loadgen = os.path.abspath(args.loadgen)
        self.rounds = args.rounds
        self.out = args.out
        os.makedirs(self.out, exist_ok=True)
        self.raw = open(os.path.join(self.out, "raw.jsonl"), "a")
        cores = sorted(os.sched_getaffinity(0))
        self.pinned = len(cores) >= 4
        self.server_cpus = ",".join(map(str, cores[:2])) if self.pinned else ""
        self.load = (["taskset", "-c", ",".join(map(str, cores[2:]))] if self.pinned else [])
        self.ncores = len(cores)
        self.results = {}  # (peer, key) -> [answers]
        self.faults = []
        # Runs of this tree's server in rows whose texts lost are a figure (the hook bursts)
        # that lost any: they fail the run as well; the peers' and "before"'s only show.
        self.losses = 0
        self.baseline = os.path.abspath(args.baseline) if getattr(args, "baseline", None) else None

    def one(self, peer, sc):
        port = free_port()
        # "before" is another Switchboard binary, started and driven like this tree's.
        kind = "switchboard" if peer == "before" else peer
        env = dict(os.environ, SWITCHBOARD_BIN=self.baseline) if peer == "before" else None
        admin = free_port() if sc.sampled and kind == "switchboard" else None
        if admin:
            env = dict(env or os.environ, SWITCHBOARD_ADMIN_PORT=str(admin))
        start = [os.path.join(HERE, kind, "start.sh"), str(port)]
        if self.server_cpus:
            start.append(self.server_cpus)
        started = subprocess.run(start, capture_output=True, text=True, timeout=60, env=env)
        if started.returncode != 0:
            self.faults.append(f"{peer} {sc.key}: start failed: {started.stderr.strip()[-300:]}")
            return
        pid = started.stdout.strip().splitlines()[-1]
        if sc.script:
            cmd = self.load + [str(a) for a in sc.script(port)]
        else:
            args = [str(a) for a in sc.args]
            if args[1] == "idle" or sc.sampled:
                args += ["--server-pid", pid]
            if admin:
                args += ["--metrics-port", str(admin)]
            cmd = self.load + [self.loadgen, "--target", kind, "--port", str(port), "--threads",
                               "4"] + args
        try:
            p = subprocess.run(cmd, capture_output=True, text=True, timeout=400)
            lines = [l for l in p.stdout.splitlines() if l.startswith("{")]
            human = p.stderr.strip().splitlines()[-1] if p.stderr.strip() else ""
        except subprocess.TimeoutExpired:
            lines, human, p = [], "timed out", None
        finally:
            subprocess.run([os.path.join(HERE, kind, "stop.sh"), pid], capture_output=True,
                           timeout=60)
        print(f"  {peer:12} {sc.key:38} {human}", flush=True)
        if not lines:
            self.faults.append(f"{peer} {sc.key}: no result ({human})")
            return
        r = json.loads(lines[-1])
        r.update(peer=peer, scenario=sc.key, cmd=" ".join(cmd), human=human, rc=p.returncode)
        if sc.sampled or sc.script:
            r["loss_is_figure"] = True
        self.raw.write(json.dumps(r) + "\n")
        self.raw.flush()
        self.note_loss(r, f"{peer} {sc.key}: lost {r.get('lost')} duplicated "
                          f"{r.get('duplicated')} misrouted {r.get('misrouted')}")
        self.results.setdefault((peer, sc.key), []).append(r)

    def note_loss(self, r, fault):
        """A text lost, duplicated or misrouted fails the run; where texts lost are a figure of
        the row, it is shown in the row's own table instead, and fails the run only when this
        tree's server lost it."""
        if r.get("lost") or r.get("duplicated") or r.get("misrouted"):
            if r.get("loss_is_figure"):
                self.losses += r.get("peer") == "switchboard"
            else:
                self.faults.append(fault)

    def run(self, rows, peers):
        self.load_before = os.getloadavg()[0]
        servers = PEERS + (["before"] if self.baseline else [])
        if self.baseline:
            peers = list(peers) + ["before"]
        for rnd in range(self.rounds):
            order = servers[rnd % len(servers):] + servers[:rnd % len(servers)]
            order = [p for p in order if p in peers]
            print(f"round {rnd + 1}: {', '.join(order)}", flush=True)
            for sc in rows:
                for peer in order:
                    runs = peer in sc.peers or (peer == "before" and "switchboard" in sc.peers)
                    if runs and sc.source == sc.key:
                        self.one(peer, sc)
        self.load_after = os.getloadavg()[0]
        self.raw.write(json.dumps({"meta": True, "load_before": self.load_before,
                                   "load_after": self.load_after}) + "\n")
        self.raw.flush()

    def load_raw(self, paths, rows):
        """Takes the answers of earlier runs (raw.jsonl files) instead of running."""
        keys = {sc.source for sc in rows}
        loads = []
        for path in paths:
            with open(path) as f:
                for line in f:
                    r = json.loads(line)
                    if r.get("meta"):
                        loads.append((r["load_before"], r["load_after"]))
                    elif r.get("scenario") in keys and (r.get("rc") == 0 or (
                            r.get("rc") == 1 and r.get("loss_is_figure"))):
                        self.results.setdefault((r["peer"], r["scenario"]), []).append(r)
                        self.note_loss(r, f"{r['peer']} {r['scenario']}: lost or duplicated")
        self.load_before = max((b for b, _ in loads), default=float("nan"))
        self.load_after = max((a for _, a in loads), default=float("nan"))
        self.loads = loads

    def median(self, peer, sc, fn=None):
        rs = self.results.get((peer, sc.source), [])
        if not rs:
            return None
        return statistics.median((fn or sc.figure)(r) for r in rs)

    def table(self, rows):
        out = []
        pin = (f"servers pinned to cores {self.server_cpus}, loadgen (4 threads) on the other "
               f"{self.ncores - 2}" if self.pinned else
               f"{self.ncores} cores: too few to pin, servers and loadgen unpinned")
        # From several raw files: the rounds each row had, and each run's load.
        counts = sorted({len(rs) for rs in self.results.values()}) or [self.rounds]
        rounds = f"{counts[0]}" if len(counts) == 1 else f"{counts[0]} to {counts[-1]}"
        loads = getattr(self, "loads", [])
        load = (f"{self.load_before:.1f} before, {self.load_after:.1f} after" if len(loads) < 2
                else "before and after, run by run: " +
                ", ".join(f"{b:.1f} and {a:.1f}" for b, a in loads))
        out.append(f"Machine: {self.ncores} cores; {pin}; {rounds} rounds, the servers "
                   f"taking turns in each (order rotating); medians. 1-minute load average "
                   f"{load}; "
                   f"{time.strftime('%Y-%m-%d')}. Switchboard runs as in production: "
                   f"`logLevel` 2, `SWITCHBOARD_MODE=release`, standard output to a file.")
        before = any(p == "before" for p, _ in self.results)
        if before:
            out[-1] += (" The column \"before\" is another Switchboard binary run the same way "
                        "(see the notes below the table).")
        out.append("")
        extra = " before | ratio to before |" if before else ""
        out.append("| scenario | unit | switchboard | nchan | bun | ratio to nchan | ratio to bun "
                   "| target | met |" + extra)
        out.append("|---|---|---|---|---|---|---|---|---|" + ("---|---|" if before else ""))
        for sc in rows:
            vals = {p: self.median(p, sc) for p in PEERS + ["before"]}
            if all(v is None for v in vals.values()):
                continue  # a row this run (or these raw files) did not cover
            sb = vals["switchboard"]

            def fmtv(v):
                return "n/a" if v is None else (f"{v:.2f}" if v < 100 else f"{v:.0f}")

            def ratio(p):
                return "n/a" if sb is None or not vals[p] else f"{sb / vals[p]:.2f}x"

            target, met = "", ""
            if sc.target and sb is not None:
                who, factor = sc.target
                peers = [p for p in ("nchan", "bun") if vals.get(p)]
                if who == "best":
                    best = (max if sc.higher else min)((vals[p] for p in peers), default=None)
                    who_text = "best peer"
                else:
                    best = vals.get(who)
                    who_text = who
                if best:
                    if sc.higher:
                        target = f">= {factor}x {who_text}"
                        met = "yes" if sb >= factor * best else "no"
                    else:
                        target = f"<= {who_text}" if factor == 1.0 else f"<= {factor}x {who_text}"
                        met = "yes" if sb <= factor * best else "no"
            row = (f"| {sc.key} | {sc.unit} | {fmtv(sb)} | {fmtv(vals['nchan'])} | "
                   f"{fmtv(vals['bun'])} | {ratio('nchan')} | {ratio('bun')} | {target} | {met} |")
            if before:
                row += f" {fmtv(vals['before'])} | {ratio('before')} |"
            out.append(row)
        lost = sum(r.get("lost", 0) + r.get("duplicated", 0) for rs in self.results.values()
                   for r in rs if not r.get("loss_is_figure"))
        out.append("")
        out.append(f"Texts lost or delivered twice over all runs: {lost}" +
                   (f" (besides the hook bursts, whose losses are in their table: {self.losses} "
                    f"runs of Switchboard lost texts)" if self.losses else "") + "." +
                   (" Faults: " + "; ".join(self.faults) if self.faults else ""))
        return "\n".join(out)

    def burst_table(self, rows):
        """The hook bursts in detail: every figure of each server (medians over the rounds),
        and whether Switchboard shows what it must."""
        med = lambda peer, sc, fn: self.median(peer, sc, fn)
        out = ["", "| burst | server | texts sent | POSTs received | texts lost | POSTs/s | "
               "p50 ms | p99 ms | hook connections at once | POSTs in flight (server) | dropped "
               "(server, both hooks) | RSS growth MiB | dead hook: got / sent | hook threads busy "
               "| checks |",
               "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"]
        receiver = []
        for sc in rows:
            if sc.source != sc.key or not sc.key.startswith(BURST):
                continue
            peers = sc.peers + (["before"] if "switchboard" in sc.peers else [])
            if sc.script:
                for peer in peers:
                    if not self.results.get((peer, sc.key)):
                        continue
                    f = lambda k: med(peer, sc, lambda r: r[k] if r[k] is not None else
                                      float("inf"))
                    secs = lambda k: "never" if f(k) == float("inf") else f"{f(k):.3f}"
                    last = f("last_s")
                    check = ("under 2 s: " + ("yes" if last < 2 else "no")) \
                        if peer == "switchboard" else ""
                    rounds = ", ".join("never" if r["last_s"] is None else f"{r['last_s']:.1f}"
                                       for r in self.results[(peer, sc.key)])
                    syns = "n/a"
                    if all("listen_overflows" in r for r in self.results[(peer, sc.key)]):
                        syns = (f"{f('listen_overflows'):.0f} / "
                                f"{f('syn_retransmits'):.0f}")
                    receiver.append(f"| {sc.key[len(BURST) + 2:]} | {peer} | "
                                    f"{f('arrived'):.0f} | {secs('median_s')} | "
                                    f"{secs('p97_s')} | {secs('last_s')} | {rounds} | {syns} | "
                                    f"{check} |")
                continue
            vals = {}
            for peer in peers:
                if not self.results.get((peer, sc.key)):
                    continue
                g = lambda fn: med(peer, sc, fn)
                v = {
                    "sent": g(lambda r: r["sent"]),
                    "received": g(lambda r: r["received"]),
                    "lost": g(lambda r: r["lost"]),
                    "rate": g(lambda r: r["hook_posts_per_s"]),
                    "p50": g(lambda r: r["latency_us"]["p50"] / 1000),
                    "p99": g(lambda r: r["latency_us"]["p99"] / 1000),
                    "conns": g(lambda r: r["hook_connections_max_open"]),
                    "inflight": g(lambda r: r["server_posts_in_flight_max"]),
                    "dropped": g(lambda r: r["server_posts_dropped"]),
                    "rss": g(lambda r: (r["server_rss_peak_kb"] - r["server_rss_before_kb"])
                             / 1024),
                    "dead": (g(lambda r: r["dead_received"]), g(lambda r: r["dead_sent"])),
                    "busy": g(lambda r: max(r["hook_threads_busy"], default=0)),
                }
                vals[peer] = v
            for peer, v in vals.items():
                checks = []
                bun = vals.get("bun")
                if peer == "switchboard":
                    checks.append(f"0 lost: {'yes' if v['lost'] == 0 else 'no'}")
                    if bun and bun["rate"]:
                        checks.append(f">= 2x bun POSTs/s: "
                                      f"{'yes' if v['rate'] >= 2 * bun['rate'] else 'no'}")
                        checks.append(f"p99 <= bun: {'yes' if v['p99'] <= bun['p99'] else 'no'}")
                    if v["inflight"] >= 0:
                        checks.append("connections <= in flight: " +
                                      ("yes" if v["conns"] <= v["inflight"] else "no"))
                    if v["dead"][1]:
                        checks.append(f"RSS growth <= {BUDGET_MIB} MiB: "
                                      f"{'yes' if v['rss'] <= BUDGET_MIB else 'no'}")
                dead = f"{v['dead'][0]:.0f} / {v['dead'][1]:.0f}" if v["dead"][1] else "-"
                inflight = f"{v['inflight']:.0f}" if v["inflight"] >= 0 else "n/a"
                dropped = f"{v['dropped']:.0f}" if v["dropped"] >= 0 else "n/a"
                out.append(f"| {sc.key[len(BURST) + 1:]} | {peer} | {v['sent']:.0f} | "
                           f"{v['received']:.0f} | {v['lost']:.0f} | {v['rate']:.0f} | "
                           f"{v['p50']:.2f} | {v['p99']:.2f} | {v['conns']:.0f} | {inflight} | {dropped} | "
                           f"{v['rss']:.1f} | {dead} | {v['busy']:.2f} | {'; '.join(checks)} |")
        if len(out) == 3:
            out = []
        if receiver:
            out += ["", "| README receiver | server | arrived | median s | 97th s | last s | "
                    "last s, round by round | SYNs dropped at the listen queue / sent again "
                    "(machine) | checks |", "|---|---|---|---|---|---|---|---|---|", *receiver]
        return out

    def plot(self, rows):
        by_key = {sc.key: sc for sc in rows}
        data = os.path.join(self.out, "plot.dat")
        with open(data, "w") as f:
            for peer in PEERS:
                f.write(f"# {peer}\n")
                for n in PLOT_N:
                    sc = by_key.get(f"fanout N={n} P=8")
                    d = self.median(peer, sc) if sc else None
                    l = self.median(peer, sc, lambda r: r["latency_us"]["p99"] / 1000) if sc else None
                    if d is not None:
                        f.write(f"{n} {d:.0f} {l:.2f}\n")
                f.write("\n\n")
        png = os.path.join(self.out, "fanout.png")
        script = f"""
set terminal pngcairo size 1100,460 font "sans,10"
set output "{png}"
set multiplot layout 1,2 title "Fan-out to one channel, 8 publisher connections, 64-byte texts (medians of {self.rounds} rounds)"
set logscale x
set xrange [700:26000]
set xtics ("1k" 1000, "3k" 3000, "10k" 10000, "18k" 18000)
set xlabel "subscribers"
set grid
set key top left
set ylabel "deliveries/s"
set format y "%.0s%c"
plot for [i=0:2] "{data}" index i using 1:2 with linespoints lw 2 title word("{' '.join(PEERS)}", i+1)
set ylabel "p99 latency, publish sent to frame received (ms)"
set logscale y
set format y "%g"
set key top left
plot for [i=0:2] "{data}" index i using 1:3 with linespoints lw 2 title word("{' '.join(PEERS)}", i+1)
unset multiplot
"""
        subprocess.run(["gnuplot"], input=script, text=True, check=True)
        return png


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--loadgen", default=os.path.join(REPO, "build", "release", "bench", "loadgen",
                                                      "loadgen"))
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--out", default="/tmp/sidebyside")
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--only", help="run only the scenarios whose name contains this")
    ap.add_argument("--skip", help="leave out the scenarios whose name contains this")
    ap.add_argument("--peers", default=",".join(PEERS), help="comma-separated servers to run")
    ap.add_argument("--from-raw", nargs="+", metavar="RAW",
                    help="build the table and the plot from these raw.jsonl files, run nothing")
    ap.add_argument("--baseline", metavar="BIN",
                    help="also run this Switchboard binary, as the column \"before\"")
    ap.add_argument("--update-readme", action="store_true",
                    help="write the table and the plot into bench/README.md and bench/fanout.png")
    args = ap.parse_args()
    rows = scenarios(args.quick)
    if args.only:
        # A row that reads another row's runs brings that row along, and the other way round.
        picked = {sc.key for sc in rows if args.only in sc.key}
        picked |= {sc.source for sc in rows if sc.key in picked}
        rows = [sc for sc in rows if sc.key in picked or sc.source in picked]
    if args.skip:
        rows = [sc for sc in rows if args.skip not in sc.key and args.skip not in sc.source]
    runner = Runner(args)
    if args.from_raw:
        runner.load_raw(args.from_raw, rows)
    else:
        runner.run(rows, args.peers.split(","))
    table = runner.table(rows)
    if any(sc.key.startswith(BURST) for sc in rows):
        table += "\n" + "\n".join(runner.burst_table(rows))
    fanout_rows = any(sc.key.startswith("fanout N=") for sc in rows)
    png = runner.plot(rows) if fanout_rows else None
    with open(os.path.join(args.out, "table.md"), "w") as f:
        f.write(table + "\n")
    print(table)
    if args.update_readme:
        import shutil
        text = open(README).read()
        if png:
            shutil.copy(png, os.path.join(REPO, "bench", "fanout.png"))
            begin, end = BEGIN, END
            block = f"{BEGIN}\n{table}\n\n![fan-out against subscriber count](fanout.png)\n{END}"
        else:
            # A run of hook rows alone has a block of its own, and one of bursts alone another.
            bursts = all(sc.key.startswith(BURST) for sc in rows)
            name = "hookbursts" if bursts else "hooks"
            begin, end = f"<!-- {name}:begin -->", f"<!-- {name}:end -->"
            block = f"{begin}\n{table}\n{end}"
        if begin in text:
            head, rest = text.split(begin, 1)
            text = head + block + rest.split(end, 1)[1]
        else:
            text = text.rstrip("\n") + "\n\n## Side by side\n\n" + block + "\n"
        with open(README, "w") as f:
            f.write(text)
    return 1 if runner.faults or runner.losses else 0


if __name__ == "__main__":
    sys.exit(main())
