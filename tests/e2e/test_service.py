"""install, uninstall and the systemctl/journalctl wrappers on the real binary."""

import os
import signal
import subprocess
import time

import pytest

from stand_ins import argvs, calls, path_without, recorder

UNIT = "/etc/systemd/system/vorn-connect.service"
UNIT_TEXT = (b"[Unit]\n"
             b"Description=vorn-connect File Listener\n"
             b"After=network.target\n"
             b"\n"
             b"[Service]\n"
             b"ExecStart=/usr/local/bin/vorn-connect daemon\n"
             b"Restart=always\n"
             b"User=root\n"
             b"\n"
             b"[Install]\n"
             b"WantedBy=multi-user.target\n")
DROPIN_DIR = "/etc/systemd/system/vorn-connect.service.d"
DROPIN = DROPIN_DIR + "/10-vorn-connect.conf"
INSTALL_OK = (b"Setting up systemd service...\n"
              b"Service installed and started successfully.\n")
INSTALL_CALLS = [["systemctl", "daemon-reload"],
                 ["systemctl", "enable", "vorn-connect.service"],
                 ["systemctl", "start", "vorn-connect.service"]]
UNINSTALL_OK = (b"Running uninstall...\n"
                b"Service removed from systemd. To delete the binary, run "
                b"'sudo rm /usr/local/bin/vorn-connect'.\n")
UNINSTALL_CALLS = [["systemctl", "stop", "vorn-connect.service"],
                   ["systemctl", "disable", "vorn-connect.service"],
                   ["systemctl", "daemon-reload"]]


NO_SYSTEMCTL = (b"Setting up systemd service...\n"
                b"Service file written, but systemctl could not be started: "
                b'exec: "systemctl": executable file not found in $PATH. '
                b"Run 'vorn-connect status' for details.\n")


def dropin_settings(text):
    """{(section, key): value} of a drop-in, comments left out."""
    section, out = None, {}
    for line in text.decode().splitlines():
        if not line or line.startswith("#"):
            continue
        if line.startswith("["):
            section = line.strip("[]")
        else:
            key, value = line.split("=", 1)
            out[(section, key)] = value
    return out


DROPIN_SETTINGS = {("Unit", "StartLimitIntervalSec"): "0",
                   ("Service", "RestartSec"): "5s",
                   ("Service", "RuntimeDirectory"): "vorn-connect",
                   ("Service", "RuntimeDirectoryPreserve"): "yes",
                   ("Service", "LogRateLimitIntervalSec"): "30s",
                   ("Service", "LogRateLimitBurst"): "1000000"}


def ok(r, stdout):
    assert (r.returncode, r.stderr, r.stdout) == (0, b"", stdout)


def failed(r, stdout):
    assert (r.returncode, r.stderr, r.stdout) == (1, b"", stdout)


@pytest.fixture
def systemctl(sandbox):
    """A systemctl stand-in that talks on both streams and succeeds."""
    recorder(sandbox, "systemctl", 'echo "systemctl says $*"; echo oops >&2; exit 0')
    return sandbox


@pytest.fixture
def failing_systemctl(sandbox):
    """A systemctl stand-in that talks on both streams and fails."""
    recorder(sandbox, "systemctl", 'echo "systemctl says $*"; echo oops >&2; exit 3')
    return sandbox


def test_install_writes_the_unit_and_starts_the_service(vorn, systemctl):
    sb = systemctl
    assert sb.stat(UNIT) is None
    ok(sb.run([vorn, "install"]), INSTALL_OK)
    assert sb.read(UNIT) == UNIT_TEXT and len(UNIT_TEXT) == 186
    assert sb.stat(UNIT)[:3] == (0o644, 0, 0)
    # Restart pacing and the journald limit come in a drop-in beside the unit.
    assert dropin_settings(sb.read(DROPIN)) == DROPIN_SETTINGS
    assert sb.stat(DROPIN)[:3] == (0o644, 0, 0)
    assert sb.stat(DROPIN_DIR)[0] == 0o755
    assert argvs(sb) == INSTALL_CALLS
    for c in calls(sb):
        assert c.stdin == "/dev/null" and c.discarded, c


