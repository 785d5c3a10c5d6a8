"""The generated completion scripts loaded into real shells: bash with the
bash-completion package, an interactive zsh driven through a terminal, and
fish's own `complete -C`. The program is reached as `vorn-connect` on PATH."""

import fcntl
import os
import pty
import re
import select
import shutil
import signal
import struct
import subprocess
import termios
import time

import pytest

import sandbox as sandbox_mod

COMMANDS = ["completion", "config", "daemon", "help", "install", "logs",
            "restart", "start", "status", "stop", "uninstall", "update",
            "validate", "version"]
DESCRIPTIONS = {
    "config": "Create or update the local configuration",
    "update": "Download the latest binary and restart the service",
    "start": "Start the vorn-connect service",
}


@pytest.fixture(scope="module")
def shell_env(tmp_path_factory):
    vorn = sandbox_mod.binary()
    if not os.access(vorn, os.X_OK):
        pytest.fail(f"program not built: {vorn}")
    root = tmp_path_factory.mktemp("shells")
    bindir = root / "bin"
    bindir.mkdir()
    (bindir / "vorn-connect").symlink_to(vorn)
    home = root / "home"
    home.mkdir()
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("BASH_", "ZDOTDIR", "fish_", "XDG_"))}
    env.update(PATH=f"{bindir}:{os.environ.get('PATH', '/usr/bin:/bin')}",
               HOME=str(home), TERM="xterm", LANG="C.UTF-8")
    env.pop("COLUMNS", None)
    return env


def need(shell):
    if shutil.which(shell) is None:
        pytest.fail(f"{shell} is not installed (scripts/deps/cli.txt)")


# --- bash -------------------------------------------------------------------

BASH_DRIVER = r'''
source /usr/share/bash-completion/bash_completion
source <(vorn-connect completion bash $SCRIPT_FLAGS)
fn=$(complete -p vorn-connect | sed 's/.*-F \([^ ]*\).*/\1/')
COMP_LINE=$LINE
COMP_POINT=${#COMP_LINE}
read -ra COMP_WORDS <<< "$COMP_LINE"
[[ $COMP_LINE == *' ' ]] && COMP_WORDS+=('')
COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
COMPREPLY=()
"$fn" vorn-connect "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
printf '%s\n' "${COMPREPLY[@]}"
'''


def bash_complete(env, line, columns=None, script_flags=""):
    env = dict(env, LINE=line, SCRIPT_FLAGS=script_flags)
    if columns:
        env["COLUMNS"] = str(columns)
    r = subprocess.run(["bash", "--norc", "--noprofile", "-c", BASH_DRIVER],
                       env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=60, text=True)
    assert r.returncode == 0, r.stderr
    return [w for w in r.stdout.split("\n") if w]


BASH_CASES = [
    ("vorn-connect ", COMMANDS),
    ("vorn-connect up", ["update"]),
    ("vorn-connect st", ["start", "status", "stop"]),
    ("vorn-connect update --", ["--help", "--version"]),
    ("vorn-connect update --v", ["--version"]),
    ("vorn-connect update -", ["--help", "-h", "--version"]),
    ("vorn-connect completion ", ["bash", "fish", "powershell", "zsh"]),
    ("vorn-connect help up", ["update"]),
    ("vorn-connect update -h ", []),
    ("vorn-connect xyz", []),
]


@pytest.mark.parametrize("line,want", BASH_CASES, ids=[c[0] for c in BASH_CASES])
def test_bash(shell_env, line, want):
    need("bash")
    assert bash_complete(shell_env, line) == want
    assert bash_complete(shell_env, line,
                         script_flags="--no-descriptions") == want


def test_bash_shows_descriptions_when_there_is_room(shell_env):
    got = bash_complete(shell_env, "vorn-connect st", columns=100)
    assert got == ["start   (Start the vorn-connect service)",
                   "status  (Show the status of the vorn-connect service)",
                   "stop    (Stop the vorn-connect service)"]
    # A single candidate is inserted without its description.
    assert bash_complete(shell_env, "vorn-connect up", columns=100) == ["update"]
    # Without descriptions the script asks for none.
    got = bash_complete(shell_env, "vorn-connect st", columns=100,
                        script_flags="--no-descriptions")
    assert got == ["start", "status", "stop"]


def test_bash_never_evaluates_the_typed_words(shell_env, tmp_path):
    probe = tmp_path / "probe"
    bash_complete(shell_env, f"vorn-connect $(touch${{IFS}}{probe}) ")
    bash_complete(shell_env, f"vorn-connect `touch {probe}` st")
    assert not probe.exists()


# --- zsh, interactive in a terminal --------------------------------------------

ANSI = re.compile(rb"\x1b\[[0-9;?]*[A-Za-z]|\x1b[()][0-9A-Za-z]|\x1b[=>]|\r|\x07")


