#!/usr/bin/env python3
"""Boots a real systemd in a container and runs test steps inside it.

The root file system is a Debian bookworm minbase with systemd, built once by
debootstrap into a cache directory and reused while its recipe is unchanged.
Every test gets a throwaway overlay of it: files the test adds go into the
overlay's upper layer, the container writes there too, and all of it vanishes
with the test. The overlay is mounted inside a private mount namespace
(`unshare -m`), so no mount outlives the run, whatever happens to it.

The container is booted with `systemd-nspawn --boot --register=no
--keep-unit` (no systemd or machined is needed on the host), wrapped in
`script` because nspawn wants a terminal. It shares the host's network, so
servers on the host's 127.0.0.1 are reachable from inside. A oneshot unit,
started once the container has reached multi-user.target, runs the test's
step script; the script writes its results into a host directory bound at
/vorn-results, and the container powers off when the unit ends.

Every wait is bounded. Only processes this module starts are ever signalled,
by their pid.

Command line (as root):
  python3 tests/system/nspawn.py build     build or check the cached root
  python3 tests/system/nspawn.py selftest  boot it and run a trivial service
"""

import fcntl
import glob
import hashlib
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SUITE = "bookworm"
# What the root holds besides minbase: systemd as init, and what the program
# needs at run time (libcurl for the daemon, libcrypto and curl for update,
# the CA bundle for HTTPS).
PACKAGES = ("systemd", "systemd-sysv", "dbus", "ca-certificates", "curl",
            "libcurl4", "libssl3")
# Bump when the post-install set-up below changes: the cached root is rebuilt.
RECIPE_REVISION = 1
DEFAULT_CACHE = "/var/cache/vorn-systemd-root"
BUILD_TIMEOUT = 900  # debootstrap measured ~70 s on a good link
LOCK_TIMEOUT = 1200
RESULTS = "/vorn-results"
TEST_UNIT = "vorn-system-test.service"

HOST_TOOLS = ("debootstrap", "systemd-nspawn", "script", "unshare", "mount")


class HarnessError(RuntimeError):
    """The machine cannot build or boot the container."""


def log(msg):
    print(f"[system] {msg}", file=sys.stderr, flush=True)


def cannot_run_reason():
    """Why this machine cannot run the system test, or None when it can."""
    if os.geteuid() != 0:
        return "needs root (debootstrap, overlay mounts, systemd-nspawn)"
    missing = [t for t in HOST_TOOLS if shutil.which(t) is None]
    if missing:
        return ("missing host tools: " + ", ".join(missing) +
                " (bash scripts/install-deps installs them)")
    if not os.path.isdir("/sys/fs/cgroup"):
        return "no cgroup file system at /sys/fs/cgroup"
    return None


# -- the Debian mirror --------------------------------------------------------


def _deb822_stanzas(text):
    stanza = {}
    key = None
    for raw in text.splitlines() + [""]:
        if raw.startswith("#"):
            continue
        if not raw.strip():
            if stanza:
                yield stanza
            stanza, key = {}, None
            continue
        if raw[0] in " \t" and key:
            stanza[key] += " " + raw.strip()
            continue
        k, _, v = raw.partition(":")
        key = k.strip().lower()
        stanza[key] = v.strip()


def _apt_entries(etc="/etc/apt"):
    """(uri, suites, components, signed_by) for each enabled binary source."""
    entries = []
    one_line = [os.path.join(etc, "sources.list")]
    one_line += sorted(glob.glob(os.path.join(etc, "sources.list.d", "*.list")))
    for path in one_line:
        try:
            text = open(path).read()
        except OSError:
            continue
        for line in text.splitlines():
            line = line.split("#", 1)[0].strip()
            if not line.startswith("deb "):
                continue
            opts = {}
            m = re.match(r"deb\s+\[([^\]]*)\]\s+(.*)", line)
            if m:
                for o in m.group(1).split():
                    k, _, v = o.partition("=")
                    opts[k] = v
                rest = m.group(2).split()
            else:
                rest = line.split()[1:]
            if len(rest) < 2:
                continue
            entries.append((rest[0], [rest[1]], rest[2:], opts.get("signed-by")))
    for path in sorted(glob.glob(os.path.join(etc, "sources.list.d", "*.sources"))):
        try:
            text = open(path).read()
        except OSError:
            continue
        for st in _deb822_stanzas(text):
            if "deb" not in st.get("types", "").split():
                continue
            if st.get("enabled", "yes").lower() == "no":
                continue
            for uri in st.get("uris", "").split():
                entries.append((uri, st.get("suites", "").split(),
                                st.get("components", "").split(),
                                st.get("signed-by")))
    return entries


