"""scripts/release end to end: three builds, signed, laid out as served.

Needs the cross toolchains and qemu-user (scripts/install-cross); run by
scripts/test.d/arm.sh. The release is signed with the test key of tests/keys.
"""

import hashlib
import os
import shutil
import signal
import subprocess
import tempfile

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
KEYS = os.path.join(ROOT, "tests", "keys")
TEST_KEY = os.path.join(KEYS, "test-ed25519.key.pem")
TEST_PUB = os.path.join(KEYS, "test-ed25519.pub.pem")
OTHER_KEY = os.path.join(KEYS, "other-ed25519.key.pem")
VERSION = "v9.8.7-rc.1"

# architecture name -> (ELF class, ELF machine, how to run it, multi-arch triplet)
ARCHES = {
    "amd64": (2, 0x3E, [], "x86_64-linux-gnu"),
    "arm64": (2, 0xB7, ["qemu-aarch64-static"], "aarch64-linux-gnu"),
    "arm": (1, 0x28, ["qemu-arm-static"], "arm-linux-gnueabihf"),
}
# What a build may link: the C and C++ runtimes only (all but the first three
# are linked statically today). libcurl and libcrypto are opened on first use,
# from the packages named in DLOPENED.
ALLOWED_NEEDED = {"libc.so.6", "libm.so.6", "ld-linux-x86-64.so.2", "ld-linux-aarch64.so.1",
                  "ld-linux-armhf.so.3", "libstdc++.so.6", "libgcc_s.so.1"}
DLOPENED = {"libcurl.so.4": "libcurl4", "libcrypto.so.3": "libssl3"}


def release(*args, check=False):
    r = subprocess.run([os.path.join(ROOT, "scripts", "release"), *args],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                       timeout=1800)
    if check and r.returncode != 0:
        raise AssertionError(f"release {args} failed:\n{r.stdout}\n{r.stderr}")
    return r


@pytest.fixture(scope="module")
def dist():
    out = tempfile.mkdtemp(prefix="vorn-release-")
    try:
        release("--test-key", "--key", TEST_KEY, "--out", out, VERSION, check=True)
        yield out
    finally:
        shutil.rmtree(out, ignore_errors=True)


def read_statement(sig_path):
    """(statement bytes, {field: value}, raw signature) of a .sig file."""
    import base64
    with open(sig_path, "rb") as f:
        text = f.read()
    lines = text.split(b"\n")
    assert lines[-1] == b"" and len(lines) == 6, text
    assert lines[0] == b"vorn-connect build statement 1", text
    fields = dict(l.decode().split(" ", 1) for l in lines[1:5])
    assert list(fields) == ["file", "version", "sha256", "signature"], text
    statement = b"".join(l + b"\n" for l in lines[:4])
    return statement, fields, base64.b64decode(fields["signature"], validate=True)


