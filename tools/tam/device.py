"""Driving a simulated device through `quorlan-host`.

    dev = Device("/tmp/d1")            # host from $QUORLAN_HOST or host=...
    dev.init(serial="00000000000000ff")
    text = dev.run_one({"CheckTEEKeyRequest": {}})
    with dev.session() as s:           # one TA run for a whole conversation
        text = s.send({"CheckTEEKeyRequest": {}})
    pem = dev.root_pubkey()

Requests may be given as dict (serialised here), str or bytes. Answers are
the device's texts; `tam.util.load_json` parses them.
"""
import os
import re
import select
import subprocess
import tempfile
import time
from dataclasses import dataclass, field
from typing import List, Tuple

from .util import KitError, to_text

_HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("QUORLAN_SOURCE_DIR") or os.path.dirname(os.path.dirname(_HERE))

_RECORD_RE = re.compile(r"status=(-?\d+) length=(\d+)")


class DeviceError(KitError):
    """quorlan-host could not be run, or answered outside its contract."""


def find_host(host=None):
    """Path of quorlan-host: the argument, $QUORLAN_HOST, or a build dir of the tree."""
    candidates = [host, os.environ.get("QUORLAN_HOST")]
    candidates += [os.path.join(SOURCE_DIR, d, "quorlan-host") for d in ("build", "build-asan")]
    for c in candidates:
        if c and os.path.isfile(c) and os.access(c, os.X_OK):
            return os.path.abspath(c)
    if host or os.environ.get("QUORLAN_HOST"):
        raise DeviceError("quorlan-host not found at %s" % (host or os.environ.get("QUORLAN_HOST")))
    raise DeviceError("quorlan-host not found: set QUORLAN_HOST or pass --host")


def _as_bytes(request):
    if isinstance(request, bytes):
        return request
    return to_text(request).encode("utf-8")


@dataclass
class RunResult:
    """What one `quorlan-host run` gave back."""
    returncode: int
    responses: List[str] = field(default_factory=list)   # one text per command
    records: List[Tuple[int, int]] = field(default_factory=list)  # (status, length) with records=True
    stdout: bytes = b""
    stderr: str = ""


