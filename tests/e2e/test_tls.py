"""TLS on the main port: a certificate made here by the openssl command, management over https
with curl, subscriptions over wss with websockets and Chromium, nothing for a plain client, and
start-up refusing a certificate or key it cannot use."""
import asyncio
import base64
import json
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import time
import urllib.parse

import pytest
import websockets

from conftest import start_server
from hookserver import HookServer

OPENSSL = shutil.which("openssl")
CURL = shutil.which("curl")
pytestmark = pytest.mark.skipif(OPENSSL is None or CURL is None, reason="needs the openssl and curl commands")


def make_certificate(folder, name="server"):
    """A self-signed certificate for 127.0.0.1 and localhost with its key; gives both paths."""
    cert, key = os.path.join(folder, name + ".crt"), os.path.join(folder, name + ".key")
    subprocess.run([OPENSSL, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-days", "2", "-subj", "/CN=localhost", "-keyout", key, "-out", cert,
                    "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"],
                   check=True, capture_output=True)
    os.chmod(key, 0o600)
    return cert, key


@pytest.fixture(scope="module")
def certificate():
    folder = tempfile.mkdtemp(prefix="switchboard-tls-")
    yield make_certificate(folder)
    shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture
def tls_server(certificate):
    cert, key = certificate
    s = start_server(extra={"tlsCertificateFile": cert, "tlsKeyFile": key})
    yield s
    s.stop()


def curl(server, cert, method, path, body=None):
    """(status, body) of one request over https, the test certificate trusted."""
    cmd = [CURL, "-sS", "--cacert", cert, "-X", method, "-o", "-", "-w", "\n%{http_code}",
           f"https://127.0.0.1:{server.port}{path}"]
    if body is not None:
        cmd += ["--data-binary", body]
    out = subprocess.run(cmd, check=True, capture_output=True, timeout=30).stdout.decode()
    text, _, status = out.rpartition("\n")
    return int(status), text


def prepare(server, cert, body=""):
    status, text = curl(server, cert, "POST", "/channel/prepare", body)
    assert status == 200, text
    return json.loads(text)


