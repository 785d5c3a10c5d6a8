"""`validate` and the `config` dialogue on the real binary, with the real
/etc/halvex-vorn-connect.json inside the sandbox's private /etc."""

import json
import os
import pty
import re
import select
import subprocess
import time

import pytest

CONFIG = "/etc/halvex-vorn-connect.json"
HEADER = b"=== vorn-connect configuration ===\n"
EXPLAIN = (b"Current values shown in [brackets]. Press Enter to keep, or type a "
           b"new value.\nOptional fields: enter - to clear the current value.\n\n")
SAVED = b"Configuration saved successfully at /etc/halvex-vorn-connect.json\n"
P_URL = b"Halvex WebAPI URL"
P_KEY = b"API Key"
P_JSON = b"Path to JSON directory (e.g. /home/pi/jsons)"
P_PDF = b"Path to PDF directory (optional, e.g. /home/pi/pdfs)"
P_QUAR = b"Path to quarantine directory (optional, e.g. /home/pi/quarantine)"


def layout(api_key, api_url, pdf_dir, json_dir, quarantine_dir, state_dir=""):
    """The file exactly as the program writes it."""
    pairs = [("api_key", api_key), ("api_url", api_url), ("pdf_dir", pdf_dir),
             ("json_dir", json_dir), ("quarantine_dir", quarantine_dir)]
    if state_dir:
        pairs.append(("state_dir", state_dir))
    lines = [f'  "{k}": {json.dumps(v)}' for k, v in pairs]
    return ("{\n" + ",\n".join(lines) + "\n}").encode()


def tmpfs_warning(state):
    """validate's warning for a state_dir on a tmpfs, or b"" on a disk. The
    sandbox lives under /tmp, which some machines mount as a tmpfs."""
    probe = state
    while not os.path.exists(probe):
        probe = os.path.dirname(probe)
    kind = subprocess.run(["stat", "-f", "-c", "%T", probe], check=True,
                          capture_output=True).stdout.strip()
    if kind != b"tmpfs":
        return b""
    return (b'Warning: state_dir "' + state.encode() + b'" is on a tmpfs: '
            b"the delivery journal will not survive a reboot\n")


def put_config(sandbox, mode=0o600, **fields):
    cfg = {"api_key": "k", "api_url": "http://127.0.0.1:9", "pdf_dir": "",
           "json_dir": "", "quarantine_dir": ""}
    cfg.update(fields)
    sandbox.write(CONFIG, json.dumps(cfg), mode=mode)


def shared_dir(sandbox, name):
    """A directory every user may write to."""
    path = sandbox.path(name)
    os.makedirs(path, exist_ok=True)
    os.chmod(sandbox.path(), 0o755)
    os.chmod(path, 0o777)
    return path


@pytest.fixture
def built(sandbox, vorn):
    r = sandbox.run([vorn, "validate"])
    if b"not implemented" in r.stdout:
        pytest.skip("configuration loading is not on this branch yet")
    return vorn


# --- validate ---------------------------------------------------------------

def test_validate_reports_load_failures(sandbox, built):
    cases = [
        ("", b"unexpected end of JSON input"),
        ("\ufeff{}", b"invalid character '\\xef' looking for beginning of value"),
    ]
    for text, err in cases:
        sandbox.write(CONFIG, text, mode=0o600)
        r = sandbox.run([built, "validate"])
        assert (r.stdout, r.stderr, r.returncode) == (
            b"Failed to load configuration: " + err + b"\n", b"", 1), text


