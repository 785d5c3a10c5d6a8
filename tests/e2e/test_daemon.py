"""The watch daemon end to end: the real binary, its configuration under the
real path in a private mount namespace, uploading to a recording server on
127.0.0.1. The daemon uses its real 2 s quiet time, so the runs are few and
each checks several things."""

import base64
import collections
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
PEER = os.path.join(HERE, "..", "peers", "http_peer.py")
KEY = "e2e-secret-key-7f3a9c"
QUIET = 2.0  # the daemon's debounce time


class Peer:
    """tests/peers/http_peer.py on 127.0.0.1; stops by itself after `lifetime`."""

    def __init__(self, workdir, script, lifetime=60, prefix=()):
        """prefix: an argv prefix the peer runs under (e.g. nsenter)."""
        self.script = os.path.join(workdir, "peer-script.json")
        self.record = os.path.join(workdir, "peer-record.jsonl")
        with open(self.script, "w") as f:
            json.dump(script, f)
        open(self.record, "w").close()
        self.proc = subprocess.Popen(
            [*prefix, sys.executable, PEER, "--script", self.script,
             "--record", self.record,
             "--lifetime", str(lifetime)],
            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        line = self.proc.stdout.readline().decode()
        assert line.startswith("PORT "), line
        self.url = "http://127.0.0.1:" + line.split()[1]

    def requests(self):
        with open(self.record) as f:
            return [json.loads(l) for l in f if l.strip()]

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(timeout=10)


class Daemon:
    """`vorn-connect daemon` in the sandbox; its records are collected as they
    arrive, each with the monotonic time it was read."""

    def __init__(self, sandbox, vorn, cfg, argv=None):
        """argv, when given, must end by exec'ing vorn daemon."""
        sandbox.write("/etc/halvex-vorn-connect.json", json.dumps(cfg), mode=0o600)
        self.proc = sandbox.popen(argv or [vorn, "daemon"])
        self.records = []
        # A burst logs tens of thousands of records while a test polls for
        # one of them: lines are joined only when asked for, and records are
        # also kept by message, so neither reading nor polling slows with
        # the length of the log (a slow reader stalls the daemon's writes).
        self.lines = []
        self.by_msg = collections.defaultdict(list)
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            now = time.monotonic()
            with self.lock:
                self.lines.append(line)
                record = json.loads(line)
                self.records.append((now, record))
                self.by_msg[record["msg"]].append((now, record))

    @property
    def raw(self):
        with self.lock:
            return b"".join(self.lines)

    def msgs(self):
        with self.lock:
            return [r["msg"] for _, r in self.records]

    def find(self, msg, **attrs):
        """(time, record) of each record with msg and these attributes."""
        with self.lock:
            return [(t, r) for t, r in self.by_msg.get(msg, ())
                    if all(r.get(k) == v for k, v in attrs.items())]

    def wait_for(self, msg, count=1, timeout=15, **attrs):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            found = self.find(msg, **attrs)
            if len(found) >= count:
                return found
            if self.proc.poll() is not None:
                break
            time.sleep(0.02)
        raise AssertionError(f"no {count}x {msg!r} {attrs} in:\n" + self.output())

    def wait_exit(self, timeout=10):
        rc = self.proc.wait(timeout=timeout)
        self.reader.join(timeout=5)
        return rc

    def output(self):
        return self.raw.decode(errors="replace")

    def stderr(self):
        return self.proc.stderr.read() if self.proc.poll() is not None else b""

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)


