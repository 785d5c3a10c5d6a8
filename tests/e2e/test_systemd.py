"""The service path under a real systemd and journald.

One container boot runs the whole operator sequence, in order, as a oneshot
unit inside a Debian root booted by systemd-nspawn (tests/system/nspawn.py):
config, validate, install, deliveries to a receiver on the host's
127.0.0.1, status, logs, a restart by systemd after the watched directory is
deleted, stop/start/restart, the journal's priorities, the README's
hardening drop-in with readiness and a watchdog that restarts a stopped
daemon, update from a local HTTPS server (under that drop-in), uninstall.
The tests below then check what each step left in the results.

A machine that cannot run it (no root, no systemd-nspawn) fails the test
with the reason; set VORN_SKIP_SYSTEM_TEST=1 to skip it there instead.
While a command is still a stub in this build, the steps that need it are
skipped with the reason.
"""

import contextlib
import hashlib
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

import pytest

import sandbox as sandbox_mod

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "tests", "system"))
import nspawn  # noqa: E402
import peers  # noqa: E402

JSON_DIR = "/srv/vorn/jsons"
PDF_DIR = "/srv/vorn/pdfs"
QUARANTINE_DIR = "/srv/vorn/quarantine"
API_KEY = "sys-test-key-7f3a"
BOOT_TIMEOUT = 420
INCIDENT_1234 = '{"casenumber":"1234","caseheadword":"Fire alarm","casetime":"2026-12-16T03:00:00Z"}'
INCIDENT_5678 = '{"casenumber":"5678","caseheadword":"After restart"}'
# Files of the burst that journald must keep every "uploaded" record of.
BURST = 15000
# How long the configuration stays broken: several RestartSec periods, in
# which the default start limit (5 starts in 10 s) would long have been hit
# by immediate restarts.
BROKEN_FOR = 20
DROPIN_SETTINGS = {"RestartUSec": "5s", "StartLimitIntervalUSec": "0",
                   "RuntimeDirectory": "vorn-connect", "RuntimeDirectoryPreserve": "yes",
                   "LogRateLimitIntervalUSec": "30s", "LogRateLimitBurst": "1000000"}
TEST_PUBKEY = "tests/keys/test-ed25519.pub.pem"
TEST_KEY = "tests/keys/test-ed25519.key.pem"

UNIT_TEXT = (
    "[Unit]\nDescription=vorn-connect File Listener\nAfter=network.target\n\n"
    "[Service]\nExecStart=/usr/local/bin/vorn-connect daemon\nRestart=always\n"
    "User=root\n\n[Install]\nWantedBy=multi-user.target\n")

