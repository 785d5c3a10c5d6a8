"""update on the real binary: real curl against a local HTTPS registry.

The registry is a Python HTTPS server on 127.0.0.1 with a certificate from a
CA made here by openssl; the CA is appended to the sandbox's CA bundle, and a
.curlrc (found through CURL_HOME) sends curl's connection for the registry's
host to the server's port. The builds are signed with scripts/sign-release and
the test key, each statement naming its architecture and version; the program
under test is vorn-connect-testkey, the build with that key compiled in.
"""

import base64
import hashlib
import http.server
import os
import platform
import ssl
import subprocess
import threading
import time
import urllib.parse

import pytest

from stand_ins import argvs, calls, path_without, prepare, recorder, snapshot

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", ".."))
KEYS = os.path.join(SOURCE, "tests", "keys")
SIGN = os.path.join(SOURCE, "scripts", "sign-release")
INSTALLED = "/usr/local/bin/vorn-connect"
TMP = "/usr/local/bin/vorn-connect.tmp"
TMP_SIG = TMP + ".sig"
UNIT = "/etc/systemd/system/vorn-connect.service"
OLD_BUILD = b"#!/bin/sh\necho old build\n"
OLD_UNIT = b"[Unit]\nDescription=installed earlier\n"
SECRET = "vorn-e2e-api-key-must-stay-secret"
CONFIG = ('{"api_key": "%s", "api_url": "https://127.0.0.1:9"}' % SECRET).encode()
PACKAGE = "/api/packages/quenta/generic/halvex-vorn-connect"


def build_dir():
    return os.environ.get("VORN_BUILD_DIR") or os.path.join(SOURCE, "build")