def apt_mirror(etc="/etc/apt"):
    """(mirror URI, keyring or None) of the machine's main Debian archive.

    The archive is the source that carries SUITE itself (not -updates or
    -security) with the main component.
    """
    for uri, suites, comps, signed_by in _apt_entries(etc):
        if SUITE in suites and "main" in comps and "security" not in uri:
            keyring = signed_by if signed_by and os.path.isfile(signed_by) else None
            return uri.rstrip("/"), keyring
    raise HarnessError(
        f"no apt source for Debian {SUITE} main in {etc}; cannot pick a mirror")


# -- the cached root ----------------------------------------------------------


def _recipe():
    return {"suite": SUITE, "variant": "minbase", "packages": list(PACKAGES),
            "revision": RECIPE_REVISION}


def _recipe_id():
    return hashlib.sha256(json.dumps(_recipe(), sort_keys=True).encode()).hexdigest()[:16]


class _Lock:
    """flock on the cache's lock file, waited for with a bound."""

    def __init__(self, path, exclusive, timeout=LOCK_TIMEOUT):
        self.fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
        mode = fcntl.LOCK_EX if exclusive else fcntl.LOCK_SH
        deadline = time.monotonic() + timeout
        while True:
            try:
                fcntl.flock(self.fd, mode | fcntl.LOCK_NB)
                return
            except BlockingIOError:
                if time.monotonic() > deadline:
                    os.close(self.fd)
                    raise HarnessError(f"timed out waiting for the lock {path}")
                time.sleep(0.5)

    def release(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None


def _root_valid(root, stamp):
    try:
        with open(stamp) as f:
            if f.read().strip() != _recipe_id():
                return False
    except OSError:
        return False
    return all(os.path.exists(os.path.join(root, p)) for p in (
        "usr/lib/systemd/systemd", "usr/bin/systemctl", "usr/bin/journalctl",
        "usr/bin/curl", "etc/ssl/certs/ca-certificates.crt"))


def _configure_root(root):
    """Set-up that makes the root boot quietly and quickly as a container."""
    with open(os.path.join(root, "etc/hostname"), "w") as f:
        f.write("vorn-system-test\n")
    # No login prompt on the console, nothing that waits for hardware.
    wants = os.path.join(root, "etc/systemd/system")
    for unit in ("console-getty.service", "getty@.service",
                 "systemd-networkd-wait-online.service",
                 "apt-daily.timer", "apt-daily-upgrade.timer",
                 "e2scrub_all.timer", "fstrim.timer"):
        link = os.path.join(wants, unit)
        if not os.path.lexists(link):
            os.symlink("/dev/null", link)
    os.makedirs(os.path.join(root, "etc/systemd/journald.conf.d"), exist_ok=True)
    with open(os.path.join(root, "etc/systemd/journald.conf.d/vorn.conf"), "w") as f:
        f.write("[Journal]\nStorage=volatile\nRateLimitBurst=0\n")
    os.makedirs(os.path.join(root, RESULTS.lstrip("/")), exist_ok=True)


def ensure_root(cache=DEFAULT_CACHE):
    """Path of a valid cached root, building it first when needed.

    Returns with a shared lock held on the cache (the returned lock object),
    so that no other run rebuilds the root while it is a lower layer.
    """
    os.makedirs(cache, mode=0o755, exist_ok=True)
    root = os.path.join(cache, "root")
    stamp = os.path.join(cache, "root.recipe")
    lockfile = os.path.join(cache, "lock")
    lock = _Lock(lockfile, exclusive=False)
    if _root_valid(root, stamp):
        return root, lock
    lock.release()
    lock = _Lock(lockfile, exclusive=True)
    try:
        if not _root_valid(root, stamp):
            _build_root(cache, root, stamp)
    finally:
        lock.release()
    return ensure_root(cache)


def _build_root(cache, root, stamp):
    mirror, keyring = apt_mirror()
    tmp = tempfile.mkdtemp(prefix="root.build-", dir=cache)
    cmd = ["debootstrap", "--variant=minbase",
           "--include=" + ",".join(PACKAGES)]
    if keyring:
        cmd.append("--keyring=" + keyring)
    cmd += [SUITE, tmp, mirror]
    log(f"building the container root (once): {' '.join(cmd)}")
    started = time.monotonic()
    logfile = os.path.join(cache, "debootstrap.log")
    try:
        with open(logfile, "wb") as out:
            r = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=out,
                               stderr=subprocess.STDOUT, timeout=BUILD_TIMEOUT)
        if r.returncode != 0:
            tail = open(logfile, errors="replace").read()[-3000:]
            raise HarnessError(f"debootstrap failed ({r.returncode}):\n{tail}")
        _configure_root(tmp)
        if os.path.lexists(root):
            shutil.rmtree(root)
        os.rename(tmp, root)
        with open(stamp, "w") as f:
            f.write(_recipe_id() + "\n")
    except subprocess.TimeoutExpired:
        raise HarnessError(f"debootstrap took more than {BUILD_TIMEOUT} s")
    finally:
        if os.path.exists(tmp):
            shutil.rmtree(tmp, ignore_errors=True)
    log(f"container root ready in {time.monotonic() - started:.0f} s")