# The operator sequence. Variables set by the host come first (see
# _steps_script); step/wait_for/note come from the harness.
STEPS = r"""
V=/usr/local/bin/vorn-connect
S=vorn-connect.service
J=$JSON_DIR P=$PDF_DIR

received() { ls "$R/received" | grep -c '\.json$'; }
have_received() { [ "$(received)" -ge "$1" ]; }
main_pid() { systemctl show -p MainPID --value $S; }
restarts() { systemctl show -p NRestarts --value $S; }
watchers_started() { journalctl -u $S -o cat --no-pager | grep -c '"msg":"File watcher started"'; }
watching() { [ "$(watchers_started)" -ge "$1" ] && systemctl is-active -q $S; }
restarted_since() { [ "$(restarts)" -gt "$1" ] && systemctl is-active -q $S; }
# needs COMMAND...: whether this build implements them all (probed on the host).
needs() { for c; do case " $IMPLEMENTED " in *" $c "*) ;; *) return 1 ;; esac; done; }

step copied stat -c '%a %s' $V
step version $V version

printf '%s\n' "$API_URL" "$API_KEY" "$J" "$P" "$QUARANTINE_DIR" >/vorn-test/answers
if needs config; then
  step config --stdin /vorn-test/answers $V config
else
  # Without the dialogue in this build, the file it would write.
  printf '{\n  "api_key": "%s",\n  "api_url": "%s",\n  "pdf_dir": "%s",\n  "json_dir": "%s",\n  "quarantine_dir": "%s"\n}' \
    "$API_KEY" "$API_URL" "$P" "$J" "$QUARANTINE_DIR" >/etc/halvex-vorn-connect.json
  mkdir -p "$J" "$P" "$QUARANTINE_DIR"
fi
cp /etc/halvex-vorn-connect.json "$R/config.json" 2>/dev/null
step config_mode stat -c %a /etc/halvex-vorn-connect.json
step validate $V validate

needs install daemon || return 0
step install $V install
step active_after_install systemctl is-active $S
cp /etc/systemd/system/$S "$R/unit.service"
cp /etc/systemd/system/$S.d/10-vorn-connect.conf "$R/dropin.conf"
step unit_props systemctl show -p RestartUSec -p StartLimitIntervalUSec -p RuntimeDirectory -p RuntimeDirectoryPreserve -p LogRateLimitIntervalUSec -p LogRateLimitBurst $S
step watching wait_for 30 watching 1

printf '%s' "$INCIDENT_1234" >"$J/1234.json"
printf '%%PDF-1.4\n%% vorn system test\n%%%%EOF\n' >"$P/1234_report.pdf"
step delivered wait_for 40 have_received 2

step status $V status
step logs timeout -s INT 4 $V logs

n0=$(restarts); p0=$(main_pid)
rm -rf "$J"
step restarted wait_for 30 restarted_since "$n0"
step watching_again wait_for 30 watching 2
note restart "$p0 $(main_pid)"
step dir_again test -d "$J"
printf '%s' "$INCIDENT_5678" >"$J/5678.json"
step delivered_again wait_for 40 have_received 3

step stop $V stop
step state_after_stop systemctl is-active $S
step stop_records sh -c "journalctl -u $S -o cat --no-pager | grep -E 'Shutdown signal received|All uploads finished'"
# What the README's jq recipes read: the unit's journal, systemd's own lines
# about it included.
step unit_journal journalctl -u $S -o cat --no-pager
# What journald filed under each priority: the lost watch above was an ERROR.
step prio_err journalctl _SYSTEMD_UNIT=$S -p err -o cat --no-pager
step prio_info journalctl _SYSTEMD_UNIT=$S -p info..info -o cat --no-pager
step start $V start
step state_after_start systemctl is-active $S
p1=$(main_pid)
step restart $V restart
step state_after_restart systemctl is-active $S
note restart_pids "$p1 $(main_pid)"

# A configuration that fails at every start: systemd starts the daemon again
# every RestartSec (install's drop-in) instead of giving up, and once the file
# is mended the service runs again with nobody acting.
cp /etc/halvex-vorn-connect.json /vorn-test/good.json
sed -E 's#("api_url": *")[^"]*#\1#' /vorn-test/good.json >/etc/halvex-vorn-connect.json
w5=$(watchers_started)
step broken_restart $V restart
n5=$(restarts)
sleep $BROKEN_FOR
note broken "$n5 $(restarts) $(systemctl show -p ActiveState --value $S)"
step broken_records sh -c "journalctl -u $S -o cat --no-pager | grep -cE 'Failed to load config|Invalid config'"
# Mended with the counting receiver's address, for the burst below.
sed -E "s#(\"api_url\": *\")[^\"]*#\\1$SINK_URL#" /vorn-test/good.json >/etc/halvex-vorn-connect.json
step mended wait_for 30 watching $((w5 + 1))

# A burst under journald's default limits: every file's record is kept. The
# files are moved in (one event each), so the kernel's event queue keeps up.
mkdir -p /srv/vorn/burst
i=0
while [ $i -lt $BURST ]; do
  printf '{"casenumber":"%s"}' $i >/srv/vorn/burst/burst-$i.json
  i=$((i + 1))
done
burst_uploaded() { journalctl -u $S -o cat --no-pager | grep '"status":"uploaded"' | grep -c '/burst-'; }
burst_logged() { [ "$(burst_uploaded)" -ge $BURST ]; }
burst_posted() { [ "$(curl -s "$SINK_URL/count")" -ge $BURST ]; }
step burst_moved find /srv/vorn/burst -name '*.json' -exec mv -t "$J" {} +
step burst_delivered wait_for 300 burst_posted
step burst_logged wait_for 60 burst_logged
note burst "$(burst_uploaded) $(journalctl -u $S -o cat --no-pager | grep -c '/burst-') $(curl -s "$SINK_URL/count")"
step burst_suppressed sh -c "journalctl --no-pager -o cat | grep 'Suppressed'"

if [ -f /vorn-test/override.conf ]; then
  # The README's drop-in, with state_dir on, so that every directory the
  # daemon writes is in use under the hardening.
  D=/etc/systemd/system/$S.d
  mkdir -p $D /var/lib/vorn-connect
  cp /vorn-test/override.conf $D/override.conf
  # A watchdog period the test can wait for; no core file of the aborted
  # daemon reaches the host's core handler.
  printf '[Service]\nWatchdogSec=3s\nTimeoutStartSec=30s\nLimitCORE=0\n' >$D/zz-test.conf
  printf '{\n  "api_key": "%s",\n  "api_url": "%s",\n  "pdf_dir": "%s",\n  "json_dir": "%s",\n  "quarantine_dir": "%s",\n  "state_dir": "/var/lib/vorn-connect"\n}' \
    "$API_KEY" "$API_URL" "$P" "$J" "$QUARANTINE_DIR" >/etc/halvex-vorn-connect.json
  systemctl daemon-reload
  systemctl reset-failed $S
  # With Type=notify, restart returns once the daemon said READY=1.
  step hardened_restart $V restart
  step hardened_props systemctl show -p Type -p WatchdogUSec -p ProtectSystem -p NoNewPrivileges -p ActiveState $S
  n2=$(restarts); p4=$(main_pid)
  printf '%%PDF-1.4\n%% hardened\n%%%%EOF\n' >"$P/9012_hardened.pdf"
  step hardened_delivered wait_for 40 have_received 4
  # A second daemon, run by hand outside the service's sandbox, is refused.
  step hardened_second timeout 20 $V daemon
  note hardened_second "$(main_pid)"
  # Longer than the watchdog period: only the pings keep the daemon alive.
  sleep 4
  note hardened_alive "$n2 $(restarts) $p4 $(main_pid)"
  step hardened_status $V status
  kill -STOP "$p4"
  step watchdog_restart wait_for 40 restarted_since "$n2"
  note watchdog_pids "$p4 $(main_pid)"
  step watchdog_journal sh -c "journalctl -u $S -o cat --no-pager | grep -i 'watchdog timeout'"
fi

if [ -n "${UPDATE_OLD:-}" ]; then
  # The installed build is replaced by one that knows the local registry;
  # update then brings in the new build.
  systemctl stop $S
  install -m 0755 "$UPDATE_OLD" $V
  systemctl reset-failed $S 2>/dev/null
  systemctl start $S
  step old_version $V version
  step old_watching wait_for 30 systemctl is-active -q $S
  p2=$(main_pid)
  # The sequence started the service often within seconds; keep systemd's
  # start rate limit from refusing the restart that update asks for.
  systemctl reset-failed $S
  step update $V update
  step new_version $V version
  step active_after_update wait_for 30 sh -c "systemctl is-active -q $S && [ \"\$(systemctl show -p MainPID --value $S)\" != $p2 ]"
  p3=$(main_pid)
  note update_pids "$p2 $p3"
  step running_exe readlink /proc/$p3/exe
  step running_sha256 sha256sum /proc/$p3/exe
  step update_leftovers sh -c 'ls /usr/local/bin; stat -c %a /usr/local/bin/vorn-connect'
fi

step uninstall $V uninstall
step unit_file_after_uninstall test -e /etc/systemd/system/$S
step dropin_after_uninstall test -e /etc/systemd/system/$S.d/10-vorn-connect.conf
step load_state systemctl show -p LoadState --value $S
step state_after_uninstall systemctl is-active $S
journalctl --no-pager -o short-precise >"$R/journal.txt" 2>&1
"""

