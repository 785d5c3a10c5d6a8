"""A private CA and client certificates on the real binary: the daemon
against a real nginx on 127.0.0.1 with certificates made here by openssl, one
server requiring a client certificate; `validate`'s checks of the TLS files;
the `config` dialogue keeping them."""

import json
import os
import socket
import subprocess
import time

import pytest

from daemon_run import DaemonRun, incident
from test_config import shared_dir
from test_daemon import KEY, Daemon

CONFIG = "/etc/halvex-vorn-connect.json"
BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
INVALID = b"Configuration is invalid: invalid configuration: "


def openssl(cwd, *args, stdin=None):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, input=stdin,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    """Two CAs: "private" (trusted through ca_file; issues the server and the
    board's certificate) and "system" (added to the system's roots inside a
    sandbox; issues a server certificate of its own)."""
    d = str(tmp_path_factory.mktemp("pki"))
    os.chmod(d, 0o755)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    for ca in ("private", "system"):
        openssl(d, "req", "-x509", *ec, "-days", "2", "-subj", f"/CN={ca}-ca",
                "-keyout", f"{ca}-ca.key", "-out", f"{ca}-ca.pem")
    with open(os.path.join(d, "server.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    with open(os.path.join(d, "client.ext"), "w") as f:
        f.write("extendedKeyUsage=clientAuth\n")
    for name, ca, ext in (("server", "private", "server"),
                          ("system-server", "system", "server"),
                          ("board", "private", "client")):
        openssl(d, "req", *ec, "-subj", f"/CN={name}", "-keyout", f"{name}.key",
                "-out", f"{name}.csr")
        openssl(d, "x509", "-req", "-in", f"{name}.csr", "-CA", f"{ca}-ca.pem",
                "-CAkey", f"{ca}-ca.key", "-CAcreateserial", "-days", "2",
                "-extfile", f"{ext}.ext", "-out", f"{name}.pem")
    openssl(d, "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
            "-out", "other.key")
    openssl(d, "pkey", "-in", "board.key", "-aes256", "-passout", "pass:secret",
            "-out", "encrypted.key")
    for name in os.listdir(d):
        os.chmod(os.path.join(d, name), 0o600 if name.endswith(".key") else 0o644)
    return lambda name: os.path.join(d, name)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="module")
def nginx(pki, tmp_path_factory):
    """nginx answering 204: "mutual" with the private CA's server certificate,
    requiring a client certificate that CA issued; "system" with the system
    CA's. The access log shows the port, status and client certificate."""
    d = str(tmp_path_factory.mktemp("nginx"))
    ports = {"mutual": free_port(), "system": free_port()}
    conf = f"""
daemon off; user root; worker_processes 1; pid {d}/nginx.pid;
error_log {d}/error.log;
events {{ worker_connections 64; }}
http {{
  log_format rec '$server_port $status "$ssl_client_s_dn"';
  access_log {d}/access.log rec;
  client_body_temp_path {d};
  server {{
    listen 127.0.0.1:{ports["mutual"]} ssl;
    ssl_certificate {pki("server.pem")}; ssl_certificate_key {pki("server.key")};
    ssl_client_certificate {pki("private-ca.pem")};
    ssl_verify_client on;
    location / {{ return 204; }}
  }}
  server {{
    listen 127.0.0.1:{ports["system"]} ssl;
    ssl_certificate {pki("system-server.pem")};
    ssl_certificate_key {pki("system-server.key")};
    location / {{ return 204; }}
  }}
}}
"""
    with open(os.path.join(d, "nginx.conf"), "w") as f:
        f.write(conf)
    proc = subprocess.Popen(["timeout", "300", "nginx", "-p", d, "-c",
                             os.path.join(d, "nginx.conf")])
    for port in ports.values():
        for _ in range(500):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.01)
    ports["log"] = lambda: open(os.path.join(d, "access.log")).read().splitlines()
    yield ports
    proc.terminate()
    proc.wait(timeout=10)


@pytest.fixture
def run(sandbox, vorn):
    r = DaemonRun(sandbox, vorn)
    yield r
    r.close()


def start(run, port, argv=None, **members):
    """A daemon posting to nginx's port, without a journal."""
    cfg = {"api_key": KEY, "api_url": f"https://127.0.0.1:{port}",
           "pdf_dir": "", "json_dir": run.jsons, "quarantine_dir": "", **members}
    d = Daemon(run.sandbox, run.program, cfg,
               argv=argv and argv + [run.program, "daemon"])
    run.made.append(d)
    d.wait_for("File watcher started", timeout=10)
    return d