def test_validate_lists_an_unusable_address_with_the_other_problems(
        sandbox, built):
    invalid = b"Configuration is invalid: invalid configuration: "
    no_key_no_dir = (b"api_key must not be empty; ", b"; json_dir must not be empty")
    cases = [
        ('{"api_url": "10.0.0.5:8443"}',
         b"api_url needs a scheme, e.g. https://10.0.0.5:8443"),
        ('{"api_url": "192.168.1.10:8080"}',
         b"api_url needs a scheme, e.g. https://192.168.1.10:8080"),
        ('{"api_url": "localhost:8080"}',
         b"api_url needs a scheme, e.g. https://localhost:8080"),
        ('{"api_url": "http://10.0.0.5:80:80"}',
         b'api_url is invalid: parse "http://10.0.0.5:80:80": invalid port '
         b'":80:80" after host'),
        ('{"api_url": "http://10.0.0.5:99999"}',
         b"api_url is invalid: port 99999 is out of range: it must be 1 to 65535"),
        ('{"api_url": "http://[fe80::1%25eth0]:8080"}',
         b'api_url is invalid: IPv6 zone "eth0" is not supported: use an address '
         b"that needs no zone"),
        ("null", b"api_url must not be empty"),
    ]
    for text, problem in cases:
        sandbox.write(CONFIG, text, mode=0o600)
        r = sandbox.run([built, "validate"])
        assert (r.stdout, r.stderr, r.returncode) == (
            invalid + no_key_no_dir[0] + problem + no_key_no_dir[1] + b"\n",
            b"", 1), text
    # The daemon still refuses such an address at its start.
    put_config(sandbox, api_url="http://10.0.0.5:99999", json_dir="/j")
    r = sandbox.run([built, "daemon"], timeout=10)
    records = [json.loads(line) for line in r.stdout.splitlines()]
    assert [(x["level"], x.get("error")) for x in records][-1] == (
        "ERROR", "api_url is invalid: port 99999 is out of range: it must be 1 to "
        "65535")
    assert r.returncode == 1


def test_validate_warns_of_the_parts_of_api_url_it_ignores(sandbox, built):
    jsons = shared_dir(sandbox, "jsons")
    pdfs = shared_dir(sandbox, "pdfs")
    warn = b"Warning: api_url's "
    valid = b"Configuration is valid.\n"
    cases = [
        ("http://[::1]:18090/some/path", "",
         warn + b'path "/some/path" is ignored; uploads go to '
         b"http://[::1]:18090/api/incident/generic\n"),
        ("https://user:pw@10.0.0.5:8443/base/?x=1", pdfs,
         warn + b'user information, path "/base/" and query "x=1" are ignored; '
         b"uploads go to https://10.0.0.5:8443/api/incident/generic and "
         b"https://10.0.0.5:8443/api/inicdent/pdf\n"),
        ("https://10.0.0.5:8443/", "", b""),
    ]
    for url, pdf_dir, warning in cases:
        put_config(sandbox, api_url=url, json_dir=jsons, pdf_dir=pdf_dir)
        r = sandbox.run([built, "validate"])
        assert (r.stdout, r.stderr, r.returncode) == (warning + valid, b"", 0), url
        assert b"pw" not in r.stdout


def test_a_configuration_path_that_is_no_regular_file_stops_no_command(
        sandbox, built):
    # A FIFO would block every command until a writer came, a device would
    # be read without end; each command names the path and ends at once.
    refused = b"Cannot keep the configuration file as it is: "
    advice = (b"Nothing was saved; correct /etc/halvex-vorn-connect.json by "
              b"hand (or remove it), then run config again.\n")
    not_regular = b"open /etc/halvex-vorn-connect.json: not a regular file"
    cases = [
        ("mkfifo", not_regular),
        ("ln -s /dev/zero", not_regular),
        ("mkdir", b"read /etc/halvex-vorn-connect.json: is a directory"),
    ]
    for make, why in cases:
        sandbox.run(["sh", "-c", f"rm -rf {CONFIG} && {make} {CONFIG}"])
        r = sandbox.run([built, "validate"], timeout=10)
        assert (r.stdout, r.stderr, r.returncode) == (
            b"Failed to load configuration: " + why + b"\n", b"", 1), make
        r = sandbox.run([built, "config"], input="http://h\nk\n/x\n\n\n",
                        timeout=10)
        assert (r.stdout, r.stderr, r.returncode) == (
            refused + why + b"\n" + advice, b"", 1), make
        r = sandbox.run([built, "daemon"], timeout=10)
        records = [json.loads(line) for line in r.stdout.splitlines()]
        assert [(x["level"], x["msg"], x.get("error")) for x in records] == [
            ("INFO", "Starting vorn-connect daemon", None),
            ("ERROR", "Failed to load config. Please run 'vorn-connect config'.",
             why.decode())], make
        assert r.returncode == 1, make
    assert not sandbox.exists("/x")


