"""New rounds after an outage, end to end: the daemon with state_dir set,
built with durations the test chooses (vorn-connect-short), so that rounds a
minute to an hour apart come seconds apart. What counts is what the receiver
got and what the journal and the quarantine directory hold."""

import datetime
import json
import os
import re
import subprocess
import time

import pytest

from daemon_run import GENERIC, DaemonRun, incident
from test_daemon import KEY, Daemon, write

# Seconds: quiet time, first pause between attempts (then 2x, 4x, 8x, 16x),
# first pause between rounds (doubling up to round_max).
DURATIONS = {"debounce": 0.3, "attempt_pause": 0.05, "round_pause": 2,
             "round_max": 4, "round_span": 600}
ROUND1 = 0.3 + 0.05 * 31  # a round of five attempts, from the write


@pytest.fixture
def run(sandbox, short, monkeypatch):
    """Peers and daemons with state_dir and quarantine; start() takes the
    durations to change from DURATIONS."""

    class Run(DaemonRun):
        def start(self, peer, key=None, **durations):
            monkeypatch.setenv("VORN_TEST_DURATIONS", ",".join(
                f"{k}={v}" for k, v in {**DURATIONS, **durations}.items()))
            members = {"api_key": key} if key else {}
            return super().start(peer, quarantine_dir=self.quarantine,
                                 state_dir=self.state, **members)

        def journal(self):
            with open(os.path.join(self.state, "delivery.journal")) as f:
                return [l.split(" ")[0] for l in f if not l.startswith("#")]

    r = Run(sandbox, short)
    yield r
    r.close()


def times(peer):
    return [r["time"] for r in peer.requests() if r["path"] == GENERIC]


@pytest.mark.parametrize("answer,again,last", [
    ({"status": 503, "body": "redeploying"}, True, "delivered"),
    ({"status": 429}, True, "delivered"),
    ({"status": 408}, True, "delivered"),
    ({"status": 400, "body": "bad incident"}, False, "given-up"),
    # Final too, but only for this key and address.
    ({"status": 401}, False, "refused"),
    ({"status": 403}, False, "refused"),
])
def test_which_failures_get_a_new_round(run, answer, again, last):
    peer = run.peer({GENERIC: [answer] * 5 + [{"status": 201}]})
    d = run.start(peer)
    d.wait_for("Delivery journal started; files already present are not uploaded")
    write(run.path(1), incident(1))
    d.wait_for("Failed to upload file after multiple retries", file=run.path(1),
               timeout=ROUND1 + 10)
    quarantined = os.path.join(run.quarantine, "1.json")
    d.wait_for("Copied failed file to quarantine", file=run.path(1), timeout=5)
    assert os.path.exists(quarantined)
    if again:
        d.wait_for("Upload will be tried again later", file=run.path(1), round=2)
        d.wait_for("Starting new round of upload attempts", file=run.path(1),
                   round=2, timeout=10)
        d.wait_for("Upload finished", file=run.path(1), timeout=5)
        removed = d.wait_for("Removed quarantine copy of delivered file",
                             file=run.path(1), timeout=5)
        assert removed[0][1]["level"] == "INFO"
        assert not os.path.exists(quarantined)
        assert len(times(peer)) == 6
        t = times(peer)
        assert 1.8 <= t[5] - t[4] <= 4, t
    else:
        # Well past the first round's pause: nothing more is sent.
        time.sleep(DURATIONS["round_pause"] * 2)
        assert len(times(peer)) == 5
        assert not d.find("Starting new round of upload attempts")
        assert os.path.exists(quarantined)
    run.stop(d)
    assert run.journal()[-1] == last


