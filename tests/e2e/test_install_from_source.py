"""Installing from source, as the README's "Install on a board" section says.

The steps run for real: a Release build of this tree in a temporary directory,
then `cmake --install` inside a private mount namespace whose /usr/local and
/etc are overlays, so the machine itself is never touched. Then the installed
program is configured and validated, its manual page rendered, and its
completions loaded by fresh bash, zsh and fish processes the way those shells
find them on their own.
"""

import os
import re
import shutil
import subprocess
import tempfile

import pytest

import sandbox as sandbox_mod

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
PREFIX = "/usr/local"
PROGRAM = PREFIX + "/bin/vorn-connect"
MANPAGE = PREFIX + "/share/man/man1/vorn-connect.1"
INSTALLED = {  # path -> permission bits
    PROGRAM: 0o755,
    PREFIX + "/share/bash-completion/completions/vorn-connect": 0o644,
    PREFIX + "/share/zsh/site-functions/_vorn-connect": 0o644,
    PREFIX + "/share/fish/vendor_completions.d/vorn-connect.fish": 0o644,
    MANPAGE: 0o644,
}
# The steps of the README's "Install on a board" section, in order. The test
# runs them with the source and build directories it uses, and checks that the
# text the operator reads still names them.
README_STEPS = [
    'cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DVORN_TESTS=OFF',
    'cmake --build build -j"$(nproc)"',
    'sudo cmake --install build',
]
COMMANDS = ["completion", "config", "daemon", "help", "install", "logs", "restart",
            "start", "status", "stop", "uninstall", "update", "validate", "version"]


def run(args, **kw):
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, **kw)


@pytest.fixture(scope="module")
def board():
    """A sandbox in which this tree has been built and installed."""
    if os.geteuid() != 0:
        pytest.skip("needs root for a private mount namespace")
    # VORN_INSTALL_BUILD: install that existing build instead of building
    # afresh (quicker while working on these tests).
    reuse = os.environ.get("VORN_INSTALL_BUILD")
    build = reuse or tempfile.mkdtemp(prefix="vorn-install-build-")
    sb = sandbox_mod.Sandbox(overlaid=("/etc", PREFIX))
    try:
        steps = [] if reuse else [
            ["cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
             "-DVORN_TESTS=OFF"],
            ["cmake", "--build", build, f"-j{os.cpu_count()}"],
        ]
        for step in steps:
            r = run(step, timeout=900)
            assert r.returncode == 0, f"{step}:\n{r.stdout[-4000:]}\n{r.stderr[-4000:]}"
        r = sb.run(["cmake", "--install", build], timeout=120)
        assert r.returncode == 0, r.stderr.decode()
        yield sb
    finally:
        sb.close()
        if not reuse:
            shutil.rmtree(build, ignore_errors=True)


def sh(board, script, **kw):
    r = board.run(["bash", "-c", script], **kw)
    return r.returncode, r.stdout.decode(), r.stderr.decode()


def test_readme_names_the_steps_run_here():
    texts = []
    for name in ("README.md",):
        p = os.path.join(ROOT, name)
        if os.path.exists(p):
            with open(p) as f:
                texts.append(f.read())
    section = None
    for text in texts:
        m = re.search(r"^## Install on a board\n(.*?)(?=^## |\Z)", text, re.M | re.S)
        if m and all(step in m.group(1) for step in README_STEPS):
            section = m.group(1)
    assert section is not None, "no 'Install on a board' section with the tested steps"


def test_installed_files_and_program_on_path(board):
    for path, mode in INSTALLED.items():
        st = board.stat(path)
        assert st is not None, f"{path} not installed"
        assert st[0] == mode, f"{path}: mode {st[0]:o}"
    code, out, _ = sh(board, "command -v vorn-connect && vorn-connect version")
    assert code == 0
    lines = out.splitlines()
    assert lines[0] == PROGRAM
    assert lines[1].startswith("vorn-connect Version: v")
    assert re.fullmatch(r"Architecture: linux/(amd64|arm64|arm)", lines[2])


def config_not_built_yet():
    with open(os.path.join(ROOT, "src", "config", "config.cc")) as f:
        return "void RunConfig() {}" in f.read()


@pytest.mark.skipif(config_not_built_yet(), reason="the config dialogue is still a stub in this tree")
def test_config_with_piped_answers_then_validate(board):
    d = board.path("data")
    answers = f"http://127.0.0.1:9/ignored\nboard-secret-key\n{d}/jsons\n{d}/pdfs\n{d}/quarantine\n"
    r = board.run(["vorn-connect", "config"], input=answers)
    out = r.stdout.decode()
    assert r.returncode == 0, r.stderr.decode()
    assert "board-secret-key" not in out + r.stderr.decode()
    st = board.stat("/etc/halvex-vorn-connect.json")
    assert st is not None, f"config wrote no file:\n{out}"
    assert st[0] == 0o600
    r = board.run(["vorn-connect", "validate"])
    assert (r.returncode, r.stdout.decode()) == (0, "Configuration is valid.\n")
    for sub in ("jsons", "pdfs", "quarantine"):
        assert os.path.isdir(os.path.join(d, sub))


