"""A threaded HTTP(S) server on 127.0.0.1 with a free port (or a given one,
in a private namespace), run in the background for the length of a test."""

import contextlib
import http.server
import ssl
import threading


class QuietHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):  # keep test output clean
        pass

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def reply(self, status, body=b"", headers=None):
        if isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class Server:
    """Serves `handler_class` until stop(). With `tls` (a fakes.tls.Pki),
    speaks HTTPS with the PKI's server certificate. The handler reaches the
    owning fake through self.server.fake."""

    def __init__(self, handler_class, fake, tls=None, port=0, namespace=None, host="127.0.0.1"):
        """namespace: a fakes.netns.HostsNamespace to listen in; host: the
        address to listen on (another one than 127.0.0.1 only in such a
        namespace, on an address added to its loopback interface)."""
        with namespace.listening_inside() if namespace else contextlib.nullcontext():
            self.httpd = http.server.ThreadingHTTPServer((host, port), handler_class)
        self.httpd.daemon_threads = True
        self.httpd.fake = fake
        if tls is not None:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(tls.server_cert, tls.server_key)
            self.httpd.socket = ctx.wrap_socket(self.httpd.socket, server_side=True)
        self.port = self.httpd.server_address[1]
        self.scheme = "https" if tls is not None else "http"
        self.thread = threading.Thread(target=self.httpd.serve_forever,
                                       kwargs={"poll_interval": 0.05}, daemon=True)
        self.thread.start()

    @property
    def url(self):
        return f"{self.scheme}://{self.httpd.server_address[0]}:{self.port}"

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join(timeout=5)