def wait_listeners(server, cert, token, n, timeout=15.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        status, text = curl(server, cert, "GET", f"/channel/show/{token}")
        if status == 200 and json.loads(text)["listeners"] == n:
            return
        time.sleep(0.05)
    raise AssertionError(f"listeners never reached {n}")


def client_context(cert):
    ctx = ssl.create_default_context(cafile=cert)
    return ctx


def test_https_management_and_wss_subscribers_carry_every_text(tls_server, certificate):
    cert, _ = certificate
    hook = HookServer()
    try:
        ch = prepare(tls_server, cert, json.dumps({"subscriber_message_hook_url": hook.url + "/in"}))
        url = f"wss://127.0.0.1:{tls_server.port}/channel/subscribe/{ch['subscriber_token']}"
        # Texts of one byte to several records: a batch of small frames and frames over 16 KiB.
        texts = ["hello over tls", "é ▶ ünïcode"] + [f"n{i}" for i in range(200)] + ["x" * 70000, "y" * 16385]

        async def drive():
            ctx = client_context(cert)
            async with websockets.connect(url, ssl=ctx, max_size=None, ping_interval=None) as a, \
                    websockets.connect(url, ssl=ctx, max_size=None, ping_interval=None) as b:
                wait_listeners(tls_server, cert, ch["publisher_token"], 2)
                for t in texts:
                    assert curl(tls_server, cert, "POST", f"/channel/publish/{ch['publisher_token']}", t)[0] == 200
                for ws in (a, b):
                    got = [await asyncio.wait_for(ws.recv(), 20) for _ in texts]
                    assert got == texts
                await a.send("from a subscriber over tls")
                assert hook.wait(1)[0][3] == b"from a subscriber over tls"
                status, text = curl(tls_server, cert, "GET", f"/channel/show/{ch['publisher_token']}")
                assert status == 200 and json.loads(text)["listeners"] == 2
                assert curl(tls_server, cert, "DELETE", f"/channel/publish/{ch['publisher_token']}")[0] == 200
                for ws in (a, b):
                    with pytest.raises(websockets.ConnectionClosed):
                        await asyncio.wait_for(ws.recv(), 20)

        asyncio.run(asyncio.wait_for(drive(), 120))
        assert curl(tls_server, cert, "GET", f"/channel/show/{ch['publisher_token']}")[0] == 404
    finally:
        hook.close()


def test_plain_http_to_the_tls_port_gets_no_answer(tls_server, certificate):
    received = b""
    with socket.create_connection(("127.0.0.1", tls_server.port), timeout=10) as s:
        s.sendall(b"POST /channel/prepare HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n")
        try:
            while chunk := s.recv(4096):
                received += chunk
        except ConnectionResetError:
            pass  # closed with the request unread
    assert not received.startswith(b"HTTP/")
    # No request was served, and TLS clients are served as before.
    assert b"/channel/prepare" not in tls_server.stdout()
    prepare(tls_server, certificate[0])


def test_unusable_certificate_or_key_stops_start_up(certificate, tmp_path):
    cert, key = certificate
    _, other_key = make_certificate(str(tmp_path), "other")
    garbage = tmp_path / "garbage.pem"
    garbage.write_text("not a certificate\n")
    os.chmod(garbage, 0o600)
    cases = [
        ({"tlsCertificateFile": cert, "tlsKeyFile": other_key}, "tlsKeyFile"),
        ({"tlsCertificateFile": str(tmp_path / "missing.crt"), "tlsKeyFile": key}, "tlsCertificateFile"),
        ({"tlsCertificateFile": str(garbage), "tlsKeyFile": key}, "tlsCertificateFile"),
        ({"tlsCertificateFile": cert, "tlsKeyFile": str(garbage)}, "tlsKeyFile"),
        ({"tlsCertificateFile": cert, "tlsKeyFile": str(tmp_path / "missing.key")}, "tlsKeyFile"),
        ({"tlsCertificateFile": cert}, "tlsCertificateFile and tlsKeyFile"),
    ]
    secret = open(key).read().splitlines()[1]
    for extra, named in cases:
        s = start_server(extra=extra, wait=False)
        try:
            assert s.proc.wait(timeout=20) == 2, extra
            err = s.stderr().decode()
            assert err.startswith(named), (extra, err)
            assert "PRIVATE KEY" not in err and secret not in err
            assert b"Server started" not in s.stdout()
        finally:
            s.stop()


def spki_hash(cert):
    pub = subprocess.run([OPENSSL, "x509", "-pubkey", "-noout", "-in", cert], check=True, capture_output=True).stdout
    der = subprocess.run([OPENSSL, "pkey", "-pubin", "-outform", "der"], input=pub, check=True,
                         capture_output=True).stdout
    digest = subprocess.run([OPENSSL, "dgst", "-sha256", "-binary"], input=der, check=True,
                            capture_output=True).stdout
    return base64.b64encode(digest).decode()


def test_chromium_page_subscribes_over_wss(tls_server, certificate):
    import test_browser
    if test_browser.CHROMIUM is None:
        pytest.skip("chromium is not installed")
    cert, _ = certificate
    ch = prepare(tls_server, cert)
    query = urllib.parse.urlencode({"server": f"wss://127.0.0.1:{tls_server.port}", "token": ch["subscriber_token"]})
    browser = test_browser.Browser(f"file://{test_browser.PAGE}?{query}",
                                   extra_flags=[f"--ignore-certificate-errors-spki-list={spki_hash(cert)}"])
    try:
        socket_url = browser.page_socket_url()
        wait_listeners(tls_server, cert, ch["publisher_token"], 1, timeout=30)

        async def drive():
            async with websockets.connect(socket_url, ping_interval=None, max_size=None) as conn:
                page = test_browser.Page(conn)
                await page.wait_for(test_browser.STATE, lambda s: s == "open")
                assert curl(tls_server, cert, "POST", f"/channel/publish/{ch['publisher_token']}", "to chromium")[0] == 200
                await page.wait_for(test_browser.RECEIVED, lambda got: got == ["to chromium"])

        asyncio.run(asyncio.wait_for(drive(), 60))
    finally:
        browser.stop()
