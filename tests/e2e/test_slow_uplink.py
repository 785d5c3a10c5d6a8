"""Uploads over a slow uplink, end to end: the daemon and its receiver share a
private network namespace whose loopback is shaped by a tbf qdisc. The
daemon is built with durations the test chooses (vorn-connect-short), so the
exchange limits of 30 s come down to EXCHANGE seconds: a PDF that takes
several times that to go out is still delivered in one attempt as long as
its bytes keep moving, and a receiver that stops reading fails the attempt
one stall limit after the stall, saying how far the body got."""

import base64
import os
import re
import signal
import subprocess
import time

import pytest

from daemon_run import DaemonRun
from test_daemon import Daemon, Peer, write

PDF_PATH = "/api/inicdent/pdf"
# Seconds, each of the exchange's limits: long enough for the receiver to
# parse a 3 MiB form and answer on a loaded machine.
EXCHANGE = 6
DURATIONS = {"debounce": 0.3, "attempt_pause": 0.2, "exchange": EXCHANGE}


class Uplink:
    """A private network namespace, held open by a process of its own, with
    loopback at an Ethernet MTU, optionally TCP socket buffers of `wmem`
    (sending) and `rmem` (receiving) bytes from the start, and a tbf qdisc
    of `rate` on it."""

    def __init__(self, rate=None, rmem=None, wmem=None):
        setup = ["set -e", "ip link set lo mtu 1500", "ip link set lo up"]
        if rmem:
            setup.append(f"sysctl -qw net.ipv4.tcp_rmem='4096 {rmem} {rmem}'")
        if wmem:
            setup.append(f"sysctl -qw net.ipv4.tcp_wmem='4096 {wmem} {wmem}'")
        if rate:
            setup.append(f"tc qdisc add dev lo root tbf rate {rate} "
                         "burst 16kb latency 200ms")
        setup += ["echo ready", "exec sleep 600"]
        self.proc = subprocess.Popen(
            ["unshare", "-n", "bash", "-c", "\n".join(setup)],
            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        line = self.proc.stdout.readline().decode()
        assert line == "ready\n", line

    def enter(self):
        """The argv prefix that runs a command inside the namespace."""
        return ["nsenter", "-t", str(self.proc.pid), "-n"]

    def close(self):
        os.kill(self.proc.pid, signal.SIGKILL)
        self.proc.wait(timeout=10)


@pytest.fixture
def run(sandbox, short, monkeypatch):
    monkeypatch.setenv("VORN_TEST_DURATIONS", ",".join(
        f"{k}={v}" for k, v in DURATIONS.items()))
    r = DaemonRun(sandbox, short)
    os.makedirs(r.pdfs)
    links = []

    def start(script, **uplink):
        link = Uplink(**uplink)
        links.append(link)
        workdir = os.path.join(sandbox.root, f"peer{len(links)}")
        os.makedirs(workdir)
        peer = Peer(workdir, script, lifetime=120, prefix=link.enter())
        r.made.append(peer)
        d = Daemon(sandbox, short, r.config(peer, pdf_dir=r.pdfs),
                   argv=link.enter() + [short, "daemon"])
        r.made.append(d)
        d.wait_for("File watcher started", timeout=10)
        return peer, d

    r.start_on_uplink = start
    yield r
    r.close()
    for link in links:
        link.close()


def pdf(size):
    head = b"%PDF-1.4\n"
    return head + os.urandom(size - len(head))


def test_a_pdf_slower_than_the_limits_arrives_in_one_attempt(run):
    # 3 MiB at 1 Mbit/s: about 26 s on the wire, four times the limits. The
    # daemon's socket takes in megabytes at once and then drains them at the
    # link's rate for many times the stall limit, while libcurl's count
    # stands still: bytes leaving that queue count as moving.
    peer, d = run.start_on_uplink({PDF_PATH: [{"status": 201}]}, rate="1mbit",
                                  wmem=4 * 1024 * 1024)
    data = pdf(3 * 1024 * 1024)
    path = os.path.join(run.pdfs, "1234_report.pdf")
    written = time.monotonic()
    write(path, data, mode="wb")
    (finished, _), = d.wait_for("Upload finished", file=path, timeout=60)
    assert d.find("Upload attempt failed") == []
    (got,) = [q for q in peer.requests() if q["path"] == PDF_PATH]
    (sent,) = [f for files in got["form"]["files"].values() for f in files]
    assert base64.b64decode(sent["data_b64"]) == data
    # One exchange of more than three times each of its limits.
    assert finished - written > DURATIONS["debounce"] + 3 * EXCHANGE


def test_a_receiver_that_stops_reading_fails_the_attempt_one_stall_later(run):
    # Small socket buffers put the stall in the middle of the 4 MiB body.
    peer, d = run.start_on_uplink(
        {PDF_PATH: [{"stop_reading_after": 256 * 1024}, {"status": 201}]},
        rmem=262144, wmem=1048576)
    path = os.path.join(run.pdfs, "77_report.pdf")
    write(path, pdf(4 * 1024 * 1024), mode="wb")
    (failed_at, failed), = d.wait_for("Upload attempt failed", file=path,
                                      timeout=30)
    assert failed["attempt"] == 1
    m = re.fullmatch(
        r'POST "[^"]+": sent [0-9.]+(?: kB)? of 4\.1 MB, '
        rf"then nothing moved for {EXCHANGE} s", failed["error"])
    assert m, failed["error"]
    stopped = [q for q in peer.requests() if "stopped_reading" in q]
    assert len(stopped) == 1
    # The buffers fill within a fraction of a second of the receiver's
    # stop; the attempt ends one stall limit after that.
    assert failed_at - stopped[0]["time"] >= EXCHANGE
    assert failed_at - stopped[0]["time"] < EXCHANGE + 2
    # The slot is free again: the next attempt delivers.
    d.wait_for("Upload finished", file=path, timeout=30)
    assert len(d.find("Upload attempt failed")) == 1