def cache(name, default=""):
    try:
        with open(os.path.join(build_dir(), "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith(name + ":"):
                    return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return default


BASE = urllib.parse.urlsplit(cache("VORN_UPDATE_BASE", "https://packages.halvex.example"))
ARCH = cache("VORN_ARCH") or {"x86_64": "amd64", "aarch64": "arm64",
                              "armv7l": "arm"}[platform.machine()]
OTHER_ARCH = "amd64" if ARCH == "arm64" else "arm64"
RUNNING = cache("VORN_VERSION", "v0.0.7")
NEWER = "v9.9.9"


def url(path):
    return f"{BASE.scheme}://{BASE.netloc}{path}"


def build_path(selector):
    return f"{PACKAGE}/{selector}/vorn-connect-{ARCH}"


def downloading(selector):
    return f"Downloading version {selector} for architecture {ARCH}...\n".encode()


# -- the registry --------------------------------------------------------------

@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    """A CA and a certificate for the registry's host, made by openssl."""
    d = tmp_path_factory.mktemp("pki")

    def ssl_cmd(*args):
        subprocess.run(["openssl", *args], cwd=d, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    ssl_cmd("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
            "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=vorn-connect test CA")
    ssl_cmd("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", "server.key", "-out", "server.csr", "-subj", f"/CN={BASE.hostname}")
    (d / "ext").write_text(f"subjectAltName=DNS:{BASE.hostname},IP:127.0.0.1\n")
    ssl_cmd("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "ext")
    return d


class Registry:
    """routes: path -> (status, body, extra headers). Records request paths."""

    def __init__(self, pki):
        self.routes = {}
        self.requests = []
        registry = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                registry.requests.append(self.path)
                status, body, headers = registry.routes.get(
                    self.path, (404, b"404 page not found\n", {}))
                self.send_response(status)
                for k, v in headers.items():
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(pki / "server.pem", pki / "server.key")
        self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        self.server.timeout = 0.2
        self.port = self.server.server_address[1]
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._loop, daemon=True)
        self._thread.start()

    def _loop(self):
        # Bounded: stops by itself after a while or a number of connections.
        deadline = time.monotonic() + 300
        for _ in range(500):
            if self._stop.is_set() or time.monotonic() > deadline:
                break
            self.server.handle_request()
        self.server.server_close()

    def close(self):
        self._stop.set()
        self._thread.join(timeout=5)

    def serve(self, path, body, status=200, headers=None):
        self.routes[path] = (status, body, headers or {})

    def redirect(self, path, target):
        self.serve(path, b"", status=302, headers={"Location": target})


@pytest.fixture
def registry(pki):
    r = Registry(pki)
    yield r
    r.close()


def sign(tmp_path, data, version, key="test-ed25519.key.pem", arch=ARCH):
    """The statement scripts/sign-release makes for data as a build of that
    version and architecture."""
    d = tmp_path / f"signing-{len(os.listdir(tmp_path))}"
    d.mkdir()
    f = d / f"vorn-connect-{arch}"
    f.write_bytes(data)
    subprocess.run([SIGN, "--version", version, os.path.join(KEYS, key), str(f)],
                   check=True, stdout=subprocess.DEVNULL)
    return (d / f"vorn-connect-{arch}.sig").read_bytes()


def publish(registry, tmp_path, selector, data, version=None):
    """Serves data and its statement under selector; the statement names
    version (default: the selector itself, or a newer version for latest)."""
    if version is None:
        version = NEWER if selector == "latest" else selector
    registry.serve(build_path(selector), data)
    registry.serve(build_path(selector) + ".sig", sign(tmp_path, data, version))


# -- the machine -----------------------------------------------------------------

@pytest.fixture
def testkey():
    path = os.path.join(build_dir(), "vorn-connect-testkey")
    if not os.access(path, os.X_OK):
        pytest.fail(f"test build not built: {path}")
    return path


@pytest.fixture
def machine(sandbox, registry, pki):
    """A board with the program and its service installed, trusting the test CA,
    with curl reaching the registry and recording stand-ins around it."""
    files = os.path.join(sandbox.root, "machine")
    os.makedirs(files)
    for name, data in (("old", OLD_BUILD), ("unit", OLD_UNIT), ("config", CONFIG)):
        with open(os.path.join(files, name), "wb") as f:
            f.write(data)
    prepare(sandbox, f"""
        cat {pki}/ca.pem >> /etc/ssl/certs/ca-certificates.crt
        install -m 0755 {files}/old {INSTALLED}
        install -m 0644 {files}/unit {UNIT}
        install -m 0600 {files}/config /etc/halvex-vorn-connect.json
    """)
    curl_home = os.path.join(sandbox.root, "curl-home")
    os.makedirs(curl_home)
    port = BASE.port or 443
    with open(os.path.join(curl_home, ".curlrc"), "w") as f:
        f.write(f"connect-to = {BASE.hostname}:{port}:127.0.0.1:{registry.port}\n")
    os.chmod(curl_home, 0o755)
    recorder(sandbox, "curl", 'exec /usr/bin/curl "$@"')
    recorder(sandbox, "systemctl")
    sandbox.curl_env = {"CURL_HOME": curl_home}
    return sandbox


def update(sb, binary, *args, status=0, wrap=(), **kw):
    """stdout of `update`, which must end with status and write nothing on
    stderr; wrap comes before the program (a fault injector)."""
    kw.setdefault("env", sb.curl_env)
    r = sb.run([*wrap, binary, "update", *args], **kw)
    assert (r.returncode, r.stderr) == (status, b""), r.stdout
    return r.stdout


def curl_calls(selector):
    return [["curl", "-L", "-o", TMP, url(build_path(selector))],
            ["curl", "-L", "-o", TMP_SIG, url(build_path(selector) + ".sig")]]


def assert_untouched(sb, tmp=None):
    """The program, the unit and the service as they were; no temporary
    files (or, given tmp, that content in the temporary file)."""
    assert snapshot(sb, INSTALLED, UNIT, TMP, TMP_SIG) == {
        INSTALLED: (0o755, OLD_BUILD), UNIT: (0o644, OLD_UNIT),
        TMP: tmp, TMP_SIG: None}
    assert [c for c in argvs(sb) if c[0] == "systemctl"] == []


def assert_no_secret_in_arguments(sb):
    pubkey = open(os.path.join(KEYS, "test-ed25519.pub.pem")).read().split("\n")[1]
    for argv in argvs(sb):
        for a in argv:
            assert SECRET not in a and pubkey not in a, argv


# -- the tests -------------------------------------------------------------------

@pytest.mark.parametrize("args,selector", [
    ([], "latest"),
    (["--version", "v1.2.3"], "v1.2.3"),
    (["--version=v1.2.3"], "v1.2.3"),
    (["--version="], "latest"),
    (["v1.2.3"], "latest"),
    # An explicit version may go back: that is how an operator rolls back.
    (["--version", "v0.0.1"], "v0.0.1"),
])
def test_signed_build_is_installed(testkey, machine, registry, tmp_path, args, selector):
    sb = machine
    new_build = b"#!/bin/sh\necho build " + selector.encode() + b"\n" + os.urandom(4096)
    if selector == "latest":
        # The registry names the build behind "latest" with a redirect.
        publish(registry, tmp_path, NEWER, new_build)
        registry.redirect(build_path("latest"), build_path(NEWER))
        registry.redirect(build_path("latest") + ".sig", build_path(NEWER) + ".sig")
    else:
        publish(registry, tmp_path, selector, new_build)

    out = update(sb, testkey, *args)
    assert out == downloading(selector) + b"Update successful. Restarting service...\n"
    assert snapshot(sb, INSTALLED, UNIT, TMP, TMP_SIG) == {
        INSTALLED: (0o755, new_build), UNIT: (0o644, OLD_UNIT),
        TMP: None, TMP_SIG: None}
    assert argvs(sb) == curl_calls(selector) + [
        ["systemctl", "restart", "vorn-connect.service"]]
    assert all(c.stdin == "/dev/null" and c.discarded for c in calls(sb))
    hops = [build_path(selector)]
    if selector == "latest":
        hops.append(build_path(NEWER))
    assert registry.requests == hops + [h + ".sig" for h in hops]
    assert_no_secret_in_arguments(sb)


BUILD = b"\x7fELF" + bytes(range(256)) * 64


NOT_SIGNED = "not a signed build statement but "
HTML_404 = (b"<!DOCTYPE html>\n<html><head><title>404 Not Found</title></head>"
            b"<body><h1>Not Found</h1></body></html>\n")
NOT_THESE_BYTES = "SHA-256 of the file is not the signed one"


@pytest.mark.parametrize("case,args,reason", [
    # What came instead of a statement is shown, its first bytes printable.
    ("error page", [], NOT_SIGNED + 'a text page beginning "404 page not found\\n"'),
    ("HTML error page", [], NOT_SIGNED + 'an HTML page beginning '
     '"<!DOCTYPE html>\\n<html><head><title>404 Not Found</title></he"...'),
    ("no signature", [], NOT_SIGNED + "an empty file"),
    ("signature error page", [],
     NOT_SIGNED + 'a text page beginning "Internal Server Error\\n"'),
    ("large signature error page", [], TMP_SIG + ": larger than 4096 bytes"),
    # Random bytes: only the start of the line is known.
    ("bare signature", [], NOT_SIGNED + 'binary data beginning "'),
    ("signed by another key", [], "signature does not match"),
    ("signature for other bytes", [], NOT_THESE_BYTES),
    ("truncated build", [], NOT_THESE_BYTES),
    ("build with a byte changed", [], NOT_THESE_BYTES),
    ("another board", [],
     f"signed for vorn-connect-{OTHER_ARCH}, not vorn-connect-{ARCH}"),
    ("older than running", [],
     f"signed version v0.0.1 is older than the running {RUNNING} "
     "(name it with --version to go back)"),
    ("other version than asked", ["--version", "v1.2.3"],
     "signed for version v9.9.9, not the requested v1.2.3"),
])
def test_unverified_download_is_never_installed(testkey, machine, registry, tmp_path,
                                                case, args, reason):
    sb = machine
    selector = args[1] if args else "latest"
    path = build_path(selector)
    if case != "error page":
        publish(registry, tmp_path, selector, BUILD)
    if case == "HTML error page":
        registry.serve(path + ".sig", HTML_404, status=404)
    elif case == "no signature":
        registry.serve(path + ".sig", b"", status=404)
    elif case == "signature error page":
        registry.serve(path + ".sig", b"Internal Server Error\n", status=500)
    elif case == "large signature error page":
        registry.serve(path + ".sig", b"<p>Not Found</p>\n" * 1000, status=404)
    elif case == "bare signature":
        # What a registry still holds from before statements: 64 raw bytes.
        statement = sign(tmp_path, BUILD, NEWER)
        registry.serve(path + ".sig", base64.b64decode(statement.split(b"signature ")[1]))
    elif case == "signed by another key":
        registry.serve(path + ".sig", sign(tmp_path, BUILD, NEWER, "other-ed25519.key.pem"))
    elif case == "signature for other bytes":
        registry.serve(path + ".sig", sign(tmp_path, BUILD + b"\n", NEWER))
    elif case == "truncated build":
        registry.serve(path, BUILD[:-1000])
    elif case == "build with a byte changed":
        registry.serve(path, BUILD[:100] + b"\x00" + BUILD[101:])
    elif case == "another board":
        registry.serve(path + ".sig", sign(tmp_path, BUILD, NEWER, arch=OTHER_ARCH))
    elif case == "older than running":
        registry.serve(path + ".sig", sign(tmp_path, BUILD, "v0.0.1"))
    elif case == "other version than asked":
        registry.serve(path + ".sig", sign(tmp_path, BUILD, NEWER))

    out = update(sb, testkey, *args, status=1)
    line = (downloading(selector) + b"Update failed: downloaded file failed "
            b"verification: " + reason.encode())
    if case == "bare signature":
        assert out.startswith(line) and out.endswith(b'"...\n') and out.count(b"\n") == 2
    else:
        assert out == line + b"\n"
    assert argvs(sb) == curl_calls(selector)
    assert_untouched(sb)


RESTART_FAILED = (b"Update successful. Restarting service...\n"
                  b"Restart failed: systemctl restart vorn-connect.service: %s; the new "
                  b"program is installed and runs at the service's next start (see "
                  b"vorn-connect logs)\n")


@pytest.mark.parametrize("case", ["systemctl fails", "no systemctl", "no service"])
def test_restart_outcome_is_told(testkey, machine, registry, tmp_path, case):
    """The new program is installed in each case; a restart that failed is
    said and ends with status 1, and without a unit nothing is restarted."""
    sb = machine
    publish(registry, tmp_path, "latest", BUILD)
    kw = {"status": 1}
    if case == "systemctl fails":
        recorder(sb, "systemctl", "echo 'Job failed' >&2; exit 1")
        told = RESTART_FAILED % b"exit status 1"
    elif case == "no systemctl":
        os.remove(os.path.join(sb.stubs, "systemctl"))
        kw["path"] = path_without(sb, "systemctl")
        told = RESTART_FAILED % b'exec: "systemctl": executable file not found in $PATH'
    else:
        prepare(sb, f"rm {UNIT}")
        kw["status"] = 0
        told = (b"Update successful. No service is installed; the new program runs "
                b"at its next start.\n")
    out = update(sb, testkey, **kw)
    assert out == downloading("latest") + told
    assert snapshot(sb, INSTALLED, TMP, TMP_SIG) == {
        INSTALLED: (0o755, BUILD), TMP: None, TMP_SIG: None}
    restarts = [["systemctl", "restart", "vorn-connect.service"]]
    assert [c for c in argvs(sb) if c[0] == "systemctl"] == (
        restarts if case == "systemctl fails" else [])


@pytest.mark.parametrize("syscalls,reason", [
    ("fchmod", f"chmod {TMP}: operation not permitted"),
    ("fsync", f"fsync {TMP}: input/output error"),
    ("?rename,?renameat,?renameat2", f"rename {TMP} {INSTALLED}: permission denied"),
])
def test_failed_install_step_changes_nothing(testkey, machine, registry, tmp_path,
                                             syscalls, reason):
    sb = machine
    publish(registry, tmp_path, "latest", BUILD)
    errno = {"fchmod": "EPERM", "fsync": "EIO"}.get(syscalls, "EACCES")
    # Only the program is traced (no -f): curl, its child, runs untouched.
    strace = ["strace", "-qq", "-o", "/dev/null", "-e",
              f"inject={syscalls}:error={errno}"]
    out = update(sb, testkey, status=1, wrap=strace)
    assert out == downloading("latest") + b"Update failed: install: " + reason.encode() + b"\n"
    assert argvs(sb) == curl_calls("latest")
    assert_untouched(sb)


def test_curl_missing(testkey, machine):
    sb = machine
    os.remove(os.path.join(sb.stubs, "curl"))
    out = update(sb, testkey, path=path_without(sb, "curl"), status=1)
    assert out == downloading("latest") + (
        b'Download failed: exec: "curl": executable file not found in $PATH\n')
    assert_untouched(sb)


def test_curl_failing(testkey, machine, registry):
    sb = machine
    # Nothing listens on the registry's port any more: curl exits 7.
    registry.close()
    out = update(sb, testkey, status=1)
    assert out == downloading("latest") + b"Download failed: exit status 7\n"
    assert argvs(sb) == curl_calls("latest")[:1]
    assert_untouched(sb)


def test_curl_partial_download_stays(testkey, machine):
    sb = machine
    recorder(sb, "curl", 'printf partial > "$3"; exit 56')
    out = update(sb, testkey, "--version", "v2.0.0", status=1)
    assert out == downloading("v2.0.0") + b"Download failed: exit status 56\n"
    assert argvs(sb) == curl_calls("v2.0.0")[:1]
    # What curl wrote stays; nothing else happens.
    assert_untouched(sb, tmp=(0o644, b"partial"))


def test_signature_download_failing_removes_both(testkey, machine, registry, tmp_path):
    sb = machine
    publish(registry, tmp_path, "latest", BUILD)
    recorder(sb, "curl", 'case "$4" in *.sig) exit 22;; esac; exec /usr/bin/curl "$@"')
    out = update(sb, testkey, status=1)
    assert out == downloading("latest") + b"Download failed: signature: exit status 22\n"
    assert argvs(sb) == curl_calls("latest")
    assert_untouched(sb)


def test_not_root(testkey, machine, registry, tmp_path):
    sb = machine
    publish(registry, tmp_path, "latest", BUILD)
    out = update(sb, testkey, user="nobody", status=1)
    # curl cannot create the temporary file in /usr/local/bin.
    assert out == downloading("latest") + b"Download failed: exit status 23\n"
    assert_untouched(sb)


def test_missing_libcrypto_is_named(testkey, machine, tmp_path):
    sb = machine
    # curl itself needs libcrypto, so a stand-in copies the published files.
    served = tmp_path / "served"
    served.mkdir()
    (served / f"vorn-connect-{ARCH}").write_bytes(BUILD)
    (served / f"vorn-connect-{ARCH}.sig").write_bytes(sign(tmp_path, BUILD, NEWER))
    os.chmod(tmp_path, 0o755)
    recorder(sb, "curl", f'cp "{served}/${{4##*/}}" "$3"')
    lib = os.path.realpath(subprocess.run(
        ["sh", "-c", "ldconfig -p | awk '$1 == \"libcrypto.so.3\" {print $NF; exit}'"],
        stdout=subprocess.PIPE, text=True, check=True).stdout.strip())
    sb.bind("/dev/null", lib)
    out = update(sb, testkey, status=1)
    lines = out.decode().splitlines()
    assert lines[0] + "\n" == downloading("latest").decode()
    assert lines[1].startswith("Update failed: downloaded file failed verification: "
                               "load libcrypto.so.3: ")
    assert len(lines) == 2
    assert argvs(sb) == curl_calls("latest")
    assert_untouched(sb)


def test_build_without_key_refuses(vorn, machine, registry, tmp_path):
    if cache("VORN_UPDATE_PUBKEY"):
        pytest.skip("this build has an update key")
    sb = machine
    publish(registry, tmp_path, "latest", BUILD)
    out = update(sb, vorn, status=1)
    assert out == (b"Update failed: this build has no release signing key to "
                   b"verify downloads with\n")
    assert argvs(sb) == []
    assert_untouched(sb)


def test_sign_release_keeps_the_key_out_of_arguments(tmp_path):
    """openssl, the only child that sees the private key, gets it on stdin;
    neither the key's path nor its body is in any argument list."""
    stubs = tmp_path / "stubs"
    stubs.mkdir()
    log = tmp_path / "argv"
    (stubs / "openssl").write_text(
        f'#!/bin/sh\nprintf "%s\\n" "$*" >> {log}\nexec /usr/bin/openssl "$@"\n')
    os.chmod(stubs / "openssl", 0o755)
    build = tmp_path / f"vorn-connect-{ARCH}"
    build.write_bytes(BUILD)
    key = os.path.join(KEYS, "test-ed25519.key.pem")
    env = dict(os.environ, PATH=f"{stubs}:{os.environ['PATH']}")
    r = subprocess.run([SIGN, "--version", "v1.2.3", key, str(build)], env=env,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert r.returncode == 0, r.stderr
    body = "".join(l for l in open(key).read().split("\n") if not l.startswith("-----"))
    calls = log.read_text()
    assert "pkeyutl -sign" in calls
    assert "test-ed25519.key" not in calls and body[:24] not in calls
    assert body[:24].encode() not in r.stdout + r.stderr
    lines = (tmp_path / f"vorn-connect-{ARCH}.sig").read_bytes().split(b"\n")
    assert lines[:4] == [b"vorn-connect build statement 1",
                         f"file vorn-connect-{ARCH}".encode(), b"version v1.2.3",
                         b"sha256 " + hashlib.sha256(BUILD).hexdigest().encode()]


@pytest.mark.parametrize("args,message", [
    (["KEY", "vorn-connect-amd64"], "usage:"),
    (["--version", "1.2.3", "KEY", "vorn-connect-amd64"], "version must look like"),
    (["--version", "v1.2.3", "KEY", "build.bin"], "must be named vorn-connect-<arch>"),
    (["--version", "v1.2.3", "KEY", "vorn-connect-"], "must be named vorn-connect-<arch>"),
    (["--version", "v1.2.3", "PUB", "vorn-connect-amd64"], "not an Ed25519 private key"),
])
def test_sign_release_refusals_write_nothing(tmp_path, args, message):
    for name in ("vorn-connect-amd64", "build.bin", "vorn-connect-"):
        (tmp_path / name).write_bytes(BUILD)
    subst = {"KEY": os.path.join(KEYS, "test-ed25519.key.pem"),
             "PUB": os.path.join(KEYS, "test-ed25519.pub.pem")}
    argv = [subst.get(a, a) for a in args]
    argv = [str(tmp_path / a) if a.startswith(("vorn-connect", "build")) else a
            for a in argv]
    r = subprocess.run([SIGN, *argv], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       text=True)
    assert r.returncode != 0 and message in r.stderr, r.stderr
    assert not [n for n in os.listdir(tmp_path) if n.endswith(".sig")]