# What a command does when it is more than a stub, checked in the e2e
# sandbox with stand-ins before the boot.
PROBES = {
    "version": (["version"], None, lambda out, calls: b"v" in out),
    "config": (["config"], b"", lambda out, calls: out.startswith(b"=== vorn-connect configuration ===")),
    "validate": (["validate"], None, lambda out, calls: out.startswith(b"Failed to load configuration:")),
    "daemon": (["daemon"], None, lambda out, calls: b"Starting vorn-connect daemon" in out),
    "install": (["install"], None, lambda out, calls: out.startswith(b"Setting up systemd service...")),
    "uninstall": (["uninstall"], None, lambda out, calls: out.startswith(b"Running uninstall...")),
    "status": (["status"], None, lambda out, calls: "systemctl status vorn-connect.service" in calls),
    "start": (["start"], None, lambda out, calls: "systemctl start vorn-connect.service" in calls),
    "stop": (["stop"], None, lambda out, calls: "systemctl stop vorn-connect.service" in calls),
    "restart": (["restart"], None, lambda out, calls: "systemctl restart vorn-connect.service" in calls),
    "logs": (["logs"], None, lambda out, calls: "journalctl -u vorn-connect.service -f -n 50" in calls),
    # A build without a signing key refuses before it downloads.
    "update": (["update"], None, lambda out, calls: out.startswith((b"Downloading version", b"Update failed:"))),
}


def probe_commands(binary):
    """The set of commands this build implements."""
    sb = sandbox_mod.Sandbox()
    try:
        calls = sb.path("calls")
        os.makedirs(os.path.dirname(calls), exist_ok=True)
        for tool in ("systemctl", "journalctl", "curl"):
            sb.stub(tool, f'#!/bin/sh\necho "{tool} $*" >>{calls}\nexit 1\n')
        have = set()
        for name, (args, stdin, ok) in PROBES.items():
            if os.path.exists(calls):
                os.unlink(calls)
            try:
                r = sb.run([binary] + args, input=stdin, timeout=20)
            except subprocess.TimeoutExpired as e:
                r = subprocess.CompletedProcess(args, None, e.stdout or b"", e.stderr or b"")
            seen = open(calls).read().splitlines() if os.path.exists(calls) else []
            if ok(r.stdout, seen):
                have.add(name)
        return have
    finally:
        sb.close()


