"""What the real daemon does with uploads that cannot succeed as they stand,
and what it tells the operator: a redirect that would drop the body, an error
page longer than a log line should be, a watched name that is no regular
file, and quarantine copies that are never more readable than their source.
The receiver is tests/peers/http_peer.py on 127.0.0.1."""

import base64
import json
import os
import re
import signal
import socket
import stat
import time

import pytest

from daemon_run import GENERIC, DaemonRun, incident
from test_daemon import QUIET, write


@pytest.fixture
def run(sandbox, vorn):
    """Starts peers and daemons and stops them after the test."""

    class Run(DaemonRun):
        peer_lifetime = 60

    r = Run(sandbox, vorn)
    os.makedirs(r.pdfs)
    yield r
    r.close()


def redirect(status, to):
    return {"status": status, "headers": {"Location": to}}


# A body of 200,001 bytes whose 1 KiB cut falls inside a two-byte character.
LONG_BODY = "B" + "\u00e9" * 100000


# (name, answer to the upload, the first attempt's error, or None when the
# upload goes through by a second request to /moved)
ANSWERS = [
    ("301 to https", redirect(301, "https://127.0.0.1:{port}" + GENERIC),
     "redirect 301 to https://127.0.0.1:{port}" + GENERIC
     + " would drop the upload's body; set api_url to https://127.0.0.1:{port}"),
    ("302 to another host", redirect(302, "http://localhost:{port}" + GENERIC),
     "redirect 302 to http://localhost:{port}" + GENERIC
     + " would drop the upload's body; set api_url to http://localhost:{port}"),
    ("303 to a login page", redirect(303, "/login?next=/"),
     "redirect 303 to http://127.0.0.1:{port}/login?next=/"
     " would drop the upload's body; check api_url"),
    ("307 is followed with the body", redirect(307, "/moved"), None),
    ("308 is followed with the body", redirect(308, "/moved"), None),
    ("500 with a 200 KiB body", {"status": 500, "body": LONG_BODY},
     "HTTP Error: status code 500, body: B" + "\u00e9" * 511
     + "\u2026 (198978 more bytes)"),
]


@pytest.mark.parametrize("name,answer,error", ANSWERS, ids=[a[0] for a in ANSWERS])
def test_first_answer_to_an_upload(run, name, answer, error):
    peer = run.peer({GENERIC: [answer], "/moved": [{"status": 201}]})
    port = peer.url.rsplit(":", 1)[1]
    d = run.start(peer)
    f = os.path.join(run.jsons, "1.json")
    write(f, incident(1))
    if error is None:
        d.wait_for("Upload finished", file=f, status="uploaded")
        reqs = peer.requests()
        assert [(r["method"], r["path"]) for r in reqs] == [
            ("POST", GENERIC), ("POST", "/moved")]
        assert reqs[0]["body_b64"] == reqs[1]["body_b64"] != ""
        return
    # Two attempts: the retries go on as for any failure.
    got = d.wait_for("Upload attempt failed", count=2, file=f)
    assert [r["error"] for _, r in got[:2]] == [error.replace("{port}", port)] * 2
    assert not d.find("File sent successfully")
    assert not d.find("Upload finished")
    # Nothing went anywhere but the upload's own address, and only as a POST.
    assert {(r["method"], r["path"]) for r in peer.requests()} == {("POST", GENERIC)}
    # Every record is one short line of valid UTF-8, whatever the answer.
    for line in d.raw.splitlines():
        assert len(line) < 4096, line[:200]
        assert "\ufffd" not in line.decode("utf-8")


def test_what_is_no_regular_file_is_named_once_and_never_sent(run, sandbox):
    peer = run.peer({"*": [{"status": 201}]})
    d = run.start(peer, pdf_dir=run.pdfs, quarantine_dir=run.quarantine,
                  state_dir=run.state)
    d.wait_for("Delivery journal started; files already present are not uploaded")
    secret = sandbox.path("secret")
    write(secret, "root:secret")
    kinds = {}

    def j(name):
        return os.path.join(run.jsons, name)

    def p(name):
        return os.path.join(run.pdfs, name)

    os.mkdir(j("dir.json"))
    kinds[j("dir.json")] = "directory"
    os.mkfifo(j("fifo.json"))
    kinds[j("fifo.json")] = "FIFO"
    os.mkfifo(p("2_fifo.pdf"))
    kinds[p("2_fifo.pdf")] = "FIFO"
    os.symlink(secret, j("link.json"))
    kinds[j("link.json")] = "symbolic link"
    os.symlink(secret, p("3_link.pdf"))
    kinds[p("3_link.pdf")] = "symbolic link"
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.bind(j("sock.json"))
    kinds[j("sock.json")] = "socket"
    try:  # the null device's numbers: opening it would do no harm either
        os.mknod(p("4_dev.pdf"), stat.S_IFCHR | 0o600, os.makedev(1, 3))
        kinds[p("4_dev.pdf")] = "character device"
    except PermissionError:
        pass  # a container without CAP_MKNOD
    # A regular file beside them goes through: no worker is blocked.
    write(j("ok.json"), incident(1))
    try:
        d.wait_for("Upload finished", file=j("ok.json"))
        for path, kind in kinds.items():
            d.wait_for("Not a regular file, not uploaded", file=path)
        # Past the first pause a failed attempt would have been retried.
        time.sleep(1.5)
        for path, kind in kinds.items():
            recs = [r for _, r in d.find("Not a regular file, not uploaded", file=path)]
            assert recs == [{**recs[0], "level": "WARN", "file": path, "kind": kind,
                             "status": "skipped"}]
            assert list(recs[0])[3:] == ["file", "kind", "status"]
            mine = {r["msg"] for _, r in d.records if r.get("file") == path}
            assert mine <= {"File event detected", "Debouncer: event triggered",
                            "Not a regular file, not uploaded"}, mine
        assert not d.find("Upload attempt failed")
        assert not os.path.exists(run.quarantine) or os.listdir(run.quarantine) == []
        assert "root:secret" not in d.output()

        # A regular file under a name that was a FIFO is sent as usual.
        os.remove(j("fifo.json"))
        write(j("fifo.json"), incident(2))
        d.wait_for("Upload finished", file=j("fifo.json"))
    finally:
        sock.close()
    os.kill(d.proc.pid, signal.SIGTERM)
    assert d.wait_exit() == 0
    assert not d.find("Upload cancelled")  # every skipped task had ended

    sent = [re.search(r"incident (\d+)", base64.b64decode(r["body_b64"]).decode())[1]
            for r in peer.requests()]
    assert sorted(sent) == ["1", "2"]
    with open(os.path.join(run.state, "delivery.journal")) as f:
        lines = [l for l in f if not l.startswith("#")]
    journaled = sorted(l.split('"')[1] for l in lines)
    assert journaled == [j("fifo.json"), j("ok.json")], lines
    assert all(l.startswith("delivered ") for l in lines), lines