def test_validate_as_an_ordinary_user_cannot_read_a_root_file(sandbox, built):
    put_config(sandbox, json_dir=shared_dir(sandbox, "jsons"))
    r = sandbox.run([built, "validate"], user="nobody")
    assert (r.stdout, r.stderr, r.returncode) == (
        b"Failed to load configuration: open /etc/halvex-vorn-connect.json: "
        b"permission denied\n", b"", 1)


def test_validate_reports_directories_that_cannot_be_used(sandbox, built):
    jsons = shared_dir(sandbox, "jsons")
    plain = sandbox.path("plain")
    with open(plain, "w") as f:
        f.write("x")
    put_config(sandbox, json_dir=plain, pdf_dir=jsons)
    r = sandbox.run([built, "validate"])
    assert (r.stdout, r.stderr, r.returncode) == (
        b"Configuration is invalid: invalid configuration: json_dir is not "
        b"writable: directory could not be created/found: mkdir "
        + plain.encode() + b": not a directory\n", b"", 1)

    # A read-only file system: the test file cannot be created.
    frozen = shared_dir(sandbox, "frozen")
    sandbox.readonly(frozen)
    put_config(sandbox, json_dir=jsons, quarantine_dir=frozen)
    r = sandbox.run([built, "validate"])
    assert r.returncode == 1 and r.stderr == b""
    assert re.fullmatch(
        rb"Configuration is invalid: invalid configuration: quarantine_dir is "
        rb"not writable: open " + re.escape(frozen.encode())
        + rb"/\.vorn-connect-write-test-\d+: read-only file system\n",
        r.stdout), r.stdout

    # Missing levels are created with mode 0755, and nothing is left in them.
    deep = os.path.join(jsons, "a", "b", "c")
    put_config(sandbox, json_dir=deep)
    r = sandbox.run([built, "validate"])
    assert (r.stdout, r.returncode) == (b"Configuration is valid.\n", 0)
    for p in (os.path.join(jsons, "a"), os.path.join(jsons, "a", "b"), deep):
        assert os.stat(p).st_mode & 0o7777 == 0o755
    assert os.listdir(deep) == []


def test_validate_checks_state_dir_like_the_other_directories(sandbox, built):
    jsons = shared_dir(sandbox, "jsons")
    state = sandbox.path("var", "lib", "vorn")
    put_config(sandbox, json_dir=jsons, state_dir=state)
    warning = tmpfs_warning(state)
    r = sandbox.run([built, "validate"])
    assert (r.stdout, r.stderr, r.returncode) == (
        warning + b"Configuration is valid.\n", b"", 0)
    assert os.stat(state).st_mode & 0o7777 == 0o755
    assert os.listdir(state) == []

    # One that cannot be created is named in the problem.
    plain = sandbox.path("plain")
    with open(plain, "w") as f:
        f.write("x")
    put_config(sandbox, json_dir=jsons, state_dir=plain + "/state")
    r = sandbox.run([built, "validate"])
    assert (r.stdout, r.stderr, r.returncode) == (
        b"Configuration is invalid: invalid configuration: state_dir is not "
        b"writable: directory could not be created/found: mkdir "
        + plain.encode() + b": not a directory\n", b"", 1)

    # A type error names the member.
    put_config(sandbox, json_dir=jsons, state_dir=7)
    r = sandbox.run([built, "validate"])
    assert (r.stdout, r.returncode) == (
        b"Failed to load configuration: json: cannot unmarshal number into "
        b'configuration field "state_dir" of type string\n', 1)


