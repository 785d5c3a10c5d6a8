"""Runs the real program with its real fixed paths without touching the machine.

Every run happens in a private mount namespace (`unshare -m`) in which /etc and
/usr/local/bin are overlays whose upper layers live in the sandbox's own
directory, so files the program writes there persist from one run to the next
of the same Sandbox and vanish with it. A directory of stand-in programs comes
first on PATH. Needs root (CI runs as root).
"""

import os
import shlex
import shutil
import subprocess
import tempfile

DEFAULT_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
OVERLAID = ("/etc", "/usr/local/bin")


def binary():
    """The program under test."""
    path = os.environ.get("VORN_BINARY")
    if not path:
        here = os.path.dirname(os.path.abspath(__file__))
        path = os.path.join(here, "..", "..", "build", "vorn-connect")
    return os.path.abspath(path)


class Sandbox:
    def __init__(self, overlaid=OVERLAID):
        """overlaid: the directories given a private overlay (default /etc and
        /usr/local/bin; an installation test overlays all of /usr/local)."""
        # Not under pytest's 0700 tmp dir: runs as an ordinary user must be able
        # to reach the stand-ins and the test directories.
        self.root = tempfile.mkdtemp(prefix="vorn-sbx-", dir="/tmp")
        os.chmod(self.root, 0o755)
        self.stubs = os.path.join(self.root, "stubs")
        os.makedirs(self.stubs, mode=0o755)
        self._layers = []
        for i, target in enumerate(overlaid):
            upper = os.path.join(self.root, f"upper{i}")
            work = os.path.join(self.root, f"work{i}")
            os.makedirs(upper)
            os.makedirs(work)
            self._layers.append((target, upper, work))
        self._readonly = []
        self._mounts = []

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)

    # -- set-up --------------------------------------------------------------

    def path(self, *parts):
        """A path inside the sandbox's own directory (made on demand)."""
        p = os.path.join(self.root, "files", *parts)
        return p

    def stub(self, name, script):
        """Puts an executable stand-in called name first on PATH."""
        p = os.path.join(self.stubs, name)
        with open(p, "w") as f:
            f.write(script)
        os.chmod(p, 0o755)
        return p

    def readonly(self, path):
        """Makes path read-only inside the namespace for later runs."""
        self._readonly.append(path)

    def bind(self, source, target):
        """Bind-mounts source over target inside the namespace for later runs."""
        self._mounts.append((source, target))

    # -- running -------------------------------------------------------------

    def _prologue(self):
        lines = ["set -e", "mount --make-rprivate /"]
        for target, upper, work in self._layers:
            lines.append(
                "mount -t overlay overlay -o "
                + shlex.quote(f"lowerdir={target},upperdir={upper},workdir={work}")
                + " " + shlex.quote(target))
        for source, target in self._mounts:
            lines.append(f"mount --bind {shlex.quote(source)} {shlex.quote(target)}")
        for p in self._readonly:
            q = shlex.quote(p)
            lines.append(f"mount --bind {q} {q}")
            lines.append(f"mount -o remount,bind,ro {q}")
        lines.append("set +e")
        lines.append('exec "$@"')
        return "\n".join(lines)

    def command(self, args, user=None):
        """The argv that runs args inside a fresh namespace of this sandbox."""
        args = [str(a) for a in args]
        if user is not None:
            uid = gid = user if isinstance(user, int) else None
            if uid is None:
                import pwd
                pw = pwd.getpwnam(user)
                uid, gid = pw.pw_uid, pw.pw_gid
            args = ["setpriv", f"--reuid={uid}", f"--regid={gid}",
                    "--clear-groups", "--"] + args
        return ["unshare", "-m", "--propagation", "private",
                "bash", "-c", self._prologue(), "sandbox"] + args

    def env(self, extra=None, path=None):
        # Neither the runner's proxy nor, when the runner is itself a
        # service, its service manager's sockets reach the program.
        env = {k: v for k, v in os.environ.items()
               if k.upper() not in ("HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "ALL_PROXY",
                                    "NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID",
                                    "JOURNAL_STREAM")}
        env["PATH"] = self.stubs + ":" + (path or DEFAULT_PATH)
        env.setdefault("LANG", "C.UTF-8")
        if extra:
            env.update(extra)
        return env

    def run(self, args, input=None, user=None, env=None, timeout=60, path=None):
        """Runs args to completion; stdout and stderr are bytes."""
        if isinstance(input, str):
            input = input.encode()
        return subprocess.run(
            self.command(args, user), input=input if input is not None else b"",
            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=self.env(env, path), timeout=timeout, cwd=self.root)

    def popen(self, args, user=None, env=None, path=None, **kw):
        kw.setdefault("stdin", subprocess.DEVNULL)
        kw.setdefault("stdout", subprocess.PIPE)
        kw.setdefault("stderr", subprocess.PIPE)
        return subprocess.Popen(self.command(args, user), env=self.env(env, path),
                                cwd=self.root, **kw)

    # -- looking inside ------------------------------------------------------

    def _check(self, args, input=None):
        r = self.run(args, input=input)
        if r.returncode != 0:
            raise RuntimeError(f"{args}: {r.stderr.decode(errors='replace')}")
        return r.stdout

    def read(self, path):
        """The bytes of path as the program sees it."""
        return self._check(["cat", path])

    def exists(self, path):
        return self.run(["test", "-e", path]).returncode == 0

    def write(self, path, data, mode=0o644):
        if isinstance(data, str):
            data = data.encode()
        self._check(["sh", "-c", 'cat > "$1" && chmod "$2" "$1"', "sh", path,
                     format(mode, "o")], input=data)

    def remove(self, path):
        self._check(["rm", "-f", path])

    def stat(self, path):
        """(mode bits, uid, gid, size) of path, or None when it is missing."""
        r = self.run(["stat", "-c", "%a %u %g %s", path])
        if r.returncode != 0:
            return None
        mode, uid, gid, size = r.stdout.split()
        return int(mode, 8), int(uid), int(gid), int(size)
