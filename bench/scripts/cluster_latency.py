#!/usr/bin/python3
"""Publish latency with one node against three nodes sharing one Redis, the same subscribers.

A rough figure: the subscribers are Python sockets that read every frame before the next
publish is sent, so the client's own reading is part of each round. Nothing is pinned.

    /usr/bin/python3 bench/scripts/cluster_latency.py --bin build/release/switchboard
"""
import argparse
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../../tests/e2e"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--subscribers", type=int, default=300)
    parser.add_argument("--publishes", type=int, default=300)
    args = parser.parse_args()
    import conftest
    conftest.BIN = os.path.abspath(args.bin)
    from clients import RawWS, prepare, publish, show
    from test_cluster import Redis

    def run(nodes):
        ch = prepare(nodes[0].port)
        per = args.subscribers // len(nodes)
        subs = [RawWS(n.port, ch["subscriber_token"]) for n in nodes for _ in range(per)]
        while show(nodes[0].port, ch["publisher_token"]).json()["listeners"] != len(subs):
            time.sleep(0.05)
        took = []
        for i in range(args.publishes):
            started = time.perf_counter()
            r = publish(nodes[i % len(nodes)].port, ch["publisher_token"], b"x" * 64)
            took.append(time.perf_counter() - started)
            assert r.status == 200, r.body
            for s in subs:
                s.recv_frame()
        took.sort()
        return len(subs), statistics.median(took) * 1000, took[int(len(took) * 0.99)] * 1000

    single = conftest.start_server(extra={"logLevel": 1})
    try:
        print("one node,    %d subscribers: median %.2f ms, p99 %.2f ms" % run([single]))
    finally:
        single.stop()
    redis = Redis()
    nodes = []
    try:
        extra = {"logLevel": 1, "redisAddress": f"127.0.0.1:{redis.port}"}
        nodes = [conftest.start_server(extra=extra) for _ in range(3)]
        print("three nodes, %d subscribers: median %.2f ms, p99 %.2f ms" % run(nodes))
    finally:
        for n in nodes:
            n.stop()
        redis.stop()


if __name__ == "__main__":
    main()
