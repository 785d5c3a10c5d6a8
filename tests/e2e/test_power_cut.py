"""Power cuts, end to end. The program runs under libvorn_write_recorder.so,
which logs every write, sync, rename and removal in the directories a test
names; cut_model.py then builds, for a cut after each logged operation, what
the disk would hold: nothing unsynced ("lost"), every name change but no
unsynced byte ("renamed"), everything ("kept"), and seeded random prefixes
with the last write torn at a random byte ("torn").

The daemon (vorn-connect-short, state_dir and a quarantine directory set)
delivers files to a recording server, gives up PDFs the server refuses,
stops and starts again. At every cut, offline:

- once the first start has said the files present are not uploaded, the
  journal exists (else a start would take every file present as seen);
- the journal holds every record that was synced, and every outcome told
  well over a batch interval before the cut ("settled");
- status.json and each quarantine copy are whole: a version the daemon wrote
  completely, or absent if none had reached the disk yet; a given-up file's
  copy stays once it was settled;

and on each distinct journal state (all of them in the full run, a seeded
sample in the quick tier, half of it with a torn last record) a daemon
started without the recorder:

- starts, with at most one WARN for a damaged journal and no ERROR;
- sends every file present at the cut that its journal does not show
  finished, and no other; the files present at the first start never.

`config` and `update` run under the recorder too: at every cut the
configuration and the program are the old file or the new one, and the new
one once the command has ended.

VORN_POWER_CUTS=full (set by scripts/test) restarts on every state;
VORN_POWER_CUT_SEED repeats a run's random choices (the seed is printed).
Each failure names its cut ("cut N/variant/seed"); a failing run keeps its
log as power-cut.log in the build directory.
"""
import json
import os
import random
import shutil
import signal
import time
import zlib

import pytest

from cut_model import Disk, parse
from daemon_run import GENERIC, DaemonRun, incident
from test_daemon import Daemon
# The update test's registry and board, as fixtures of this file.
from test_update import (INSTALLED, OLD_BUILD, TMP, machine, pki, testkey,  # noqa: F401
                         publish, registry, update)

PDF = "/api/inicdent/pdf"
DURATIONS = "debounce=0.1,attempt_pause=0.01,status_interval=0.05"
FULL = os.environ.get("VORN_POWER_CUTS") == "full"
TORN_DRAWS = 4 if FULL else 1
QUICK_RESTARTS = 20


@pytest.fixture
def build():
    d = os.environ.get("VORN_BUILD_DIR", "")
    paths = {"short": os.path.join(d, "vorn-connect-short"),
             "recorder": os.path.join(d, "libvorn_write_recorder.so")}
    for p in paths.values():
        if not os.path.exists(p):
            pytest.fail(f"test build not made: {p}")
    return paths


def write_synced(path, data):
    with open(path, "wb") as f:
        f.write(data)
        f.flush()
        os.fsync(f.fileno())


def identity(path):
    st = os.stat(path)
    return (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns)


def finished(journal):
    """Identities with an intact final record in a journal's text."""
    done = set()
    for line in journal.split(b"\n")[:-1]:
        if line.startswith(b"#") or b" " not in line:
            continue
        body, crc = line.rsplit(b" ", 1)
        if crc != b"%08x" % zlib.crc32(body):
            continue
        f = body.split(b" ")
        if f[0] in (b"delivered", b"given-up", b"seen"):
            done.add(tuple(int(x) for x in f[1:5]))
    return done