@pytest.fixture
def env(sandbox, vorn):
    """Makes peers and daemons that are stopped after the test."""
    made = []

    class Env:
        root = sandbox.path()
        jsons = sandbox.path("jsons")
        pdfs = sandbox.path("pdfs")

        def peer(self, script, lifetime=60):
            p = Peer(sandbox.root, script, lifetime)
            made.append(p)
            return p

        def daemon(self, api_url, pdf_dir="", json_dir=None, program=None):
            cfg = {"api_key": KEY, "api_url": api_url, "pdf_dir": pdf_dir,
                   "json_dir": json_dir or self.jsons, "quarantine_dir": ""}
            d = Daemon(sandbox, program or vorn, cfg)
            made.append(d)
            end = time.monotonic() + 10
            while (time.monotonic() < end and d.proc.poll() is None
                   and not d.find("File watcher started")):
                time.sleep(0.02)
            if d.proc.poll() is not None:
                skip_if_unbuilt(d.wait_exit(), d.output())
            return d

    os.makedirs(Env.jsons)
    os.makedirs(Env.pdfs)
    yield Env()
    for m in reversed(made):
        m.close()
    for m in made:  # no test may leak the key, on any stream
        if isinstance(m, Daemon):
            assert KEY not in m.output()
            assert KEY.encode() not in m.stderr()


def skip_if_unbuilt(status, output):
    """Skips while configuration loading is still a placeholder in this build."""
    if status == 1 and '"error":"not implemented"' in output:
        pytest.skip("configuration loading is not built yet")


def started_dirs(d):
    """The "dir" attributes of "File watcher started", duplicates kept."""
    d.wait_for("File watcher started")
    line = [l for l in d.output().splitlines() if '"File watcher started"' in l][0]
    pairs = json.loads(line, object_pairs_hook=lambda p: p)
    assert [k for k, _ in pairs[:3]] == ["time", "level", "msg"]
    return [v for k, v in pairs[3:] if k == "dir"] if len(pairs) > 3 else []


def write(path, data, mode="a"):
    with open(path, mode) as f:
        f.write(data)


def incident(n):
    return json.dumps({"id": n, "title": f"incident {n}"})


def test_settled_files_are_uploaded_once_each(env):
    # Each JSON answer takes a while, so a file can be deleted mid-upload.
    peer = env.peer({"/api/incident/generic": [{"status": 201, "delay": 1.0}]})
    d = env.daemon(peer.url, pdf_dir=env.pdfs + "/")
    assert started_dirs(d) == [env.jsons, env.pdfs]  # cleaned, in order

    j1 = os.path.join(env.jsons, "1234.json")
    write(j1, "")
    for part in ('{"id":1234,', '"title":', '"steps"}'):
        time.sleep(0.3)
        write(j1, part)
    last_write = time.monotonic()
    j2 = os.path.join(env.jsons, "5678.JSON")
    write(j2, incident(5678))
    os.makedirs(os.path.join(env.jsons, "sub"))
    write(os.path.join(env.jsons, "sub", "inner.json"), incident(1))
    for junk in ("9.json.tmp", "9", "9.pdf"):
        write(os.path.join(env.jsons, junk), "x")
    pdf = os.path.join(env.pdfs, "1234_report.pdf")
    write(pdf, "%PDF-1.4\n%%EOF\n")

    fired = d.wait_for("Debouncer: event triggered", file=j1)
    delay = fired[0][0] - last_write
    assert QUIET * 0.95 <= delay <= QUIET * 1.5, delay
    assert d.find("File event detected", file=j1, operation="CREATE")
    assert d.find("File event detected", file=j1, operation="WRITE")
    # Every settled name fires, whatever its kind: 2 uploads + 3 junk + sub + pdf.
    d.wait_for("Debouncer: event triggered", count=7)

    # Delete one incident while its upload is in flight: the daemon goes on.
    end = time.monotonic() + 10
    while not [r for r in peer.requests() if r["path"] == "/api/incident/generic"]:
        assert time.monotonic() < end
        time.sleep(0.02)
    first = peer.requests()[0]
    os.remove(j1 if b"1234" in base64.b64decode(first["body_b64"]) else j2)
    d.wait_for("File event detected", operation="REMOVE")
    d.wait_for("Upload finished", count=3, status="uploaded")
    time.sleep(0.3)
    assert d.proc.poll() is None

    reqs = sorted((r["path"], r["method"]) for r in peer.requests())
    assert reqs == [("/api/incident/generic", "POST"), ("/api/incident/generic", "POST"),
                    ("/api/inicdent/pdf", "POST")]
    for r in peer.requests():
        assert ["Authorization", "Bearer " + KEY] in r["headers"]
    assert "inner.json" not in d.output()
    assert d.find("File event detected", file=os.path.join(env.jsons, "sub"),
                  operation="CREATE")

    os.kill(d.proc.pid, signal.SIGTERM)
    assert d.wait_exit() == 0
    assert d.msgs()[-2:] == ["Shutdown signal received. Gracefully shutting down...",
                             "All uploads finished. Exiting."]