def test_validate_refuses_relative_directories(sandbox, built):
    # Run from the sandbox's own directory: nothing may appear there, and no
    # "~" is expanded.
    jsons = shared_dir(sandbox, "jsons")
    before = sorted(os.listdir(sandbox.root))
    cases = [
        (dict(json_dir="jsons"), b"json_dir must be an absolute path"),
        (dict(json_dir="~/jsons"), b"json_dir must be an absolute path"),
        (dict(json_dir=jsons, pdf_dir="./pdfs"), b"pdf_dir must be an absolute path"),
        (dict(json_dir=jsons, quarantine_dir="q"),
         b"quarantine_dir must be an absolute path"),
        (dict(json_dir=jsons, state_dir="var/lib/vorn"),
         b"state_dir must be an absolute path"),
        # White space is part of the path, so this one is relative too.
        (dict(json_dir=" " + jsons), b"json_dir must be an absolute path"),
        (dict(json_dir="~", pdf_dir="p", quarantine_dir="..", state_dir="."),
         b"pdf_dir must be an absolute path; json_dir must be an absolute "
         b"path; quarantine_dir must be an absolute path; state_dir must be "
         b"an absolute path"),
    ]
    for fields, problem in cases:
        put_config(sandbox, **fields)
        r = sandbox.run([built, "validate"])
        assert (r.stdout, r.stderr, r.returncode) == (
            b"Configuration is invalid: invalid configuration: " + problem
            + b"\n", b"", 1), fields
    assert sorted(os.listdir(sandbox.root)) == before


def test_validate_refuses_control_characters_in_the_key(sandbox, built):
    jsons = shared_dir(sandbox, "jsons")
    for key, verdict in [
            ("K\r\nX-Injected: yes", 1), ("K\x1b[31m", 1), ("K\x7f", 1),
            ("K\x00", 1), ("K\tX", 0), ("K\u00e9 x", 0)]:
        put_config(sandbox, api_key=key, json_dir=jsons)
        r = sandbox.run([built, "validate"])
        want = (b"Configuration is valid.\n" if verdict == 0 else
                b"Configuration is invalid: invalid configuration: api_key "
                b"must not contain control characters\n")
        assert (r.stdout, r.stderr, r.returncode) == (want, b"", verdict), key


def test_the_daemon_refuses_the_same_configuration_at_start_up(sandbox, built):
    # One rule for every command: the service never starts on what validate
    # refuses, and never shows the key.
    put_config(sandbox, api_key="K\r\nX-Injected: yes", json_dir="jsons")
    r = sandbox.run([built, "daemon"], timeout=20)
    assert r.returncode == 1 and r.stderr == b""
    records = [json.loads(line) for line in r.stdout.splitlines()]
    assert [(x["level"], x["msg"]) for x in records] == [
        ("INFO", "Starting vorn-connect daemon"),
        ("ERROR", "Invalid config. Please run 'vorn-connect validate'.")]
    assert records[1]["error"] == (
        "invalid configuration: api_key must not contain control characters; "
        "json_dir must be an absolute path")
    assert b"Injected" not in r.stdout
    assert not os.path.exists(os.path.join(sandbox.root, "jsons"))


def test_validate_names_unknown_members_and_what_they_probably_meant(
        sandbox, built):
    jsons = shared_dir(sandbox, "jsons")
    warn = b"Warning: ignoring unknown member "
    cases = [
        ({"state-dir": "/var/lib/vorn"},
         warn + b'"state-dir" (did you mean "state_dir"?)\n'),
        ({"quarantine": "/q", "Json_Dir": jsons, "debug": True, "jsondir": 1},
         warn + b'"quarantine" (did you mean "quarantine_dir"?)\n'
         + warn + b'"debug"\n'
         + warn + b'"jsondir" (did you mean "json_dir"?)\n'),
        ({"apikey": "x", "url": "http://h", "\x1b[2J": ""},
         warn + b'"apikey" (did you mean "api_key"?)\n'
         + warn + b'"url" (did you mean "api_url"?)\n'
         + warn + b'"\\x1b[2J"\n'),
    ]
    for extra, warnings in cases:
        put_config(sandbox, json_dir=jsons, **extra)
        r = sandbox.run([built, "validate"])
        assert (r.stdout, r.stderr, r.returncode) == (
            warnings + b"Configuration is valid.\n", b"", 0), extra

    # The warnings also come before a failure they may explain.
    put_config(sandbox, **{"json-dir": jsons})
    r = sandbox.run([built, "validate"])
    assert (r.stdout, r.returncode) == (
        warn + b'"json-dir" (did you mean "json_dir"?)\n'
        b"Configuration is invalid: invalid configuration: json_dir must not "
        b"be empty\n", 1)
    sandbox.write(CONFIG, '{"api-url": "http://h", "json_dir": 3}', mode=0o600)
    r = sandbox.run([built, "validate"])
    assert (r.stdout, r.returncode) == (
        warn + b'"api-url" (did you mean "api_url"?)\n'
        b"Failed to load configuration: json: cannot unmarshal number into "
        b'configuration field "json_dir" of type string\n', 1)


