"""Servers on the host's 127.0.0.1 that the container talks to.

Each one serves from a thread of its own for a bounded time: its loop ends by
itself at its deadline, or earlier when it is closed.
"""

import http.server
import json
import os
import ssl
import subprocess
import threading
import time


class _ThreadingServer(http.server.ThreadingHTTPServer):
    daemon_threads = True


class _BoundedServer:
    """Accepts connections in a loop until closed or past the deadline; each
    connection is served on a thread of its own and dropped after a few idle
    seconds (handler timeout), so nothing outlives the deadline for long."""

    def __init__(self, handler, lifetime, port=0):
        self.httpd = _ThreadingServer(("127.0.0.1", port), handler)
        self.httpd.timeout = 0.2
        self.httpd.owner = self
        self.port = self.httpd.server_address[1]
        self._deadline = time.monotonic() + lifetime
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._loop, daemon=True)

    def start(self):
        self._thread.start()
        return self

    def _loop(self):
        while not self._stop.is_set() and time.monotonic() < self._deadline:
            self.httpd.handle_request()
        self.httpd.server_close()

    def close(self):
        self._stop.set()
        self._thread.join(timeout=5)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()


class _ReceiverHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 10

    def log_message(self, *args):
        pass

    def do_POST(self):
        owner = self.server.owner
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length)
        owner.record(self.path, dict(self.headers.items()), body)
        reply = b'{"ok":true}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)


class Receiver(_BoundedServer):
    """The API stand-in: answers every POST with 200 and records it.

    Each request is written as one JSON file into directory (which the
    container sees through a bind mount, so its steps can wait for
    deliveries), numbered in arrival order.
    """

    def __init__(self, directory, lifetime=600):
        super().__init__(_ReceiverHandler, lifetime)
        self.directory = directory
        os.makedirs(directory, exist_ok=True)
        os.chmod(directory, 0o777)
        self._lock = threading.Lock()
        self.requests = []

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def record(self, path, headers, body):
        with self._lock:
            entry = {"path": path, "headers": headers,
                     "body": body.decode("latin-1")}
            self.requests.append(entry)
            name = os.path.join(self.directory, f"{len(self.requests):03d}.json")
            with open(name + ".tmp", "w") as f:
                json.dump(entry, f)
            os.rename(name + ".tmp", name)


class _SinkHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 10

    def log_message(self, *args):
        pass

    def _reply(self, body):
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        self.rfile.read(length)
        self.server.owner.count()
        self._reply(b'{"ok":true}')

    def do_GET(self):
        self._reply(str(self.server.owner.posts).encode())


class Sink(_BoundedServer):
    """An API stand-in for bursts: answers every POST with 200 and only
    counts them; GET of any path answers the count so far."""

    def __init__(self, lifetime=600):
        super().__init__(_SinkHandler, lifetime)
        self._lock = threading.Lock()
        self.posts = 0

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def count(self):
        with self._lock:
            self.posts += 1


class _FileHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 10

    def log_message(self, *args):
        pass

    def setup(self):
        # The TLS handshake runs here, on the connection's own thread.
        self.request.settimeout(self.timeout)
        self.request.do_handshake()
        super().setup()

    def do_GET(self):
        owner = self.server.owner
        owner.requested.append(self.path)
        data = owner.files.get(self.path)
        status = 200 if data is not None else 404
        if data is None:
            data = b"not found\n"
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Connection", "close")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
        self.close_connection = True


class TLSFileServer(_BoundedServer):
    """HTTPS on 127.0.0.1 serving fixed files ({path: bytes}) with a
    certificate from a test CA."""

    def __init__(self, files, cert, key, lifetime=600, port=0):
        super().__init__(_FileHandler, lifetime, port)
        self.files = dict(files)
        self.requested = []
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        self.httpd.socket = ctx.wrap_socket(self.httpd.socket, server_side=True,
                                            do_handshake_on_connect=False)

    @property
    def base(self):
        return f"https://127.0.0.1:{self.port}"


def make_test_ca(directory, names=("127.0.0.1", "localhost")):
    """Makes a CA and a server certificate for names with openssl.

    Returns (ca.pem, server.pem, server.key) paths.
    """
    def run(*args):
        subprocess.run(["openssl", *args], cwd=directory, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                       timeout=60)
    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
        "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
        "-subj", "/CN=vorn system test CA")
    san = ",".join(("IP:" if n[0].isdigit() else "DNS:") + n for n in names)
    with open(os.path.join(directory, "ext.cnf"), "w") as f:
        f.write(f"subjectAltName={san}\nbasicConstraints=CA:FALSE\n"
                "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
        "-nodes", "-keyout", "server.key", "-out", "server.csr",
        "-subj", f"/CN={names[0]}")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "ext.cnf")
    return tuple(os.path.join(directory, n) for n in ("ca.pem", "server.pem", "server.key"))