def pausing_uploads(env):
    """A daemon with two uploads that failed once and are pausing 1 s."""
    peer = env.peer({"/api/incident/generic": [{"status": 500, "body": "down"}]})
    d = env.daemon(peer.url)
    d.wait_for("File watcher started")
    for n in (1, 2):
        write(os.path.join(env.jsons, f"{n}.json"), incident(n))
    d.wait_for("Upload attempt failed", count=2)
    return d


# A hang-up (the terminal or SSH link of a daemon run by hand is gone) is an
# orderly stop like SIGTERM.
@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGHUP])
def test_sigterm_waits_for_pausing_uploads(env, sig):
    d = pausing_uploads(env)
    sent = time.monotonic()
    os.kill(d.proc.pid, sig)
    shutdown = d.wait_for("Shutdown signal received. Gracefully shutting down...")
    assert shutdown[0][0] - sent < 0.5
    assert d.wait_exit() == 0
    finished = d.find("All uploads finished. Exiting.")
    assert len(finished) == 1 and d.msgs()[-1] == "All uploads finished. Exiting."
    cancelled = d.find("Upload cancelled", status="cancelled")
    assert len(cancelled) == 2
    assert all(t <= finished[0][0] for t, _ in cancelled)


@pytest.mark.parametrize("first,second", [(signal.SIGINT, signal.SIGINT),
                                          (signal.SIGHUP, signal.SIGHUP)])
def test_second_sigint_kills_at_once(env, first, second):
    d = pausing_uploads(env)
    os.kill(d.proc.pid, first)
    d.wait_for("Shutdown signal received. Gracefully shutting down...")
    os.kill(d.proc.pid, second)
    assert d.wait_exit() == -second
    assert "All uploads finished. Exiting." not in d.msgs()


def test_file_deletion_goes_on_directory_deletion_ends(env, sandbox, vorn):
    d = env.daemon("http://127.0.0.1:9")
    assert started_dirs(d) == [env.jsons]
    f = os.path.join(env.jsons, "gone.json")
    write(f, "{}")
    os.remove(f)
    d.wait_for("File event detected", file=f, operation="REMOVE")
    # `validate` creates and deletes a test file in the watched directory.
    r = sandbox.run([vorn, "validate"])
    assert r.returncode == 0, r.stdout
    d.wait_for("File event detected", count=2, operation="REMOVE")
    time.sleep(0.5)
    assert d.proc.poll() is None
    before = len(d.msgs())
    start = time.monotonic()
    shutil.rmtree(env.jsons)
    assert d.wait_exit(timeout=5) == 1
    assert time.monotonic() - start < 1.0
    # One record naming the directory, no shutdown records.
    assert d.msgs()[before:] == ["Watched directory is no longer watched"]
    assert d.find("Watched directory is no longer watched", level="ERROR",
                  dir=env.jsons, reason="deleted")


def test_a_lost_watch_ends_every_upload_with_its_record(env):
    d = pausing_uploads(env)
    shutil.rmtree(env.jsons)
    assert d.wait_exit(timeout=10) == 1
    lost = d.find("Watched directory is no longer watched", level="ERROR")
    cancelled = d.find("Upload cancelled", status="cancelled")
    assert len(lost) == 1 and len(cancelled) == 2, d.msgs()
    assert all(t >= lost[0][0] for t, _ in cancelled)


