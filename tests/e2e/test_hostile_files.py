"""Huge and hostile files against the real daemon: a sparse 64 GiB PDF, an
oversized JSON array, a 200 MiB PDF and a file on a slow disk. The daemon must
keep delivering the ordinary files on time, keep its memory flat in the size
of the input and live on."""

import json
import os
import shutil
import subprocess
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from test_daemon import QUIET, env  # noqa: F401 (env is a fixture)

LIMIT = 64 << 20  # the receiver refuses larger bodies


class Receiver:
    """An API stand-in on 127.0.0.1 that answers 413 to bodies over `limit`
    without reading them, discards the others as they arrive, and notes when
    it answered each. Bodies under 64 KiB wait `small_delay` seconds for
    their answer. It stops by itself after `lifetime` seconds."""

    def __init__(self, limit=LIMIT, small_delay=0, lifetime=120):
        self.answers = []  # (path, status, body length, monotonic time)
        self.lock = threading.Lock()
        outer = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def do_POST(self):
                size = int(self.headers.get("Content-Length", "0"))
                if size > limit:
                    outer._note(self.path, 413, size)
                    self.send_response(413)
                    self.send_header("Content-Length", "0")
                    self.send_header("Connection", "close")
                    self.end_headers()
                    self.close_connection = True
                    return
                left = size
                while left > 0:
                    chunk = self.rfile.read(min(left, 1 << 20))
                    if not chunk:
                        return
                    left -= len(chunk)
                if size < 65536:
                    time.sleep(small_delay)
                outer._note(self.path, 201, size)  # noted before it leaves
                self.send_response(201)
                self.send_header("Content-Length", "0")
                self.end_headers()

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.timer = threading.Timer(lifetime, self.server.shutdown)
        self.timer.start()

    def _note(self, path, status, size):
        with self.lock:
            self.answers.append((path, status, size, time.monotonic()))

    def answered(self):
        with self.lock:
            return list(self.answers)

    def close(self):
        self.timer.cancel()
        self.server.shutdown()
        self.server.server_close()


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(field)


@pytest.fixture
def run(env):
    """The daemon and its peers of test_daemon.py, plus Receivers."""
    made = []

    class Run:
        jsons = env.jsons
        pdfs = env.pdfs

        def receiver(self, **kw):
            made.append(Receiver(**kw))
            return made[-1]

        def daemon(self, url, program=None):
            return env.daemon(url, pdf_dir=env.pdfs + "/", program=program)

    yield Run()
    for r in made:
        r.close()


def incident(n):
    return json.dumps({"casenumber": str(n), "caseheadword": f"incident {n}"})


def test_huge_files_fail_while_ordinary_ones_go_through(run, quick_retries):
    rx = run.receiver()
    d = run.daemon(rx.url + "/api", program=quick_retries)
    idle = status_kib(d.proc.pid, "VmHWM")
    with open(os.path.join(run.pdfs, "5_huge.pdf"), "w") as f:
        f.truncate(64 << 30)  # sparse: no disk, 64 GiB to read
    # Written beside the directory and moved in whole: on a loaded machine
    # writing 24 MiB can take longer than the quiet time.
    big = "[" + ",".join(["0"] * (12 << 20)) + "]"  # 24 MiB
    aside = os.path.join(os.path.dirname(run.jsons), "big.json")
    with open(aside, "w") as f:
        f.write(big)
    os.rename(aside, os.path.join(run.jsons, "big.json"))
    for n in range(3):
        with open(os.path.join(run.jsons, f"i{n}.json"), "w") as f:
            f.write(incident(n))
        with open(os.path.join(run.pdfs, f"2024-{n}_r.pdf"), "wb") as f:
            f.write(b"%PDF-1.7 " + os.urandom(50000))
    dropped = time.monotonic()
    for n in range(3):
        for name in (f"i{n}.json", f"2024-{n}_r.pdf"):
            t, _ = d.wait_for("Upload finished", timeout=15,
                              file=os.path.join(run.jsons if name.endswith(
                                  "json") else run.pdfs, name))[0]
            assert t - dropped < QUIET + 3, name
    for name in ("5_huge.pdf", "big.json"):
        path = os.path.join(run.pdfs if name.endswith("pdf") else run.jsons, name)
        _, rec = d.wait_for("Failed to upload file after multiple retries",
                            timeout=30, file=path)[0]
        assert rec["status"] == "failed"
    errors = [r["error"] for _, r in d.find("Upload attempt failed",
                                            file=os.path.join(run.jsons, "big.json"))]
    assert errors and all("larger than the 16 MiB limit for incident files" in e
                          for e in errors), errors
    assert d.proc.poll() is None
    peak = status_kib(d.proc.pid, "VmHWM")
    print("huge files: VmHWM idle, peak KiB", idle, peak)
    assert peak < 64 * 1024, (idle, peak)
    assert [a[1] for a in rx.answered() if a[2] > LIMIT] == [413] * 5