def test_an_outage_is_outlasted_with_doubling_pauses(run):
    # Down for three rounds (with pauses 2, 4 and 4 s: the longest is 4).
    peer = run.peer({GENERIC: [{"status": 502}] * 15 + [{"status": 201}]})
    d = run.start(peer)
    d.wait_for("Delivery journal started; files already present are not uploaded")
    write(run.path(2), incident(2))
    for r in (2, 3, 4):
        d.wait_for("Starting new round of upload attempts", file=run.path(2),
                   round=r, timeout=ROUND1 + 10)
    d.wait_for("Upload finished", file=run.path(2), timeout=5)
    t = times(peer)
    assert len(t) == 16
    gaps = [t[5] - t[4], t[10] - t[9], t[15] - t[14]]
    for gap, want in zip(gaps, (2, 4, 4)):
        assert want * 0.9 <= gap <= want + 1.5, gaps
    assert len(d.find("Failed to upload file after multiple retries")) == 3
    # Only the first round made a copy; the delivery removed it.
    assert not os.path.exists(os.path.join(run.quarantine, "2.json"))
    run.stop(d)


def test_a_restart_between_rounds_keeps_the_schedule(run):
    down = run.peer({GENERIC: [{"status": 503}]})
    d = run.start(down, round_pause=6, round_max=60)
    d.wait_for("Delivery journal started; files already present are not uploaded")
    write(run.path(3), incident(3))
    given = d.wait_for("Upload will be tried again later", file=run.path(3),
                       timeout=ROUND1 + 10)
    given_at = given[0][0]
    run.stop(d)
    assert run.journal()[-1] == "retry"

    up = run.peer({GENERIC: [{"status": 201}]})
    d = run.start(up, round_pause=6, round_max=60)
    resumed = d.wait_for("Resuming rounds of upload attempts", file=run.path(3))
    assert resumed[0][1]["round"] == 2
    started = d.wait_for("Starting new round of upload attempts",
                         file=run.path(3), round=2, timeout=10)
    # Due six seconds after the first round was given up, restart or not.
    assert 5.5 <= started[0][0] - given_at <= 8, started[0][0] - given_at
    d.wait_for("Upload finished", file=run.path(3), timeout=5)
    assert not d.find("Catching up on file")
    run.stop(d)
    assert len(times(up)) == 1
    assert run.journal()[-1] == "delivered"


def test_rounds_end_after_their_span(run):
    peer = run.peer({GENERIC: [{"status": 500}]})
    d = run.start(peer, round_pause=0.5, round_span=2)
    d.wait_for("Delivery journal started; files already present are not uploaded")
    write(run.path(4), incident(4))
    err = d.wait_for("Stopped sending file again: rounds of attempts ran out",
                     file=run.path(4), timeout=20)
    assert err[0][1]["level"] == "ERROR" and err[0][1]["rounds"] >= 2
    sent = len(times(peer))
    time.sleep(1.5)
    assert len(times(peer)) == sent
    run.stop(d)
    assert run.journal()[-1] == "given-up"
    # The next start neither resends it nor resumes rounds.
    d = run.start(peer)
    time.sleep(1)
    run.stop(d)
    assert len(times(peer)) == sent
    assert not d.find("Resuming rounds of upload attempts")
    assert not d.find("Catching up on file")


def read_status(run):
    with open(os.path.join(run.state, "status.json")) as f:
        return json.loads(f.read(), object_pairs_hook=lambda p: p)


RFC3339 = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)$")


