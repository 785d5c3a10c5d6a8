"""The namespace harness itself: writes stay inside, stand-ins win."""

import os


def test_writes_to_etc_stay_in_the_sandbox(sandbox):
    sandbox.write("/etc/vorn-sandbox-probe", "x", mode=0o600)
    assert sandbox.read("/etc/vorn-sandbox-probe") == b"x"
    assert sandbox.stat("/etc/vorn-sandbox-probe")[0] == 0o600
    assert not os.path.exists("/etc/vorn-sandbox-probe")


def test_stub_comes_first_and_readonly_holds(sandbox):
    sandbox.stub("systemctl", "#!/bin/sh\necho stub \"$@\"\n")
    assert sandbox.run(["systemctl", "status"]).stdout == b"stub status\n"
    sandbox.readonly("/etc")
    r = sandbox.run(["touch", "/etc/vorn-ro-probe"])
    assert r.returncode != 0 and b"Read-only file system" in r.stderr


def test_ordinary_user_runs(sandbox):
    r = sandbox.run(["id", "-u"], user="nobody")
    assert r.stdout.strip() == b"65534"