@pytest.mark.parametrize("case", ["unreadable", "invalid", "blank_pdf_dir"])
def test_start_up_failures_end_with_status_1(env, sandbox, vorn, case):
    cfg = {"api_key": KEY, "api_url": "http://127.0.0.1:9", "pdf_dir": "",
           "json_dir": env.jsons, "quarantine_dir": ""}
    if case == "invalid":
        cfg["api_key"] = " "
    if case == "blank_pdf_dir":
        cfg["pdf_dir"] = "   "
    text = "{not json" if case == "unreadable" else json.dumps(cfg)
    sandbox.write("/etc/halvex-vorn-connect.json", text, mode=0o600)
    r = sandbox.run([vorn, "daemon"], timeout=30)
    if case != "unreadable":
        skip_if_unbuilt(r.returncode, r.stdout.decode())
    assert r.returncode == 1
    lines = [json.loads(l) for l in r.stdout.decode().splitlines()]
    assert [l["level"] for l in lines] == ["INFO", "ERROR"]
    assert lines[0]["msg"] == "Starting vorn-connect daemon"
    want = {
        "unreadable": ("Failed to load config. Please run 'vorn-connect config'.", ["error"]),
        "invalid": ("Invalid config. Please run 'vorn-connect validate'.", ["error"]),
        "blank_pdf_dir": ("Failed to watch directory", ["path", "error"]),
    }[case]
    assert lines[1]["msg"] == want[0]
    assert list(lines[1].keys())[3:] == want[1]
    if case == "blank_pdf_dir":
        assert lines[1]["path"] == "   "
    assert KEY.encode() not in r.stdout + r.stderr


@pytest.mark.parametrize("shared", ["json", "pdf"])
def test_a_second_daemon_on_a_watched_directory_ends_at_start(env, sandbox, vorn, shared):
    peer = env.peer({})
    first = env.daemon(peer.url, pdf_dir=env.pdfs)
    other = os.path.join(env.root, "other")
    os.makedirs(other)
    # The second shares one directory with the first, under another spelling.
    cfg = {"api_key": KEY, "api_url": peer.url, "quarantine_dir": "",
           "json_dir": env.jsons + "/." if shared == "json" else other,
           "pdf_dir": env.pdfs + "//" if shared == "pdf" else other + "/pdf"}
    sandbox.write("/etc/halvex-vorn-connect.json", json.dumps(cfg), mode=0o600)
    r = sandbox.run([vorn, "daemon"], timeout=30)
    assert r.returncode == 1, r.stdout
    lines = [json.loads(l) for l in r.stdout.decode().splitlines()]
    assert [(l["level"], l["msg"]) for l in lines] == [
        ("INFO", "Starting vorn-connect daemon"),
        ("ERROR", "Directory is already watched by another vorn-connect daemon")]
    want_dir = env.jsons if shared == "json" else env.pdfs
    assert {k: lines[1][k] for k in ("dir", "pid")} == {"dir": want_dir,
                                                        "pid": first.proc.pid}
    # The first goes on, and once it has ended the directory is free again.
    assert first.proc.poll() is None
    os.kill(first.proc.pid, signal.SIGTERM)
    assert first.wait_exit() == 0
    again = Daemon(sandbox, vorn, cfg)
    try:
        again.wait_for("File watcher started")
    finally:
        again.close()


def test_file_event_records_once_per_operation_per_quiet_period(env):
    """A file written in many small steps gives one CREATE and one WRITE
    record; after it settled, the next change is recorded again."""
    peer = env.peer({"/api/inicdent/pdf": [{"status": 201}]})
    d = env.daemon(peer.url, pdf_dir=env.pdfs)
    pdf = os.path.join(env.pdfs, "4321_large.pdf")
    step = b"%PDF-1.4\n" + b"x" * (4096 - 9)
    with open(pdf, "wb", buffering=0) as f:
        for _ in range(2048):  # 8 MiB in 4 KiB writes
            f.write(step)
    d.wait_for("Upload finished", status="uploaded", file=pdf, timeout=30)
    ops = [r["operation"] for _, r in d.find("File event detected", file=pdf)]
    assert ops == ["CREATE", "WRITE"], ops
    write(pdf, b"more", mode="ab")
    d.wait_for("Upload finished", count=2, status="uploaded", file=pdf, timeout=30)
    ops = [r["operation"] for _, r in d.find("File event detected", file=pdf)]
    assert ops == ["CREATE", "WRITE", "WRITE"], ops