def test_status_file_shows_a_live_daemon(run, sandbox, short, monkeypatch):
    monkeypatch.setenv("TZ", "VRN-02:30")  # local time, half-hour offset
    # The first file is delivered; the second waits for a new round.
    peer = run.peer({GENERIC: [{"status": 201}] + [{"status": 503, "body": "down"}]})
    d = run.start(peer, round_pause=60, round_max=60)
    d.wait_for("Delivery journal started; files already present are not uploaded")
    time.sleep(0.2)
    pairs = read_status(run)
    assert [k for k, _ in pairs] == [
        "version", "pid", "started", "pending", "delivered", "given_up",
        "oldest_pending", "last_delivery", "last_failure", "waiting", "written"]
    s = dict(pairs)
    version = sandbox.run([short, "version"]).stdout.decode().split()[2]
    assert s["version"] == version
    assert s["pid"] == d.proc.pid
    assert (s["pending"], s["delivered"], s["given_up"], s["waiting"]) == (0, 0, 0, 0)
    assert s["oldest_pending"] is s["last_delivery"] is s["last_failure"] is None
    assert RFC3339.match(s["written"]) and s["written"] >= s["started"]
    # Written the way the records write their time.
    record_time = d.find("File watcher started")[0][1]["time"]
    assert RFC3339.match(record_time) and RFC3339.match(s["started"])
    assert s["started"].endswith("+02:30") and record_time.endswith("+02:30")
    assert s["started"][:16] == record_time[:16]

    write(run.path(1), incident(1))
    d.wait_for("Upload finished", file=run.path(1), timeout=5)
    write(run.path(2), incident(2))
    d.wait_for("Upload will be tried again later", file=run.path(2), timeout=10)
    time.sleep(1.5)
    s = dict(read_status(run))
    # Waiting for a new round is not given up.
    assert (s["pending"], s["delivered"], s["given_up"], s["waiting"]) == (1, 1, 0, 1)
    assert s["oldest_pending"] > s["last_delivery"] > s["started"]
    for k in ("oldest_pending", "last_delivery"):
        assert RFC3339.match(s[k]), s[k]
    failure = dict(s["last_failure"])
    assert failure["file"] == run.path(2)
    assert "503" in failure["error"] and "down" in failure["error"]
    assert failure["time"] > s["oldest_pending"]

    # Nothing changes, so nothing is written.
    st = os.stat(os.path.join(run.state, "status.json"))
    time.sleep(2.5)
    again = os.stat(os.path.join(run.state, "status.json"))
    assert (again.st_ino, again.st_mtime_ns) == (st.st_ino, st.st_mtime_ns)

    # A burst is written at most once a second.
    seen = set()
    end = time.monotonic() + 3
    for n in range(100, 160):
        write(run.path(n), incident(n))
    while time.monotonic() < end:
        try:
            seen.add(os.stat(os.path.join(run.state, "status.json")).st_ino)
        except FileNotFoundError:
            raise AssertionError("status.json missing while it is replaced")
        time.sleep(0.01)
    assert 2 <= len(seen) <= 5, len(seen)
    run.stop(d)


def rfc3339_ns(text):
    """Nanoseconds since 1970 of a time as the daemon writes it."""
    head, frac, zone = re.match(
        r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(?:\.(\d+))?(Z|[+-]\d\d:\d\d)$",
        text).groups()
    whole = datetime.datetime.fromisoformat(
        head + ("+00:00" if zone == "Z" else zone))
    return int(whole.timestamp()) * 10**9 + int((frac or "0").ljust(9, "0"))


def test_a_restart_keeps_what_the_status_file_showed(run):
    # 1 is delivered, 2 waits for a new round, 4 is refused for good.
    peer = run.peer({GENERIC: [{"status": 201}] + [{"status": 503}] * 5
                     + [{"status": 400}]})
    d = run.start(peer, round_pause=120, round_max=120)
    d.wait_for("Delivery journal started; files already present are not uploaded")
    write(run.path(1), incident(1))
    d.wait_for("Upload finished", file=run.path(1), timeout=5)
    write(run.path(2), incident(2))
    d.wait_for("Upload will be tried again later", file=run.path(2), timeout=10)
    write(run.path(4), incident(4))
    d.wait_for("Failed to upload file after multiple retries", file=run.path(4),
               timeout=10)
    run.stop(d)
    before = dict(read_status(run))
    assert (before["pending"], before["waiting"], before["delivered"],
            before["given_up"]) == (1, 1, 1, 1)
    assert before["last_failure"] is not None

    # Restarted with 2 waiting for its round: it counts from when it was
    # first seen (its modification time is within a moment of that), and
    # the last delivery and failure are the ones before the restart.
    time.sleep(1.5)
    down = run.peer({GENERIC: [{"status": 503}]})
    d = run.start(down, round_pause=120, round_max=120)
    d.wait_for("Resuming rounds of upload attempts", file=run.path(2))
    time.sleep(0.5)
    after = dict(read_status(run))
    assert after["pid"] == d.proc.pid and after["started"] > before["written"]
    assert (after["pending"], after["waiting"], after["delivered"],
            after["given_up"]) == (1, 1, 1, 1)
    lag = rfc3339_ns(before["oldest_pending"]) - rfc3339_ns(after["oldest_pending"])
    # The file's last write may come a moment after it was first seen.
    assert abs(lag) < 10**9, (before["oldest_pending"], after["oldest_pending"])
    assert after["oldest_pending"] < after["started"]
    assert after["last_delivery"] == before["last_delivery"]
    assert after["last_failure"] == before["last_failure"]
    run.stop(d)

    # A file written while no daemon ran has waited since it was written.
    write(run.path(5), incident(5))
    hour_ago = time.time_ns() - 3600 * 10**9
    os.utime(run.path(5), ns=(hour_ago, hour_ago))
    d = run.start(down, round_pause=120, round_max=120)
    d.wait_for("Catching up on file", file=run.path(5))
    time.sleep(0.5)
    s = dict(read_status(run))
    assert s["pending"] >= 2 and s["waiting"] == 1
    assert rfc3339_ns(s["oldest_pending"]) == hour_ago
    run.stop(d)


