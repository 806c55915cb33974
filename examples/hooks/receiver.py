#!/usr/bin/python3
"""A hook receiver that accepts only POSTs signed with Switchboard's hook signing key.

    examples/hooks/receiver.py --key-file hook-signing-key [--bind 127.0.0.1] [--port 9000]

Each POST must carry Switchboard-Timestamp (Unix seconds) and Switchboard-Signature
("v1=" and the lower-case hex HMAC-SHA256 under the key of the timestamp, "." and the body).
A POST whose signature does not match, or whose timestamp is more than 5 minutes away from
this host's clock, gets 401; an accepted one gets 204 and its body is printed, one line each.
Standard library only.
"""
import argparse
import hashlib
import hmac
import http.server
import sys
import time

TOLERANCE = 300  # seconds; an older POST may be a replay


def read_key(path):
    """The key as the server takes it: the file's bytes without trailing line ends."""
    with open(path, "rb") as f:
        return f.read().rstrip(b"\r\n")


def verify(key, timestamp, signature, body, now=None):
    """None when the POST is the server's and fresh, else why not."""
    if not timestamp or not timestamp.isdigit():
        return "no timestamp"
    if abs((now or time.time()) - int(timestamp)) > TOLERANCE:
        return "stale timestamp"
    expected = "v1=" + hmac.new(key, timestamp.encode() + b"." + body, hashlib.sha256).hexdigest()
    # compare_digest takes as long whatever the first differing byte: the time tells nothing.
    if not hmac.compare_digest(expected.encode(), (signature or "").encode()):
        return "bad signature"
    return None


def handler(key):
    class Receiver(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"  # keeps the server's connections open

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            refused = verify(key, self.headers.get("Switchboard-Timestamp"),
                             self.headers.get("Switchboard-Signature"), body)
            if refused:
                print("refused:", refused, file=sys.stderr, flush=True)
                self.send_response(401)
            else:
                print(body.decode("utf-8", "backslashreplace"), flush=True)
                self.send_response(204)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def log_message(self, *args):
            pass

    return Receiver


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--key-file", required=True)
    parser.add_argument("--bind", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=9000)
    args = parser.parse_args()
    server = http.server.ThreadingHTTPServer((args.bind, args.port), handler(read_key(args.key_file)))
    print(f"listening on {args.bind}:{server.server_address[1]}", file=sys.stderr, flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