# -- one boot -----------------------------------------------------------------

# Helpers the step script can use; sourced before it.
STEP_LIB = r"""
set -u
R=/vorn-results
export SYSTEMD_PAGER= SYSTEMD_COLORS=0 LANG=C.UTF-8
_t0=$(date +%s%N)
_elapsed() { echo $(( ($(date +%s%N) - _t0) / 1000000 )); }

# step NAME [--stdin FILE] COMMAND...: runs COMMAND, keeps its stdout, stderr
# and exit status under $R/steps/NAME.{out,err,rc}, and its timing.
step() {
  local name=$1; shift
  local input=/dev/null
  if [ "${1:-}" = --stdin ]; then input=$2; shift 2; fi
  local s=$(_elapsed)
  "$@" <"$input" >"$R/steps/$name.out" 2>"$R/steps/$name.err"
  local rc=$?
  echo "$rc" >"$R/steps/$name.rc"
  echo "$name $s $(_elapsed)" >>"$R/timings"
  return 0
}

# wait_for SECONDS COMMAND...: polls COMMAND every 0.2 s until it succeeds;
# fails after SECONDS.
wait_for() {
  local end=$(( $(date +%s) + $1 )); shift
  until "$@" >/dev/null 2>&1; do
    [ "$(date +%s)" -ge "$end" ] && return 1
    sleep 0.2
  done
  return 0
}

# note NAME TEXT: records a fact for the host to check.
note() { printf '%s\n' "$2" >"$R/steps/$1.note"; }
"""

TEST_UNIT_TEXT = f"""[Unit]
Description=vorn-connect system test steps
After=multi-user.target
SuccessAction=poweroff
FailureAction=poweroff

[Service]
Type=oneshot
Environment=HOME=/root
ExecStart=/bin/bash -c '. /vorn-test/lib.sh; . /vorn-test/steps.sh; echo done >{RESULTS}/finished'
StandardOutput=file:{RESULTS}/unit.log
StandardError=inherit
TimeoutStartSec=infinity

[Install]
WantedBy=multi-user.target
"""


class BootResult:
    def __init__(self, results, console, returncode, seconds, timed_out):
        self.results = results
        self.console = console
        self.returncode = returncode
        self.seconds = seconds
        self.timed_out = timed_out

    def finished(self):
        return os.path.exists(os.path.join(self.results, "finished"))

    def step(self, name):
        """(exit status or None, stdout, stderr) of a step."""
        base = os.path.join(self.results, "steps", name)
        def read(ext):
            try:
                with open(base + ext, "rb") as f:
                    return f.read()
            except OSError:
                return None
        rc = read(".rc")
        return (int(rc) if rc is not None else None,
                read(".out") or b"", read(".err") or b"")

    def note(self, name):
        try:
            with open(os.path.join(self.results, "steps", name + ".note")) as f:
                return f.read().strip()
        except OSError:
            return None

    def timings(self):
        """[(step, start ms, end ms)] in the order the steps ran."""
        out = []
        try:
            with open(os.path.join(self.results, "timings")) as f:
                for line in f:
                    name, s, e = line.split()
                    out.append((name, int(s), int(e)))
        except OSError:
            pass
        return out

    def describe(self):
        """Text to show when the boot went wrong."""
        console = re.sub(rb"\x1b\[[0-9;]*[A-Za-z]", b"", self.console)
        tail = console[-2500:].decode(errors="replace")
        unit_log = ""
        try:
            unit_log = open(os.path.join(self.results, "unit.log"),
                            errors="replace").read()[-2000:]
        except OSError:
            pass
        return (f"nspawn exit status {self.returncode}, {self.seconds:.1f} s, "
                f"timed out: {self.timed_out}\n--- console ---\n{tail}\n"
                f"--- step unit ---\n{unit_log}")