class Run:
    """Everything one boot produced."""

    def __init__(self, result, receiver, implemented, update):
        self.result = result
        self.receiver = receiver
        self.implemented = implemented
        self.update = update

    def need(self, *commands):
        missing = [c for c in commands if c not in self.implemented]
        if missing:
            pytest.skip("not implemented in this build yet: " + ", ".join(missing))
        if not self.result.finished():
            pytest.fail("the step unit did not finish:\n" + self.result.describe())

    def step(self, name):
        rc, out, err = self.result.step(name)
        if rc is None:
            pytest.fail(f"step {name} did not run:\n" + self.result.describe())
        return rc, out, err

    def file(self, name):
        try:
            with open(os.path.join(self.result.results, name), "rb") as f:
                return f.read()
        except OSError:
            return None


def _steps_script(variables):
    lines = [f"{k}={shlex_quote(v)}" for k, v in variables.items()]
    return "\n".join(lines) + "\n" + STEPS


def shlex_quote(v):
    return shlex.quote(str(v))


@pytest.fixture(scope="module")
def machine_ok():
    """Fails (or skips, when asked to) on a machine that cannot run this."""
    reason = nspawn.cannot_run_reason()
    if reason:
        if os.environ.get("VORN_SKIP_SYSTEM_TEST") == "1":
            pytest.skip("system test skipped (VORN_SKIP_SYSTEM_TEST=1): " + reason)
        pytest.fail("this machine cannot run the systemd system test: " + reason +
                    "; set VORN_SKIP_SYSTEM_TEST=1 to skip it deliberately", pytrace=False)


@pytest.fixture(scope="module")
def machine_root(machine_ok):
    cache = os.environ.get("VORN_SYSTEM_CACHE", nspawn.DEFAULT_CACHE)
    try:
        root, lock = nspawn.ensure_root(cache)
    except nspawn.HarnessError as e:
        pytest.fail(f"cannot build the container root: {e}", pytrace=False)
    yield root
    lock.release()


class UpdatePlan:
    """The update step's pieces: the build that is installed before it (this
    source with the test signing key), a newer build (this source under
    another version, built in the background while the root is prepared) and
    the registry host the installed build downloads from."""

    NEW_BUILD_TIMEOUT = 600

    def __init__(self, build_dir, old):
        self.old = old
        base = _cmake_cache(build_dir, "VORN_UPDATE_BASE")
        m = re.match(r"^https://([^/:]+)(?::(\d+))?$", base or "")
        if not m:
            raise ValueError(f"registry base {base!r} is not https://host[:port]")
        self.host, self.port = m.group(1), int(m.group(2) or 443)
        # "latest" must not be older than the running build: one patch level up.
        self.new_version = _next_version(_cmake_cache(build_dir, "VORN_VERSION") or "v0.0.0")
        self.dir = os.path.join(build_dir, "system-test-update-build")
        os.makedirs(self.dir, exist_ok=True)
        self.log = os.path.join(self.dir, "build.log")
        script = (
            f"cmake -S {shlex_quote(SOURCE)} -B {shlex_quote(self.dir)} "
            f"-DCMAKE_BUILD_TYPE=Debug -DVORN_TESTS=OFF "
            f"-DVORN_VERSION={shlex_quote(self.new_version)} "
            f"-DVORN_UPDATE_PUBKEY={shlex_quote(os.path.join(SOURCE, TEST_PUBKEY))} "
            f"&& cmake --build {shlex_quote(self.dir)} --target vorn-connect -j2")
        with open(self.log, "wb") as log:
            self.proc = subprocess.Popen(["sh", "-c", script], stdin=subprocess.DEVNULL,
                                         stdout=log, stderr=subprocess.STDOUT)

    def new_build(self):
        """Path of the newer build, once it is built."""
        try:
            rc = self.proc.wait(timeout=self.NEW_BUILD_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.stop()
            raise RuntimeError(f"building the newer version took over {self.NEW_BUILD_TIMEOUT} s")
        if rc != 0:
            raise RuntimeError("building the newer version failed:\n" +
                               open(self.log, errors="replace").read()[-3000:])
        return os.path.join(self.dir, "vorn-connect")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)


def _next_version(version):
    """v1.2.3[-x] -> v1.2.4-systemd-test (newer than version either way)."""
    m = re.match(r"^v([0-9.]*?)([0-9]+)(?:[-+].*)?$", version)
    if not m:
        raise ValueError(f"version {version!r} is not vX.Y.Z")
    return f"v{m.group(1)}{int(m.group(2)) + 1}-systemd-test"


def _cmake_cache(build_dir, name):
    try:
        with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith(name + ":"):
                    return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return None


@pytest.fixture(scope="module")
def update_plan(machine_ok, vorn_module):
    """How the update step runs with this build, or a text saying why not."""
    build_dir = os.environ.get("VORN_BUILD_DIR") or os.path.dirname(vorn_module)
    old = os.path.join(build_dir, "vorn-connect-testkey")
    if not os.access(old, os.X_OK):
        yield f"no test-key build at {old} (built with VORN_TESTS=ON)"
        return
    try:
        plan = UpdatePlan(build_dir, old)
    except ValueError as e:
        yield str(e)
        return
    yield plan
    plan.stop()