def test_validate_warns_of_a_key_other_users_may_read(sandbox, built):
    jsons = shared_dir(sandbox, "jsons")
    warning = (b"Warning: /etc/halvex-vorn-connect.json holds the API key and "
               b"is readable by other users (mode %04o); run chmod 600 "
               b"/etc/halvex-vorn-connect.json\n")
    for mode, warned in [(0o600, False), (0o400, False), (0o640, True),
                         (0o644, True), (0o604, True)]:
        put_config(sandbox, mode=mode, json_dir=jsons)
        r = sandbox.run([built, "validate"])
        want = (warning % mode if warned else b"") + b"Configuration is valid.\n"
        assert (r.stdout, r.stderr, r.returncode) == (want, b"", 0), oct(mode)


def test_validate_warns_of_a_state_dir_on_tmpfs(sandbox, built):
    jsons = shared_dir(sandbox, "jsons")
    ram = sandbox.path("ram")
    os.makedirs(ram)
    tmpfs = ["sh", "-c", 'mount -t tmpfs tmpfs "$0" && exec "$@"', ram, built,
             "validate"]
    # Missing levels are judged by the nearest one that exists.
    for state in (ram, ram + "/vorn/state"):
        put_config(sandbox, json_dir=jsons, state_dir=state)
        r = sandbox.run(tmpfs)
        assert (r.stdout, r.stderr, r.returncode) == (
            b'Warning: state_dir "' + state.encode() + b'" is on a tmpfs: the '
            b"delivery journal will not survive a reboot\n"
            b"Configuration is valid.\n", b"", 0), state
    # Without the mount the directory is where the sandbox is: warned only
    # when that is a tmpfs itself.
    r = sandbox.run([built, "validate"])
    assert (r.stdout, r.returncode) == (
        tmpfs_warning(state) + b"Configuration is valid.\n", 0)


# --- config -----------------------------------------------------------------

def prompts(values, explained):
    """What the five prompts print for the current values (no answers)."""
    url, key, jsons, pdfs, quar = values
    out = HEADER + (EXPLAIN if explained else b"")
    out += P_URL + (b" [" + url + b"]: " if url else b": ")
    out += P_KEY + (b" [********]: " if key else b": ")
    out += P_JSON + (b" [" + jsons + b"]: " if jsons else b": ")
    out += P_PDF + (b" [" + pdfs + b"] (- to clear): " if pdfs else b": ")
    out += P_QUAR + (b" [" + quar + b"] (- to clear): " if quar else b": ")
    return out