class TmpfsStateDaemon(Daemon):
    """The daemon with its state_dir on a small tmpfs that lives only in its
    mount namespace; in() runs a command there."""

    def __init__(self, run, program, peer):
        os.makedirs(run.state, exist_ok=True)
        cfg = run.config(peer, quarantine_dir=run.quarantine, state_dir=run.state)
        script = 'mount -t tmpfs -o size=1m vorn-state "$0" && exec "$1" daemon'
        super().__init__(run.sandbox, program, cfg,
                         argv=["sh", "-c", script, run.state, program])
        self.sandbox = run.sandbox

    def inside(self, *args):
        return subprocess.run(["nsenter", "-t", str(self.proc.pid), "-m", "-r"]
                              + [str(a) for a in args], capture_output=True,
                              env=self.sandbox.env(), timeout=30)

    def status_json(self, state):
        r = self.inside("cat", os.path.join(state, "status.json"))
        assert r.returncode == 0, r.stderr
        return json.loads(r.stdout)


@pytest.mark.parametrize("trouble", ["read-only", "full"])
def test_a_status_file_that_cannot_be_written(run, sandbox, short, monkeypatch, trouble):
    sandbox.stub("systemctl", "#!/bin/sh\nexit 3\n")
    monkeypatch.setenv("VORN_TEST_DURATIONS", ",".join(
        f"{k}={v}" for k, v in DURATIONS.items()))
    peer = run.peer({GENERIC: [{"status": 201}]})
    d = TmpfsStateDaemon(run, short, peer)
    run.made.append(d)
    d.wait_for("Delivery journal started; files already present are not uploaded")
    state = run.state
    if trouble == "read-only":
        # A read-only mount over it: the journal's open file still takes its
        # records, but no new file can be made there.
        r = d.inside("sh", "-c", 'mount --bind "$0" "$0" && '
                     'mount -o remount,bind,ro "$0"', state)
    else:
        r = d.inside("sh", "-c", 'dd if=/dev/zero of="$0/fill" bs=4k 2>/dev/null; '
                     'test -s "$0/fill"', state)
    assert r.returncode == 0, r.stderr
    for n in range(1, 6):
        write(run.path(n), incident(n))
    for n in range(1, 6):
        d.wait_for("Upload finished", file=run.path(n), timeout=10)
    time.sleep(1.5)
    # Told once for the whole spell, not once per file.
    warns = d.find("Failed to write status file")
    assert len(warns) == 1, d.output()
    assert warns[0][1]["level"] == "WARN"
    assert warns[0][1]["file"] == os.path.join(state, "status.json")
    assert ("read-only" if trouble == "read-only" else "no space") in warns[0][1]["error"]
    assert d.status_json(state)["delivered"] == 0

    r = d.inside(short, "status")
    out = r.stdout.decode()
    assert r.returncode == 0, r.stderr
    reason = {"read-only": "its file system is read-only",
              "full": "its file system is full"}[trouble]
    assert re.search(r"\n  Written:        \d+s ago\n  Not updated:    the daemon "
                     r"cannot write this file \(" + reason + r"\); its figures may be "
                     r"out of date\n  Pending:        0\n", out), out
    assert "  Delivered:      0\n" in out

    # Once the disk takes it again the file catches up by itself.
    r = d.inside("sh", "-c", 'umount "$0"' if trouble == "read-only"
                 else 'rm "$0/fill"', state)
    assert r.returncode == 0, r.stderr
    d.wait_for("Status file written again", timeout=10)
    assert d.status_json(state)["delivered"] == 5
    out = d.inside(short, "status").stdout.decode()
    assert "Not updated" not in out and "  Delivered:      5\n" in out, out
    assert len(d.find("Failed to write status file")) == 1
    run.stop(d)


