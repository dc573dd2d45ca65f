"""Helpers for end-to-end tests built on the kit.

    from tam import testing
    pki = testing.shared_pki()                 # one PKI per test process
    dev = testing.provisioned_device(tmpdir)   # a copy of a provisioned device
    tam = testing.new_tam("tam1.orvane.example")

    class MyTest(testing.DeviceCase):       # a device and a session per test
        provisioned = True

Provisioning generates RSA keys inside the TA, so a device is provisioned
once per process (production, and development when asked) and each test
gets a copy of its directory: the copy is the same device, secrets included.
"""
import atexit
import ctypes
import hashlib
import os
import re
import select
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from .device import Device, DeviceError, find_host
from .factory import provision
from .pki import Pki
from .tam import Tam

_ROOT = None
_PKI = None
_TEMPLATES = {}


def _root():
    global _ROOT
    if _ROOT is None:
        _ROOT = tempfile.mkdtemp(prefix="tamkit-")
        atexit.register(shutil.rmtree, _ROOT, True)
    return _ROOT


def host_or_skip():
    """Path of quorlan-host, or unittest.SkipTest when there is none."""
    try:
        return find_host()
    except DeviceError as exc:
        raise unittest.SkipTest(str(exc))


def shared_pki():
    """A PKI shared by every test of this process (keys made once)."""
    global _PKI
    if _PKI is None:
        _PKI = Pki(os.path.join(_root(), "pki"))
    return _PKI


def new_device(directory=None, serial=None, host=None):
    """A fresh, unprovisioned device."""
    directory = directory or tempfile.mkdtemp(prefix="dev-", dir=_root())
    if os.path.isdir(directory) and not os.listdir(directory):
        os.rmdir(directory)
    return Device(directory, host=host).init(serial=serial)


def provisioned_device(directory=None, dev=False, host=None):
    """A device provisioned with shared_pki()'s root CA (development root with
    dev=True) and TEE key: a copy of one provisioned per process."""
    key = (dev, host)
    if key not in _TEMPLATES:
        tpl = Device(os.path.join(_root(), "template-%s" % ("dev" if dev else "prod")),
                     host=host).init(serial="00000000000000a1")
        provision(tpl, shared_pki(), dev=dev)
        _TEMPLATES[key] = tpl
    tpl = _TEMPLATES[key]
    directory = directory or tempfile.mkdtemp(prefix="dev-", dir=_root())
    if os.path.isdir(directory):
        shutil.rmtree(directory)
    shutil.copytree(tpl.dir, directory, symlinks=True)
    # the copy starts with an empty platform log of its own
    log = os.path.join(directory, "qsee.log")
    if os.path.exists(log):
        open(log, "w").close()
    return Device(directory, host=tpl.host)


def new_tam(tamid="tam1.orvane.example", dev=False, **kw):
    """A TAM whose certificate chains to shared_pki()'s root."""
    return Tam(shared_pki(), tamid, dev=dev, **kw)


def flat(text):
    """Log text with the line breaks taken out: the platform log and the log
    cache cut long lines into pieces of 64 characters."""
    return (text or "").replace("\n", "")


def tree_snapshot(root):
    """Every file and directory below root: its bytes' digest, size and mtime."""
    out = {}
    for d, dirs, files in os.walk(root):
        for name in dirs + files:
            p = os.path.join(d, name)
            st = os.lstat(p)
            digest = None
            if os.path.isfile(p):
                with open(p, "rb") as f:
                    digest = hashlib.sha256(f.read()).hexdigest()
            out[os.path.relpath(p, root)] = (digest, st.st_size, st.st_mtime_ns)
    return out


class ResponseChecks:
    """Assertions on device answers, for test cases that have a `tam`."""

    def assertSigned(self, r, status, reason=None, tam=None):
        """A signed answer with that status; a failure names its reason and
        carries "err-log", a pass has neither."""
        tam = tam or self.tam
        self.assertTrue(r.signed, "expected a signed response, got %s (err-log %r)"
                        % (r, r.err_log and r.err_log[-600:]))
        self.assertEqual(r.status, status, r)
        if reason is None:
            self.assertNotIn("reason", r.content)
            self.assertNotIn("err-log", r.raw)
        else:
            self.assertEqual(r.content.get("reason"), reason, r)
            self.assertIn("err-log", r.raw)
        self.assertEqual(r.content.get("did"), tam.did)
        self.assertRegex(r.content.get("nextnonce", ""), r"^[0-9a-f]{64}$")

    def assertDefaultError(self, r, code):
        """The unsigned default error response with that code and "err-log"."""
        self.assertFalse(r.signed, r)
        self.assertEqual(r.error, {"result": "fail", "error-code": code, "error-message": code})
        self.assertIn("err-log", r.raw)