class Recording:
    """One recorded life of the daemon: a first start (with files present or
    none), files delivered and a PDF given up (quarantined), a stop, a second start
    (which compacts the journal) and more of the same."""

    def __init__(self, sandbox, build, baseline):
        self.baseline = baseline
        self.run = DaemonRun(sandbox, build["short"])
        self.short, self.recorder = build["short"], build["recorder"]
        r = self.run
        for d in (r.pdfs, r.quarantine, r.state):
            os.makedirs(d)
        self.stash = sandbox.path("stash")
        os.makedirs(self.stash)
        self.log = sandbox.path("cut.log")
        self.files = {}  # watched path -> content

    def mark(self, text):
        with open(self.log, "ab") as f:
            f.write(f"M {text}\n".encode())

    def add(self, path, data, mark=True):
        # Marked before it exists: a cut before the mark never saw it.
        if mark:
            self.mark(f"file {path}")
        write_synced(path, data)
        os.link(path, os.path.join(self.stash, os.path.basename(path)))
        self.files[path] = data

    def settle(self, paths):
        # Their outcomes were told: a journal that keeps its promise has them
        # on the disk within a batch interval (10 ms). Waited for (up to 5 s,
        # for a loaded machine), then marked in any case, so that one that
        # never syncs them is caught at the cuts after the mark.
        journal = os.path.join(self.run.state, "delivery.journal")
        ids = {identity(p) for p in paths}
        end = time.monotonic() + 5
        while time.monotonic() < end:
            disk = Disk()
            for op in parse(self.log):
                if op[0] != "M":
                    disk.apply(op)
            if ids <= finished(disk.durable(journal) or b""):
                break
            time.sleep(0.05)
        for p in paths:
            self.mark(f"settled {p}")

    def config(self, peer):
        return self.run.config(peer, pdf_dir=self.run.pdfs,
                               quarantine_dir=self.run.quarantine,
                               state_dir=self.run.state)

    def daemon(self, peer, recorded):
        argv = ["env", f"VORN_TEST_DURATIONS={DURATIONS}"]
        if recorded:
            argv += [f"LD_PRELOAD={self.recorder}", f"VORN_RECORD_LOG={self.log}",
                     f"VORN_RECORD_DIRS={self.run.state}:{self.run.quarantine}"]
        d = Daemon(self.run.sandbox, self.short, self.config(peer),
                   argv=argv + [self.short, "daemon"])
        self.run.made.append(d)
        return d

    def pdf(self, n):
        return os.path.join(self.run.pdfs, f"{1000 + n}_report.pdf")

    def life(self):
        r = self.run
        peer = r.peer({GENERIC: [{"status": 201}], PDF: [{"status": 400}]})
        for n in range(1, 1 + self.baseline):
            self.add(r.path(n), incident(n).encode(), mark=False)
        n = 3
        for start in range(2):
            d = self.daemon(peer, recorded=True)
            d.wait_for("File watcher started", timeout=10)
            if start == 0:
                d.wait_for("Delivery journal started; files already present "
                           "are not uploaded")
                self.mark("started")
            for k in range(4):
                # One file, then a burst of two within one batch interval.
                burst = [r.path(n)] if k != 1 else [r.path(n), r.path(n + 1)]
                for p in burst:
                    self.add(p, incident(n).encode())
                    n += 1
                for p in burst:
                    d.wait_for("Upload finished", file=p, timeout=10)
                self.settle(burst)
            pdf = self.pdf(start)
            self.add(pdf, (b"%%PDF-1.4 report %d\n" % start) * 50)
            d.wait_for("Copied failed file to quarantine", file=pdf, timeout=10)
            d.wait_for("Failed to upload file after multiple retries", file=pdf)
            self.settle([pdf])
            self.mark(f"quarantined {pdf}")
            r.stop(d)
        peer.close()


@pytest.fixture(params=[2, 0], ids=["files-present", "empty"])
def recording(request, sandbox, build):
    """The first start finds two files present, or none (its journal then
    holds only its header when it takes its name)."""
    rec = Recording(sandbox, build, request.param)
    yield rec
    rec.run.close()


def journal_failures(name, journal, started, settled, synced):
    """What a cut's journal must hold: once the first start has said the files
    present are not uploaded, a journal; in it, every record that was synced
    and every outcome told well before the cut (settled)."""
    if journal is None:
        # A start would be a first start and take every file present as
        # seen: those not yet delivered would never be sent.
        return [f"{name}: the journal is gone"] if started else []
    done = finished(journal)
    ids = {identity(p) for p in settled}
    out = []
    if not ids <= done:
        out.append(f"{name}: settled outcomes missing from the journal: "
                   f"{len(ids - done)} of {len(ids)}")
    if not finished(synced or b"") <= done:
        out.append(f"{name}: synced journal records missing")
    return out