def scratch_parent():
    """A directory for overlay upper layers: one not itself on overlayfs.

    The kernel refuses an overlay whose upper layer lives on another overlay,
    as /var/tmp does when the whole machine runs from an overlay root.
    """
    for d in ("/var/tmp", "/tmp"):
        fs = subprocess.run(["stat", "-f", "-c", "%T", d], capture_output=True,
                            text=True).stdout.strip()
        if fs and fs != "overlayfs":
            return d
    return "/tmp"


class Container:
    """One throwaway overlay of the cached root, booted once."""

    def __init__(self, lower, workdir=None):
        self.lower = lower
        self.dir = workdir or tempfile.mkdtemp(prefix="vorn-nspawn-", dir=scratch_parent())
        os.makedirs(self.dir, exist_ok=True)
        os.chmod(self.dir, 0o755)
        self.upper = os.path.join(self.dir, "upper")
        self.work = os.path.join(self.dir, "work")
        self.merged = os.path.join(self.dir, "merged")
        self.results = os.path.join(self.dir, "results")
        for d in (self.upper, self.work, self.merged, self.results,
                  os.path.join(self.results, "steps")):
            os.makedirs(d, exist_ok=True)
        os.chmod(self.results, 0o777)
        self.binds = []

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # -- what the container sees -------------------------------------------

    def _upper_path(self, inside):
        return os.path.join(self.upper, inside.lstrip("/"))

    def lower_path(self, inside):
        return os.path.join(self.lower, inside.lstrip("/"))

    def add_file(self, inside, data, mode=0o644):
        """Puts a file into the container's file system (upper layer)."""
        p = self._upper_path(inside)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        if isinstance(data, str):
            data = data.encode()
        with open(p, "wb") as f:
            f.write(data)
        os.chmod(p, mode)

    def copy_in(self, source, inside, mode=0o755):
        with open(source, "rb") as f:
            self.add_file(inside, f.read(), mode)

    def trust_ca(self, pem):
        """Appends a CA certificate to the container's system bundle."""
        bundle = "/etc/ssl/certs/ca-certificates.crt"
        with open(self.lower_path(bundle), "rb") as f:
            data = f.read()
        if isinstance(pem, str):
            pem = pem.encode()
        self.add_file(bundle, data + b"\n" + pem, 0o644)

    def bind(self, host_path, inside):
        self.binds.append((host_path, inside))

    def result_path(self, *parts):
        return os.path.join(self.results, *parts)

    # -- booting -----------------------------------------------------------

    def _install_steps(self, steps):
        self.add_file("/vorn-test/lib.sh", STEP_LIB)
        self.add_file("/vorn-test/steps.sh", steps)
        self.add_file(f"/etc/systemd/system/{TEST_UNIT}", TEST_UNIT_TEXT)
        link = self._upper_path(f"/etc/systemd/system/multi-user.target.wants/{TEST_UNIT}")
        os.makedirs(os.path.dirname(link), exist_ok=True)
        if not os.path.lexists(link):
            os.symlink(f"/etc/systemd/system/{TEST_UNIT}", link)

    def nspawn_argv(self):
        argv = ["systemd-nspawn", "--quiet", "-D", self.merged, "--boot",
                "--register=no", "--keep-unit",
                f"--machine=vorn-test-{os.getpid()}",
                f"--bind={self.results}:{RESULTS}"]
        argv += [f"--bind={h}:{i}" for h, i in self.binds]
        return argv

    def boot(self, steps, timeout=300):
        """Boots the container, runs steps (bash) in the oneshot unit and
        waits for the power-off, at most timeout seconds."""
        self._install_steps(steps)
        opts = f"lowerdir={self.lower},upperdir={self.upper},workdir={self.work}"
        inner = " ".join(shlex.quote(a) for a in self.nspawn_argv())
        shell = (f"set -e; mount -t overlay overlay -o {shlex.quote(opts)} "
                 f"{shlex.quote(self.merged)}; "
                 f"exec script -qec {shlex.quote(inner)} /dev/null")
        console_path = os.path.join(self.dir, "console.log")
        started = time.monotonic()
        timed_out = False
        with open(console_path, "wb") as console:
            # stdin is a pipe held open and never written, so that script
            # never sees an end of input and passes nothing to the console.
            proc = subprocess.Popen(
                ["unshare", "-m", "--propagation", "private", "sh", "-c", shell],
                stdin=subprocess.PIPE, stdout=console, stderr=subprocess.STDOUT,
                env=_clean_env())
            try:
                rc = proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                timed_out = True
                rc = self._stop(proc)
            finally:
                proc.stdin.close()
        with open(console_path, "rb") as f:
            console_out = f.read()
        shutil.copyfile(console_path, os.path.join(self.results, "console.log"))
        return BootResult(self.results, console_out, rc,
                          time.monotonic() - started, timed_out)

    @staticmethod
    def _stop(proc):
        """Ends a boot that overran: nspawn first (it halts the container on
        SIGTERM), then script; every process by its own pid."""
        def children(pid):
            try:
                with open(f"/proc/{pid}/task/{pid}/children") as f:
                    return [int(x) for x in f.read().split()]
            except OSError:
                return []
        nspawn = children(proc.pid)
        for sig, grace in ((signal.SIGTERM, 20), (signal.SIGKILL, 10)):
            for pid in nspawn:
                try:
                    os.kill(pid, sig)
                except ProcessLookupError:
                    pass
            try:
                return proc.wait(timeout=grace)
            except subprocess.TimeoutExpired:
                pass
        proc.kill()
        return proc.wait(timeout=10)