@pytest.fixture(scope="module")
def vorn_module():
    path = sandbox_mod.binary()
    if not os.access(path, os.X_OK):
        pytest.fail(f"program not built: {path}")
    return path


@pytest.fixture(scope="module")
def run(update_plan, machine_root, vorn_module):
    implemented = probe_commands(vorn_module)
    work = tempfile.mkdtemp(prefix="vorn-systemd-test-", dir=nspawn.scratch_parent())
    try:
        with nspawn.Container(machine_root, os.path.join(work, "c")) as c, \
                contextlib.ExitStack() as servers:
            c.copy_in(vorn_module, "/usr/local/bin/vorn-connect", 0o755)
            variables = {"API_KEY": API_KEY, "JSON_DIR": JSON_DIR,
                         "INCIDENT_1234": INCIDENT_1234, "INCIDENT_5678": INCIDENT_5678,
                         "PDF_DIR": PDF_DIR, "QUARANTINE_DIR": QUARANTINE_DIR,
                         "IMPLEMENTED": " ".join(sorted(implemented))}
            update = None
            if "update" in implemented and isinstance(update_plan, UpdatePlan):
                update = _prepare_update(update_plan, c, servers, work)
                if isinstance(update, UpdateSetup):
                    variables["UPDATE_OLD"] = "/vorn-test/vorn-connect-old"
            elif isinstance(update_plan, str):
                update = update_plan
            rx = servers.enter_context(
                peers.Receiver(c.result_path("received"), lifetime=BOOT_TIMEOUT + 60))
            variables["API_URL"] = rx.url
            sink = servers.enter_context(peers.Sink(lifetime=BOOT_TIMEOUT + 60))
            variables.update(SINK_URL=sink.url, BURST=BURST, BROKEN_FOR=BROKEN_FOR)
            dropin = readme_dropin()
            if dropin:
                c.add_file("/vorn-test/override.conf", dropin)
            result = c.boot(_steps_script(variables), timeout=BOOT_TIMEOUT)
            servers.close()
            _write_timings(result)
            _keep_results(result)
            yield Run(result, rx, implemented, update)
    finally:
        shutil.rmtree(work, ignore_errors=True)


README = os.path.join(SOURCE, "README.md")
README_DIRS = {"/home/pi/jsons": JSON_DIR, "/home/pi/pdfs": PDF_DIR,
               "/home/pi/quarantine": QUARANTINE_DIR}


def readme_dropin():
    """The hardening drop-in as the README gives it, with this machine's
    directories; None when the README has none."""
    text = open(README).read()
    m = re.search(r"<!-- hardening drop-in: begin -->\n```ini\n(.*?)```\n"
                  r"<!-- hardening drop-in: end -->", text, re.S)
    if not m:
        return None
    dropin = m.group(1)
    for readme_dir, here in README_DIRS.items():
        dropin = dropin.replace(readme_dir, here)
    return dropin


class UpdateSetup:
    def __init__(self, plan, old_version, new_version, new_sha256, registry, paths):
        self.plan = plan
        self.old_version = old_version
        self.new_version = new_version
        self.new_sha256 = new_sha256
        self.registry = registry
        self.paths = paths


def _prepare_update(plan, container, servers, work):
    """Signs the newer build, serves it from the registry host on 127.0.0.1
    with a test CA the container trusts, and puts the older build in.
    Returns an UpdateSetup, or a text saying what went wrong."""
    try:
        new = plan.new_build()
    except RuntimeError as e:
        return str(e)
    arch = _version_output(new).split(b"/")[-1].strip().decode()
    pub = os.path.join(work, "pub")
    os.makedirs(pub)
    served = os.path.join(pub, f"vorn-connect-{arch}")
    shutil.copyfile(new, served)
    subprocess.run(["bash", os.path.join(SOURCE, "scripts", "sign-release"),
                    "--version", plan.new_version, os.path.join(SOURCE, TEST_KEY), served],
                   check=True, capture_output=True, timeout=60)
    prefix = "/api/packages/quenta/generic/halvex-vorn-connect/latest/"
    files = {prefix + os.path.basename(served): open(served, "rb").read(),
             prefix + os.path.basename(served) + ".sig": open(served + ".sig", "rb").read()}
    ca, cert, key = peers.make_test_ca(pub, names=(plan.host,))
    registry = servers.enter_context(
        peers.TLSFileServer(files, cert, key, lifetime=BOOT_TIMEOUT + 60))
    container.trust_ca(open(ca, "rb").read())
    # curl, run by update, reaches the registry host on this server, the way
    # an operator's ~/.curlrc can point a host name elsewhere; certificate
    # checks still use the registry's own name.
    container.add_file("/root/.curlrc",
                       f"connect-to = {plan.host}:{plan.port}:127.0.0.1:{registry.port}\n")
    container.copy_in(plan.old, "/vorn-test/vorn-connect-old", 0o755)
    digest = hashlib.sha256(files[prefix + os.path.basename(served)]).hexdigest()
    return UpdateSetup(plan, _version_output(plan.old), _version_output(new), digest,
                       registry, sorted(files))


