"""Recording receivers and daemons for one test, all stopped after it: the
shared fixture of the end-to-end files that run the real daemon against
tests/peers/http_peer.py on 127.0.0.1. Every daemon's output is checked for
the API key when the test ends."""

import json
import os
import signal

from test_daemon import KEY, Daemon, Peer

GENERIC = "/api/incident/generic"


def incident(n):
    """An incident whose number survives the mapping to the API's body."""
    return json.dumps({"casenumber": str(n), "caseheadword": f"incident {n}"})


class DaemonRun:
    """Directories in the sandbox, and the peers and daemons a test starts.
    A test file adapts config() to the configuration it usually needs."""

    peer_lifetime = 120

    def __init__(self, sandbox, program):
        self.sandbox = sandbox
        self.program = program
        self.jsons = sandbox.path("jsons")
        self.pdfs = sandbox.path("pdfs")
        self.quarantine = sandbox.path("quarantine")
        self.state = sandbox.path("state")
        self.made = []
        os.makedirs(self.jsons)

    def peer(self, script, lifetime=None):
        # Each peer its own record, so a restart can change receivers.
        workdir = os.path.join(self.sandbox.root, f"peer{len(self.made)}")
        os.makedirs(workdir)
        p = Peer(workdir, script, lifetime or self.peer_lifetime)
        self.made.append(p)
        return p

    def config(self, peer, **members):
        cfg = {"api_key": KEY, "api_url": peer.url, "pdf_dir": "",
               "json_dir": self.jsons, "quarantine_dir": ""}
        cfg.update(members)
        return cfg

    def start(self, peer, ready=True, **members):
        d = Daemon(self.sandbox, self.program, self.config(peer, **members))
        self.made.append(d)
        if ready:
            d.wait_for("File watcher started", timeout=10)
        return d

    def stop(self, d):
        os.kill(d.proc.pid, signal.SIGTERM)
        assert d.wait_exit() == 0, d.output()

    def path(self, n):
        return os.path.join(self.jsons, f"{n}.json")

    def close(self):
        for m in reversed(self.made):
            m.close()
        for m in self.made:
            if isinstance(m, Daemon):
                assert KEY not in m.output()
                assert KEY.encode() not in m.stderr()
