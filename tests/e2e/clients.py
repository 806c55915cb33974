"""Small clients for the end-to-end tests: HTTP over http.client and a raw WebSocket client."""
import base64
import hashlib
import http.client
import json
import os
import socket
import struct
import time

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


class Reply:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # list of (name, value) in order
        self.body = body

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def json(self):
        return json.loads(self.body)


def source_address(source):
    """What to bind a client socket to before it connects: nothing for the default source.

    A socket bound to port 0 gets a port no other socket holds, TIME_WAIT ones included, from one
    pool for every test running at once; many short connections then run it dry ("address
    already in use"). Left to connect, the kernel picks a port per destination and may reuse one
    in TIME_WAIT, and the source is 127.0.0.1 for any loopback destination anyway."""
    return None if source == "127.0.0.1" else (source, 0)


def request(port, method, path, body=None, headers=None, host=None, source="127.0.0.1",
            addr="127.0.0.1", timeout=30):
    conn = http.client.HTTPConnection(addr, port, timeout=timeout, source_address=source_address(source))
    try:
        conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        conn.putheader("Host", host if host is not None else f"localhost:{port}")
        for k, v in (headers or {}).items():
            conn.putheader(k, v)
        if body is not None:
            data = body if isinstance(body, bytes) else body.encode()
            conn.putheader("Content-Length", str(len(data)))
            conn.endheaders(data)
        else:
            conn.endheaders()
        r = conn.getresponse()
        return Reply(r.status, r.getheaders(), r.read())
    finally:
        conn.close()


def prepare(port, body=None, **kw):
    r = request(port, "POST", "/channel/prepare", body=body if body is not None else "", **kw)
    assert r.status == 200, (r.status, r.body)
    return r.json()


def show(port, token, **kw):
    return request(port, "GET", f"/channel/show/{token}", **kw)


def listeners(port, token, **kw):
    return show(port, token, **kw).json()["listeners"]


def wait_listeners(port, token, n, timeout=10.0, **kw):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if listeners(port, token, **kw) == n:
            return
        time.sleep(0.02)
    raise AssertionError(f"listeners never reached {n}: {listeners(port, token, **kw)}")


def publish(port, token, body, **kw):
    return request(port, "POST", f"/channel/publish/{token}", body=body, **kw)


def close_channel(port, token, **kw):
    return request(port, "DELETE", f"/channel/publish/{token}", **kw)


def accept_value(key):
    return base64.b64encode(hashlib.sha1((key + GUID).encode()).digest()).decode()


def frame(opcode, payload=b"", fin=True, mask=True, rsv=0):
    """Builds one client frame."""
    b0 = (0x80 if fin else 0) | (rsv << 4) | opcode
    n = len(payload)
    if n < 126:
        head = struct.pack("!BB", b0, (0x80 if mask else 0) | n)
    elif n < 65536:
        head = struct.pack("!BBH", b0, (0x80 if mask else 0) | 126, n)
    else:
        head = struct.pack("!BBQ", b0, (0x80 if mask else 0) | 127, n)
    if not mask:
        return head + payload
    key = os.urandom(4)
    masked = bytes(b ^ key[i % 4] for i, b in enumerate(payload))
    return head + key + masked


class RawWS:
    """A byte-level WebSocket client over a plain socket."""

    def __init__(self, port, token, addr="127.0.0.1", timeout=15, extra_headers=""):
        self.sock = socket.create_connection((addr, port), timeout=timeout)
        self.buf = b""
        key = base64.b64encode(os.urandom(16)).decode()
        req = (f"GET /channel/subscribe/{token} HTTP/1.1\r\nHost: localhost:{port}\r\n"
               f"Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
               f"Sec-WebSocket-Version: 13\r\n{extra_headers}\r\n")
        self.sock.sendall(req.encode())
        head = self._read_until(b"\r\n\r\n")
        self.response_head = head
        self.status = int(head.split(b" ", 2)[1])
        self.expected_accept = accept_value(key)

    def _read_until(self, marker):
        while marker not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("connection ended")
            self.buf += chunk
        i = self.buf.index(marker) + len(marker)
        out, self.buf = self.buf[:i], self.buf[i:]
        return out

    def _read_exact(self, n):
        # Chunks are joined once: adding each to the buffer would copy a large frame over and over.
        parts, have = [self.buf], len(self.buf)
        while have < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                self.buf = b"".join(parts)
                raise EOFError("connection ended")
            parts.append(chunk)
            have += len(chunk)
        if len(parts) > 1:
            self.buf = b"".join(parts)
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def send(self, data):
        self.sock.sendall(data)

    def send_text(self, text):
        self.send(frame(0x1, text.encode() if isinstance(text, str) else text))

    def recv_frame(self):
        """Returns (fin, opcode, payload) of the next server frame."""
        b0, b1 = self._read_exact(2)
        assert b1 & 0x80 == 0, "server frames are never masked"
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack("!H", self._read_exact(2))[0]
        elif n == 127:
            n = struct.unpack("!Q", self._read_exact(8))[0]
        return bool(b0 & 0x80), b0 & 0x0F, self._read_exact(n)

    def recv_eof(self, timeout=10):
        """True when the server ends the TCP stream (after any pending frames were read)."""
        self.sock.settimeout(timeout)
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    return True
                self.buf += chunk
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass



def read_to_end(sock):
    """Everything the peer sends until it ends the stream."""
    out = b""
    while chunk := sock.recv(65536):
        out += chunk
    return out


def read_reply(sock):
    """Reads one Content-Length framed answer from a raw socket."""
    out = b""
    while b"\r\n\r\n" not in out:
        chunk = sock.recv(65536)
        if not chunk:
            raise EOFError(f"connection ended after {out!r}")
        out += chunk
    top, _, body = out.partition(b"\r\n\r\n")
    lines = top.decode("latin-1").split("\r\n")
    reply = Reply(int(lines[0].split(" ", 2)[1]),
                  [tuple(part.strip() for part in line.split(":", 1)) for line in lines[1:]], body)
    while len(reply.body) < int(reply.header("Content-Length") or 0):
        chunk = sock.recv(65536)
        if not chunk:
            break
        reply.body += chunk
    return reply


def announce_body(port, method, path, length, sent=b"", source="127.0.0.1", expect=True):
    """Sends a head announcing a body of `length` bytes, and `sent` of it; returns the first answer
    and whether the server then closed the connection."""
    with socket.create_connection(("127.0.0.1", port), timeout=10,
                                  source_address=source_address(source)) as s:
        head = (f"{method} {path} HTTP/1.1\r\nHost: localhost:{port}\r\nContent-Length: {length}\r\n"
                + ("Expect: 100-continue\r\n" if expect else "") + "\r\n")
        s.sendall(head.encode() + sent)
        reply = read_reply(s)
        try:
            closed = s.recv(65536) == b""
        except ConnectionResetError:
            closed = True
        return reply, closed
