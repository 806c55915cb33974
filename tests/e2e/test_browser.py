"""The browser page in examples/: headless Chromium subscribes, receives a publish, sends a text
that reaches the hook, and sees the publisher's close. Driven over Chromium's DevTools protocol."""
import asyncio
import contextlib
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import urllib.parse
import urllib.request

import pytest
import websockets

from clients import close_channel, prepare, publish, wait_listeners
from hookserver import HookServer

PAGE = os.path.abspath(os.path.join(os.path.dirname(__file__), "../../examples/browser/index.html"))
CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")

pytestmark = pytest.mark.skipif(
    CHROMIUM is None, reason="chromium is not installed (Debian package 'chromium'; scripts/bootstrap installs it)")


class Browser:
    """One headless Chromium in a session of its own, on a fresh profile; ended by its group id."""

    def __init__(self, url, extra_flags=()):
        self.profile = tempfile.mkdtemp(prefix="switchboard-chromium-")
        flags = ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--no-default-browser-check",
                 f"--user-data-dir={self.profile}", "--remote-debugging-port=0",
                 # Every name outside loopback fails to resolve: the browser reaches nothing else.
                 "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1"]
        if os.geteuid() == 0:
            flags.append("--no-sandbox")
        flags.extend(extra_flags)
        self.log_path = os.path.join(self.profile, "chromium.log")
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen([CHROMIUM, *flags, url], stdin=subprocess.DEVNULL,
                                         stdout=log, stderr=log, start_new_session=True)

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")[-3000:]

    def devtools_port(self, timeout=30.0):
        """Chromium writes the port it picked into DevToolsActivePort in its profile."""
        path = os.path.join(self.profile, "DevToolsActivePort")
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                break
            try:
                with open(path) as f:
                    first = f.readline().strip()
                if first:
                    return int(first)
            except OSError:
                pass
            time.sleep(0.05)
        raise AssertionError(f"chromium never opened its DevTools port; log:\n{self.log()}")

    def page_socket_url(self, timeout=15.0):
        port = self.devtools_port()
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=5) as r:
                targets = json.load(r)
            for t in targets:
                if t.get("type") == "page" and t.get("url", "").startswith("file://"):
                    return t["webSocketDebuggerUrl"]
            time.sleep(0.05)
        raise AssertionError(f"no page target: {targets}")

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait(timeout=10)
        shutil.rmtree(self.profile, ignore_errors=True)


class Page:
    """Runtime.evaluate over one DevTools connection."""

    def __init__(self, conn):
        self.conn = conn
        self.next_id = 0

    async def eval(self, expression, loading_ok=False):
        """The expression's value; with `loading_ok`, None while the page is still loading."""
        self.next_id += 1
        await self.conn.send(json.dumps({"id": self.next_id, "method": "Runtime.evaluate",
                                         "params": {"expression": expression, "returnByValue": True}}))
        while True:
            reply = json.loads(await asyncio.wait_for(self.conn.recv(), 10))
            if reply.get("id") == self.next_id:
                result = reply["result"]
                if loading_ok and "exceptionDetails" in result:
                    return None
                assert "exceptionDetails" not in result, result
                return result["result"].get("value")

    async def wait_for(self, expression, predicate, timeout=10.0):
        deadline = time.monotonic() + timeout
        value = None
        while time.monotonic() < deadline:
            value = await self.eval(expression, loading_ok=True)
            if value is not None and predicate(value):
                return value
            await asyncio.sleep(0.05)
        raise AssertionError(f"{expression} never satisfied the check; last value {value!r}")


RECEIVED = "Array.from(document.querySelectorAll('#messages li.in .text')).map(e => e.textContent)"
STATUS = "document.getElementById('status').textContent"
STATE = "document.getElementById('status').dataset.state"


@pytest.fixture
def hook():
    h = HookServer()
    yield h
    h.close()


@contextlib.contextmanager
def subscribed_page(server, ch):
    """A browser on the page, which connects to the channel at once; yields the page's DevTools
    address once the server counts the page as a listener."""
    query = urllib.parse.urlencode({"server": f"127.0.0.1:{server.port}", "token": ch["subscriber_token"]})
    browser = Browser(f"file://{PAGE}?{query}")
    try:
        socket_url = browser.page_socket_url()
        wait_listeners(server.port, ch["publisher_token"], 1, timeout=20)
        yield socket_url
    finally:
        browser.stop()


