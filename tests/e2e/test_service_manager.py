"""What the daemon tells the service manager, and what `status` tells the
operator: readiness, watchdog and stop notifications over a real datagram
socket, syslog priorities only when standard output is the journal's
stream, and the delivery summary `status` reads from status.json (with the
recording systemctl stand-in in front of it)."""

import datetime
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import time

import pytest

from stand_ins import recorder

KEY = "e2e-secret-key-7f3a9c"
CONFIG = "/etc/halvex-vorn-connect.json"
SYSTEMCTL_SAYS = b"systemctl says status vorn-connect.service\n"


def write_config(sb, jsons, state_dir=None):
    cfg = {"api_key": KEY, "api_url": "http://127.0.0.1:9", "pdf_dir": "",
           "json_dir": jsons, "quarantine_dir": ""}
    if state_dir is not None:
        cfg["state_dir"] = state_dir
    sb.write(CONFIG, json.dumps(cfg), mode=0o600)


# -- notifications ------------------------------------------------------------


class Manager:
    """A notification socket like systemd's: datagrams with the sender's
    credentials, read as they come."""

    def __init__(self, name):
        self.name = name
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
        self.sock.bind("\0" + name[1:] if name.startswith("@") else name)
        self.got = []  # (monotonic time, sender pid, text)

    def collect(self, until, timeout):
        """Reads until until(self.got) holds or timeout seconds pass."""
        end = time.monotonic() + timeout
        while not until(self.got) and time.monotonic() < end:
            self.sock.settimeout(max(0.01, end - time.monotonic()))
            try:
                msg, anc, _, _ = self.sock.recvmsg(4096, socket.CMSG_SPACE(12))
            except socket.timeout:
                continue
            pid = None
            for level, kind, data in anc:
                if level == socket.SOL_SOCKET and kind == socket.SCM_CREDENTIALS:
                    pid = struct.unpack("iII", data[:12])[0]
            self.got.append((time.monotonic(), pid, msg.decode()))
        return self.got

    def texts(self):
        return [t for _, _, t in self.got]

    def close(self):
        self.sock.close()


def has(text, n=1):
    return lambda got: sum(1 for _, _, t in got if t == text) >= n


@pytest.mark.parametrize("abstract", [False, True], ids=["path", "abstract"])
def test_ready_watchdog_and_stopping_reach_the_manager(sandbox, vorn, abstract):
    sb = sandbox
    jsons = sb.path("jsons")
    os.makedirs(jsons)
    write_config(sb, jsons)
    name = f"@vorn-e2e-notify-{os.getpid()}" if abstract else sb.path("notify")
    manager = Manager(name)
    # 0.4 s: a ping every 0.1 s.
    proc = sb.popen([vorn, "daemon"], env={"NOTIFY_SOCKET": name, "WATCHDOG_USEC": "400000"})
    try:
        manager.collect(has("READY=1"), 10)
        ready = [t for t, _, m in manager.got if m == "READY=1"]
        assert ready, manager.texts()
        manager.collect(has("WATCHDOG=1", 6), 5)
        pings = [t for t, _, m in manager.got if m == "WATCHDOG=1"]
        assert len(pings) >= 6, manager.texts()
        gaps = [b - a for a, b in zip([ready[0]] + pings, pings)]
        # At least twice per period, with room for a loaded machine.
        assert max(gaps) < 0.2 + 0.15, gaps
        proc.send_signal(signal.SIGTERM)
        manager.collect(has("STOPPING=1"), 10)
        assert proc.wait(timeout=10) == 0
        texts = manager.texts()
        assert texts[0] == "READY=1" and texts.count("READY=1") == 1, texts
        assert "STOPPING=1" in texts
        assert set(texts) == {"READY=1", "WATCHDOG=1", "STOPPING=1"}, texts
        # systemd takes notifications only from the main process (unshare
        # and bash exec into the daemon, so it keeps Popen's pid).
        assert {pid for _, pid, _ in manager.got} == {proc.pid}
        # READY comes after the watches are in place.
        out = proc.stdout.read().decode()
        assert '"msg":"File watcher started"' in out
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=10)
        manager.close()