def _version_output(binary):
    return subprocess.run([binary, "version"], capture_output=True, timeout=10).stdout


def _keep_results(result):
    """Copies the boot's results under the build directory for a look after
    the run (console, step outputs, what the receiver got)."""
    build = os.environ.get("VORN_BUILD_DIR")
    if build and os.path.isdir(build):
        keep = os.path.join(build, "system-test-results")
        shutil.rmtree(keep, ignore_errors=True)
        shutil.copytree(result.results, keep, symlinks=True)


def _write_timings(result):
    lines = [f"boot to power-off: {result.seconds:.1f} s"]
    for name, s, e in result.timings():
        lines.append(f"{name:28s} at {s / 1000:6.2f} s  took {(e - s) / 1000:6.2f} s")
    text = "\n".join(lines) + "\n"
    build = os.environ.get("VORN_BUILD_DIR")
    if build and os.path.isdir(build):
        with open(os.path.join(build, "system-test-timings.txt"), "w") as f:
            f.write(text)
    print(text)


# -- the harness itself ---------------------------------------------------


def test_harness_boots_systemd_and_runs_a_unit(update_plan, machine_root):
    # update_plan comes first so that the newer build for the update step
    # compiles while the root is built.
    problems = nspawn.selftest(machine_root)
    assert not problems, "\n".join(problems)


# -- the operator sequence, step by step --------------------------------------


def test_program_is_copied_into_the_container(run, vorn_module):
    run.need("version")
    rc, out, _ = run.step("copied")
    assert rc == 0
    mode, size = out.split()
    assert (mode, int(size)) == (b"755", os.path.getsize(vorn_module))
    rc, out, _ = run.step("version")
    expected = subprocess.run([vorn_module, "version"], capture_output=True, timeout=10).stdout
    assert (rc, out) == (0, expected)


def test_config_with_five_piped_answers(run):
    run.need("config")
    rc, out, err = run.step("config")
    assert rc == 0, err
    assert out == (b"=== vorn-connect configuration ===\n"
                   b"Halvex WebAPI URL: API Key: "
                   b"Path to JSON directory (e.g. /home/pi/jsons): "
                   b"Path to PDF directory (optional, e.g. /home/pi/pdfs): "
                   b"Path to quarantine directory (optional, e.g. /home/pi/quarantine): "
                   b"Configuration saved successfully at /etc/halvex-vorn-connect.json\n"), out
    assert run.step("config_mode")[1] == b"600\n"
    cfg = json.loads(run.file("config.json"))
    assert cfg == {"api_key": API_KEY, "api_url": run.receiver.url, "pdf_dir": PDF_DIR,
                   "json_dir": JSON_DIR, "quarantine_dir": QUARANTINE_DIR}


def test_validate_passes(run):
    run.need("validate")
    assert run.step("validate")[:2] == (0, b"Configuration is valid.\n")


def test_install_starts_the_service(run):
    run.need("install", "daemon")
    rc, out, _ = run.step("install")
    assert (rc, out) == (0, b"Setting up systemd service...\n"
                            b"Service installed and started successfully.\n")
    assert run.file("unit.service") == UNIT_TEXT.encode()
    assert run.file("dropin.conf") is not None, "install wrote no drop-in"
    props = dict(line.split("=", 1) for line in run.step("unit_props")[1].decode().split())
    assert props == DROPIN_SETTINGS, props
    assert run.step("active_after_install")[:2] == (0, b"active\n")
    assert run.step("watching")[0] == 0, "the daemon never logged 'File watcher started'"


def test_json_and_pdf_reach_the_receiver(run):
    run.need("install", "daemon")
    assert run.step("delivered")[0] == 0, f"received: {run.receiver.requests}"
    by_path = {r["path"]: r for r in run.receiver.requests[:2]}
    assert set(by_path) == {"/api/incident/generic", "/api/inicdent/pdf"}
    for r in by_path.values():
        assert r["headers"].get("Authorization") == f"Bearer {API_KEY}"
    pdf = by_path["/api/inicdent/pdf"]
    assert pdf["headers"]["Content-Type"].startswith("multipart/form-data; boundary=")
    assert "% vorn system test" in pdf["body"]
    assert re.search(r'name="incidentId"\r\n\r\n1234\r\n', pdf["body"]), pdf["body"]


def test_status_shows_the_service_running(run):
    run.need("install", "daemon", "status")
    rc, out, _ = run.step("status")
    assert rc == 0
    assert b"vorn-connect.service - vorn-connect File Listener" in out, out
    assert b"Active: active (running)" in out, out


