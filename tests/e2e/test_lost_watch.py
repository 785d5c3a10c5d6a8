"""A watched directory whose file system goes away ends the daemon, the real
binary in a private mount namespace: a tmpfs (a USB stick, a network share)
is the JSON directory, and `umount -l` takes it away while the daemon runs.
The daemon must not live on watching nothing: it ends with an ERROR record
naming the directory and status 1, so that systemd starts it again."""
import json
import os
import subprocess
import time

import test_daemon

KEY = "e2e-secret-key-lost-watch"


class Daemon(test_daemon.Daemon):
    """`sh -c 'mount ...; exec vorn-connect daemon'` in the sandbox: the mount
    lives only in the daemon's namespace, and the process ends up being the
    daemon itself (unshare, bash and sh all exec)."""

    def __init__(self, sandbox, vorn, mount_point):
        cfg = {"api_key": KEY, "api_url": "http://127.0.0.1:9", "pdf_dir": "",
               "json_dir": mount_point, "quarantine_dir": ""}
        script = 'mount -t tmpfs -o size=4m vorn-usb "$0" && exec "$1" daemon'
        super().__init__(sandbox, vorn, cfg,
                         argv=["sh", "-c", script, mount_point, vorn])

    def all(self):
        with self.lock:
            return [r for _, r in self.records]


def test_unmounted_watched_directory_ends_the_daemon_with_status_1(sandbox, vorn):
    usb = sandbox.path("usb")
    os.makedirs(usb)
    d = Daemon(sandbox, vorn, usb)
    try:
        d.wait_for("File watcher started", dir=usb)
        # The watch is on the tmpfs, not on the directory beneath it.
        with open(usb + "/outside.json", "w"):
            pass  # the host's view: the tmpfs is not mounted here
        r = subprocess.run(["nsenter", "-t", str(d.proc.pid), "-m", "-r", "sh", "-c",
                            'echo "{}" > "$0/1234.json"', usb], capture_output=True)
        assert r.returncode == 0, r.stderr
        d.wait_for("File event detected", file=usb + "/1234.json", operation="CREATE")
        assert not [r for r in d.all() if "outside.json" in json.dumps(r)]

        gone = time.monotonic()
        r = subprocess.run(["nsenter", "-t", str(d.proc.pid), "-m", "-r", "umount", "-l", usb],
                           capture_output=True)
        assert r.returncode == 0, r.stderr
        assert d.proc.wait(timeout=5) == 1
        d.reader.join(timeout=5)
        last_time, last = d.records[-1]
        assert last_time - gone < 1.0
        assert {k: v for k, v in last.items() if k != "time"} == {
            "level": "ERROR", "msg": "Watched directory is no longer watched",
            "dir": usb, "reason": "unmounted"}
        # Ended abruptly: no shutdown records.
        assert "All uploads finished. Exiting." not in [r["msg"] for r in d.all()]
        assert KEY not in json.dumps(d.all())
    finally:
        d.close()