def deliver(run, d, n):
    """Writes incident n; the first attempt's result: None when delivered,
    else its error."""
    with open(run.path(n), "w") as f:
        f.write(incident(n))
    for _ in range(3000):  # 30 s
        if d.find("Upload finished", file=run.path(n)):
            return None
        failed = d.find("Upload attempt failed", file=run.path(n))
        if failed:
            return failed[0][1]["error"]
        assert d.proc.poll() is None, d.output()
        time.sleep(0.01)
    raise AssertionError("no result in:\n" + d.output())


def test_mutual_tls_with_ca_file_and_client_certificate(run, pki, nginx):
    tls = {"ca_file": pki("private-ca.pem"), "client_cert": pki("board.pem"),
           "client_key": pki("board.key")}
    d = start(run, nginx["mutual"], **tls)
    assert deliver(run, d, 1) is None
    assert f'{nginx["mutual"]} 204 "CN=board"' in nginx["log"]()
    run.stop(d)

    # Without its certificate the board is refused, and the error says why.
    d = start(run, nginx["mutual"], ca_file=pki("private-ca.pem"))
    err = deliver(run, d, 2)
    assert "status code 400" in err and "No required SSL certificate was sent" in err, err
    run.stop(d)

    # A key that does not belong to the certificate stops the daemon at start.
    cfg = {"api_key": "k", "api_url": f"https://127.0.0.1:{nginx['mutual']}",
           "pdf_dir": "", "json_dir": run.jsons, "quarantine_dir": "",
           **tls, "client_key": pki("other.key")}
    d = Daemon(run.sandbox, run.program, cfg)
    run.made.append(d)
    assert d.wait_exit() == 1
    failed = d.find("Invalid config. Please run 'vorn-connect validate'.")
    assert failed[0][1]["error"] == (
        "invalid configuration: client_key does not match client_cert"), d.output()


def test_ca_file_replaces_the_system_roots(run, pki, nginx):
    url_port = nginx["system"]
    # Variables of other programs choose no roots for this one.
    env = ["env", f"SSL_CERT_FILE={pki('system-ca.pem')}",
           f"SSL_CERT_DIR={os.path.dirname(pki('system-ca.pem'))}",
           f"CURL_CA_BUNDLE={pki('system-ca.pem')}"]
    d = start(run, url_port, argv=env)
    err = deliver(run, d, 1)
    assert "SSL certificate problem: unable to get local issuer certificate" in err, err
    run.stop(d)

    # The system CA joins the system's roots: in the bundle, and hashed in
    # the directory beside it as update-ca-certificates leaves it.
    ca = pki("system-ca.pem")
    h = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", ca],
                       check=True, capture_output=True, text=True).stdout.strip()
    r = run.sandbox.run(["sh", "-c", f'cat "$1" >> {BUNDLE} && cp "$1" /etc/ssl/certs/{h}.0',
                         "sh", ca])
    assert r.returncode == 0, r.stderr
    d = start(run, url_port)
    assert deliver(run, d, 2) is None
    run.stop(d)

    # With ca_file only that bundle is trusted.
    d = start(run, url_port, ca_file=pki("private-ca.pem"))
    err = deliver(run, d, 3)
    assert "SSL certificate problem: unable to get local issuer certificate" in err, err
    run.stop(d)
    assert [l.split()[:2] for l in nginx["log"]() if l.startswith(f"{url_port} ")] == [
        [str(url_port), "204"]]


