import os

import pytest

import sandbox as sandbox_mod


@pytest.fixture
def vorn():
    """Path of the program under test."""
    path = sandbox_mod.binary()
    if not os.access(path, os.X_OK):
        pytest.fail(f"program not built: {path}")
    return path


@pytest.fixture
def short():
    """Path of the program built with durations a test chooses."""
    build = os.environ.get("VORN_BUILD_DIR", "")
    path = os.path.join(build, "vorn-connect-short")
    if not os.access(path, os.X_OK):
        pytest.fail(f"test build not made: {path}")
    return path


@pytest.fixture
def quick_retries(short, monkeypatch):
    """The short-durations program whose pauses between the attempts of an
    upload start at 0.05 s instead of 1 s: a file given up after five
    attempts waits 1.55 s in all instead of 31 s. The rest is as in the
    program."""
    monkeypatch.setenv("VORN_TEST_DURATIONS", "attempt_pause=0.05")
    return short


@pytest.fixture
def sandbox():
    if os.geteuid() != 0:
        pytest.skip("needs root for a private mount namespace")
    sb = sandbox_mod.Sandbox()
    yield sb
    sb.close()
