"""A forward HTTP proxy on 127.0.0.1, for the client's proxy support. It
serves CONNECT (a tunnel, for https) and requests with an absolute URL (plain
http, forwarded on a fresh connection). It reaches only loopback hosts and
refuses any other target with 403.

`requests` lists (method, target, Proxy-Authorization value or None), one
entry per request the proxy was asked to carry.
"""

import select
import socket
import socketserver
import threading
import urllib.parse

LOOPBACK = {"127.0.0.1", "localhost"}


class FakeProxy:
    def __init__(self):
        self.requests = []
        self.lock = threading.Lock()
        self.server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), _Handler)
        self.server.daemon_threads = True
        self.server.fake = self
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever,
                                       kwargs={"poll_interval": 0.05}, daemon=True)
        self.thread.start()

    @property
    def authority(self):
        return f"127.0.0.1:{self.port}"

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(timeout=5)


def _relay(a, b, seconds=30):
    """Copies bytes both ways until either side closes."""
    socks = [a, b]
    while True:
        ready, _, _ = select.select(socks, [], [], seconds)
        if not ready:
            return
        for s in ready:
            data = s.recv(65536)
            if not data:
                return
            (b if s is a else a).sendall(data)


class _Handler(socketserver.StreamRequestHandler):
    def handle(self):
        line = self.rfile.readline(65536).decode("latin-1").rstrip("\r\n")
        headers = []
        while True:
            h = self.rfile.readline(65536)
            if h in (b"\r\n", b"\n", b""):
                break
            headers.append(h.decode("latin-1").rstrip("\r\n"))
        method, target, _ = line.split(" ", 2)
        auth = next((h.split(":", 1)[1].strip() for h in headers
                     if h.lower().startswith("proxy-authorization:")), None)
        fake = self.server.fake
        with fake.lock:
            fake.requests.append((method, target, auth))
        if method == "CONNECT":
            host, _, port = target.rpartition(":")
            if host not in LOOPBACK:
                return self.wfile.write(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
            upstream = socket.create_connection((host, int(port)), timeout=10)
            self.wfile.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
            self.wfile.flush()
            with upstream:
                _relay(self.connection, upstream)
            return
        url = urllib.parse.urlsplit(target)
        if url.scheme != "http" or url.hostname not in LOOPBACK:
            return self.wfile.write(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
        length = next((int(h.split(":", 1)[1]) for h in headers
                       if h.lower().startswith("content-length:")), 0)
        body = self.rfile.read(length) if length else b""
        path = url.path + ("?" + url.query if url.query else "")
        forwarded = [h for h in headers if not h.lower().startswith("proxy-")]
        head = "\r\n".join([f"{method} {path} HTTP/1.1", *forwarded, "", ""]).encode("latin-1")
        with socket.create_connection((url.hostname, url.port or 80), timeout=10) as upstream:
            upstream.sendall(head + body)
            _relay(self.connection, upstream)