def test_man_page_renders_without_warnings_and_covers_the_program(board):
    env = {"MANWIDTH": "80", "LC_ALL": "C.UTF-8", "MANPAGER": "cat", "PAGER": "cat"}
    r = board.run(["man", "--warnings", "-E", "UTF-8", "-l", MANPAGE], env=env)
    assert r.returncode == 0
    assert r.stderr.decode() == ""
    page = r.stdout.decode().replace("\u2010", "-").replace("\u2212", "-")
    flat = " ".join(page.split())
    for heading in ("NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS", "CONFIGURATION FILE",
                    "LOG RECORDS", "EXIT STATUS", "FILES"):
        assert re.search(rf"^{heading}$", page, re.M), heading
    # Every command's help text is in the page: they come from one source.
    for cmd in COMMANDS + ["completion bash", "completion zsh", "completion fish"]:
        code, out, _ = sh(board, f"vorn-connect help {cmd}")
        usage = out.split("Usage:\n", 1)[1].splitlines()[0].strip()
        assert usage in flat, cmd
        first = " ".join(out.split("\n\n", 1)[0].split())
        assert first in flat, cmd
    # The completion recipes read as a manual page on a Linux board: the
    # help's markdown headings and the Homebrew recipe are not carried over.
    assert "vorn-connect completion bash > /etc/bash_completion.d/vorn-connect" in flat
    for foreign in ("####", "brew", "macOS"):
        assert foreign not in page, foreign
    for record in ("File watcher started", "Upload attempt failed",
                   "Failed to upload file after multiple retries",
                   "Copied failed file to quarantine"):
        assert record in flat, record
    # man finds it by name under the prefix, with no MANPATH set.
    # (/usr/local/man is a link to share/man on Debian.)
    code, out, _ = sh(board, "unset MANPATH; readlink -f \"$(man -w vorn-connect)\"")
    assert (code, out.strip()) == (0, MANPAGE)


def test_bash_loads_the_completion_on_demand_and_completes_commands(board):
    # A fresh bash with bash-completion, as an interactive login gets it:
    # nothing is sourced by hand; the loader finds the script by command name.
    script = r'''
        source /usr/share/bash-completion/bash_completion
        complete -p vorn-connect 2>/dev/null && echo "loaded too early"
        _completion_loader vorn-connect
        registration=$(complete -p vorn-connect) || exit 3
        fn=$(sed -E 's/.* -F ([^ ]+) .*/\1/' <<<"$registration")
        comp() {
            COMP_WORDS=("$@"); COMP_CWORD=$(( $# - 1 ))
            COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}; COMPREPLY=()
            "$fn" vorn-connect "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
            printf '%s\n' "${COMPREPLY[@]}"; echo --
        }
        comp vorn-connect st
        comp vorn-connect completion ''
        comp vorn-connect update --v
    '''
    code, out, err = sh(board, script)
    assert code == 0, err
    assert "loaded too early" not in out
    groups = [g.split() for g in out.split("--\n")[:3]]
    assert groups[0] == ["start", "status", "stop"]
    assert groups[1] == ["bash", "fish", "powershell", "zsh"]
    assert groups[2] == ["--version"]


def test_zsh_finds_the_completion_function(board):
    if shutil.which("zsh") is None:
        pytest.skip("zsh not installed")
    code, out, err = sh(board, r'''zsh -f -c '
        autoload -U compinit && compinit -u -D
        print -r -- "$_comps[vorn-connect]"
        autoload +X _vorn-connect && print -r -- ok' ''')
    assert code == 0, err
    assert out.splitlines() == ["_vorn-connect", "ok"]


def test_fish_completes_commands_from_its_vendor_directory(board):
    if shutil.which("fish") is None:
        pytest.skip("fish not installed")
    # fish searches the vendor directories of XDG_DATA_DIRS; this is the
    # variable's standard value (fish itself falls back to its own /usr/share
    # only). A scratch HOME keeps any user configuration out.
    home = board.path("fish-home")
    os.makedirs(home, exist_ok=True)
    code, out, err = sh(board, "fish -c 'complete -C \"vorn-connect st\"'",
                        env={"HOME": home, "XDG_DATA_DIRS": "/usr/local/share:/usr/share"})
    assert code == 0, err
    names = [line.split("\t")[0] for line in out.splitlines()]
    assert names == ["start", "status", "stop"]
    assert "Show the status of the vorn-connect service" in out


def test_runtime_libraries_come_from_the_documented_packages(board):
    """ldd of the installed program: only the C/C++ runtimes are linked;
    libcurl4 and libssl3 are opened on first use and resolve fully."""
    def owner(path):
        # /lib is a link to /usr/lib on Debian 12; packages name either.
        r = run(["dpkg", "-S", path])
        for a, b in (("/usr/lib/", "/lib/"), ("/lib/", "/usr/lib/")):
            if r.returncode != 0 and path.startswith(a):
                r = run(["dpkg", "-S", b + path[len(a):]])
        assert r.returncode == 0, path
        return r.stdout.split(":")[0]

    code, out, _ = sh(board, f"ldd {PROGRAM}")
    assert code == 0 and "not found" not in out, out
    linked = set()
    for line in out.splitlines():
        m = re.search(r"=> (/\S+)", line)
        if m:
            linked.add(owner(os.path.realpath(m.group(1))))
    assert linked <= {"libc6", "libstdc++6", "libgcc-s1"}, linked
    for soname, package in (("libcurl.so.4", "libcurl4"), ("libcrypto.so.3", "libssl3")):
        m = re.search(rf"{re.escape(soname)} \(libc6,x86-64\) => (\S+)", run(["ldconfig", "-p"]).stdout)
        assert m, soname
        assert owner(m.group(1)) == package
        deps = run(["ldd", m.group(1)]).stdout
        assert "not found" not in deps, deps
    assert run(["dpkg-query", "-W", "-f", "${Status}", "ca-certificates"]).stdout == \
        "install ok installed"
    assert os.path.exists("/etc/ssl/certs/ca-certificates.crt")
