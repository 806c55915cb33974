"""Signed hook POSTs: the headers on the wire, and the example receivers that check them."""
import hashlib
import hmac
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

from clients import RawWS, prepare, request, wait_listeners
from hookserver import HookServer

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "../.."))
KEY = b"hook-s3cret \x01 key"


@pytest.fixture
def key_file():
    d = tempfile.mkdtemp(prefix="switchboard-key-")
    path = os.path.join(d, "hook-signing-key")
    with open(path, "wb") as f:
        f.write(KEY + b"\n")
    os.chmod(path, 0o600)
    yield path
    shutil.rmtree(d)


def signature(timestamp, body, key=KEY):
    return "v1=" + hmac.new(key, str(timestamp).encode() + b"." + body, hashlib.sha256).hexdigest()


def subscriber_of(server, hook_url):
    ch = prepare(server.port, f'{{"subscriber_message_hook_url": "{hook_url}"}}')
    ws = RawWS(server.port, ch["subscriber_token"])
    wait_listeners(server.port, ch["publisher_token"], 1)
    server.wait_log("Started CALLBACK routine")
    return ws


def test_each_post_carries_a_fresh_timestamp_and_its_signature(server_factory, key_file):
    hook = HookServer()
    try:
        server = server_factory(extra={"hookSigningKeyFile": key_file})
        ws = subscriber_of(server, hook.url + "/signed")
        before = int(time.time())
        for text in (b"hello", b"", "ünï".encode()):
            ws.send_text(text)
        reqs = hook.wait(3)
        after = int(time.time())
        assert sorted(r[3] for r in reqs) == sorted([b"hello", b"", "ünï".encode()])
        for _, _, headers, body in reqs:
            stamp = headers["switchboard-timestamp"]
            assert re.fullmatch(r"[0-9]+", stamp) and before <= int(stamp) <= after
            assert headers["switchboard-signature"] == signature(stamp, body)
    finally:
        hook.close()


def test_without_the_setting_posts_carry_no_signature(server):
    hook = HookServer()
    try:
        ws = subscriber_of(server, hook.url + "/plain")
        ws.send_text("plain")
        [(_, _, headers, body)] = hook.wait(1)
        assert body == b"plain"
        assert not [h for h in headers if h.startswith("switchboard-")]
    finally:
        hook.close()


RECEIVERS = {
    "python": ["/usr/bin/python3", os.path.join(SOURCE, "examples/hooks/receiver.py")],
    "node": ["node", os.path.join(SOURCE, "examples/hooks/receiver.js")],
}


class Receiver:
    """One example receiver on a port of its own choosing; output in files, stopped by pid."""

    def __init__(self, kind, key_file):
        self.dir = tempfile.mkdtemp(prefix="switchboard-receiver-")
        self.out_path = os.path.join(self.dir, "stdout")
        self.err_path = os.path.join(self.dir, "stderr")
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen(RECEIVERS[kind] + ["--key-file", key_file, "--port", "0"],
                                         stdout=out, stderr=err, stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            found = re.search(rb"listening on 127\.0\.0\.1:(\d+)", self.err())
            if found:
                self.port = int(found.group(1))
                return
            assert self.proc.poll() is None, self.err()
            time.sleep(0.02)
        self.stop()
        raise AssertionError("the receiver did not start")

    def err(self):
        with open(self.err_path, "rb") as f:
            return f.read()

    def lines(self):
        with open(self.out_path, "rb") as f:
            return f.read().splitlines()

    def wait_lines(self, n):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and len(self.lines()) < n:
            time.sleep(0.02)
        return self.lines()

    def post(self, body, headers):
        return request(self.port, "POST", "/hook", body=body, headers=headers).status

    def stop(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGKILL)
            self.proc.wait(timeout=10)
        shutil.rmtree(self.dir)


@pytest.mark.parametrize("kind", [
    "python",
    pytest.param("node", marks=pytest.mark.skipif(shutil.which("node") is None,
                                                  reason="needs Debian's nodejs")),
])
def test_example_receiver_takes_the_servers_posts_and_refuses_forged_and_stale_ones(
        kind, server_factory, key_file):
    receiver = Receiver(kind, key_file)
    try:
        server = server_factory(extra={"hookSigningKeyFile": key_file})
        ws = subscriber_of(server, f"http://127.0.0.1:{receiver.port}/hook")
        for text in ("first", "second", "third"):
            ws.send_text(text)
        assert sorted(receiver.wait_lines(3)) == [b"first", b"second", b"third"]

        now = int(time.time())
        cases = [
            ("the server's form, fresh", now, signature(now, b"x"), 204),
            ("signed with another key", now, signature(now, b"x", key=b"other"), 401),
            ("signature of another body", now, signature(now, b"y"), 401),
            ("upper-case hex", now, signature(now, b"x").upper().replace("V1=", "v1="), 401),
            ("older than 5 minutes", now - 301, signature(now - 301, b"x"), 401),
            ("no signature", now, None, 401),
        ]
        for name, stamp, sig, status in cases:
            headers = {"Switchboard-Timestamp": str(stamp)}
            if sig is not None:
                headers["Switchboard-Signature"] = sig
            assert receiver.post(b"x", headers) == status, name
        assert receiver.post(b"x", {}) == 401
        assert len(receiver.lines()) == 4  # the three texts and the one well-signed POST
    finally:
        receiver.stop()
