"""The delivery journal end to end: the real daemon with state_dir set,
stopped, killed and started again in the sandbox, uploading to recording
servers on 127.0.0.1. What counts is what each receiver got: every incident
arrives, old ones are not sent again, and a crash costs few repeats."""

import base64
import collections
import errno
import os
import re
import shutil
import signal
import time

import pytest

from daemon_run import GENERIC, DaemonRun, incident
from test_daemon import QUIET, write


@pytest.fixture
def run(sandbox, vorn):
    """Starts peers and daemons (with state_dir unless told otherwise) and
    stops them after the test."""

    class Run(DaemonRun):
        def config(self, peer, state=True, **members):
            if state:
                members.setdefault("state_dir", self.state)
            return super().config(peer, **members)

    r = Run(sandbox, vorn)
    yield r
    r.close()


def sent(*peers):
    """How many times each incident number reached these receivers."""
    counts = collections.Counter()
    for p in peers:
        for r in p.requests():
            if r["path"] == GENERIC:
                body = base64.b64decode(r["body_b64"]).decode()
                counts[int(re.search(r"incident (\d+)", body).group(1))] += 1
    return counts


def wait_sent(peers, want, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        counts = sent(*peers)
        if set(counts) >= want:
            return counts
        time.sleep(0.05)
    raise AssertionError(f"missing {sorted(want - set(sent(*peers)))}")


def test_baseline_then_live_then_catch_up_after_a_stop(run):
    for n in (1, 2):
        write(run.path(n), incident(n))
    peer = run.peer({GENERIC: [{"status": 201}]})
    d = run.start(peer)
    base = d.wait_for("Delivery journal started; files already present are not uploaded")
    assert base[0][1]["files"] == 2
    # Files that may never have been sent are the operator's to look at.
    assert base[0][1]["level"] == "WARN"
    assert "touch" in base[0][1]["hint"]
    assert os.path.exists(os.path.join(run.state, "delivery.journal"))
    write(run.path(3), incident(3))
    d.wait_for("Upload finished", file=run.path(3))
    run.stop(d)

    for n in (4, 5, 6):
        write(run.path(n), incident(n))
    d = run.start(peer)
    for n in (4, 5, 6):
        d.wait_for("Catching up on file", file=run.path(n))
    d.wait_for("Upload finished", count=3, timeout=QUIET + 10)
    time.sleep(0.5)
    run.stop(d)
    assert sent(peer) == {3: 1, 4: 1, 5: 1, 6: 1}
    assert len(d.find("Catching up on file")) == 3


def test_a_retry_cut_off_by_a_stop_is_sent_after_the_next_start(run):
    down = run.peer({GENERIC: [{"status": 503, "body": "busy"}]})
    d = run.start(down)
    d.wait_for("Delivery journal started; files already present are not uploaded")
    write(run.path(7), incident(7))
    d.wait_for("Upload attempt failed", file=run.path(7))
    run.stop(d)
    assert d.find("Upload cancelled", file=run.path(7))

    up = run.peer({GENERIC: [{"status": 201}]})
    d = run.start(up)
    d.wait_for("Catching up on file", file=run.path(7))
    d.wait_for("Upload finished", file=run.path(7), timeout=QUIET + 10)
    run.stop(d)
    assert sent(up) == {7: 1}


def test_a_file_given_up_is_not_sent_again(run, quick_retries):
    run.program = quick_retries
    bad = run.peer({GENERIC: [{"status": 400, "body": "no"}]})
    d = run.start(bad)
    d.wait_for("Delivery journal started; files already present are not uploaded")
    write(run.path(8), incident(8))
    d.wait_for("Failed to upload file after multiple retries", file=run.path(8),
               timeout=QUIET + 15)
    run.stop(d)
    assert sent(bad) == {8: 5}

    up = run.peer({GENERIC: [{"status": 201}]})
    d = run.start(up)
    time.sleep(QUIET + 1)
    run.stop(d)
    assert sent(up) == {}
    assert not d.find("Catching up on file")


def test_kill_in_a_burst_loses_nothing_and_repeats_little(run):
    peer = run.peer({GENERIC: [{"status": 201, "delay": 0.02}]})
    d = run.start(peer)
    d.wait_for("Delivery journal started; files already present are not uploaded")
    want = set(range(1000, 1300))
    for n in sorted(want):
        write(run.path(n), incident(n))
    d.wait_for("Upload finished", count=100, timeout=QUIET + 30)
    os.kill(d.proc.pid, signal.SIGKILL)
    assert d.wait_exit() == -signal.SIGKILL
    before = sent(peer)
    assert 100 <= len(before) < 300, len(before)

    d = run.start(peer)
    counts = wait_sent([peer], want, timeout=QUIET + 60)
    run.stop(d)
    counts = sent(peer)
    assert set(counts) == want
    twice = [n for n, c in counts.items() if c > 1]
    assert all(counts[n] == 2 for n in twice)
    print(f"kill after {len(before)} sent: {len(twice)} sent twice")
    assert len(twice) <= 16, len(twice)


def test_without_state_dir_a_file_written_while_down_is_not_sent(run):
    peer = run.peer({GENERIC: [{"status": 201}]})
    d = run.start(peer, state=False)
    run.stop(d)
    write(run.path(9), incident(9))
    d = run.start(peer, state=False)
    time.sleep(QUIET + 1)
    run.stop(d)
    assert sent(peer) == {}
    assert not os.path.exists(run.state)
    assert "journal" not in d.output() and "Catching up" not in d.output()


@pytest.mark.parametrize("case", ["name taken by a directory", "held by a running daemon"])
def test_a_journal_that_cannot_be_opened_ends_the_start(run, case):
    peer = run.peer({GENERIC: [{"status": 201}]})
    other = {}
    if case == "name taken by a directory":
        os.makedirs(os.path.join(run.state, "delivery.journal"))
        named = "delivery.journal"
    else:
        first = run.start(peer)
        first.wait_for("Delivery journal started; files already present are not uploaded")
        named = "in use by another process"
        # A second daemon on the same directories stops at their claim
        # already; on other directories the shared journal stops it.
        other = {"json_dir": run.sandbox.path("other-jsons")}
        os.makedirs(other["json_dir"])
    write(run.path(10), incident(10))
    d = run.start(peer, ready=False, **other)
    assert d.wait_exit() == 1
    err = d.find("Failed to open delivery journal")
    assert len(err) == 1 and err[0][1]["level"] == "ERROR"
    assert run.state in err[0][1]["error"] and named in err[0][1]["error"]
    assert "File watcher started" not in d.msgs()
    time.sleep(QUIET + 0.5)
    # Only a daemon that runs sends: the first one, when there is one.
    assert sent(peer) == ({} if case == "name taken by a directory" else {10: 1})


def inotify_limit():
    with open("/proc/sys/fs/inotify/max_queued_events") as f:
        return int(f.read())


@pytest.mark.parametrize("state", [True, False], ids=["state_dir", "no state_dir"])
def test_events_lost_to_a_full_queue(run, state):
    # Each file costs a create and a write event; the stopped daemon reads
    # none of them, so the kernel's queue overflows and drops the rest.
    limit = inotify_limit()
    if limit > 40000:
        pytest.skip(f"max_queued_events is {limit}: too many files to write")
    peer = run.peer({GENERIC: [{"status": 201}]}, lifetime=400)
    d = run.start(peer, state=state)
    if state:
        d.wait_for("Delivery journal started; files already present are not uploaded")
    want = set(range(20000, 20000 + limit // 2 + 300))
    os.kill(d.proc.pid, signal.SIGSTOP)
    try:
        for n in sorted(want):
            write(run.path(n), incident(n))
    finally:
        os.kill(d.proc.pid, signal.SIGCONT)
    if not state:
        err = d.wait_for("Watcher error", timeout=30)
        assert err[0][1]["level"] == "ERROR"
        assert "overflow" in err[0][1]["error"]
        assert "state_dir" in err[0][1]["hint"]
        return
    warn = d.wait_for("Watcher error", timeout=30)
    assert warn[0][1]["level"] == "WARN" and "overflow" in warn[0][1]["error"]
    caught = d.wait_for("Caught up after lost file events", timeout=60)
    assert 0 < caught[0][1]["files"] < len(want)
    wait_sent([peer], want, timeout=300)
    time.sleep(QUIET + 0.5)
    run.stop(d)
    counts = sent(peer)
    assert set(counts) == want
    assert [n for n, c in counts.items() if c > 1] == []


def remove_tree(path):
    """rm -rf, tried again when the daemon writes its status file there meanwhile."""
    for _ in range(20):
        try:
            shutil.rmtree(path)
            return
        except OSError as e:
            if e.errno != errno.ENOTEMPTY:
                raise
    raise AssertionError(f"{path} keeps filling")


@pytest.mark.parametrize("what,written_before_stop", [
    ("journal file", True),
    ("state directory", True),
    ("state directory", False),  # noticed by the flush at the stop
])
def test_a_journal_deleted_while_running_is_written_anew(run, what, written_before_stop):
    write(run.path(1), incident(1))
    peer = run.peer({GENERIC: [{"status": 201}]})
    d = run.start(peer)
    d.wait_for("Delivery journal started; files already present are not uploaded")
    write(run.path(2), incident(2))
    d.wait_for("Upload finished", file=run.path(2), timeout=QUIET + 10)
    journal = os.path.join(run.state, "delivery.journal")
    if what == "journal file":
        os.remove(journal)
    else:
        remove_tree(run.state)
    if written_before_stop:
        write(run.path(3), incident(3))
        d.wait_for("Upload finished", file=run.path(3), timeout=QUIET + 10)
        # The warning comes before the rewrite; the second record after it.
        d.wait_for("Delivery journal written anew", file=journal)
        assert os.path.exists(journal)
    run.stop(d)
    warned = d.find("Delivery journal was deleted while running; writing it anew from memory")
    assert len(warned) == 1 and warned[0][1]["level"] == "WARN"
    assert warned[0][1]["file"] == journal
    assert len(d.find("Delivery journal written anew", file=journal)) == 1

    write(run.path(4), incident(4))
    d = run.start(peer)
    d.wait_for("Catching up on file", file=run.path(4))
    d.wait_for("Upload finished", file=run.path(4), timeout=QUIET + 10)
    time.sleep(0.5)
    run.stop(d)
    assert "Delivery journal started; files already present are not uploaded" not in d.msgs()
    assert len(d.find("Catching up on file")) == 1
    assert sent(peer) == ({2: 1, 3: 1, 4: 1} if written_before_stop else {2: 1, 4: 1})


def test_a_touch_sends_a_file_of_the_baseline_but_not_a_delivered_one(run):
    for n in (1, 2):
        write(run.path(n), incident(n))
    peer = run.peer({GENERIC: [{"status": 201}]})
    d = run.start(peer)
    d.wait_for("Delivery journal started; files already present are not uploaded")
    write(run.path(3), incident(3))
    d.wait_for("Upload finished", file=run.path(3), timeout=QUIET + 10)

    at = time.monotonic()
    os.utime(run.path(1))
    os.utime(run.path(3))
    d.wait_for("Upload finished", file=run.path(1), timeout=QUIET + 10)
    # As any written file: once it has been quiet.
    got = [r["time"] for r in peer.requests()][-1]
    assert got - at >= QUIET * 0.9, got - at
    time.sleep(QUIET + 1)
    assert sent(peer) == {3: 1, 1: 1}
    assert [r["file"] for _, r in d.find("File touched; it will be uploaded")] == [
        run.path(1)]
    run.stop(d)

    # Delivered now, touched or not, and the untouched baseline stays unsent.
    d = run.start(peer)
    time.sleep(QUIET + 1)
    run.stop(d)
    assert sent(peer) == {3: 1, 1: 1}
