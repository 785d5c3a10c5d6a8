#!/usr/bin/env python3
"""Recording HTTP(S) server for tests: listens on 127.0.0.1 only.

Usage: http_peer.py --script FILE --record FILE [--cert PEM --key PEM]
                    [--lifetime SECONDS] [--max-requests N]
       http_peer.py --control [--cert PEM --key PEM]

Prints "PORT <n>" on standard output once it listens, then serves until
--lifetime seconds have passed or --max-requests requests were answered,
and exits by itself.

With --control, one process serves test after test: each line on standard
input, "SCRIPT<TAB>RECORD<TAB>LIFETIME", starts a new session with that
script, record file and answer counts (requests still hanging from the last
one are released), and is answered "READY" once it is served. The process
exits when its standard input closes.

The script is a JSON object mapping a request path (without query) to a
list of answers, used in order; the last one repeats. A path that is not in
the script gets "*" if present, else 204 with no body. An answer:
  {"status": 500, "body": "oops", "headers": {"Location": "..."},
   "delay": 0.2,          # seconds before answering
   "hang": true,          # never answer (until the peer exits)
   "close_mid_body": true,# announce the body, send half of it, close
   "stop_reading_after": n,# read n bytes of the body, then read no more
                          # and never answer (until the peer exits)
   "gzip": true}          # gzip the body (Content-Encoding: gzip)
"{port}" in a header value is replaced by the peer's own port, so that a
script can redirect to absolute URLs (e.g. other *.localhost names).

Every request is appended to the record file as one JSON line:
  {"method", "path", "host", "headers": [[name, value], ...],
   "body_b64", "form": {...} (multipart bodies parsed with werkzeug),
   "time": monotonic seconds}
"""
import argparse
import base64
import gzip
import io
import json
import os
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


# Imported up front: a lazy import would delay the first form request and
# distort the timing tests.
from werkzeug.formparser import parse_form_data


def parse_form(headers, body):
    environ = {
        "REQUEST_METHOD": "POST",
        "CONTENT_TYPE": headers.get("Content-Type", ""),
        "CONTENT_LENGTH": str(len(body)),
        "wsgi.input": io.BytesIO(body),
    }
    _, form, files = parse_form_data(environ)
    out = {"fields": {k: form.getlist(k) for k in form.keys()}, "files": {}}
    for k in files.keys():
        out["files"][k] = [{
            "filename": f.filename,
            "content_type": f.content_type,
            "data_b64": base64.b64encode(f.read()).decode(),
        } for f in files.getlist(k)]
    return out


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        srv = self.server
        length = int(self.headers.get("Content-Length") or 0)
        if self.stops_reading(length):
            return
        body = self.rfile.read(length) if length else b""
        path = self.path.split("?", 1)[0]
        rec = {
            "method": self.command,
            "path": self.path,
            "host": self.headers.get("Host", ""),
            "headers": [[k, v] for k, v in self.headers.items()],
            "body_b64": base64.b64encode(body).decode(),
            "time": time.monotonic(),
        }
        if self.headers.get("Content-Type", "").startswith("multipart/"):
            try:
                rec["form"] = parse_form(self.headers, body)
            except Exception as e:  # recorded, the test decides
                rec["form_error"] = str(e)
        with srv.lock:
            answers = srv.script.get(path) or srv.script.get("*") or [{"status": 204}]
            n = srv.counts.get(path, 0)
            srv.counts[path] = n + 1
            ans = answers[min(n, len(answers) - 1)]
            srv.record.write(json.dumps(rec) + "\n")
            srv.record.flush()
            srv.served += 1
            stopped, lifetime = srv.stopped, srv.lifetime
        if ans.get("delay"):
            time.sleep(ans["delay"])
        if ans.get("hang"):
            stopped.wait(lifetime)
            self.close_connection = True
            return
        status = ans.get("status", 204)
        payload = ans.get("body", "").encode()
        headers = dict(ans.get("headers", {}))
        if ans.get("gzip"):
            payload = gzip.compress(payload)
            headers["Content-Encoding"] = "gzip"
        self.send_response(status)
        for k, v in headers.items():
            self.send_header(k, v.replace("{port}", str(srv.server_address[1])))
        if status >= 200 and status not in (204, 304):
            self.send_header("Content-Length", str(len(payload)))
        if ans.get("close_mid_body"):
            self.end_headers()
            self.wfile.write(payload[: len(payload) // 2])
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        self.end_headers()
        if status >= 200 and status not in (204, 304):
            self.wfile.write(payload)

    def stops_reading(self, length):
        """Plays a receiver that stops reading, when the request's answer
        says so; records the request (with "stopped_reading": the bytes read)
        and the time it stopped."""
        srv = self.server
        path = self.path.split("?", 1)[0]
        with srv.lock:
            answers = srv.script.get(path) or srv.script.get("*") or [{"status": 204}]
            n = srv.counts.get(path, 0)
            ans = answers[min(n, len(answers) - 1)]
            if "stop_reading_after" not in ans:
                return False
            srv.counts[path] = n + 1
        got = self.rfile.read(min(ans["stop_reading_after"], length))
        rec = {"method": self.command, "path": self.path,
               "host": self.headers.get("Host", ""),
               "headers": [[k, v] for k, v in self.headers.items()],
               "stopped_reading": len(got), "time": time.monotonic()}
        with srv.lock:
            srv.record.write(json.dumps(rec) + "\n")
            srv.record.flush()
            srv.served += 1
            stopped, lifetime = srv.stopped, srv.lifetime
        stopped.wait(lifetime)
        self.close_connection = True
        return True

    do_POST = do_GET = do_PUT = handle_any


def control(srv):
    """Starts a session for each line on stdin; ends the server at EOF."""
    for line in sys.stdin:
        script, record, lifetime = line.rstrip("\n").split("\t")
        with open(script) as f:
            answers = json.load(f)
        with srv.lock:
            srv.stopped.set()
            srv.stopped = threading.Event()
            srv.script = answers
            srv.counts = {}
            srv.served = 0
            srv.record.close()
            srv.record = open(record, "a")
            srv.lifetime = float(lifetime)
        print("READY", flush=True)
    srv.ending.set()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--control", action="store_true")
    ap.add_argument("--script")
    ap.add_argument("--record")
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--lifetime", type=float, default=120)
    ap.add_argument("--max-requests", type=int, default=100000)
    a = ap.parse_args()
    if not a.control and not (a.script and a.record):
        ap.error("--script and --record are needed without --control")

    class Server(ThreadingHTTPServer):
        daemon_threads = True
        request_queue_size = 1024

    srv = Server(("127.0.0.1", 0), Handler)
    srv.script = {}
    if a.script:
        with open(a.script) as f:
            srv.script = json.load(f)
    srv.record = open(a.record or os.devnull, "a")
    srv.lock = threading.Lock()
    srv.counts = {}
    srv.served = 0
    srv.lifetime = a.lifetime
    srv.stopped = threading.Event()
    srv.ending = threading.Event()
    if a.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(a.cert, a.key)
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    print("PORT", srv.server_address[1], flush=True)
    deadline = time.monotonic() + a.lifetime
    if a.control:
        threading.Thread(target=control, args=(srv,), daemon=True).start()
        deadline = float("inf")
    srv.timeout = 0.2
    while (time.monotonic() < deadline and srv.served < a.max_requests
           and not srv.ending.is_set()):
        srv.handle_request()
    srv.stopped.set()
    srv.server_close()


if __name__ == "__main__":
    sys.exit(main())