def whole_file_failures(ops, watched_content, quarantine, status):
    """Checks every cut's status.json and quarantine copies; returns the
    failures and the cut states that need a daemon started on them."""
    seed = int(os.environ.get("VORN_POWER_CUT_SEED", random.randrange(1 << 30)))
    print(f"power cut seed {seed} (VORN_POWER_CUT_SEED={seed} repeats it)")
    rng = random.Random(seed)
    disk = Disk()
    versions = {status: set()}
    copies = {}  # quarantine copy -> its file
    for path, data in watched_content.items():
        copy = os.path.join(quarantine, os.path.basename(path))
        versions[copy] = {data}
        copies[copy] = path
    journal = os.path.join(os.path.dirname(status), "delivery.journal")
    ever_durable = set()
    present, settled, quarantined, started = set(), set(), set(), False
    failures, states = [], {}
    for i, op in enumerate(ops):
        if op[0] == "M":
            what, _, path = op[1].partition(" ")
            if what == "started":
                started = True
            elif what == "file":
                present.add(path)
            elif what == "quarantined":
                quarantined.add(path)
            else:
                settled.add(path)
            continue
        disk.apply(op)
        if op[0] == "R" and op[3] in versions and op[3] == status:
            versions[status].add(disk.inodes[disk.names[status]].current())
        variants = ["lost", "renamed", "kept"] + ["torn"] * TORN_DRAWS
        for j, v in enumerate(variants):
            name = f"cut {i + 1}/{v}{j - 3 if v == 'torn' else ''}/seed {seed}"
            state = disk.cut(v, rng)
            for path, allowed in versions.items():
                if path not in state and copies.get(path) in quarantined:
                    # Given up (and so never sent again) long enough ago:
                    # its copy is all the operator has.
                    failures.append(f"{name}: {path} missing after its file was "
                                    "given up")
                if path in state:
                    if state[path] not in allowed:
                        failures.append(f"{name}: {path} holds {state[path][:80]!r} "
                                        f"({len(state[path])} bytes), not a whole version")
                elif path in ever_durable:
                    failures.append(f"{name}: {path} vanished")
            failures += journal_failures(name, state.get(journal), started,
                                         settled, disk.durable(journal))
            key = (tuple(sorted((p, c if "delivery.journal" in p else b"")
                                for p, c in state.items())),
                   tuple(sorted(present)), started)
            states.setdefault(key, (name, state, set(present), started))
        for path in versions:
            if disk.durable(path) is not None:
                ever_durable.add(path)
    return failures, list(states.values()), rng


def restart_failures(rec, peer, case):
    name, state, present, started = case
    r = rec.run
    first = {r.path(n) for n in range(1, 1 + rec.baseline)}
    # The disk as the cut left it: the state directory, the quarantine
    # directory, and the watched files that existed (the same inodes).
    for d in (r.state, r.quarantine):
        for e in os.listdir(d):
            os.unlink(os.path.join(d, e))
    for path, content in state.items():
        with open(path, "wb") as f:
            f.write(content)
    for path in rec.files:
        if os.path.exists(path):
            os.unlink(path)
        if path in present or path in first:
            os.link(os.path.join(rec.stash, os.path.basename(path)), path)
    journal = state.get(os.path.join(r.state, "delivery.journal"))
    failures = []
    if journal is None:
        # Another first start: the files present are taken as seen.
        expected = set()
    else:
        done = finished(journal)
        expected = {p for p in rec.files
                    if os.path.exists(p) and identity(p) not in done}
    if started and expected & first:
        failures.append(f"{name}: the files present at the first start would be "
                        f"sent (journal {journal[:200]!r})")
    d = rec.daemon(peer, recorded=False)
    status = os.path.join(r.state, "status.json")
    end = time.monotonic() + 15
    pid_seen = False
    while time.monotonic() < end and d.proc.poll() is None and not pid_seen:
        try:
            with open(status) as f:
                pid_seen = json.load(f).get("pid") == d.proc.pid
        except (OSError, ValueError):
            pass
        time.sleep(0.02)
    if not pid_seen:
        d.close()
        return failures + [f"{name}: the daemon did not start:\n{d.output()}"]
    for p in expected:
        try:
            d.wait_for("Upload finished", file=p, timeout=10)
        except AssertionError:
            failures.append(f"{name}: {p} not sent after the restart")
    os.kill(d.proc.pid, signal.SIGTERM)
    rc = d.wait_exit()
    caught = {rec_["file"] for _, rec_ in d.records if rec_["msg"] == "Catching up on file"}
    if caught != expected:
        failures.append(f"{name}: caught up on {sorted(caught)}, expected "
                        f"{sorted(expected)}")
    warns = d.find("Skipped damaged delivery journal records")
    errors = [rec_ for _, rec_ in d.records if rec_["level"] == "ERROR"]
    if rc != 0 or len(warns) > 1 or errors:
        failures.append(f"{name}: exit {rc}, {len(warns)} damaged-journal "
                        f"WARNs, errors {errors}")
    return failures