@pytest.mark.parametrize("extra", [
    {"WATCHDOG_USEC": "400000", "WATCHDOG_PID": "1"},  # another process's
    {},  # no watchdog configured
], ids=["other-pid", "none"])
def test_no_pings_when_the_watchdog_is_not_ours(sandbox, vorn, extra):
    sb = sandbox
    jsons = sb.path("jsons")
    os.makedirs(jsons)
    write_config(sb, jsons)
    manager = Manager(sb.path("notify"))
    proc = sb.popen([vorn, "daemon"], env={"NOTIFY_SOCKET": manager.name, **extra})
    try:
        manager.collect(has("READY=1"), 10)
        manager.collect(has("WATCHDOG=1"), 1.0)
        proc.send_signal(signal.SIGTERM)
        manager.collect(has("STOPPING=1"), 10)
        assert proc.wait(timeout=10) == 0
        assert manager.texts() == ["READY=1", "STOPPING=1"]
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=10)
        manager.close()


# -- priorities for journald --------------------------------------------------


def test_priority_prefix_only_on_the_journal_stream(sandbox, vorn):
    """The daemon cannot find its configuration: one INFO and one ERROR
    record, then status 1."""
    sb = sandbox
    out_path = sb.path("stdout")
    os.makedirs(os.path.dirname(out_path), exist_ok=True)
    plain = None
    for case in ("same inode", "other inode", "unset", "garbage"):
        with open(out_path, "wb") as out:
            st = os.fstat(out.fileno())
            stream = {"same inode": f"{st.st_dev}:{st.st_ino}",
                      "other inode": f"{st.st_dev}:{st.st_ino + 1}",
                      "garbage": f"{st.st_dev}:{st.st_ino}x"}.get(case)
            env = {"JOURNAL_STREAM": stream} if stream else {}
            proc = sb.popen([vorn, "daemon"], env=env, stdout=out)
            assert proc.wait(timeout=10) == 1, case
        lines = open(out_path, "rb").read().splitlines()
        assert len(lines) == 2, (case, lines)
        if case == "same inode":
            assert [l[:3] for l in lines] == [b"<6>", b"<3>"], lines
            records = [json.loads(l[3:]) for l in lines]
            assert [r["level"] for r in records] == ["INFO", "ERROR"]
            continue
        assert all(l.startswith(b'{"time":"') for l in lines), (case, lines)
        # Byte for byte the same lines apart from the time.
        shape = [l[l.index(b'"level"'):] for l in lines]
        assert plain is None or shape == plain, case
        plain = shape


# -- status -------------------------------------------------------------------


def rfc3339_ago(seconds):
    """A time seconds ago in the daemon's format: local time with offset."""
    t = datetime.datetime.now().astimezone() - datetime.timedelta(seconds=seconds)
    return t.isoformat()


@pytest.fixture
def status_env(sandbox):
    sb = sandbox
    recorder(sb, "systemctl", 'echo "systemctl says $*"; exit 3')
    jsons = sb.path("jsons")
    state = sb.path("state")
    os.makedirs(jsons)
    os.makedirs(state)
    return sb, jsons, state


@pytest.fixture
def live_daemon_pid(sandbox):
    """A running process whose name is vorn-connect, as the daemon's is."""
    d = sandbox.path("fake-bin")
    os.makedirs(d)
    prog = os.path.join(d, "vorn-connect")
    shutil.copy(shutil.which("sleep"), prog)
    proc = subprocess.Popen([prog, "60"])
    yield proc.pid
    proc.kill()
    proc.wait(timeout=10)


