"""Shared set-up of the HTTP end-to-end tests: `quorlan-host connect` runs,
TAM servers in this process or as `quorlan-tam serve`, and the device state
a TAM reads afterwards. Every server listens on 127.0.0.1 with a port of the
system's choosing and stops when its test ends."""
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("QUORLAN_SOURCE_DIR") or os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "tools"))

from tam import testing  # noqa: E402
from tam.server import TamServer, check_plan  # noqa: E402
from tam.tam import Tam  # noqa: E402

TAMID = "tam1.orvane.example"
PLAN_SD = [
    "state",
    {"step": "create-sd", "spid": "sp.pay", "sdid": "sd.one"},
    {"step": "create-sd", "spid": "sp.pay", "sdid": "sd.two"},
    {"step": "delete-sd", "sdid": "sd.two"},
    "state",
]


class HttpCase(unittest.TestCase):
    """Skips without quorlan-host; each test gets a temporary directory
    `self.tmp` (removed afterwards) named after `prefix`."""

    prefix = "http-"

    @classmethod
    def setUpClass(cls):
        testing.host_or_skip()

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix=self.prefix)
        self.addCleanup(shutil.rmtree, self.tmp, True)


def connect(dev, url, *args, timeout=120):
    """`quorlan-host connect` on a device; the finished process."""
    env = dict(os.environ)
    env.pop("QSEE_LOG_STDERR", None)
    return subprocess.run([dev.host, "connect", "--device", dev.dir, "--tam", url, *args],
                          capture_output=True, timeout=timeout, env=env)


def device_state(dev, tee=None):
    """The SD list and AIK list the device reports to TAMID now (one TA run),
    in the record's form."""
    pki = testing.shared_pki()
    tam = Tam(pki, TAMID, tee_cert_pem=(tee or pki.tee()).cert_pem)
    r = tam.get_state(dev.run_one)
    if not r.signed:
        raise AssertionError("device state request refused: %s" % r.raw)
    t = r.dsi["tee"]
    return {"sdlist": t["sdlist"], "aiks": [a["spid"] for a in t["teeaiklist"]]}


class ServerThread:
    """A TamServer (or subclass) serving from a thread of this process."""

    def __init__(self, plan, record_dir, server_class=TamServer, **kw):
        kw.setdefault("step_timeout", 10)
        self.server = server_class(("127.0.0.1", 0), check_plan(plan), testing.shared_pki(),
                                   tamid=TAMID, record_dir=record_dir, **kw)
        self.url = self.server.url
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.1},
                                       daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(timeout=10)