def test_config_takes_five_piped_answers(sandbox, built):
    jsons = sandbox.path("in", "jsons")
    pdfs = sandbox.path("in", "pdfs")
    answers = (f"  HTTPS://10.0.0.5:8443/base/  \r\nthe-key\r\n{jsons}\n"
               f"{pdfs}\r\n\n")
    r = sandbox.run([built, "config"], input=answers)
    assert (r.stdout, r.stderr, r.returncode) == (
        prompts((b"", b"", b"", b"", b""), False) + SAVED, b"", 0)
    assert sandbox.read(CONFIG) == layout(
        "the-key", "https://10.0.0.5:8443", pdfs, jsons, "")
    assert sandbox.stat(CONFIG)[0] == 0o600
    assert os.path.isdir(jsons) and os.path.isdir(pdfs)
    assert os.listdir(jsons) == [] and os.listdir(pdfs) == []

    # Again with Enter everywhere: same values, same bytes, key never shown.
    before = sandbox.read(CONFIG)
    sandbox.run(["chmod", "0640", CONFIG])
    r = sandbox.run([built, "config"], input="\n\n\n\n\n")
    assert r.stdout == prompts((b"https://10.0.0.5:8443", b"k", jsons.encode(),
                                pdfs.encode(), b""), True) + SAVED
    assert b"the-key" not in r.stdout
    assert sandbox.read(CONFIG) == before
    assert sandbox.stat(CONFIG)[0] == 0o640  # an existing file keeps its mode
    # No temporary file is left in /etc.
    assert sandbox.run(["sh", "-c", "ls -a /etc | grep -c halvex"]).stdout == b"1\n"

    # "-" clears an optional field, and is an ordinary answer elsewhere.
    r = sandbox.run([built, "config"], input="\n-\n\n-\n")
    assert r.stdout.endswith(SAVED)
    assert sandbox.read(CONFIG) == layout(
        "-", "https://10.0.0.5:8443", "", jsons, "")


def test_config_keeps_state_dir_without_asking_for_it(sandbox, built):
    jsons = sandbox.path("jsons")
    state = sandbox.path("state")
    put_config(sandbox, api_key="key", api_url="http://10.0.0.5",
               json_dir=jsons, state_dir=state)
    r = sandbox.run([built, "config"], input="\n\n\n\n\n")
    assert r.stdout == prompts((b"http://10.0.0.5", b"k", jsons.encode(),
                                b"", b""), True) + SAVED
    assert sandbox.read(CONFIG) == layout(
        "key", "http://10.0.0.5", "", jsons, "", state)
    assert os.path.isdir(state) and os.listdir(state) == []

    # An empty one is left out: the file keeps its five members.
    put_config(sandbox, api_key="key", api_url="http://10.0.0.5",
               json_dir=jsons, state_dir="")
    r = sandbox.run([built, "config"], input="\n\n\n\n\n")
    assert r.stdout.endswith(SAVED)
    assert sandbox.read(CONFIG) == layout("key", "http://10.0.0.5", "", jsons, "")


def test_config_rejections_save_nothing(sandbox, built):
    jsons = sandbox.path("jsons")
    # End of input with no file: every answer is empty.
    r = sandbox.run([built, "config"], input="")
    assert (r.stdout, r.stderr, r.returncode) == (
        prompts((b"", b"", b"", b"", b""), False)
        + b"Configuration is invalid: api_url is invalid: scheme must be http "
          b"or https\n", b"", 1)
    assert not sandbox.exists(CONFIG)

    # A valid address but no key: the directories are made all the same.
    r = sandbox.run([built, "config"], input=f"http://h\n\n{jsons}\n")
    assert r.returncode == 1
    assert r.stdout.endswith(
        b"Configuration is invalid: invalid configuration: api_key must not "
        b"be empty\n")
    assert os.path.isdir(jsons) and not sandbox.exists(CONFIG)

    # Only json_dir stored: no explanation, but its prompt shows the value.
    put_config(sandbox, api_key="", api_url="", json_dir=jsons)
    r = sandbox.run([built, "config"], input="-\n")
    assert (r.stdout, r.returncode) == (
        prompts((b"", b"", jsons.encode(), b"", b""), False) + (
            b"Configuration is invalid: api_url is invalid: scheme must be http "
            b"or https\n"), 1)


