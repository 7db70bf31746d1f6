"""A misbehaving server on 127.0.0.1, for the client's failure paths. Each
connection is served in a thread of its own with one of these behaviours:

  silent      accepts and never sends a byte (no TLS handshake either)
  tls_silent  completes the TLS handshake, reads the request, never answers
  drip        answers a well-formed 200 reply one byte a second
  reset       sends the start of a reply, then resets the connection
  huge        sends a 200 reply with a 100 MB body, as fast as it is taken
  huge_stream the same without a declared length, ended by closing
  alert       answers the TLS client hello with a handshake_failure alert
  unavailable answers the request with 503 Service Unavailable and closes
  late_skew   like tls_silent for the first two connections; the third is
              refused as signed at the wrong time, with a Date header an
              hour ahead

`connections` counts the connections accepted (one per attempt).
"""

import email.utils
import socket
import ssl
import struct
import threading
import time

HUGE = 100 * 1000 * 1000
# TLS record: alert, TLS 1.0 record version, length 2, fatal, handshake_failure.
HANDSHAKE_FAILURE_ALERT = bytes([0x15, 0x03, 0x01, 0x00, 0x02, 0x02, 0x28])


class FaultyServer:
    def __init__(self, behaviour, pki=None, scheme="https"):
        self.behaviour = behaviour
        self.context = None
        if pki is not None:
            self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.context.load_cert_chain(pki.server_cert, pki.server_key)
        self.scheme = scheme
        self.connections = 0
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.open = []
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.sock.settimeout(0.1)
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    @property
    def url(self):
        return f"{self.scheme}://127.0.0.1:{self.port}"

    def stop(self):
        self.stopping.set()
        self.thread.join(timeout=5)
        self.sock.close()
        with self.lock:
            for conn in self.open:
                try:
                    conn.close()
                except OSError:
                    pass

    def _accept(self):
        while not self.stopping.is_set():
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with self.lock:
                self.connections += 1
                self.open.append(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            getattr(self, "_" + self.behaviour)(conn)
        except (OSError, ssl.SSLError):
            pass

    def _wait(self, seconds=None):
        self.stopping.wait(seconds)

    def _tls(self, conn):
        tls = self.context.wrap_socket(conn, server_side=True)
        with self.lock:
            self.open.append(tls)
        return tls

    @staticmethod
    def _read_request(conn):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(4096)
            if not chunk:
                return data
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        while len(body) < length:
            chunk = conn.recv(4096)
            if not chunk:
                break
            body += chunk
        return data

    def _silent(self, conn):
        self._wait()

    def _tls_silent(self, conn):
        tls = self._tls(conn)
        self._read_request(tls)
        self._wait()

    def _drip(self, conn):
        tls = self._tls(conn)
        self._read_request(tls)
        body = b'{"Parameters": []}'
        reply = (b"HTTP/1.1 200 OK\r\nContent-Type: application/x-amz-json-1.1\r\n"
                 b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
        for i in range(len(reply)):
            if self.stopping.is_set():
                return
            tls.sendall(reply[i:i + 1])
            self._wait(1.0)

    def _reset(self, conn):
        tls = self._tls(conn)
        self._read_request(tls)
        tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/x-amz-json-1.1\r\n"
                    b"Content-Length: 1000\r\n\r\n{\"Parameters\": [{\"Name\": \"/zr/")
        time.sleep(0.2)
        # Linger 0: close sends a reset instead of an orderly end.
        tls.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        tls.close()

    def _huge(self, conn, declared=True):
        tls = self._tls(conn)
        self._read_request(tls)
        length = b"Content-Length: %d\r\n" % HUGE if declared else b"Connection: close\r\n"
        tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/x-amz-json-1.1\r\n"
                    + length + b"\r\n")
        chunk = b"[" * 65536
        for _ in range(0, HUGE, len(chunk)):
            if self.stopping.is_set():
                return
            tls.sendall(chunk)

    def _huge_stream(self, conn):
        self._huge(conn, declared=False)

    @staticmethod
    def _send_reply(tls, status, body, headers=b""):
        tls.sendall(b"HTTP/1.1 %s\r\nContent-Type: application/x-amz-json-1.1\r\n%s"
                    b"Content-Length: %d\r\n\r\n%s" % (status, headers, len(body), body))

    def _unavailable(self, conn):
        # One reply per connection, so that connections count attempts.
        tls = self._tls(conn)
        self._read_request(tls)
        self._send_reply(tls, b"503 Service Unavailable", b"{}", b"Connection: close\r\n")
        tls.close()

    def _late_skew(self, conn):
        with self.lock:
            nth = self.connections
        tls = self._tls(conn)
        self._read_request(tls)
        if nth < 3:
            self._wait()
            return
        ahead = email.utils.formatdate(time.time() + 3600, usegmt=True).encode()
        self._send_reply(tls, b"400 Bad Request",
                         b'{"__type": "InvalidSignatureException", '
                         b'"message": "Signature expired"}', b"Date: %s\r\n" % ahead)
        self._wait()

    def _alert(self, conn):
        conn.recv(4096)  # the client hello
        conn.sendall(HANDSHAKE_FAILURE_ALERT)
        conn.close()
