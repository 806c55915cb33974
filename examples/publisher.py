#!/usr/bin/env python3
"""A publisher for Switchboard, standard library only: the whole loop in one program.

It starts a small hook receiver (http.server) on this machine, prepares a channel whose hook URL
points at it, prints the subscriber token, then publishes every line typed on standard input (or,
with --every, a numbered message every few seconds) and prints every text that a subscriber sends,
as the hook receives it. At the end (end of input, or Ctrl-C) it closes the channel.

    python3 examples/publisher.py                      # server on 127.0.0.1:8844
    python3 examples/publisher.py --every 2            # a timed message every two seconds
    python3 examples/publisher.py --server http://127.0.0.1:9000 --tag demo

Subscribe with the page examples/browser/index.html (the URL to open is printed), or with
    python3 -m websockets ws://127.0.0.1:8844/channel/subscribe/<subscriber token>
"""
import argparse
import http.server
import json
import os
import sys
import threading
import time
import urllib.error
import urllib.parse
import urllib.request


def call(server, method, path, body=b""):
    """One management request; returns (status, decoded JSON body)."""
    req = urllib.request.Request(server + path, data=body, method=method)
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            return r.status, json.loads(r.read() or b"null")
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read() or b"null")
    except urllib.error.URLError as e:
        sys.exit(f"cannot reach {server}: {e.reason}")


class HookHandler(http.server.BaseHTTPRequestHandler):
    """Prints each POST the server relays from a subscriber and answers 204."""

    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        text = self.rfile.read(n).decode("utf-8", "replace")
        print(f"\n[hook] subscriber says: {text}", flush=True)
        self.send_response(204)
        self.end_headers()

    def log_message(self, *args):
        pass  # the access lines of http.server would only repeat what do_POST prints


def start_hook_receiver(bind, advertise):
    hook = http.server.ThreadingHTTPServer((bind, 0), HookHandler)
    threading.Thread(target=hook.serve_forever, daemon=True).start()
    return hook, f"http://{advertise or bind}:{hook.server_address[1]}/hook"


def publish(server, token, text):
    status, reply = call(server, "POST", f"/channel/publish/{token}", text.encode())
    if status != 200:
        print(f"publish failed: {status} {reply}", file=sys.stderr)
    return status == 200


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--server", default="http://127.0.0.1:8844",
                    help="the server's HTTP address (default %(default)s)")
    ap.add_argument("--hook-bind", default="127.0.0.1",
                    help="address the hook receiver listens on (default %(default)s)")
    ap.add_argument("--hook-host", default=None,
                    help="host name the server should post to, when it differs from --hook-bind")
    ap.add_argument("--tag", default="example", help="the channel's tag (default %(default)s)")
    ap.add_argument("--every", type=float, default=None, metavar="SECONDS",
                    help="publish a numbered message every SECONDS instead of reading standard input")
    args = ap.parse_args()
    server = args.server.rstrip("/")

    hook, hook_url = start_hook_receiver(args.hook_bind, args.hook_host)
    status, ch = call(server, "POST", "/channel/prepare",
                      json.dumps({"subscriber_message_hook_url": hook_url, "tag": args.tag}).encode())
    if status != 200:
        sys.exit(f"prepare failed: {status} {ch}")
    pub, sub = ch["publisher_token"], ch["subscriber_token"]

    ws = urllib.parse.urlsplit(server)._replace(scheme="wss" if server.startswith("https") else "ws")
    page = os.path.abspath(os.path.join(os.path.dirname(__file__), "browser", "index.html"))
    query = urllib.parse.urlencode({"server": ws.geturl(), "token": sub})
    print(f"hook receiver:    {hook_url}")
    print(f"subscriber token: {sub}")
    print(f"subscribe at:     {ws.geturl()}/channel/subscribe/{sub}")
    print(f"or open:          file://{page}?{query}")
    print("type a line to publish it; end with Ctrl-D" if args.every is None
          else f"publishing every {args.every:g} s; stop with Ctrl-C", flush=True)

    try:
        if args.every is None:
            for line in sys.stdin:
                if publish(server, pub, line.rstrip("\n")):
                    _, shown = call(server, "GET", f"/channel/show/{pub}")
                    print(f"published; the channel has {shown['listeners']} subscriber(s)", flush=True)
        else:
            n = 0
            while True:
                n += 1
                publish(server, pub, f"message {n} at {time.strftime('%H:%M:%S')}")
                time.sleep(args.every)
    except KeyboardInterrupt:
        pass
    finally:
        try:
            status, reply = call(server, "DELETE", f"/channel/publish/{pub}")
            print(f"\nchannel closed: {status} {reply.get('message') if reply else ''}", flush=True)
        except KeyboardInterrupt:
            print("\nleft without closing the channel", file=sys.stderr)
        hook.shutdown()


if __name__ == "__main__":
    main()