def test_validate_checks_each_tls_file(sandbox, vorn, pki):
    jsons = shared_dir(sandbox, "jsons")
    files = shared_dir(sandbox, "files")

    def put(name, text, mode=0o644):
        p = os.path.join(files, name)
        with open(p, "w") as f:
            f.write(text)
        os.chmod(p, mode)
        return p

    missing = os.path.join(files, "missing.pem")
    not_pem = put("notes.txt", "not a certificate\n")
    broken = put("broken.pem", "-----BEGIN CERTIFICATE-----\nAAAA!!\n"
                 "-----END CERTIFICATE-----\n")
    ca = pki("private-ca.pem")
    cert, key = pki("board.pem"), pki("board.key")
    with open(key) as f:
        key_text = f.read()
    open_key = put("open.key", key_text, 0o640)
    root_key = put("root.key", key_text, 0o600)
    with open(cert) as f:
        shared_cert = put("board.pem", f.read())  # pytest's own dir is 0700

    def exposed(path, mode):
        return (b'Warning: client_key "' + path.encode() + b'" is readable by '
                b"other users (mode " + mode + b'); run chmod 600 "'
                + path.encode() + b'"\n')

    pair = {"client_cert": cert, "client_key": key}
    # (members, user, stdout, status)
    cases = [
        ({"ca_file": missing}, None,
         INVALID + b"ca_file is not usable: open " + missing.encode()
         + b": no such file or directory\n", 1),
        ({"ca_file": files}, None,
         INVALID + b"ca_file is not usable: read " + files.encode()
         + b": is a directory\n", 1),
        ({"ca_file": not_pem}, None,
         INVALID + b"ca_file is not usable: " + not_pem.encode()
         + b" holds no PEM certificate\n", 1),
        ({"ca_file": broken}, None,
         INVALID + b"ca_file is not usable: a PEM block of " + broken.encode()
         + b" does not parse\n", 1),
        ({"ca_file": "certs/ca.pem", "client_key": "k.pem"}, None,
         INVALID + b"ca_file must be an absolute path; client_key must be an "
         b"absolute path\n", 1),
        ({"client_cert": cert}, None,
         INVALID + b"client_cert and client_key must be set together\n", 1),
        ({**pair, "client_key": pki("other.key")}, None,
         INVALID + b"client_key does not match client_cert\n", 1),
        ({"client_cert": key, "client_key": cert}, None,
         exposed(cert, b"0644") + INVALID + b"client_cert is not usable: " + key.encode()
         + b" holds no PEM certificate; client_key is not usable: "
         + cert.encode() + b" holds no PEM private key\n", 1),
        ({**pair, "client_key": pki("encrypted.key")}, None,
         INVALID + b"client_key is not usable: " + pki("encrypted.key").encode()
         + b" holds an encrypted private key (give it without a passphrase)\n", 1),
        ({"ca_file": ca, **pair}, None, b"Configuration is valid.\n", 0),
        ({"ca_file": ca, **pair, "client_key": open_key}, None,
         exposed(open_key, b"0640") + b"Configuration is valid.\n", 0),
        # A key only root may read, checked by another user.
        ({"client_cert": shared_cert, "client_key": root_key}, "nobody",
         INVALID + b"client_key is not usable: open " + root_key.encode()
         + b": permission denied\n", 1),
    ]
    for members, user, out, status in cases:
        cfg = {"api_key": "k", "api_url": "https://127.0.0.1:9", "pdf_dir": "",
               "json_dir": jsons, "quarantine_dir": "", **members}
        sandbox.write(CONFIG, json.dumps(cfg), mode=0o644 if user else 0o600)
        r = sandbox.run([vorn, "validate"], user=user)
        if user:
            assert r.stdout.startswith(b"Warning: /etc/halvex-vorn-connect.json"), r.stdout
            r.stdout = r.stdout.split(b"\n", 1)[1]
        assert (r.stdout, r.stderr, r.returncode) == (out, b"", status), members


def test_config_keeps_the_tls_members(sandbox, vorn, pki):
    jsons = sandbox.path("jsons")
    stored = {"api_key": "key", "api_url": "https://127.0.0.1:9", "pdf_dir": "",
              "json_dir": jsons, "quarantine_dir": "",
              "client_key": pki("board.key"), "ca_file": pki("private-ca.pem"),
              "client_cert": pki("board.pem")}
    sandbox.write(CONFIG, json.dumps(stored), mode=0o600)
    r = sandbox.run([vorn, "config"], input="\n\n\n\n\n")
    assert r.returncode == 0, r.stdout
    order = ["api_key", "api_url", "pdf_dir", "json_dir", "quarantine_dir",
             "ca_file", "client_cert", "client_key"]
    assert sandbox.read(CONFIG) == (
        "{\n" + ",\n".join(f"  {json.dumps(k)}: {json.dumps(stored[k])}"
                           for k in order) + "\n}").encode()

    # Each is checked as validate checks it: nothing is saved.
    stored["ca_file"] = pki("board.key")
    sandbox.write(CONFIG, json.dumps(stored), mode=0o600)
    r = sandbox.run([vorn, "config"], input="\n\n\n\n\n")
    assert r.returncode == 1
    assert r.stdout.endswith(INVALID + b"ca_file is not usable: "
                             + pki("board.key").encode()
                             + b" holds no PEM certificate\n")
    assert json.loads(sandbox.read(CONFIG)) == stored