def status_json(pid, version):
    return json.dumps({
        "version": version, "pid": pid, "started": rfc3339_ago(3 * 86400),
        "pending": 3, "delivered": 120, "given_up": 2,
        "oldest_pending": rfc3339_ago(3 * 3600 + 30 * 60 + 10),
        "last_delivery": rfc3339_ago(2 * 86400 + 5 * 3600 + 60),
        "last_failure": {"time": rfc3339_ago(3600 + 20), "file": "/srv/jsons/a.json",
                         "error": 'POST "http://api/x": 503 Service Unavailable'},
    })


def program_version(vorn):
    out = subprocess.run([vorn, "version"], capture_output=True, timeout=10).stdout
    return out.split(b"Version: ")[1].split(b"\n")[0].decode()


def test_status_without_state_dir_is_unchanged(status_env, vorn):
    sb, jsons, state = status_env
    with open(os.path.join(state, "status.json"), "w") as f:
        f.write(status_json(1, "v0"))
    for cfg in ("none", "no state_dir", "blank state_dir"):
        if cfg == "none":
            sb.remove(CONFIG)
        else:
            write_config(sb, jsons, None if cfg == "no state_dir" else "  ")
        r = sb.run([vorn, "status"])
        assert (r.returncode, r.stdout, r.stderr) == (0, SYSTEMCTL_SAYS, b""), cfg


def test_status_summarises_status_json(status_env, vorn, live_daemon_pid):
    sb, jsons, state = status_env
    write_config(sb, jsons, state + "/")
    path = os.path.join(state, "status.json")
    ours = program_version(vorn)
    summary = (f"Delivery status ({path}):\n"
               "  Written:        2h00m ago\n"
               "  Pending:        3, the oldest seen 3h30m ago\n"
               "  Delivered:      120\n"
               "  Given up:       2\n"
               "  Last delivery:  2d05h ago\n"
               "  Last failure:   1h00m ago, /srv/jsons/a.json: "
               'POST "http://api/x": 503 Service Unavailable\n')
    stale_pid = 2 ** 22 + 1  # above pid_max's default ceiling: never running
    cases = [
        ("fresh", status_json(live_daemon_pid, ours), summary),
        ("older daemon", status_json(live_daemon_pid, "v0.0.1"),
         summary + f"  Daemon version: v0.0.1 (the program on disk is {ours}; "
                   "restart the service to run it)\n"),
        ("stale", status_json(stale_pid, ours),
         summary.replace("):\n", "):\n  Stale: its daemon (pid "
                         f"{stale_pid}) is not running; the figures are from "
                         "its last write.\n", 1)),
        # A live pid that is not this program's (reused after the daemon ended).
        ("pid reused", status_json(os.getpid(), ours),
         summary.replace("):\n", "):\n  Stale: its daemon (pid "
                         f"{os.getpid()}) is not running; the figures are from "
                         "its last write.\n", 1)),
        ("missing", None,
         f"Delivery status: {path} does not exist; the daemon writes it while it runs.\n"),
        ("damaged", '{"version":"v0.0.7","pid":12',
         f"Delivery status: {path} is unreadable: unexpected end of JSON input\n"),
        ("wrong shape", '{"version":"v0.0.7","pid":1,"pending":"3"}',
         f"Delivery status: {path} is unreadable: \"pending\" is not a whole number\n"),
    ]
    for name, content, want in cases:
        if content is None:
            if os.path.exists(path):
                os.unlink(path)
        else:
            with open(path, "w") as f:
                f.write(content)
            two_hours_ago = time.time() - 2 * 3600 - 10
            os.utime(path, (two_hours_ago, two_hours_ago))
        r = sb.run([vorn, "status"])
        assert (r.returncode, r.stderr) == (0, b""), name
        assert r.stdout.decode() == SYSTEMCTL_SAYS.decode() + "\n" + want, name

    # A huge file (here sparse) is judged on its first bytes, not read whole.
    os.truncate(path, 64 << 30)
    r = sb.run([vorn, "status"], timeout=10)
    assert (r.returncode, r.stderr, r.stdout.decode()) == (
        0, b"", SYSTEMCTL_SAYS.decode() + f"\nDelivery status: {path} is "
        "unreadable: too large\n")
    os.unlink(path)