def test_install_again_keeps_bytes_and_mode(vorn, systemctl):
    sb = systemctl
    sb.write(UNIT, b"stale and much longer than the unit file " * 10, mode=0o600)
    ok(sb.run([vorn, "install", "ignored", "words"]), INSTALL_OK)
    assert sb.read(UNIT) == UNIT_TEXT
    assert sb.stat(UNIT)[0] == 0o600
    ok(sb.run([vorn, "install"]), INSTALL_OK)
    assert sb.read(UNIT) == UNIT_TEXT
    assert sb.stat(UNIT)[0] == 0o600
    assert argvs(sb) == INSTALL_CALLS * 2


def test_install_creates_0644_under_a_strict_umask(vorn, systemctl):
    sb = systemctl
    ok(sb.run(["sh", "-c", 'umask 077 && exec "$0" install', vorn]), INSTALL_OK)
    assert sb.stat(UNIT)[0] == 0o644
    assert sb.stat(DROPIN)[0] == 0o644 and sb.stat(DROPIN_DIR)[0] == 0o755


@pytest.mark.parametrize("how,reason", [
    ("readonly", "read-only file system"),
    ("nobody", "permission denied"),
    ("no-dir", "no such file or directory"),
])
def test_install_failure_starts_no_child(vorn, systemctl, how, reason):
    sb = systemctl
    user = None
    if how == "readonly":
        sb.readonly("/etc/systemd/system")
    elif how == "nobody":
        user = "nobody"
    else:
        sb.run(["rm", "-rf", "/etc/systemd/system"])
    r = sb.run([vorn, "install"], user=user)
    failed(r, b"Setting up systemd service...\n"
              b"Failed to write service file (sudo required): open " + UNIT.encode()
              + b": " + reason.encode() + b"\n")
    assert calls(sb) == []
    assert sb.stat(UNIT) is None


@pytest.mark.parametrize("fails,named", [
    ("daemon-reload", b"systemctl daemon-reload failed: exit status 3"),
    ("enable", b"systemctl enable vorn-connect.service failed: exit status 3"),
    ("start", b"systemctl start vorn-connect.service failed: exit status 3"),
    # Several failing: the first is named (the later ones usually follow from it).
    ("daemon-reload|start", b"systemctl daemon-reload failed: exit status 3"),
    ("enable|start", b"systemctl enable vorn-connect.service failed: exit status 3"),
])
def test_install_with_a_failing_step_says_which(vorn, sandbox, fails, named):
    recorder(sandbox, "systemctl", f'case "$1" in {fails}) echo no >&2; exit 3;; esac')
    r = sandbox.run([vorn, "install"])
    failed(r, b"Setting up systemd service...\nService file written, but " + named
              + b". Run 'vorn-connect status' for details.\n")
    # The unit is written and every step is still tried, in order.
    assert sandbox.read(UNIT) == UNIT_TEXT
    assert argvs(sandbox) == INSTALL_CALLS
    assert all(c.discarded for c in calls(sandbox))


def test_install_without_systemctl(vorn, sandbox):
    r = sandbox.run([vorn, "install"], path=path_without(sandbox, "systemctl"))
    failed(r, NO_SYSTEMCTL)
    assert sandbox.read(UNIT) == UNIT_TEXT


def test_uninstall(vorn, failing_systemctl):
    sb = failing_systemctl
    # Never installed: both lines all the same, whatever systemctl says.
    ok(sb.run([vorn, "uninstall"]), UNINSTALL_OK)
    assert argvs(sb) == UNINSTALL_CALLS
    assert all(c.discarded and c.stdin == "/dev/null" for c in calls(sb))

    # Installed: the unit file goes, the program and configuration stay.
    sb.write("/usr/local/bin/vorn-connect", b"program", mode=0o755)
    sb.write("/etc/halvex-vorn-connect.json", b"{}", mode=0o600)
    sb.write(UNIT, UNIT_TEXT)
    sb.run(["mkdir", "-p", DROPIN_DIR])
    sb.write(DROPIN, b"[Service]\nRestartSec=5s\n")
    ok(sb.run([vorn, "uninstall", "extra"]), UNINSTALL_OK)
    assert not sb.exists(UNIT)
    assert not sb.exists(DROPIN_DIR)
    assert sb.read("/usr/local/bin/vorn-connect") == b"program"
    assert sb.read("/etc/halvex-vorn-connect.json") == b"{}"