def test_quarantine_copies_are_never_more_readable_than_their_source(run, quick_retries):
    # Every attempt is redirected, so each file fails five times and is copied
    # into quarantine.
    run.program = quick_retries
    peer = run.peer({GENERIC: [redirect(301, "https://127.0.0.1:{port}" + GENERIC)]})
    port = peer.url.rsplit(":", 1)[1]
    d = run.start(peer, quarantine_dir=run.quarantine)
    mask = os.umask(0)
    os.umask(mask)
    modes = {0o600: 0o600, 0o640: 0o640, 0o644: 0o644, 0o666: 0o644,
             0o755: 0o644, 0o400: 0o400}
    for n, mode in enumerate(modes):
        f = os.path.join(run.jsons, f"{n}.json")
        write(f, incident(n))
        os.chmod(f, mode)
    for n, (mode, want) in enumerate(modes.items()):
        f = os.path.join(run.jsons, f"{n}.json")
        _, rec = d.wait_for("Copied failed file to quarantine", file=f,
                            timeout=QUIET + 15)[0]
        assert rec["status"] == "failed_quarantined_copy"
        got = stat.S_IMODE(os.stat(rec["dest"]).st_mode)
        assert got == want & ~mask, (oct(mode), oct(got))
        errors = [r["error"] for _, r in d.find("Upload attempt failed", file=f)]
        assert errors == [f"redirect 301 to https://127.0.0.1:{port}{GENERIC} would "
                          f"drop the upload's body; set api_url to "
                          f"https://127.0.0.1:{port}"] * 5
    reqs = peer.requests()
    assert len(reqs) == 5 * len(modes)
    assert {r["method"] for r in reqs} == {"POST"}


def test_a_quarantine_copy_never_replaces_another_version(run, quick_retries):
    run.program = quick_retries
    # The quarantine already holds copies from earlier failures: another
    # version of 1.json, this very 2.json, and two other versions of 3.json.
    peer = run.peer({GENERIC: [{"status": 500}]})
    os.makedirs(run.quarantine)
    q = lambda name: os.path.join(run.quarantine, name)
    earlier = {"1.json": incident(100), "2.json": incident(2),
               "3.json": incident(300), "3-2.json": incident(301)}
    for name, body in earlier.items():
        write(q(name), body)
    d = run.start(peer, quarantine_dir=run.quarantine)
    for n in (1, 2, 3):
        write(os.path.join(run.jsons, f"{n}.json"), incident(n))
    got = {}
    for n in (1, 2, 3):
        f = os.path.join(run.jsons, f"{n}.json")
        msg = "Identical copy already in quarantine" if n == 2 else \
            "Copied failed file to quarantine"
        _, got[n] = d.wait_for(msg, file=f, timeout=QUIET + 15)[0]
        assert got[n]["status"] == "failed_quarantined_copy"
    assert got[1]["dest"] == q("1-2.json")
    assert got[1]["name_taken_by_other_version"] == q("1.json")
    assert got[2]["dest"] == q("2.json") and "name_taken_by_other_version" not in got[2]
    assert got[3]["dest"] == q("3-3.json")
    assert got[3]["name_taken_by_other_version"] == q("3.json")
    # Every earlier copy as it was, each new version once, nothing else.
    with open(q("1-2.json")) as f1, open(q("3-3.json")) as f3:
        assert (f1.read(), f3.read()) == (incident(1), incident(3))
    for name, body in earlier.items():
        with open(q(name)) as f:
            assert f.read() == body, name
    assert sorted(os.listdir(run.quarantine)) == sorted([*earlier, "1-2.json", "3-3.json"])