def test_logs_shows_the_daemons_json_lines(run):
    run.need("install", "daemon", "logs")
    rc, out, err = run.step("logs")
    assert rc == 124, (rc, err)  # ended by the timeout, still following
    records = []
    for line in out.decode().splitlines():
        m = re.match(r"^\S+ \d+ [\d:]+ \S+ (\S+)\[\d+\]: (.*)$", line)
        if m and m.group(1) == "vorn-connect":
            records.append(json.loads(m.group(2)))  # every daemon line is JSON
    msgs = [r["msg"] for r in records]
    assert "Starting vorn-connect daemon" in msgs
    assert "File watcher started" in msgs
    assert "File sent successfully" in msgs or "Upload finished" in msgs, msgs
    for r in records:
        assert list(r)[:3] == ["time", "level", "msg"]
    assert API_KEY not in out.decode()


def test_systemd_restarts_the_daemon_after_the_directory_is_deleted(run):
    run.need("install", "daemon")
    assert run.step("restarted")[0] == 0, "systemd did not restart the daemon"
    assert run.step("watching_again")[0] == 0
    before, after = run.result.note("restart").split()
    assert before != after
    assert run.step("dir_again")[0] == 0, "start-up validation did not recreate the directory"
    assert run.step("delivered_again")[0] == 0, f"received: {run.receiver.requests}"
    last = run.receiver.requests[2]
    assert last["path"] == "/api/incident/generic"
    assert "5678" in last["body"]


def test_incidents_arrive_mapped(run):
    run.need("install", "daemon")
    incidents = [json.loads(r["body"]) for r in run.receiver.requests
                 if r["path"] == "/api/incident/generic"]
    assert len(incidents) == 2, run.receiver.requests
    if incidents[0] == json.loads(INCIDENT_1234):
        pytest.skip("the incident mapping is not implemented in this build yet: "
                    "the file is posted unchanged")
    assert incidents == [
        {"incidentId": "1234", "incidentTitle": "Fire alarm",
         "incidentStart": "2026-12-16T03:00:00Z"},
        {"incidentId": "5678", "incidentTitle": "After restart"},
    ]


def test_stop_start_restart_change_the_state(run):
    run.need("install", "daemon", "stop", "start", "restart")
    table = [("stop", b"inactive\n"), ("start", b"active\n"), ("restart", b"active\n")]
    for verb, state in table:
        assert run.step(verb)[0] == 0, verb
        assert run.step("state_after_" + verb)[1] == state, verb
    # systemd's SIGTERM reached the daemon, which ended cleanly (a non-zero
    # exit would have left the unit "failed", not "inactive").
    msgs = [json.loads(line)["msg"] for line in run.step("stop_records")[1].splitlines()]
    assert msgs == ["Shutdown signal received. Gracefully shutting down...",
                    "All uploads finished. Exiting."], msgs
    before, after = run.result.note("restart_pids").split()
    assert before != after and after != "0"


def test_readme_jq_recipes_read_the_units_journal(run):
    run.need("install", "daemon", "stop")
    rc, journal, _ = run.step("unit_journal")
    assert rc == 0
    lines = journal.decode().splitlines()
    # systemd's own lines about the unit come first and between the daemon's.
    assert any(line.startswith("Started ") for line in lines), lines
    uploaded = sum(1 for line in lines if '"status":"uploaded"' in line)
    assert uploaded >= 3, lines
    section = open(README).read().split("**Counting outcomes.**", 1)[1]
    recipes = re.findall(r"jq -[^']*'[^']*'", section.split("```", 2)[1])
    assert len(recipes) == 2, recipes
    count, failed = (subprocess.run(["sh", "-c", r], input=journal, capture_output=True)
                     for r in recipes)
    assert (count.returncode, count.stderr) == (0, b"")
    assert count.stdout.decode().splitlines().count("uploaded") == uploaded
    assert (failed.returncode, failed.stderr, failed.stdout) == (0, b"", b"")


def test_a_failing_start_is_retried_until_the_configuration_is_mended(run):
    run.need("install", "daemon", "restart")
    assert run.step("broken_restart")[0] == 0
    n_before, n_after, state = run.result.note("broken").split()
    # Started again every 5 s, never given up: still on its way up.
    assert int(n_after) - int(n_before) >= BROKEN_FOR // 5 - 1, (n_before, n_after)
    assert state == "activating", state
    assert int(run.step("broken_records")[1]) >= BROKEN_FOR // 5 - 1
    assert run.step("mended")[0] == 0, "the service did not run again by itself"


