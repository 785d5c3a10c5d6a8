"""The command table through the real program: that its texts reach the
right stream with the right exit status. The texts themselves, case by case,
are the unit tests' (src/commands/root_test.cc), on the same golden files."""

import os
import subprocess

import pytest

GOLDEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "golden")


def golden(name):
    with open(os.path.join(GOLDEN, name), "rb") as f:
        return f.read()


ROOT_HELP = golden("root_help.txt")
ROOT_USAGE = ROOT_HELP.split(b"\n\n", 1)[1]
# Without the help flag: the root neither runs nor shows its help then.
ROOT_USAGE_NO_FLAGS = ROOT_USAGE.replace(
    b"\n\nFlags:\n  -h, --help   help for vorn-connect", b"")


def run(vorn, *args, **kw):
    return subprocess.run([vorn, *args], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                          timeout=30, **kw)


CASES = [
    # args, stdout, stderr, status
    ([], ROOT_HELP, b"", 0),
    (["help", "update"], golden("update_help.txt"), b"", 0),
    (["stat"], b"", golden("unknown_stat.txt"), 1),
    (["version", "--bogus"], b"", golden("version_bogus.txt"), 1),
    (["help", "nothing"], b"",
     b"Unknown help topic [`nothing`]\n" + ROOT_USAGE_NO_FLAGS, 0),
    (["version"], b"", b"", 0),  # replaced below: depends on the build
]


@pytest.mark.parametrize("args,out,err,status", CASES,
                         ids=[" ".join(c[0]) or "(none)" for c in CASES])
def test_texts_streams_and_status(vorn, args, out, err, status):
    if args == ["version"]:
        out = b"vorn-connect Version: v0.0.7\nArchitecture: linux/amd64\n"
    r = run(vorn, *args)
    assert (r.stdout, r.stderr, r.returncode) == (out, err, status)


def test_root_name_not_file_name(vorn, tmp_path):
    # The texts use the root's name whatever the executable is called.
    link = tmp_path / "hvc"
    link.symlink_to(vorn)
    r = run(str(link), "--help")
    assert r.stdout == ROOT_HELP
    r = run(str(link), "foo")
    assert r.stderr == golden("unknown_foo.txt")


def test_output_to_closed_pipe_does_not_hang(vorn):
    # Help larger than nothing written into a pipe nobody reads to the end.
    p = subprocess.Popen([vorn, "--help"], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    p.stdout.close()
    assert p.wait(timeout=30) in (0, -13, 141)


def test_actions_get_their_flags_and_ignore_words(sandbox, vorn):
    # Stand-ins record what the service and update actions would run.
    log = sandbox.path("calls")
    os.makedirs(os.path.dirname(log), exist_ok=True)
    for name in ("systemctl", "journalctl", "curl"):
        sandbox.stub(name, f'#!/bin/sh\necho {name} "$@" >> {log}\nexit 0\n')
    r = sandbox.run([vorn, "status", "extra", "words"])
    assert r.returncode == 0, r.stderr
    assert r.stderr == b""
    r = sandbox.run([vorn, "update", "--version"])
    assert r.returncode == 1
    assert r.stderr.startswith(b"Error: flag needs an argument: --version\n")
    calls = open(log).read() if os.path.exists(log) else ""
    assert "curl" not in calls  # nothing was downloaded


def write_config(sandbox, **fields):
    import json
    cfg = {"api_key": "k", "api_url": "http://127.0.0.1:9", "pdf_dir": "",
           "json_dir": "", "quarantine_dir": ""}
    cfg.update(fields)
    sandbox.write("/etc/halvex-vorn-connect.json", json.dumps(cfg), mode=0o600)


def test_validate_prints_one_line_and_sets_the_status(sandbox, vorn):
    r = sandbox.run([vorn, "validate"])
    if b"not implemented" in r.stdout:
        pytest.skip("configuration loading is not built on this branch yet")
    assert (r.stdout, r.stderr, r.returncode) == (
        b"Failed to load configuration: open /etc/halvex-vorn-connect.json: "
        b"no such file or directory\n", b"", 1)

    jsons = sandbox.path("jsons")
    write_config(sandbox, json_dir=jsons, quarantine_dir=jsons + "-q")
    r = sandbox.run([vorn, "validate", "ignored", "words"])
    assert (r.stdout, r.stderr, r.returncode) == (
        b"Configuration is valid.\n", b"", 0)
    assert os.listdir(jsons) == []  # no test file is left behind

    write_config(sandbox, api_key=" ", json_dir="")
    r = sandbox.run([vorn, "validate"])
    assert (r.stdout, r.stderr, r.returncode) == (
        b"Configuration is invalid: invalid configuration: api_key must not "
        b"be empty; json_dir must not be empty\n", b"", 1)

    write_config(sandbox, api_url="example.com", json_dir=jsons)
    r = sandbox.run([vorn, "validate"])
    assert (r.stdout, r.stderr, r.returncode) == (
        b"Configuration is invalid: invalid configuration: api_url needs a "
        b"scheme, e.g. https://example.com\n", b"", 1)