def test_large_pdf_streams_with_flat_memory(run):
    rx = run.receiver(limit=1 << 30)
    d = run.daemon(rx.url + "/api")
    time.sleep(0.5)
    idle = status_kib(d.proc.pid, "VmHWM")
    path = os.path.join(run.pdfs, "7_large.pdf")
    block = os.urandom(1 << 20)
    with open(path, "wb") as f:
        for _ in range(200):
            f.write(block)
    d.wait_for("Upload finished", timeout=60, file=path)
    got = rx.answered()
    assert [(a[1], a[2] > 200 << 20) for a in got] == [(201, True)]
    peak = status_kib(d.proc.pid, "VmHWM")
    print("large pdf: VmHWM idle, peak KiB", idle, peak)
    assert peak - idle <= 16 * 1024, (idle, peak)


def test_slow_file_does_not_delay_other_uploads(run):
    if shutil.which("strace") is None:
        pytest.skip("strace is not installed")
    rx = run.receiver(small_delay=1.0)
    d = run.daemon(rx.url + "/api")
    # Every file read of a PDF body takes 0.3 s; the JSON mapping reads with
    # read(2) and is not slowed.
    tracer = subprocess.Popen(
        ["strace", "-f", "-qq", "-p", str(d.proc.pid), "-e", "trace=pread64",
         "-e", "inject=pread64:delay_enter=300000", "-o", "/dev/null"])
    try:
        time.sleep(1)
        with open(os.path.join(run.pdfs, "3_slow.pdf"), "wb") as f:
            f.write(os.urandom(4 << 20))  # 32 reads: about 10 s
        with open(os.path.join(run.jsons, "fast.json"), "w") as f:
            f.write(incident(1))
        fast = os.path.join(run.jsons, "fast.json")
        t, _ = d.wait_for("Upload finished", timeout=20, file=fast)[0]
        answered = [a[3] for a in rx.answered() if a[2] < 1000]
        assert len(answered) == 1
        print("slow file: unrelated upload logged after its answer, s",
              t - answered[0])
        assert t - answered[0] < 0.1, t - answered[0]
        assert not d.find("Upload finished",
                          file=os.path.join(run.pdfs, "3_slow.pdf"))
    finally:
        tracer.terminate()
        tracer.wait(timeout=10)


# PDFs whose every read stalls (a dying SD card, a hung network mount) while
# a JSON file is written just after them: the JSON must be answered as soon as
# its quiet time is over, however long the PDFs' reads take.
@pytest.mark.parametrize("stall,stalled", [(3.0, 1), (30.0, 1), (3.0, 3)],
                         ids=["3s", "30s", "3s-three-files"])
def test_stalled_reads_of_one_file_do_not_delay_another(run, stall, stalled):
    if shutil.which("strace") is None:
        pytest.skip("strace is not installed")
    rx = run.receiver()
    d = run.daemon(rx.url + "/api")
    slow = [os.path.join(run.pdfs, f"{n}_stalled.pdf") for n in range(stalled)]
    for path in slow:
        with open(path, "wb") as f:
            f.write(b"%PDF-1.7 " + os.urandom(1 << 20))
    # Only the reads of those files stall; nothing else is traced. strace
    # runs in the daemon's mount namespace and root, so that the daemon's
    # descriptors have the same paths for it as for the test (under a chroot
    # they would not otherwise, and nothing would stall).
    reads = "read,pread64,readv,preadv,preadv2"
    tracer = subprocess.Popen(
        ["nsenter", "-t", str(d.proc.pid), "-m", "-r",
         "strace", "-f", "-qq", "-p", str(d.proc.pid),
         "-e", "trace=" + reads, "-e",
         f"inject={reads}:delay_exit={int(stall * 1e6)}", "-o", "/dev/null"]
        + [a for p in slow for a in ("-P", p)])
    try:
        time.sleep(1)
        for path in slow:
            os.utime(path)  # an event: the PDFs settle first
        late = []
        for n in range(3):
            fast = os.path.join(run.jsons, f"after{n}.json")
            with open(fast, "w") as f:
                f.write(incident(n))
            written = time.monotonic()
            d.wait_for("Upload finished", timeout=QUIET + 5, file=fast)
            answers = [a[3] for a in rx.answered() if a[0].endswith("/generic")]
            late.append(answers[-1] - written - QUIET)
        print(f"stall {stall} s, {stalled} file(s): JSON answered after its "
              "quiet time, s", late)
        # The debounce timer and one exchange; strace costs a little too.
        assert max(late) < 0.3, late
        for path in slow:
            assert not d.find("Upload finished", file=path)
    finally:
        tracer.terminate()
        tracer.wait(timeout=10)