def test_no_answer_gets_new_rounds(run):
    class Refused:  # nothing listens on the discard port
        url = "http://127.0.0.1:9"

        def requests(self):
            return []
    d = run.start(Refused())
    d.wait_for("Delivery journal started; files already present are not uploaded")
    write(run.path(5), incident(5))
    d.wait_for("Upload will be tried again later", file=run.path(5), round=2,
               timeout=ROUND1 + 10)
    d.wait_for("Starting new round of upload attempts", file=run.path(5), round=2,
               timeout=10)
    d.wait_for("Upload will be tried again later", file=run.path(5), round=3,
               timeout=ROUND1 + 10)
    run.stop(d)
    assert run.journal()[-1] == "retry"


def wait_journal(run, last, timeout=5):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if os.path.exists(os.path.join(run.state, "delivery.journal")):
            if run.journal() and run.journal()[-1] == last:
                return
        time.sleep(0.02)
    raise AssertionError(f"journal does not end with {last}: {run.journal()}")


def test_an_answer_starts_the_waiting_rounds_at_once(run):
    # 1 meets an outage and waits a minute for its next round; 2 is
    # delivered: the API answers again, so 1 need not wait.
    peer = run.peer({GENERIC: [{"status": 503}] * 5 + [{"status": 201}]})
    d = run.start(peer, round_pause=60, round_max=60)
    write(run.path(1), incident(1))
    d.wait_for("Upload will be tried again later", file=run.path(1), round=2,
               timeout=ROUND1 + 10)
    write(run.path(2), incident(2))
    delivered = d.wait_for("Upload finished", file=run.path(2), timeout=5)
    answered = d.wait_for(
        "API answers again; waiting files start their rounds now", timeout=5)
    assert answered[0][1]["files"] == 1
    started = d.wait_for("Starting new round of upload attempts",
                         file=run.path(1), round=2, timeout=5)
    assert started[0][0] - delivered[0][0] < 5
    d.wait_for("Upload finished", file=run.path(1), timeout=5)
    assert len(times(peer)) == 7
    run.stop(d)
    assert run.journal()[-2:] == ["delivered", "delivered"]


@pytest.mark.parametrize("answer,recorded,change", [
    (503, "retry", "touch"),
    (503, "retry", "write"),
    (400, "given-up", "touch"),
    (401, "refused", "touch"),
])
def test_a_file_not_delivered_is_sent_after_a_touch_or_a_new_version(
        run, answer, recorded, change):
    peer = run.peer({GENERIC: [{"status": answer}] * 5 + [{"status": 201}]})
    d = run.start(peer, round_pause=60, round_max=60)
    write(run.path(1), incident(1))
    d.wait_for("Failed to upload file after multiple retries", file=run.path(1),
               timeout=ROUND1 + 10)
    wait_journal(run, recorded)
    at = time.monotonic()
    if change == "touch":
        os.utime(run.path(1))
        d.wait_for("File touched; it will be uploaded", file=run.path(1))
    else:
        write(run.path(1), incident(1), mode="w")
    d.wait_for("Upload finished", file=run.path(1), timeout=5)
    t = times(peer)
    assert len(t) == 6
    # Sent once the file was quiet, as any written file.
    assert t[5] - at >= DURATIONS["debounce"] * 0.9, t[5] - at
    assert not d.find("Dropped new round: the file changed or is gone")
    # A touch of the delivered file sends nothing more.
    os.utime(run.path(1))
    time.sleep(DURATIONS["debounce"] + 1)
    assert len(times(peer)) == 6
    assert len(d.find("File touched; it will be uploaded")) == (
        1 if change == "touch" else 0)
    run.stop(d)
    assert run.journal()[-1] == "delivered"