def test_install_and_uninstall_leave_the_operators_drop_in_alone(vorn, systemctl):
    sb = systemctl
    override = DROPIN_DIR + "/override.conf"
    sb.run(["mkdir", "-p", DROPIN_DIR])
    sb.write(override, b"[Service]\nRestartSec=30s\n", mode=0o600)
    # A drop-in of ours that an operator edited is written anew.
    sb.write(DROPIN, b"[Service]\nRestartSec=1h\n" * 20, mode=0o600)
    ok(sb.run([vorn, "install"]), INSTALL_OK)
    assert dropin_settings(sb.read(DROPIN)) == DROPIN_SETTINGS
    assert sb.stat(DROPIN)[0] == 0o600
    # Read after ours, so the operator's settings win.
    assert sorted([os.path.basename(DROPIN), "override.conf"])[-1] == "override.conf"
    ok(sb.run([vorn, "uninstall"]), UNINSTALL_OK)
    assert not sb.exists(DROPIN) and not sb.exists(UNIT)
    assert sb.read(override) == b"[Service]\nRestartSec=30s\n"


@pytest.mark.parametrize("how,reason", [
    ("nobody", "permission denied"),
    ("readonly", "read-only file system"),
])
def test_uninstall_reports_a_unit_file_it_could_not_remove(vorn, systemctl, how, reason):
    sb = systemctl
    ok(sb.run([vorn, "install"]), INSTALL_OK)
    user = None
    if how == "nobody":
        user = "nobody"
    else:
        sb.readonly("/etc/systemd/system")
    r = sb.run([vorn, "uninstall"], user=user)
    failed(r, b"Running uninstall...\nFailed to remove service file: remove "
              + UNIT.encode() + b": " + reason.encode() + b"\n")
    assert sb.read(UNIT) == UNIT_TEXT
    # The steps are the same as ever.
    assert argvs(sb) == INSTALL_CALLS + UNINSTALL_CALLS


def test_uninstall_without_systemctl(vorn, sandbox):
    failed(sandbox.run([vorn, "install"], path=path_without(sandbox, "systemctl")),
           NO_SYSTEMCTL)
    ok(sandbox.run([vorn, "uninstall"], path=path_without(sandbox, "systemctl")),
       UNINSTALL_OK)
    assert not sandbox.exists(UNIT)


WRAPPERS = [
    ("start", ["systemctl", "start", "vorn-connect.service"]),
    ("stop", ["systemctl", "stop", "vorn-connect.service"]),
    ("restart", ["systemctl", "restart", "vorn-connect.service"]),
    ("status", ["systemctl", "status", "vorn-connect.service"]),
    ("logs", ["journalctl", "-u", "vorn-connect.service", "-f", "-n", "50"]),
]


@pytest.mark.parametrize("command,argv", WRAPPERS)
def test_wrapper_output_reaches_the_terminal(vorn, sandbox, command, argv):
    recorder(sandbox, argv[0],
             'echo "out: $*"; echo "err: $*" >&2; exit 3')
    r = sandbox.run([vorn, command, "other.service", "--", "x"])
    args = " ".join(argv[1:]).encode()
    assert (r.returncode, r.stdout, r.stderr) == (
        0, b"out: " + args + b"\n", b"err: " + args + b"\n")
    [c] = calls(sandbox)
    assert c.argv == argv
    assert c.stdin == "/dev/null"
    assert c.stdout.startswith("pipe:") and c.stderr.startswith("pipe:")


@pytest.mark.parametrize("command,argv", WRAPPERS)
def test_wrapper_without_its_program_prints_nothing(vorn, sandbox, command, argv):
    r = sandbox.run([vorn, command],
                    path=path_without(sandbox, "systemctl", "journalctl"))
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")


def test_logs_interrupt_ends_both(vorn, sandbox):
    started = os.path.join(sandbox.root, "started")
    recorder(sandbox, "journalctl", f"touch {started}; exec sleep 30")
    p = sandbox.popen([vorn, "logs"], start_new_session=True)
    try:
        deadline = time.monotonic() + 10
        while not os.path.exists(started) and time.monotonic() < deadline:
            time.sleep(0.02)
        assert os.path.exists(started)
        time.sleep(0.1)  # let the stand-in's exec happen
        # Ctrl-C at a terminal signals the whole foreground process group.
        os.killpg(p.pid, signal.SIGINT)
        p.wait(timeout=5)
    finally:
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
    # Nothing of the session is left running (an unreaped zombie may linger).
    deadline = time.monotonic() + 5
    while True:
        states = subprocess.run(["ps", "-s", str(p.pid), "-o", "stat="],
                                stdout=subprocess.PIPE, text=True).stdout.split()
        alive = [s for s in states if not s.startswith("Z")]
        if not alive or time.monotonic() > deadline:
            break
        time.sleep(0.05)
    assert alive == []