def test_power_cut_at_every_operation(recording):
    rec = recording
    r = rec.run
    rec.life()
    ops = parse(rec.log)
    writes = sum(1 for op in ops if op[0] == "W")
    status = os.path.join(r.state, "status.json")
    failures, states, rng = whole_file_failures(ops, rec.files, r.quarantine, status)
    cuts = sum(1 for op in ops if op[0] != "M")
    if not FULL and len(states) > QUICK_RESTARTS:
        # Half of them where the journal ends in a torn record, when there
        # are such.
        journal = os.path.join(r.state, "delivery.journal")
        torn = [c for c in states if not c[1].get(journal, b"\n").endswith(b"\n")]
        rest = [c for c in states if c not in torn]
        pick = rng.sample(torn, min(len(torn), QUICK_RESTARTS // 2))
        states = pick + rng.sample(rest, min(len(rest), QUICK_RESTARTS - len(pick)))
    print(f"{cuts} cut points ({writes} writes), {len(states)} daemon restarts")
    peer = r.peer({"*": [{"status": 201}]}, lifetime=900)
    for case in states:
        failures += restart_failures(rec, peer, case)
    if failures:
        kept = os.path.join(os.environ.get("VORN_BUILD_DIR", "."), "power-cut.log")
        shutil.copyfile(rec.log, kept)
        with open(kept + ".failures", "w") as f:
            f.write("\n".join(failures) + "\n")
        pytest.fail(f"{len(failures)} failures; log kept at {kept}\n"
                    + "\n".join(failures[:30]))


def replaced_failures(log, path, old, new, outside=None):
    """A file replaced by a command, at every cut: the old content or the
    new one, never anything else; and the new one once the command ended."""
    ops = parse(log)
    disk = Disk({path: old}, outside)
    failures = []
    cuts = [op for op in ops if op[0] != "M"]
    for i, op in enumerate(cuts):
        disk.apply(op)
        for v in ("lost", "renamed", "kept", "torn"):
            state = disk.cut(v, random.Random(i))
            if state.get(path) not in (old, new):
                got = state.get(path)
                failures.append(f"cut {i + 1}/{v}: {path} holds "
                                f"{None if got is None else got[:60]!r}")
    if disk.cut("lost").get(path) != new:
        failures.append(f"{path} is not on the disk when the command ends")
    print(f"{path}: {len(cuts)} cut points")
    return failures, len(cuts)


def recorded(build, log, dirs):
    return ["env", f"LD_PRELOAD={build['recorder']}", f"VORN_RECORD_LOG={log}",
            f"VORN_RECORD_DIRS={dirs}"]


def test_saved_configuration_is_whole_at_every_cut(sandbox, vorn, build):
    path = "/etc/halvex-vorn-connect.json"
    jsons = sandbox.path("jsons")
    os.makedirs(jsons)
    old = json.dumps({"api_key": "k", "api_url": "http://127.0.0.1:9",
                      "pdf_dir": "", "json_dir": jsons, "quarantine_dir": ""}).encode()
    sandbox.write(path, old, mode=0o600)
    log = sandbox.path("config.log")
    r = sandbox.run(recorded(build, log, "/etc") + [vorn, "config"],
                    input="http://127.0.0.1:8\n\n\n\n\n")
    assert r.returncode == 0, r.stdout + r.stderr
    new = sandbox.read(path)
    assert new != old and b"127.0.0.1:8" in new
    failures, cuts = replaced_failures(log, path, old, new)
    assert cuts >= 5 and not failures, "\n".join(failures[:30])


def test_replaced_program_is_whole_at_every_cut(testkey, machine, registry, tmp_path,
                                                build):
    sb = machine
    new = b"#!/bin/sh\necho build v1.2.3\n" + os.urandom(16384)
    publish(registry, tmp_path, "v1.2.3", new)
    os.makedirs(sb.path(), exist_ok=True)
    log = sb.path("update.log")
    update(sb, testkey, "--version", "v1.2.3",
           wrap=recorded(build, log, os.path.dirname(INSTALLED)))
    assert sb.read(INSTALLED) == new
    # curl writes the download with stdio, which the recorder does not see.
    failures, cuts = replaced_failures(log, INSTALLED, OLD_BUILD, new, {TMP: new})
    assert cuts >= 3 and not failures, "\n".join(failures[:30])
