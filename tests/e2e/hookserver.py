"""A hook server on loopback that records every request it gets, in a thread of its own."""
import socket
import threading
import time


class HookServer:
    """Plain HTTP/1.1 server; `routes` maps a path to (status, extra header lines)."""

    def __init__(self, routes=None, delay=0.0, keep=True):
        """Without `keep` requests are counted, not kept: a long run makes millions."""
        self.routes = routes or {}
        self.delay = delay
        self.keep = keep
        self.requests = []  # (method, path, headers dict with lower-case names, body)
        self.counted = 0
        self.lock = threading.Lock()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(512)
        self.port = self.sock.getsockname()[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self.running = True
        self.connections = 0
        self.answering = 0  # requests between their arrival and their answer
        self.peak = 0       # the most of them at once
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while self.running:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.connections += 1
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        buf = b""
        conn.settimeout(30)
        try:
            while True:
                while b"\r\n\r\n" not in buf:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    buf += chunk
                head, _, buf = buf.partition(b"\r\n\r\n")
                lines = head.decode("latin-1").split("\r\n")
                method, path, _ = lines[0].split(" ", 2)
                headers = {}
                for line in lines[1:]:
                    k, _, v = line.partition(":")
                    headers[k.strip().lower()] = v.strip()
                n = int(headers.get("content-length", "0"))
                while len(buf) < n:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    buf += chunk
                body, buf = buf[:n], buf[n:]
                with self.lock:
                    self.counted += 1
                    if self.keep:
                        self.requests.append((method, path, headers, body))
                    self.answering += 1
                    self.peak = max(self.peak, self.answering)
                if self.delay:
                    time.sleep(self.delay)
                with self.lock:
                    self.answering -= 1
                status, extra = self.routes.get(path, (200, []))
                if status == "reset":
                    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
                    conn.close()
                    return
                if status == "hang":
                    time.sleep(3600)
                reply = f"HTTP/1.1 {status} X\r\nContent-Length: 2\r\n" + "".join(e + "\r\n" for e in extra) + "\r\n"
                conn.sendall(reply.encode() + b"ok")
        except OSError:
            pass
        finally:
            conn.close()

    def wait(self, n, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                if len(self.requests) >= n:
                    return list(self.requests)
            time.sleep(0.02)
        with self.lock:
            raise AssertionError(f"hook got {len(self.requests)} requests, wanted {n}: {self.requests}")

    def count(self):
        with self.lock:
            return self.counted

    def close(self):
        self.running = False
        self.sock.close()