def verify(pub, statement, signature, tmp_path):
    (tmp_path / "statement").write_bytes(statement)
    (tmp_path / "signature").write_bytes(signature)
    return subprocess.run(
        ["openssl", "pkeyutl", "-verify", "-rawin", "-pubin", "-inkey", pub,
         "-in", str(tmp_path / "statement"), "-sigfile", str(tmp_path / "signature")],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


def needed(path):
    out = subprocess.run(["readelf", "-d", path], stdout=subprocess.PIPE,
                         text=True, check=True).stdout
    return {line.split("[", 1)[1].split("]", 1)[0]
            for line in out.splitlines() if "(NEEDED)" in line}


@pytest.mark.parametrize("args,message", [
    (["--key", TEST_KEY, VERSION], "is a test key"),
    (["--test-key", "--key", TEST_KEY, "latest"], "version must look like"),
    (["--test-key", "--key", TEST_KEY, "1.2.3"], "version must look like"),
    (["--test-key", "--key", TEST_KEY, "v1/../x"], "version must look like"),
    (["--test-key", "--key", TEST_PUB, VERSION], "not an Ed25519 private key"),
    (["--test-key", "--key", TEST_KEY, "--arch", "mips", VERSION], "unknown architecture"),
    ([VERSION], "no signing key"),
])
def test_refusals_happen_before_any_build(args, message, tmp_path):
    env_key = os.environ.pop("VORN_RELEASE_KEY", None)
    try:
        r = release(*args, "--out", str(tmp_path))
    finally:
        if env_key is not None:
            os.environ["VORN_RELEASE_KEY"] = env_key
    assert r.returncode != 0
    assert message in r.stderr, r.stderr
    assert not any(n.startswith("vorn-connect-")
                   for _, _, files in os.walk(tmp_path) for n in files)


# The boards the README promises, as emulated cores: the oldest core each
# ARM build must run on, and the ARMv6 core of the Raspberry Pi 1, Zero and
# Zero W, where Debian's armhf (ARMv7 and later) cannot run. One `version`
# run each, so this costs seconds.
CORES = [
    ("arm", "cortex-a7", True),    # Raspberry Pi 2; Pi 3, 4, Zero 2 W in 32-bit mode
    ("arm", "arm1176", False),     # Raspberry Pi 1, Zero, Zero W: not supported
    ("arm64", "cortex-a53", True),  # Raspberry Pi 3, Zero 2 W with a 64-bit OS
]


@pytest.mark.parametrize("arch,core,runs", CORES)
def test_build_runs_on_the_boards_it_is_for(dist, arch, core, runs):
    path = os.path.join(dist, VERSION, f"vorn-connect-{arch}")
    r = subprocess.run(ARCHES[arch][2] + ["-cpu", core, path, "version"],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                       timeout=60)
    if runs:
        assert (r.returncode, r.stdout) == (
            0, f"vorn-connect Version: {VERSION}\nArchitecture: linux/{arch}\n"), r.stderr
    else:
        # The first ARMv7-only instruction ends it, as on the board.
        assert r.returncode == -signal.SIGILL, (r.returncode, r.stdout, r.stderr)
        assert r.stdout == ""
        print(f"vorn-connect-{arch} does not run on {core} (not supported)")


def test_layout_and_checksums(dist):
    want = sorted(f"vorn-connect-{a}{s}" for a in ARCHES for s in ("", ".sig"))
    for d in (VERSION, "latest"):
        files = sorted(os.listdir(os.path.join(dist, d)))
        assert files == sorted(want + ["SHA256SUMS"]), d
        sums = {}
        with open(os.path.join(dist, d, "SHA256SUMS")) as f:
            for line in f:
                digest, name = line.rstrip("\n").split("  ", 1)
                sums[name] = digest
        assert sorted(sums) == want
        for name, digest in sums.items():
            with open(os.path.join(dist, d, name), "rb") as f:
                assert hashlib.sha256(f.read()).hexdigest() == digest, name
    for name in want + ["SHA256SUMS"]:
        with open(os.path.join(dist, VERSION, name), "rb") as a, \
                open(os.path.join(dist, "latest", name), "rb") as b:
            assert a.read() == b.read(), name


@pytest.mark.parametrize("arch", sorted(ARCHES))
def test_build_is_signed_for_its_target(dist, arch, tmp_path):
    elf_class, machine, run, triplet = ARCHES[arch]
    path = os.path.join(dist, VERSION, f"vorn-connect-{arch}")
    assert os.stat(path).st_mode & 0o777 == 0o755
    with open(path, "rb") as f:
        data = f.read()
    assert data[:4] == b"\x7fELF" and data[4] == elf_class
    assert int.from_bytes(data[18:20], "little") == machine
    # It trusts the key that signed it; the signed statement names exactly
    # this file, version and digest, and holds only with that key.
    with open(TEST_PUB) as f:
        body = "".join(l for l in f.read().split("\n") if not l.startswith("-----"))
    assert body.encode() in data
    statement, fields, signature = read_statement(path + ".sig")
    assert fields["file"] == f"vorn-connect-{arch}"
    assert fields["version"] == VERSION
    assert fields["sha256"] == hashlib.sha256(data).hexdigest()
    assert len(signature) == 64
    assert verify(TEST_PUB, statement, signature, tmp_path)
    other_pub = tmp_path / "other.pub"
    subprocess.run(["openssl", "pkey", "-in", OTHER_KEY, "-pubout", "-out", str(other_pub)],
                   check=True)
    assert not verify(str(other_pub), statement, signature, tmp_path)
    tampered = statement.replace(VERSION.encode(), b"v0.0.1")
    assert not verify(TEST_PUB, tampered, signature, tmp_path)

    r = subprocess.run(run + [path, "version"], stdout=subprocess.PIPE, text=True,
                       timeout=60)
    assert r.returncode == 0
    assert r.stdout == f"vorn-connect Version: {VERSION}\nArchitecture: linux/{arch}\n"

    # Runtime needs on a board: the C/C++ runtimes, plus libcurl4 and libssl3
    # (opened on first use) from the target's own packages.
    assert needed(path) <= ALLOWED_NEEDED, needed(path)
    for soname, package in DLOPENED.items():
        lib = f"/usr/lib/{triplet}/{soname}"
        assert os.path.exists(lib), lib
        owner = subprocess.run(["dpkg", "-S", lib], stdout=subprocess.PIPE,
                               text=True).stdout
        assert owner.split(":")[0] == package, owner