def test_config_refuses_answers_the_service_would_misread(sandbox, built):
    put_config(sandbox, json_dir="/old")
    before = sandbox.read(CONFIG)
    jsons = shared_dir(sandbox, "jsons")
    listing = sorted(os.listdir(sandbox.root))
    for answers, problem in [
            (f"\n\njsons\n\n\n", b"json_dir must be an absolute path"),
            (f"\n\n~/jsons\n\n\n", b"json_dir must be an absolute path"),
            (f"\n\n{jsons}\npdfs\n\n", b"pdf_dir must be an absolute path"),
            (f"\n\n{jsons}\n\n./q\n",
             b"quarantine_dir must be an absolute path"),
            (f"\nK\x01X\n{jsons}\n\n\n",
             b"api_key must not contain control characters"),
            (f"\nK\x1b[2J\n{jsons}\n\n\n",
             b"api_key must not contain control characters")]:
        r = sandbox.run([built, "config"], input=answers)
        assert (r.stderr, r.returncode) == (b"", 1), answers
        assert r.stdout.endswith(
            P_QUAR + b": Configuration is invalid: invalid configuration: "
            + problem + b"\n"), (answers, r.stdout)
        assert sandbox.read(CONFIG) == before
    assert sorted(os.listdir(sandbox.root)) == listing
    # A tab in the key is kept.
    r = sandbox.run([built, "config"], input=f"\nK\tX\n{jsons}\n\n\n")
    assert (r.stdout.endswith(SAVED), r.returncode) == (True, 0)
    assert json.loads(sandbox.read(CONFIG))["api_key"] == "K\tX"


def test_config_never_drops_a_member(sandbox, built):
    jsons = shared_dir(sandbox, "jsons")
    ok = {"api_key": "k", "api_url": "http://h", "json_dir": jsons}
    refused = b"Cannot keep the configuration file as it is: "
    advice = (b"Nothing was saved; correct /etc/halvex-vorn-connect.json by "
              b"hand (or remove it), then run config again.\n")
    cases = [
        (json.dumps({**ok, "state_dir": 1}),
         b'json: cannot unmarshal number into configuration field "state_dir" '
         b"of type string"),
        (json.dumps({**ok, "quarantine_dir": ["/q"]}),
         b"json: cannot unmarshal array into configuration field "
         b'"quarantine_dir" of type string'),
        (json.dumps({**ok, "state-dir": "/var/lib/vorn", "debug": True}),
         b'unknown member "state-dir" (did you mean "state_dir"?); unknown '
         b'member "debug"'),
        ('{"api_key": "k", "state_dir": "/var/lib/vorn",', b"unexpected end of "
         b"JSON input"),
        ('["/var/lib/vorn"]',
         b"json: cannot unmarshal array into the configuration object"),
    ]
    for text, why in cases:
        sandbox.write(CONFIG, text, mode=0o640)
        # Nothing is asked: answers would be typed in vain.
        r = sandbox.run([built, "config"], input="http://other\nkey\n/x\n\n\n")
        assert (r.stdout, r.stderr, r.returncode) == (
            refused + why + b"\n" + advice, b"", 1), text
        assert sandbox.read(CONFIG) == text.encode()
        assert sandbox.stat(CONFIG)[0] == 0o640
    assert not sandbox.exists("/x")

    # An empty file holds nothing to lose: the dialogue runs.
    sandbox.write(CONFIG, " \n", mode=0o600)
    r = sandbox.run([built, "config"], input=f"http://h\nk\n{jsons}\n\n\n")
    assert (r.stdout, r.returncode) == (
        prompts((b"", b"", b"", b"", b""), False) + SAVED, 0)


def test_config_save_failures(sandbox, built):
    jsons = shared_dir(sandbox, "jsons")
    put_config(sandbox, json_dir="/old")
    answers = f"http://10.0.0.5\nkey\n{jsons}\n\n\n"
    # An ordinary user sees no defaults and may not write the file.
    r = sandbox.run([built, "config"], input=answers, user="nobody")
    assert (r.stdout, r.returncode) == (
        prompts((b"", b"", b"", b"", b""), False)
        + b"Failed to save config (did you run with sudo?): open "
          b"/etc/halvex-vorn-connect.json: permission denied\n", 1)
    assert json.loads(sandbox.read(CONFIG))["json_dir"] == "/old"

    # A read-only /etc.
    sandbox.readonly("/etc")
    r = sandbox.run([built, "config"], input=answers)
    assert r.returncode == 1
    assert r.stdout.endswith(
        b"Failed to save config (did you run with sudo?): open "
        b"/etc/halvex-vorn-connect.json: read-only file system\n")
    assert json.loads(sandbox.read(CONFIG))["json_dir"] == "/old"