class DeviceCase(unittest.TestCase):
    """Each test gets a device of its own (a copy of the provisioned one when
    `provisioned` is true, a fresh one otherwise) with one `quorlan-host
    session` open on it: `send` delivers a request and returns the answer
    text, `log()` gives the platform log written since the test began."""

    provisioned = False

    @classmethod
    def setUpClass(cls):
        host_or_skip()

    def setUp(self):
        self.pki = shared_pki()
        self.dev = provisioned_device() if self.provisioned else new_device()
        self.session = self.dev.session()
        self.send = self.session.send
        self.mark = self.dev.log_mark()

    def tearDown(self):
        # A TA run that ends badly (a sanitizer report at exit, a crash) fails
        # the test even when every answer looked right.
        rc = self.session.close()
        self.assertEqual(rc, 0, "quorlan-host session exited %s: %s"
                         % (rc, self.session.stderr_text().strip()[-3000:]))

    def log(self):
        return flat(self.dev.log_since(self.mark))


def _die_with_parent():
    """In a child: end with SIGTERM when the test process goes away."""
    try:
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


class Server:
    """A server process started for a test: it prints a line with its URL
    (port 0 picks a free one, so parallel tests never collide), and is
    stopped with SIGTERM (killed if it does not stop) when the test ends."""

    URL_RE = re.compile(r"(https?://[0-9.]+:\d+\S*)")

    def __init__(self, argv, timeout=60, env=None):
        self.argv = argv
        self._err = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=self._err, env=env,
                                     preexec_fn=_die_with_parent)
        self.first_line = self._read_line(timeout)
        m = self.URL_RE.search(self.first_line)
        if not m:
            self.stop()
            raise DeviceError("%s printed no URL: %r %s" % (argv[0], self.first_line,
                                                             self.stderr_text()))
        self.url = m.group(1)
        self.stdout_rest = b""

    def _read_line(self, timeout):
        deadline = time.monotonic() + timeout
        buf = b""
        fd = self.proc.stdout.fileno()
        while b"\n" not in buf:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            ready, _, _ = select.select([fd], [], [], left)
            if not ready:
                continue
            chunk = os.read(fd, 4096)
            if not chunk:
                break
            buf += chunk
        return buf.decode("utf-8", "replace").split("\n", 1)[0]

    def stderr_text(self):
        self._err.seek(0)
        return self._err.read().decode("utf-8", "replace")

    def wait(self, timeout=120):
        """Waits for the server to stop by itself; its exit status."""
        try:
            out, _ = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.stop()
            raise DeviceError("%s did not stop within %ss" % (self.argv[0], timeout))
        self.stdout_rest += out or b""
        return self.proc.returncode

    def signal(self, sig):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)

    def stop(self, timeout=20):
        """SIGTERM, then SIGKILL; the exit status."""
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                out, _ = self.proc.communicate(timeout=timeout)
                self.stdout_rest += out or b""
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        if self.proc.stdout:
            self.proc.stdout.close()
        self._err.close()


def run_on_terminal(argv, env=None, timeout=300):
    """Runs a command with its standard output on a pseudo-terminal; (exit
    status, what it printed there with line ends as "\\n")."""
    import pty
    master, slave = pty.openpty()
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=slave, stderr=subprocess.PIPE,
                            env=env, preexec_fn=_die_with_parent)
    os.close(slave)
    out = b""
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 0.2)
            if ready:
                try:
                    chunk = os.read(master, 65536)
                except OSError:   # the terminal closed with the last writer
                    break
                if not chunk:
                    break
                out += chunk
            elif proc.poll() is not None:
                break
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        proc.stderr.close()
        os.close(master)
    return proc.returncode, out.decode("utf-8", "replace").replace("\r\n", "\n")