def test_page_receives_publishes_sends_to_hook_and_sees_the_close(server, hook):
    ch = prepare(server.port, json.dumps({"subscriber_message_hook_url": hook.url + "/from-browser"}))
    with subscribed_page(server, ch) as socket_url:

        async def drive():
            async with websockets.connect(socket_url, ping_interval=None, max_size=None) as conn:
                page = Page(conn)
                await page.wait_for(STATE, lambda s: s == "open")

                # Published texts show up in order, as text: markup in them stays literal.
                texts = ["hello, browser", "<b>not bold</b> & ünïcode ▶"]
                for t in texts:
                    assert publish(server.port, ch["publisher_token"], t).status == 200
                await page.wait_for(RECEIVED, lambda got: got == texts)
                assert await page.eval("document.querySelectorAll('#messages b').length") == 0

                await page.eval("document.getElementById('outgoing').value = 'typed in the page';"
                                "document.getElementById('send').click()")
                method, path, _, body = hook.wait(1)[0]
                assert (method, path, body) == ("POST", "/from-browser", b"typed in the page")

                # The publisher's close frame carries no status code: the page reports 1005.
                assert close_channel(server.port, ch["publisher_token"]).status == 200
                await page.wait_for(STATE, lambda s: s == "closed")
                assert "code 1005" in await page.eval(STATUS)
                assert await page.eval("document.getElementById('connect').disabled") is False

        asyncio.run(asyncio.wait_for(drive(), 60))


def test_unknown_token_is_reported_as_refused(server):
    query = urllib.parse.urlencode({"server": f"127.0.0.1:{server.port}", "token": "0" * 32})
    browser = Browser(f"file://{PAGE}#{query}")
    try:
        socket_url = browser.page_socket_url()

        async def drive():
            async with websockets.connect(socket_url, ping_interval=None) as conn:
                page = Page(conn)
                await page.wait_for(STATE, lambda s: s == "closed")
                assert "code 1006" in await page.eval(STATUS)

        asyncio.run(asyncio.wait_for(drive(), 60))
    finally:
        browser.stop()


def test_publish_that_is_not_utf8_makes_the_browser_end_the_connection(server):
    """The server passes a publish on byte for byte; a browser fails the connection on a text
    frame that is not UTF-8: it shows nothing, answers with a close frame (Chromium: 1002
    "Invalid UTF-8 in text frame"; RFC 6455 suggests 1007) and leaves."""
    ch = prepare(server.port)
    with subscribed_page(server, ch) as socket_url:

        async def drive():
            async with websockets.connect(socket_url, ping_interval=None) as conn:
                page = Page(conn)
                await page.wait_for(STATE, lambda s: s == "open")
                assert publish(server.port, ch["publisher_token"], b"caf\xe9").status == 200
                await page.wait_for(STATE, lambda s: s == "closed")
                assert await page.eval(RECEIVED) == []

        asyncio.run(asyncio.wait_for(drive(), 60))
        server.wait_log("Reading error caught: websocket: close 100")
        assert re.search(r"websocket: close (1002|1007) ", server.log_text())
        wait_listeners(server.port, ch["publisher_token"], 0)


SENT_LINES = ("Array.from(document.querySelectorAll('#messages li.out')).map(li => ["
              "li.querySelector('.label') && li.querySelector('.label').textContent,"
              "li.querySelector('.text').textContent, getComputedStyle(li).textAlign])")
HINT = "(() => { const h = document.getElementById('hint'); return h.hidden ? null : h.textContent; })()"


def test_sent_text_is_marked_refusal_gives_a_hint_and_reconnect_connects_again(server, hook):
    ch = prepare(server.port, json.dumps({"subscriber_message_hook_url": hook.url + "/from-browser"}))
    with subscribed_page(server, ch) as socket_url:

        async def drive():
            async with websockets.connect(socket_url, ping_interval=None) as conn:
                page = Page(conn)
                await page.wait_for(STATE, lambda s: s == "open")
                assert await page.eval(HINT) is None

                # A sent text is labelled and aligned apart from what the server pushes.
                assert publish(server.port, ch["publisher_token"], "from the publisher").status == 200
                await page.wait_for(RECEIVED, lambda got: got == ["from the publisher"])
                await page.eval("document.getElementById('outgoing').value = 'typed in the page';"
                                "document.getElementById('send').click()")
                assert hook.wait(1)[0][3] == b"typed in the page"
                assert await page.eval(SENT_LINES) == [["sent", "typed in the page", "right"]]
                assert await page.eval("document.querySelectorAll('#messages li.in .label').length") == 0

                # Reconnect with a token the server does not know: refused, with the hint.
                await page.eval(f"document.getElementById('token').value = '{'0' * 32}';"
                                "document.getElementById('reconnect').click()")
                await page.wait_for(STATE, lambda s: s == "closed")
                wait_listeners(server.port, ch["publisher_token"], 0)
                assert "refused (code 1006)" in await page.eval(STATUS)
                hint = await page.eval(HINT)
                assert "token may be wrong" in hint and "server may be down" in hint, hint

                # Reconnect with the right token: connected again, the hint gone, publishes arrive.
                assert await page.eval("document.getElementById('reconnect').disabled") is False
                await page.eval(f"document.getElementById('token').value = '{ch['subscriber_token']}';"
                                "document.getElementById('reconnect').click()")
                await page.wait_for(STATE, lambda s: s == "open")
                wait_listeners(server.port, ch["publisher_token"], 1)
                assert await page.eval(HINT) is None
                assert publish(server.port, ch["publisher_token"], "after reconnecting").status == 200
                await page.wait_for(RECEIVED, lambda got: got == ["from the publisher", "after reconnecting"])

        asyncio.run(asyncio.wait_for(drive(), 60))