class Terminal:
    """The program on a pseudo-terminal, as an operator sees it."""

    def __init__(self, sandbox, args):
        self.master, slave = pty.openpty()
        self.proc = sandbox.popen(args, stdin=slave, stdout=slave, stderr=slave)
        os.close(slave)
        self.screen = b""

    def wait_for(self, text, timeout=20):
        deadline = time.monotonic() + timeout
        while not self.screen.endswith(text):
            left = deadline - time.monotonic()
            assert left > 0, f"waiting for {text!r}, screen: {self.screen!r}"
            if select.select([self.master], [], [], left)[0]:
                try:
                    chunk = os.read(self.master, 4096)
                except OSError:
                    chunk = b""
                assert chunk, f"ended while waiting for {text!r}: {self.screen!r}"
                self.screen += chunk

    def type(self, text):
        os.write(self.master, text)

    def finish(self, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if not select.select([self.master], [], [], 0.2)[0]:
                if self.proc.poll() is not None:
                    break
                continue
            try:
                chunk = os.read(self.master, 4096)
            except OSError:
                break
            if not chunk:
                break
            self.screen += chunk
        status = self.proc.wait(timeout=max(1, deadline - time.monotonic()))
        os.close(self.master)
        return self.screen.replace(b"\r\n", b"\n"), status


def test_config_example_dialogue_on_a_terminal(sandbox, built):
    home = sandbox.path("home")
    os.makedirs(home)
    sandbox.bind(home, "/home")
    put_config(sandbox, api_key="stored-secret", api_url="https://10.0.0.5:8443",
               json_dir="/home/pi/jsons", pdf_dir="/home/pi/pdfs")
    term = Terminal(sandbox, [built, "config"])
    for prompt, answer in [(b"[https://10.0.0.5:8443]: ", b"\n"),
                           (b"[********]: ", b"\n"),
                           (b"[/home/pi/jsons]: ", b"\n"),
                           (b"(- to clear): ", b"-\n"),
                           (b"/home/pi/quarantine): ", b"\n")]:
        term.wait_for(prompt)
        term.type(answer)
    screen, status = term.finish()
    assert status == 0
    assert screen == (
        b"=== vorn-connect configuration ===\n"
        b"Current values shown in [brackets]. Press Enter to keep, or type a new value.\n"
        b"Optional fields: enter - to clear the current value.\n"
        b"\n"
        b"Halvex WebAPI URL [https://10.0.0.5:8443]: \n"
        b"API Key [********]: \n"
        b"Path to JSON directory (e.g. /home/pi/jsons) [/home/pi/jsons]: \n"
        b"Path to PDF directory (optional, e.g. /home/pi/pdfs) [/home/pi/pdfs] (- to clear): -\n"
        b"Path to quarantine directory (optional, e.g. /home/pi/quarantine): \n"
        b"Configuration saved successfully at /etc/halvex-vorn-connect.json\n")
    assert sandbox.read(CONFIG) == layout(
        "stored-secret", "https://10.0.0.5:8443", "", "/home/pi/jsons", "")
    assert os.path.isdir(os.path.join(home, "pi", "jsons"))
    assert not os.path.exists(os.path.join(home, "pi", "pdfs"))


def test_config_never_shows_a_typed_key(sandbox, built):
    jsons = sandbox.path("jsons")
    term = Terminal(sandbox, [built, "config"])
    term.wait_for(P_URL + b": ")
    term.type(b"http://10.0.0.5\n")
    term.wait_for(P_KEY + b": ")
    term.type(b"typed-secret-key\n")
    term.wait_for(P_JSON + b": ")
    term.type(jsons.encode() + b"\n")
    term.wait_for(P_PDF + b": ")
    term.type(b"\n")
    term.wait_for(P_QUAR + b": ")
    term.type(b"\n")
    screen, status = term.finish()
    assert status == 0
    assert b"typed-secret-key" not in screen
    assert b"API Key: \nPath to JSON" in screen  # the line still ends
    assert screen.endswith(SAVED)
    assert json.loads(sandbox.read(CONFIG))["api_key"] == "typed-secret-key"