class Terminal:
    """An interactive shell on a pseudo-terminal that this test started."""

    def __init__(self, argv, env):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:  # child
            try:
                os.execvpe(argv[0], argv, env)
            finally:
                os._exit(127)
        fcntl.ioctl(self.fd, termios.TIOCSWINSZ,
                    struct.pack("HHHH", 40, 200, 0, 0))
        self.buf = b""
        self.seen = ""

    def text(self):
        return ANSI.sub(b"", self.buf).decode(errors="replace")

    def send(self, keys):
        os.write(self.fd, keys.encode())

    def expect(self, pattern, timeout=20):
        deadline = time.monotonic() + timeout
        while True:
            m = re.search(pattern, self.text())
            if m:
                self.seen = self.text()
                self.buf = b""  # later waits look at new output only
                return m
            left = deadline - time.monotonic()
            ready, _, _ = select.select([self.fd], [], [], max(0.0, left))
            if not ready:
                raise AssertionError(f"no {pattern!r} in {self.text()!r}")
            try:
                chunk = os.read(self.fd, 65536)
            except OSError:
                chunk = b""
            if not chunk:
                raise AssertionError(f"shell ended; no {pattern!r} in {self.text()!r}")
            self.buf += chunk

    def close(self):
        try:
            os.kill(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        os.waitpid(self.pid, 0)
        os.close(self.fd)


@pytest.fixture(scope="module")
def zsh_session(shell_env):
    need("zsh")
    t = Terminal(["zsh", "-f", "-i"], shell_env)
    # The quotes split the markers so that only the command's output,
    # never the echoed typing, matches them.
    t.send("PS1='> '; bindkey -e; autoload -U compinit; compinit -u -D; "
           "source <(vorn-connect completion zsh); echo SET''UP\r")
    t.expect(r"SETUP\n")
    yield t
    t.close()


@pytest.fixture
def zsh(zsh_session):
    yield zsh_session
    zsh_session.send("\x15")  # drop whatever is left on the line


def line_after_tab(t, typed):
    """The command line after typing `typed` and pressing Tab."""
    t.send(typed + "\t")
    time.sleep(0.5)
    t.send("\x01echo LI''NE:\r")  # to the start of the line, print it
    return t.expect(r"LINE:(.*)\n").group(1).rstrip()


@pytest.mark.parametrize("typed,want", [
    ("vorn-connect up", "vorn-connect update"),
    ("vorn-connect update --v", "vorn-connect update --version"),
    ("vorn-connect completion b", "vorn-connect completion bash"),
    ("vorn-connect help vers", "vorn-connect help version"),
])
def test_zsh_completes_the_word(zsh, typed, want):
    assert line_after_tab(zsh, typed) == want


def test_zsh_lists_commands_with_descriptions(zsh):
    zsh.send("vorn-connect \t")
    zsh.expect(r"version\s+-- Show the installed version")
    listing = zsh.seen
    for name in COMMANDS:
        assert re.search(rf"(?m)^{name}\s+-- ", listing), name
    for name, desc in DESCRIPTIONS.items():
        assert re.search(rf"(?m)^{name}\s+-- {re.escape(desc)}", listing), name


def test_zsh_lists_flags_of_update(zsh):
    zsh.send("vorn-connect update --\t")
    zsh.expect(r"--version\s+-- Version to download")
    assert re.search(r"(?m)^--help\s+-- help for update", zsh.seen)


@pytest.fixture(scope="module")
def bash_session(shell_env):
    need("bash")
    t = Terminal(["bash", "--norc", "--noprofile", "-i"], shell_env)
    t.send("PS1='> '; source /usr/share/bash-completion/bash_completion; "
           "source <(vorn-connect completion bash); echo SET''UP\r")
    t.expect(r"SETUP\n")
    yield t
    t.close()


@pytest.fixture
def bash_tty(bash_session):
    yield bash_session
    bash_session.send("\x15")


@pytest.mark.parametrize("typed,want", [
    ("vorn-connect up", "vorn-connect update"),
    ("vorn-connect update --v", "vorn-connect update --version"),
    ("vorn-connect completion f", "vorn-connect completion fish"),
])
def test_bash_interactive_tab(bash_tty, typed, want):
    assert line_after_tab(bash_tty, typed) == want


def test_bash_interactive_double_tab_lists(bash_tty):
    bash_tty.send("vorn-connect update --\t\t")
    bash_tty.expect(r"--help\s+\(help for update\)\s+"
                    r"--version\s+\(Version to download")


# --- fish --------------------------------------------------------------------

def fish_complete(env, line, script_flags=""):
    script = (f"vorn-connect completion fish {script_flags} | source; "
              f"complete -C {fish_quote(line)}")
    r = subprocess.run(["fish", "--no-config", "-c", script], env=env,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=60, text=True)
    assert r.returncode == 0, r.stderr
    return [ln for ln in r.stdout.split("\n") if ln]


def fish_quote(s):
    return "'" + s.replace("\\", "\\\\").replace("'", "\\'") + "'"


def test_fish(shell_env):
    need("fish")
    got = fish_complete(shell_env, "vorn-connect ")
    assert [ln.split("\t")[0] for ln in got] == COMMANDS
    for name, desc in DESCRIPTIONS.items():
        assert f"{name}\t{desc}" in got
    assert fish_complete(shell_env, "vorn-connect up") == [
        "update\t" + DESCRIPTIONS["update"]]
    got = fish_complete(shell_env, "vorn-connect update --")
    assert [ln.split("\t")[0] for ln in got] == ["--help", "--version"]
    got = fish_complete(shell_env, "vorn-connect update --", "--no-descriptions")
    assert got == ["--help", "--version"]
    assert fish_complete(shell_env, "vorn-connect completion z") == [
        "zsh\tGenerate the autocompletion script for zsh"]
    assert fish_complete(shell_env, "vorn-connect update -h ") == []
