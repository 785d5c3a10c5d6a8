"""Recording stand-ins for the programs vorn-connect runs, and PATHs without them.

A recording stand-in appends one line per call to the sandbox's call record:
its name, what its standard input, output and error are connected to, and its
arguments, separated by tabs. Then it runs an optional shell snippet (print
something, exit with a status, exec a real program).
"""

import os
import shlex

import sandbox as sandbox_mod


def _record_file(sb):
    path = os.path.join(sb.root, "calls")
    if not os.path.exists(path):
        # Ordinary users run stand-ins too.
        with open(path, "w"):
            pass
        os.chmod(path, 0o666)
    return path


def recorder(sb, name, then=""):
    """A stand-in called name, first on PATH, that records each call."""
    script = f"""#!/bin/sh
in=$(readlink /proc/$$/fd/0) out=$(readlink /proc/$$/fd/1) err=$(readlink /proc/$$/fd/2)
{{
  printf '%s\\t%s\\t%s\\t%s' {shlex.quote(name)} "$in" "$out" "$err"
  for a in "$@"; do printf '\\t%s' "$a"; done
  printf '\\n'
}} >> {shlex.quote(_record_file(sb))}
{then}
"""
    return sb.stub(name, script)


class Call:
    def __init__(self, line):
        fields = line.split("\t")
        self.program = fields[0]
        self.stdin, self.stdout, self.stderr = fields[1:4]
        self.args = fields[4:]

    @property
    def argv(self):
        return [self.program] + self.args

    @property
    def discarded(self):
        return self.stdout == "/dev/null" and self.stderr == "/dev/null"

    def __repr__(self):
        return f"Call({self.argv!r}, stdin={self.stdin}, out={self.stdout}, err={self.stderr})"


def calls(sb):
    """Every recorded call so far, oldest first."""
    path = _record_file(sb)
    with open(path) as f:
        return [Call(line.rstrip("\n")) for line in f if line.strip()]


def argvs(sb):
    return [c.argv for c in calls(sb)]


def path_without(sb, *names):
    """A PATH with every program of the default PATH except names.

    Real systemctl, journalctl and curl exist on the machine; runs that must
    not find them get this PATH (the stand-in directory still comes first, so
    remove a stand-in too by not creating it).
    """
    d = os.path.join(sb.root, "path-without-" + "-".join(names))
    if not os.path.isdir(d):
        os.makedirs(d)
        for src in sandbox_mod.DEFAULT_PATH.split(":"):
            if src == "/usr/local/bin" or not os.path.isdir(src):
                continue
            for entry in os.listdir(src):
                target = os.path.join(d, entry)
                if entry in names or os.path.lexists(target):
                    continue
                os.symlink(os.path.join(src, entry), target)
    return d


_SNAPSHOT = r"""
import base64, json, os, sys
out = {}
for p in sys.argv[1:]:
    try:
        with open(p, "rb") as f:
            out[p] = [os.stat(p).st_mode & 0o7777, base64.b64encode(f.read()).decode()]
    except FileNotFoundError:
        out[p] = None
print(json.dumps(out))
"""


def snapshot(sb, *paths):
    """{path: (mode bits, bytes) or None when missing}, as the program sees
    them, in one run of the sandbox."""
    import base64
    import json
    r = sb.run(["python3", "-c", _SNAPSHOT, *paths])
    if r.returncode != 0:
        raise RuntimeError(r.stderr.decode(errors="replace"))
    got = json.loads(r.stdout)
    return {p: None if v is None else (v[0], base64.b64decode(v[1]))
            for p, v in got.items()}


def prepare(sb, script, *args):
    """Runs a shell script inside the sandbox as root, failing loudly."""
    r = sb.run(["sh", "-ec", script, "setup", *args])
    if r.returncode != 0:
        raise RuntimeError(r.stderr.decode(errors="replace"))