def test_a_refused_file_is_sent_again_once_the_key_changes(run):
    # 401 five times under the first key; the receiver takes anything after.
    peer = run.peer({GENERIC: [{"status": 401}] * 5 + [{"status": 201}]})
    d = run.start(peer)
    write(run.path(1), incident(1))
    d.wait_for("Failed to upload file after multiple retries", file=run.path(1),
               timeout=ROUND1 + 10)
    d.wait_for("Copied failed file to quarantine", file=run.path(1), timeout=5)
    run.stop(d)
    assert run.journal()[-1] == "refused"
    with open(os.path.join(run.state, "delivery.journal")) as f:
        text = f.read()
    assert KEY not in text

    # The same key and address: nothing is sent again.
    d = run.start(peer)
    time.sleep(1)
    run.stop(d)
    assert len(times(peer)) == 5
    assert not d.find("Sending refused file again: the API key or address changed")

    d = run.start(peer, key="e2e-fixed-key-41b8")
    d.wait_for("Sending refused file again: the API key or address changed",
               file=run.path(1), round=2)
    d.wait_for("Upload finished", file=run.path(1), timeout=5)
    # A new round: the first round's copy goes once the file is delivered.
    d.wait_for("Removed quarantine copy of delivered file", file=run.path(1),
               timeout=5)
    assert ["Authorization", "Bearer e2e-fixed-key-41b8"] in (
        peer.requests()[-1]["headers"])
    run.stop(d)
    assert len(times(peer)) == 6
    assert run.journal()[-1] == "delivered"


@pytest.fixture
def wall_offset(sandbox, monkeypatch):
    """Preloads the library that moves the daemon's wall clock (and only
    its wall clock) by what the returned function writes, in days."""
    lib = os.path.join(os.environ.get("VORN_BUILD_DIR", ""), "vorn-wall-offset.so")
    if not os.path.exists(lib):
        pytest.fail(f"test build not made: {lib}")
    path = sandbox.path("wall-offset")
    os.makedirs(os.path.dirname(path), exist_ok=True)

    def set_days(days):
        with open(path + ".new", "w") as f:
            f.write(str(int(days * 86400 * 10**9)))
        os.replace(path + ".new", path)

    set_days(0)
    monkeypatch.setenv("LD_PRELOAD", lib)
    monkeypatch.setenv("VORN_TEST_WALL_OFFSET", path)
    return set_days


def day_of(record):
    return datetime.date.fromisoformat(record["time"][:10])


@pytest.mark.parametrize("before,after", [(-10, 0), (0, -10)])
def test_a_wall_clock_jump_does_not_end_the_rounds(run, wall_offset, before,
                                                  after):
    # A board without a real-time clock starts ten days behind and then gets
    # the network's time (or the other way round) while a file waits. The
    # span is 20 s, so a wall clock read across the jump would end it.
    wall_offset(before)
    peer = run.peer({GENERIC: [{"status": 503}] * 10 + [{"status": 201}]})
    d = run.start(peer, round_pause=1, round_max=1, round_span=20)
    write(run.path(1), incident(1))
    waiting = d.wait_for("Upload will be tried again later", file=run.path(1),
                         round=2, timeout=ROUND1 + 10)
    wall_offset(after)
    started = d.wait_for("Starting new round of upload attempts",
                         file=run.path(1), round=2, timeout=10)
    # The records show the jump: the daemon's wall clock did move.
    assert (day_of(started[0][1]) - day_of(waiting[0][1])).days in (
        after - before - 1, after - before, after - before + 1)
    d.wait_for("Upload will be tried again later", file=run.path(1), round=3,
               timeout=ROUND1 + 10)
    d.wait_for("Upload finished", file=run.path(1), timeout=ROUND1 + 10)
    assert not d.find("Stopped sending file again: rounds of attempts ran out")
    # Pauses did not move with the wall clock either.
    t = times(peer)
    assert 0.9 <= t[5] - t[4] <= 3, t
    run.stop(d)
    assert run.journal()[-1] == "delivered"