def _clean_env():
    env = {k: v for k, v in os.environ.items()
           if k.upper() not in ("HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "ALL_PROXY")}
    env["PATH"] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
    env.setdefault("TERM", "dumb")
    return env


# -- self-test ----------------------------------------------------------------

SELFTEST_STEPS = r"""
cat >/etc/systemd/system/vorn-probe.service <<'EOF'
[Service]
ExecStart=/bin/sh -c 'echo probe-started; exec sleep 600'
EOF
step reload systemctl daemon-reload
step start systemctl start vorn-probe.service
step active systemctl is-active vorn-probe.service
step status systemctl status vorn-probe.service
wait_for 10 sh -c 'journalctl -u vorn-probe.service -o cat | grep -q probe-started'
step journal journalctl -u vorn-probe.service -o cat --no-pager
step stop systemctl stop vorn-probe.service
step inactive systemctl is-active vorn-probe.service
"""


def selftest(root, timeout=120):
    """Boots the root and checks that a unit runs and reaches the journal.
    Returns a list of problems (empty when all is well)."""
    with Container(root) as c:
        r = c.boot(SELFTEST_STEPS, timeout=timeout)
        problems = []
        if not r.finished():
            return [f"the step unit did not finish:\n{r.describe()}"]
        expect = {
            "start": (0, None),
            "active": (0, b"active\n"),
            "status": (0, b"active (running)"),
            "journal": (0, b"probe-started"),
            "inactive": (3, b"inactive\n"),
        }
        for name, (rc, text) in expect.items():
            got_rc, out, err = r.step(name)
            if got_rc != rc or (text is not None and text not in out):
                problems.append(f"{name}: exit {got_rc}, stdout {out!r}, stderr {err!r}")
        log(f"self-test boot took {r.seconds:.1f} s")
        return problems


def main(argv):
    if len(argv) != 2 or argv[1] not in ("build", "selftest"):
        print(__doc__, file=sys.stderr)
        return 2
    reason = cannot_run_reason()
    if reason:
        log("cannot run: " + reason)
        return 1
    try:
        root, lock = ensure_root(os.environ.get("VORN_SYSTEM_CACHE", DEFAULT_CACHE))
    except HarnessError as e:
        log(str(e))
        return 1
    try:
        log(f"root: {root}")
        if argv[1] == "selftest":
            problems = selftest(root)
            for p in problems:
                log("FAIL " + p)
            if problems:
                return 1
            log("systemd boots; a unit runs and its lines reach the journal")
    finally:
        lock.release()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