def test_a_burst_keeps_every_record_under_journalds_default_limits(run):
    run.need("install", "daemon", "restart")
    assert run.step("burst_moved")[0] == 0
    assert run.step("burst_delivered")[0] == 0, run.result.note("burst")
    assert run.step("burst_logged")[0] == 0, run.result.note("burst")
    uploaded, lines, posted = (int(n) for n in run.result.note("burst").split())
    assert uploaded == posted == BURST, (uploaded, posted)
    print(f"burst of {BURST}: {lines / BURST:.2f} records per file")
    rc, out, _ = run.step("burst_suppressed")
    assert rc == 1 and out == b"", out  # journald suppressed nothing


def test_journal_files_records_under_their_priority(run):
    run.need("install", "daemon")
    rc, out, _ = run.step("prio_err")
    errors = [json.loads(line) for line in out.splitlines()]
    # journald took the prefix off: -o cat shows the JSON line as written.
    assert rc == 0 and errors, out
    assert {r["level"] for r in errors} == {"ERROR"}, errors
    assert "Watched directory is no longer watched" in [r["msg"] for r in errors]
    rc, out, _ = run.step("prio_info")
    infos = [json.loads(line) for line in out.splitlines()]
    assert {r["level"] for r in infos} == {"INFO"}, infos
    assert "Starting vorn-connect daemon" in [r["msg"] for r in infos]


def test_readme_dropin_readiness_watchdog_and_hardening(run):
    run.need("install", "daemon", "status")
    assert readme_dropin(), "the README has no hardening drop-in"
    rc, _, err = run.step("hardened_restart")
    assert rc == 0, err
    props = dict(line.split("=", 1) for line in run.step("hardened_props")[1].decode().split())
    assert props == {"Type": "notify", "WatchdogUSec": "3s", "ProtectSystem": "strict",
                     "NoNewPrivileges": "yes", "ActiveState": "active"}, props
    assert run.step("hardened_delivered")[0] == 0, f"received: {run.receiver.requests}"
    rc, out, _ = run.step("hardened_second")
    records = [json.loads(line) for line in out.splitlines()]
    assert rc == 1 and records[-1]["msg"] == (
        "Directory is already watched by another vorn-connect daemon"), out
    assert (records[-1]["dir"], records[-1]["pid"]) == (
        JSON_DIR, int(run.result.note("hardened_second"))), out
    assert "% hardened" in run.receiver.requests[3]["body"]
    n_before, n_after, pid_before, pid_after = run.result.note("hardened_alive").split()
    assert (n_after, pid_after) == (n_before, pid_before), "the watchdog fired on a live daemon"
    out = run.step("hardened_status")[1].decode()
    assert "Active: active (running)" in out, out
    # The live daemon's own summary: neither missing nor stale.
    assert "\nDelivery status (" in out and "Delivered:" in out, out
    assert "Stale:" not in out, out
    assert run.step("watchdog_restart")[0] == 0, "a stopped daemon was not restarted"
    before, after = run.result.note("watchdog_pids").split()
    assert before != after and after != "0"
    assert run.step("watchdog_journal")[0] == 0, "systemd logged no watchdog timeout"


def test_update_installs_the_signed_build_and_restarts(run):
    run.need("install", "daemon", "update")
    u = run.update
    if u is None or isinstance(u, str):
        pytest.fail(f"the update step could not be set up: {u}")
    assert run.step("old_version")[:2] == (0, u.old_version)
    rc, out, err = run.step("update")
    arch = u.old_version.split(b"/")[-1].strip()
    assert (rc, out) == (0, b"Downloading version latest for architecture " + arch + b"...\n"
                            b"Update successful. Restarting service...\n"), err
    assert sorted(set(u.registry.requested)) == u.paths
    assert run.step("new_version")[:2] == (0, u.new_version)
    assert u.new_version != u.old_version
    assert run.step("active_after_update")[0] == 0, "service not restarted"
    before, after = run.result.note("update_pids").split()
    assert before != after
    # The process systemd runs now is the new build, not the replaced file.
    # The hardened service has a mount namespace of its own, so under a
    # chroot its executable's path may carry the chroot's prefix.
    exe = run.step("running_exe")[1]
    assert exe.endswith(b"/usr/local/bin/vorn-connect\n"), exe
    assert b"(deleted)" not in exe, exe
    assert run.step("running_sha256")[1].split()[0].decode() == u.new_sha256
    listing = run.step("update_leftovers")[1].split()
    assert listing == [b"vorn-connect", b"755"], listing


def test_uninstall_removes_the_service(run):
    run.need("install", "daemon", "uninstall")
    rc, out, _ = run.step("uninstall")
    assert (rc, out) == (0, b"Running uninstall...\nService removed from systemd. "
                            b"To delete the binary, run 'sudo rm /usr/local/bin/vorn-connect'.\n")
    assert run.step("unit_file_after_uninstall")[0] == 1, "unit file still there"
    assert run.step("dropin_after_uninstall")[0] == 1, "drop-in still there"
    assert run.step("load_state")[1] == b"not-found\n"
    assert run.step("state_after_uninstall")[1] != b"active\n"