class Device:
    """A device directory and the quorlan-host that serves it."""

    def __init__(self, directory, host=None, timeout=120):
        self.dir = os.path.abspath(directory)
        self.host = find_host(host)
        self.timeout = timeout

    # -- commands ----------------------------------------------------------
    def _exec(self, args, input_bytes=None, check=True, env=None):
        try:
            proc = subprocess.run([self.host] + args, input=input_bytes, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, timeout=self.timeout,
                                  env=dict(os.environ, **env) if env else None)
        except subprocess.TimeoutExpired:
            raise DeviceError("quorlan-host %s timed out" % args[0])
        if check and proc.returncode != 0:
            raise DeviceError("quorlan-host %s exited %d: %s" % (
                args[0], proc.returncode, proc.stderr.decode("utf-8", "replace").strip()))
        return proc

    def init(self, serial=None):
        """`quorlan-host init`; serial: 16 hexadecimal digits or None (random)."""
        args = ["init", "--device", self.dir]
        if serial is not None:
            args += ["--serial", serial]
        self._exec(args)
        return self

    def exists(self):
        return os.path.isdir(os.path.join(self.dir, "fs"))

    def root_pubkey(self):
        """PEM text of the device root key's public half (`quorlan-host root-pubkey`)."""
        out = self._exec(["root-pubkey", "--device", self.dir]).stdout.decode("ascii")
        if "BEGIN PUBLIC KEY" not in out:
            raise DeviceError("root-pubkey printed no PEM key: %r" % out[:200])
        return out

    def run(self, *requests, cmd=None, length=None, heap=None, records=False, out=None,
            check=True, env=None):
        """`quorlan-host run` delivering each request as one command, in order;
        env: variables added to its environment (the crash switches)."""
        args = ["run", "--device", self.dir]
        if cmd is not None:
            args += ["--cmd", str(cmd)]
        if length is not None:
            args += ["--length", str(length)]
        if heap is not None:
            args += ["--heap", str(heap)]
        if records:
            args.append("--records")
        if out is not None:
            args += ["--out", str(out)]
        with tempfile.TemporaryDirectory(prefix="tamkit-req-") as tmp:
            for i, r in enumerate(requests):
                p = os.path.join(tmp, "req%d.json" % i)
                with open(p, "wb") as f:
                    f.write(_as_bytes(r))
                args.append(p)
            proc = self._exec(args, input_bytes=b"", check=False, env=env)
        stderr = proc.stderr.decode("utf-8", "replace")
        if check and proc.returncode != 0:
            raise DeviceError("quorlan-host run exited %d: %s" % (proc.returncode, stderr.strip()))
        body = proc.stdout
        parts = body.split(b"\n")
        if parts and parts[-1] == b"":
            parts.pop()
        res = RunResult(proc.returncode, [p.decode("utf-8", "replace") for p in parts],
                        [(int(a), int(b)) for a, b in _RECORD_RE.findall(stderr)], body, stderr)
        return res

    def run_one(self, request, **kw):
        """Deliver one request in a fresh TA run; the response text."""
        res = self.run(request, **kw)
        if len(res.responses) != 1:
            raise DeviceError("expected one response, got %d: %r" % (len(res.responses),
                                                                       res.stdout[:200]))
        return res.responses[0]

    __call__ = run_one

    def session(self, records=False, heap=None, timeout=None, commands=False, env=None):
        return Session(self, records=records, heap=heap, timeout=timeout, commands=commands, env=env)

    def cpuid(self):
        """The device's CPU identifier as the TA reports it: its chip serial
        (DIR/secrets/serial) as 16 lowercase hexadecimal digits."""
        try:
            with open(os.path.join(self.dir, "secrets", "serial"), "r", encoding="ascii") as f:
                text = f.read().strip()
            return "%016x" % int(text, 16)
        except (OSError, ValueError) as exc:
            raise DeviceError("cannot read the serial of %s: %s" % (self.dir, exc))

    # -- looking inside ----------------------------------------------------
    @property
    def log_path(self):
        return os.path.join(self.dir, "qsee.log")

    def log_text(self):
        """The platform log (every line the TA logged, all runs)."""
        try:
            with open(self.log_path, "r", encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def log_mark(self):
        """Position in the log; `log_since(mark)` returns what came after it."""
        try:
            return os.path.getsize(self.log_path)
        except FileNotFoundError:
            return 0

    def log_since(self, mark):
        try:
            with open(self.log_path, "rb") as f:
                f.seek(mark)
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def fs_path(self, absolute):
        """Host path of a normal-world path of the TA ("/data/vendor/otrp/...")."""
        return os.path.join(self.dir, "fs", absolute.lstrip("/"))


class Session:
    """One `quorlan-host session`: one request line in, one response line out.

    The TA stays up between requests, so its in-memory state (current TAM,
    next-DSI flag, development flag) lives on as on a real device. With
    commands=True (`session --commands`) `command(n, request)` delivers
    other commands than 0 as well, such as the TA loader's 1 and 2. env:
    variables added to quorlan-host's environment."""

    def __init__(self, device, records=False, heap=None, timeout=None, commands=False, env=None):
        self.device = device
        self.timeout = timeout or device.timeout
        self.commands = commands
        args = [device.host, "session", "--device", device.dir]
        if records:
            args.append("--records")
        if commands:
            args.append("--commands")
        if heap is not None:
            args += ["--heap", str(heap)]
        self._err = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self._err, env=dict(os.environ, **env) if env else None)
        self._buf = b""
        self._stderr = ""
        self.exchanges = 0

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, tb):
        rc = self.close()
        # a TA run that ends badly (a sanitizer report, a crash) fails the
        # conversation even when every answer looked right
        if exc_type is None and rc != 0:
            raise DeviceError("quorlan-host session exited %s: %s"
                              % (rc, self.stderr_text().strip()[-3000:]))

    def stderr_text(self):
        if self._err is None:
            return self._stderr
        self._err.seek(0)
        return self._err.read().decode("utf-8", "replace")

    @property
    def records(self):
        return [(int(a), int(b)) for a, b in _RECORD_RE.findall(self.stderr_text())]

    def send(self, request):
        """Send one request; the response line (without its line break)."""
        data = _as_bytes(request)
        if self.commands:
            data = b"0 " + data
        return self._exchange(data).decode("utf-8", "replace")

    __call__ = send

    def command(self, cmd, request=b""):
        """Deliver command `cmd` (a session with commands=True); the answer's
        bytes (the TA binary for commands 1 and 2)."""
        if not self.commands:
            raise DeviceError("command() needs a session with commands=True")
        line = self._exchange(b"%d " % cmd + _as_bytes(request))
        return bytes.fromhex(line.decode("ascii")) if cmd in (1, 2) else line

    def _exchange(self, data):
        if b"\n" in data:
            raise DeviceError("a session request cannot hold a raw line break")
        if self.proc.poll() is not None:
            raise DeviceError("session ended (exit %s): %s" % (self.proc.returncode,
                                                               self.stderr_text().strip()))
        try:
            self.proc.stdin.write(data + b"\n")
            self.proc.stdin.flush()
        except BrokenPipeError:
            raise DeviceError("session ended: %s" % self.stderr_text().strip())
        line = self._readline()
        self.exchanges += 1
        return line

    def _readline(self):
        deadline = time.monotonic() + self.timeout
        fd = self.proc.stdout.fileno()
        while b"\n" not in self._buf:
            left = deadline - time.monotonic()
            if left <= 0:
                raise DeviceError("session answered nothing within %ss" % self.timeout)
            ready, _, _ = select.select([fd], [], [], left)
            if not ready:
                continue
            chunk = os.read(fd, 1 << 20)
            if not chunk:
                self.proc.wait(timeout=5)
                raise DeviceError("session ended (exit %s) without an answer: %s" % (
                    self.proc.returncode, self.stderr_text().strip()[-2000:]))
            self._buf += chunk
        line, self._buf = self._buf.split(b"\n", 1)
        return line

    def close(self):
        """End the conversation; the exit status of quorlan-host."""
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except BrokenPipeError:
                pass
            try:
                self.proc.wait(timeout=self.timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        else:
            try:
                self.proc.stdin.close()
            except BrokenPipeError:
                pass
        self.proc.stdout.close()
        if self._err is not None:
            self._stderr = self.stderr_text()
            self._err.close()
            self._err = None
        return self.proc.returncode
