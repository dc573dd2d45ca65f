"""The kit as a TAM server: devices connect over HTTP (`quorlan-host connect`)
and the server runs a plan on each of them.

    plan = load_plan("plan.yaml")
    srv = TamServer(("127.0.0.1", 0), plan, pki, record_dir="records")
    srv.serve_forever()

A session begins with the device's empty POST. The server answers every POST
of the device with the next request of its plan (200, application/otrp+json)
and, once the plan is done or has failed, with 204. A cookie names the
session, so several devices may be served at once, each with a TAM of its own
(nonce and model of the device state). Every step's answer is checked as the
kit checks it elsewhere (signature, content, "rid"/"tid", "did", nonce, and
the device state against the TAM's own computation).

The TAM does not need to know a device in advance: the device state request
is answered with the device's TEE certificate inside the content, which is
encrypted to the TAM. The server takes that certificate, checks that the
kit's TEE CA issued it, and verifies the answer's signature with it.

Plans are a JSON or YAML list of steps, each a step name or a mapping with
"step" and the step's parameters:

    - state
    - {step: create-sd, spid: sp.pay, sdid: sd.wallet}
    - {step: install-ta, spid: sp.pay, sdid: sd.wallet, taid: ta.pay, version: 1, size: 65536}
    - {step: update-ta, spid: sp.pay, sdid: sd.wallet, taid: ta.pay, version: 2, image: pay-v2.elf}
    - {step: delete-ta, spid: sp.pay, sdid: sd.wallet, taid: ta.pay}
    - {step: delete-sd, sdid: sd.wallet}
    - {step: verify-token, cpuid: 00000000000000a1}

An image is a file (relative to the plan) or a test image of "size" bytes
signed by the SP credential the kit gives the SP ("sp-<spid>", the one
create-sd registers); "nested": true sends it in nested mode. A token step
issues a token for "cpuid" with the kit's test token key (or "key") and
expects the device to accept it ("expect": "fail" for one it must refuse).

Each device gets a record, RECORD_DIR/device-<did>.json: its TEE certificate's
subject, and per session the steps with their outcome and the device state
the TAM holds at the end ("sdlist", "aiks").
"""
import datetime
import hashlib
import http.server
import json
import os
import queue
import secrets
import sys
import threading
import time

from cryptography import x509
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric import padding

from . import sp as sp_kit
from .tam import DeviceModel, ResponseError, Tam
from .tokens import TokenIssuer, check_token_response, token_request
from .util import KitError, b64u_decode, to_text

OTRP_TYPE = "application/otrp+json"
MAX_BODY = 2 * 1024 * 1024
COOKIE = "otrp-session"


class PlanError(KitError):
    """A plan that cannot be run (unknown step, missing or unknown parameter)."""


class StepFailed(KitError):
    """A step whose answer was not what the plan asked for."""


class DeviceGone(KitError):
    """The device stopped talking in the middle of a session."""


# step name: (required parameters, optional parameters)
STEPS = {
    "state": ((), ()),
    "create-sd": (("spid", "sdid"), ("spcert",)),
    "update-sd": (("spid", "sdid"), ("newsdid", "spcert", "deloldspcert")),
    "delete-sd": (("sdid",), ("deletetas",)),
    "install-ta": (("spid", "sdid", "taid"), ("version", "image", "size", "nested")),
    "update-ta": (("spid", "sdid", "taid"), ("version", "image", "size", "nested")),
    "delete-ta": (("spid", "sdid", "taid"), ()),
    "verify-token": (("cpuid",), ("key", "expect")),
}


def _parse_plan_text(text, path):
    try:
        return json.loads(text)
    except ValueError as json_error:
        if path.endswith(".json"):
            raise PlanError("%s is not JSON: %s" % (path, json_error))
    try:
        import yaml
    except ImportError:
        raise PlanError("%s is not JSON, and YAML plans need python3-yaml" % path)
    try:
        return yaml.safe_load(text)
    except yaml.YAMLError as exc:
        raise PlanError("%s is neither JSON nor YAML: %s" % (path, exc))


def load_plan(path, base_dir=None):
    """The steps of a plan file as a list of dicts (each with "step"); image
    paths are taken relative to the plan's directory."""
    try:
        with open(path, encoding="utf-8") as f:
            doc = _parse_plan_text(f.read(), path)
    except OSError as exc:
        raise PlanError("cannot read the plan %s: %s" % (path, exc))
    return check_plan(doc, base_dir or os.path.dirname(os.path.abspath(path)))


def check_plan(doc, base_dir="."):
    """A plan document checked and normalised (see the module text)."""
    if not isinstance(doc, list) or not doc:
        raise PlanError("a plan is a non-empty list of steps")
    steps = []
    for i, entry in enumerate(doc, 1):
        if isinstance(entry, str):
            entry = {"step": entry}
        if not isinstance(entry, dict) or not isinstance(entry.get("step"), str):
            raise PlanError("step %d: a step is a name or a mapping with \"step\"" % i)
        name = entry["step"]
        if name not in STEPS:
            raise PlanError("step %d: unknown step %r (steps: %s)" % (i, name, ", ".join(STEPS)))
        required, optional = STEPS[name]
        for p in required:
            if not isinstance(entry.get(p), str) or not entry[p]:
                raise PlanError("step %d (%s): %r is required" % (i, name, p))
        unknown = set(entry) - set(required) - set(optional) - {"step"}
        if unknown:
            raise PlanError("step %d (%s): unknown parameter %s" % (i, name, ", ".join(sorted(unknown))))
        step = dict(entry)
        if name in ("install-ta", "update-ta"):
            if ("image" in step) == ("size" in step):
                raise PlanError("step %d (%s): give either an image file or a size" % (i, name))
            if "size" in step and (not isinstance(step["size"], int) or step["size"] < 1):
                raise PlanError("step %d (%s): size is a byte count" % (i, name))
            if "image" in step:
                step["image"] = os.path.join(base_dir, step["image"])
                if not os.path.isfile(step["image"]):
                    raise PlanError("step %d (%s): no image file %s" % (i, name, step["image"]))
            step.setdefault("version", 1)
            if not isinstance(step["version"], int):
                raise PlanError("step %d (%s): version is a number" % (i, name))
        if "spcert" in step:
            step["spcert"] = os.path.join(base_dir, step["spcert"])
            if not os.path.isfile(step["spcert"]):
                raise PlanError("step %d (%s): no certificate file %s" % (i, name, step["spcert"]))
        for flag in ("deletetas", "nested"):
            if flag in step and not isinstance(step[flag], bool):
                raise PlanError("step %d (%s): %s is true or false" % (i, name, flag))
        if name == "verify-token":
            if step.get("expect", "pass") not in ("pass", "fail"):
                raise PlanError("step %d (%s): expect is \"pass\" or \"fail\"" % (i, name))
            if "key" in step:
                step["key"] = os.path.join(base_dir, step["key"])
                if not os.path.isfile(step["key"]):
                    raise PlanError("step %d (%s): no key file %s" % (i, name, step["key"]))
        steps.append(step)
    return steps


def record_path(record_dir, did):
    """Where the record of the device with this "did" is kept."""
    return os.path.join(record_dir, "device-%s.json" % did)


def describe(step):
    """One line naming a step and its target."""
    parts = [step["step"]]
    for k in ("taid", "sdid", "newsdid"):
        if k in step:
            parts.append("%s=%s" % (k, step[k]))
    return " ".join(parts)


def _safe(name):
    return "".join(c if c.isalnum() or c in "._-" else "_" for c in name)


def _utc():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


class PlanRun:
    """One device's session: a TAM of its own runs the plan, one request per
    exchange. `send` hands a request to the HTTP side and waits for the
    device's answer."""

    def __init__(self, server, session_id):
        self.server = server
        self.id = session_id
        self.to_device = queue.Queue(maxsize=1)     # ("request", text) or ("end", None)
        self.from_device = queue.Queue(maxsize=1)   # answer text, or None: device gone
        self.tam = None
        self.did = None
        self.subject = None
        self.steps = []
        self.result = None
        self.error = None
        self.started = _utc()
        self.ended = None      # monotonic time the plan ended
        self.thread = threading.Thread(target=self._run, name="plan-" + session_id, daemon=True)

    # -- the HTTP side ---------------------------------------------------------
    def start(self):
        self.thread.start()

    def next_out(self, timeout):
        """The next thing to answer the device with; ("end", None) on timeout."""
        try:
            return self.to_device.get(timeout=timeout)
        except queue.Empty:
            return ("end", None)

    def answer(self, text):
        try:
            self.from_device.put_nowait(text)
        except queue.Full:
            pass

    # -- the TAM side ----------------------------------------------------------
    def send(self, request):
        try:
            self.to_device.put(("request", to_text(request)), timeout=self.server.step_timeout)
        except queue.Full:
            raise DeviceGone("the device stopped asking for requests")
        try:
            text = self.from_device.get(timeout=self.server.step_timeout)
        except queue.Empty:
            text = None
        if text is None:
            raise DeviceGone("the device did not answer within %ss" % self.server.step_timeout)
        return text

    def _run(self):
        try:
            self._hello()
            total = len(self.server.plan)
            for n, step in enumerate(self.server.plan, 1):
                began = time.monotonic()
                entry = {"step": step["step"], "target": describe(step)}
                self.steps.append(entry)
                try:
                    detail = self.server.run_step(self, step) or {}
                except StepFailed as exc:
                    entry.update(result="fail", reason=str(exc))
                    self.server.progress("%s step %d/%d %s: FAIL %s" % (self.label(), n, total,
                                                                       describe(step), exc))
                    raise
                entry.update(result="pass", **detail)
                self.server.progress("%s step %d/%d %s: pass (%.1fs)" % (
                    self.label(), n, total, describe(step), time.monotonic() - began))
            self.result = "pass"
        except (KitError, ResponseError) as exc:
            self.result = "fail"
            self.error = str(exc)
        except Exception as exc:  # a fault of the kit itself still ends the session
            self.result = "fail"
            self.error = "%s: %s" % (type(exc).__name__, exc)
        finally:
            self.ended = time.monotonic()
            self.server.finish(self)
            try:
                self.to_device.put_nowait(("end", None))
            except queue.Full:
                pass  # the device left with a request unanswered

    def label(self):
        return "[%s]" % (self.did[:12] if self.did else self.id[:8])

    def _hello(self):
        """The first exchange: the device state, which names the device."""
        tam = self.server.new_tam()
        # The device reads nothing of this request's content, so it can be
        # built before the TAM knows which device it talks to.
        request = tam.get_state_request()
        text = self.send(request)
        cert_pem = self.server.device_certificate(tam, text)
        tam.tee_cert_pem = cert_pem
        tam.model = DeviceModel(cert_pem)
        r = tam.open_response(text, "GetDeviceTEEStateRequest", request)
        tam.history.append((request, r))
        if not r.signed or not r.ok:
            raise StepFailed("the device refused the state request: %s" % r.reason)
        tam.adopt_dsi(r.dsi)
        self.tam = tam
        self.did = tam.did
        self.subject = x509.load_pem_x509_certificate(cert_pem.encode("ascii")).subject.rfc4514_string()
        self.server.progress("%s connected: %s" % (self.label(), self.subject))

    def record(self):
        state = None
        if self.tam is not None:
            tee = self.tam.model.dsi()["tee"]
            state = {"sdlist": tee["sdlist"], "aiks": [a["spid"] for a in tee["teeaiklist"]]}
        return {"session": self.id, "started": self.started, "finished": _utc(),
                "result": self.result, "error": self.error, "steps": self.steps,
                "exchanges": len(self.tam.history) if self.tam else 0, "state": state}


class DeviceHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "quorlan-tam"
    disable_nagle_algorithm = True   # headers and body leave at once
    timeout = 60   # a device that stops sending in the middle of a request is dropped

    def log_message(self, fmt, *args):  # requests are not logged one by one
        pass

    def _plain(self, status, text, headers=()):
        body = (text + "\n").encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def _not_allowed(self):
        self._plain(405, "%s is not served here; a device POSTs" % self.command, [("Allow", "POST")])

    do_GET = do_PUT = do_DELETE = do_PATCH = _not_allowed

    def _session_id(self):
        for part in self.headers.get("Cookie", "").split(";"):
            name, _, value = part.strip().partition("=")
            if name == COOKIE:
                return value
        return None

    def do_POST(self):
        srv = self.server
        srv.touch()
        if self.path != srv.path:
            self._plain(404, "devices connect to %s" % srv.path)
            return
        try:
            length = int(self.headers.get("Content-Length", "0"))
        except ValueError:
            length = -1
        if length < 0:
            self._plain(400, "a POST needs a Content-Length")
            return
        if length > MAX_BODY:
            self._plain(413, "an answer is at most %d bytes" % MAX_BODY)
            self.close_connection = True
            return
        body = self.rfile.read(length) if length else b""
        sid = self._session_id()
        run = srv.session(sid) if sid else None
        if run is None:
            if body:
                self._plain(400, "no session of this server: a session starts with an empty POST")
                return
            run = srv.open_session()
            if run is None:
                self._plain(503, "the server takes no more sessions", [("Retry-After", "5")])
                return
        else:
            ctype = self.headers.get("Content-Type", "")
            if ctype.split(";")[0].strip().lower() != OTRP_TYPE:
                self._plain(415, "answers are %s" % OTRP_TYPE)
                return
            run.answer(body.decode("utf-8", "replace"))
        kind, text = run.next_out(srv.step_timeout)
        self.reply(run, kind, text)

    def reply(self, run, kind, text):
        """Answers the device: the next request (200) or the end (204)."""
        cookie = "%s=%s; Path=/; HttpOnly" % (COOKIE, run.id)
        if kind == "request":
            body = text.encode("utf-8")
            self.send_response(200)
            self.send_header("Content-Type", OTRP_TYPE)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Set-Cookie", cookie)
            self.end_headers()
            self.wfile.write(body)
        else:
            self.send_response(204)
            self.send_header("Set-Cookie", cookie)
            self.end_headers()
            self.server.forget(run)


class TamServer(http.server.ThreadingHTTPServer):
    """A TAM serving devices over HTTP, each session running `plan`."""

    daemon_threads = True
    handler_class = DeviceHandler

    def __init__(self, address, plan, pki, *, tamid="tam1.orvane.example", dev=False,
                 record_dir=".", path="/otrp", step_timeout=120, max_sessions=64,
                 stop_after=None, idle_timeout=None, progress=None, token=None):
        self.plan = plan
        self.pki = pki
        self.tamid = tamid
        self.dev = dev
        self.record_dir = os.path.abspath(record_dir)
        self.path = path
        self.step_timeout = step_timeout
        self.max_sessions = max_sessions
        self.stop_after = stop_after
        self.idle_timeout = idle_timeout
        self.token = token
        self._progress = progress
        self._lock = threading.Lock()
        self._sessions = {}
        self._finished = 0
        self._last_active = time.monotonic()
        self.results = []
        os.makedirs(self.record_dir, exist_ok=True)
        self._prepare()
        super().__init__(address, self.handler_class)

    # -- set-up ----------------------------------------------------------------
    def _prepare(self):
        """Makes every credential the plan needs now, so that sessions only read them."""
        self.new_tam()
        self.pki.tee_ca()
        self._images = {}
        self._issuers = {}
        for s in self.plan:
            if s["step"] in ("create-sd", "install-ta", "update-ta") and "spcert" not in s:
                self.sp_credential(s["spid"])
            if s["step"] in ("install-ta", "update-ta"):
                self.image(s)
            if s["step"] == "verify-token":
                self.token_issuer(s.get("key"))

    def image(self, step):
        """The image of an install or update step: its file, or a test image
        of its size signed by the SP's credential (made once per plan)."""
        key = (step.get("image"), step.get("size"), step["spid"], step["version"])
        with self._lock:
            if key not in self._images:
                if step.get("image"):
                    with open(step["image"], "rb") as f:
                        self._images[key] = f.read()
                else:
                    signer = self.pki.sp("sp-" + _safe(step["spid"]), step["spid"])
                    self._images[key] = sp_kit.make_image(signer, size=step["size"],
                                                          seed=step["version"])
            return self._images[key]

    def token_issuer(self, key_file=None):
        with self._lock:
            if key_file not in self._issuers:
                self._issuers[key_file] = TokenIssuer(key_file)
            return self._issuers[key_file]

    def new_tam(self):
        with self._lock:
            return Tam(self.pki, self.tamid, dev=self.dev)

    def sp_credential(self, spid):
        with self._lock:
            return self.pki.sp("sp-" + _safe(spid), spid)

    @property
    def url(self):
        host, port = self.server_address[:2]
        return "http://%s:%d%s" % (host, port, self.path)

    # -- sessions --------------------------------------------------------------
    def touch(self):
        self._last_active = time.monotonic()

    def open_session(self):
        with self._lock:
            # sessions whose device went away before the end are dropped
            # once their plan has given up on them
            now = time.monotonic()
            for sid, old in list(self._sessions.items()):
                if old.ended is not None and now - old.ended > self.step_timeout:
                    del self._sessions[sid]
            if len(self._sessions) >= self.max_sessions:
                return None
            run = PlanRun(self, secrets.token_hex(16))
            self._sessions[run.id] = run
        run.start()
        return run

    def session(self, sid):
        with self._lock:
            return self._sessions.get(sid)

    def forget(self, run):
        with self._lock:
            self._sessions.pop(run.id, None)

    def finish(self, run):
        """Writes the device's record once its session is over."""
        rec = run.record()
        with self._lock:
            self.results.append(rec)
            if run.did is not None:
                path = record_path(self.record_dir, run.did)
                doc = {"did": run.did, "tee": run.subject, "sessions": []}
                if os.path.exists(path):
                    try:
                        with open(path, encoding="utf-8") as f:
                            doc = json.load(f)
                    except (OSError, ValueError):
                        pass
                doc["sessions"].append(rec)
                doc["state"] = rec["state"]
                doc["result"] = rec["result"]
                tmp = path + ".tmp"
                with open(tmp, "w", encoding="utf-8") as f:
                    json.dump(doc, f, indent=2, sort_keys=True)
                os.replace(tmp, path)
            self._finished += 1
            done = self.stop_after is not None and self._finished >= self.stop_after
        self.progress("%s session %s%s" % (run.label(), run.result,
                                           ": " + run.error if run.error else ""))
        if done:
            threading.Thread(target=self.shutdown, daemon=True).start()

    def progress(self, line):
        if self._progress:
            self._progress(line)

    def handle_error(self, request, client_address):
        """A device that hangs up is no fault of the server's; anything else is reported."""
        exc = sys.exc_info()[1]
        if isinstance(exc, (ConnectionError, TimeoutError)):
            return
        print("tam serve: request from %s:%s failed: %s: %s" % (
            client_address[0], client_address[1], type(exc).__name__, exc), file=sys.stderr)

    def service_actions(self):
        if self.idle_timeout is not None and time.monotonic() - self._last_active > self.idle_timeout:
            with self._lock:
                busy = bool(self._sessions)
            if not busy:
                threading.Thread(target=self.shutdown, daemon=True).start()
                self.idle_timeout = None

    # -- the device's certificate --------------------------------------------------
    def device_certificate(self, tam, text):
        """The TEE certificate inside a device state answer, once the kit's
        TEE CA is seen to have issued it (the signature is checked after)."""
        try:
            raw = json.loads(text)
            jws = raw["GetDeviceTEEStateResponse"]
            doc = json.loads(b64u_decode(jws["payload"]).decode("utf-8"))
            content, _ = tam.decrypt(doc["GetDeviceTEEStateTBSResponse"]["content"])
            cert_pem = content["dsi"]["tee"]["cert"]
        except (ValueError, KeyError, TypeError, KitError) as exc:
            raise StepFailed("the device's state answer names no TEE certificate (%s): %r"
                             % (exc, text[:300]))
        try:
            cert = x509.load_pem_x509_certificate(cert_pem.encode("ascii"))
        except (ValueError, UnicodeEncodeError) as exc:
            raise StepFailed("the device's TEE certificate does not parse: %s" % exc)
        ca = self.pki.tee_ca().cert
        try:
            if cert.issuer != ca.subject:
                raise InvalidSignature()
            ca.public_key().verify(cert.signature, cert.tbs_certificate_bytes,
                                   padding.PKCS1v15(), cert.signature_hash_algorithm)
        except (InvalidSignature, ValueError, TypeError):
            raise StepFailed("the device's TEE certificate (%s) was not issued by the TEE CA %s"
                             % (cert.subject.rfc4514_string(), ca.subject.rfc4514_string()))
        now = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
        if not cert.not_valid_before <= now <= cert.not_valid_after:
            raise StepFailed("the device's TEE certificate is not valid now")
        return cert_pem

    # -- steps -------------------------------------------------------------------
    def run_step(self, run, step):
        """Runs one step on a session's TAM; a dict of details for the record."""
        tam, send, name = run.tam, run.send, step["step"]
        if name == "state":
            r = tam.get_state(send)
            self._check(tam, r, step)
            return {}
        if name == "create-sd":
            cert = (open(step["spcert"]).read() if "spcert" in step
                    else self.sp_credential(step["spid"]))
            r = tam.create_sd(send, step["spid"], step["sdid"], spcert=cert, nextdsi=True)
            self._check(tam, r, step)
            return {}
        if name == "update-sd":
            cert = open(step["spcert"], "rb").read() if "spcert" in step else None
            r = tam.update_sd(send, step["spid"], step["sdid"], newsdid=step.get("newsdid"),
                              spcert=cert, deloldspcert=step.get("deloldspcert"), nextdsi=True)
            self._check(tam, r, step)
            return {}
        if name == "delete-sd":
            r = tam.delete_sd(send, step["sdid"], deletetas=step.get("deletetas", True),
                              nextdsi=True)
            self._check(tam, r, step)
            return {}
        return self.run_ta_step(run, step)

    def run_ta_step(self, run, step):
        tam, send, name = run.tam, run.send, step["step"]
        if name in ("install-ta", "update-ta"):
            image = self.image(step)
            fn = tam.install_ta if name == "install-ta" else tam.update_ta
            r = fn(send, step["spid"], step["sdid"], step["taid"], image, taver=step["version"],
                   nested=step.get("nested", False), nextdsi=True)
            self._check(tam, r, step)
            return {"bytes": len(image), "sha256": hashlib.sha256(image).hexdigest()}
        if name == "delete-ta":
            r = tam.delete_ta(send, step["spid"], step["sdid"], step["taid"], nextdsi=True)
            self._check(tam, r, step)
            return {}
        # verify-token: the token message is not signed; its answer is the
        # claims the device accepted, or an error
        token = self.token_issuer(step.get("key")).issue(step["cpuid"])
        r = check_token_response(send(token_request(token)))
        want = step.get("expect", "pass")
        if want == "pass" and not (r.ok and r.claims.get("cpuid") == step["cpuid"]):
            raise StepFailed("the device refused the token: %s" % (r.error or r.claims))
        if want == "fail" and r.ok:
            raise StepFailed("the device accepted a token it should refuse")
        return {"token": "accepted" if r.ok else "refused"}

    @staticmethod
    def _check(tam, r, step):
        """A step passes with a signed "pass" whose device state, when it
        carries one, is the TAM's own computation."""
        if not r.signed:
            raise StepFailed("the device answered an error: %s" % r.reason)
        if not r.ok:
            raise StepFailed("%s (%s)" % (r.status, r.reason))
        if r.dsi is not None:
            diffs = tam.check_dsi(r.dsi)
            if diffs:
                raise StepFailed("the device state differs from the TAM's: %s" % "; ".join(diffs))
        return r


def serve(args, out=sys.stdout):
    """`quorlan-tam serve`: prints the URL devices connect to, then serves until
    stopped (SIGINT/SIGTERM), idle, or done with --sessions."""
    plan = load_plan(args.plan)
    show = (not args.quiet) and out.isatty()

    def progress(line):
        if show:
            print(line, file=out, flush=True)

    host, _, port = args.listen.rpartition(":")
    if not host or not port.isdigit():
        raise KitError("--listen needs HOST:PORT (PORT 0 picks a free one): %s" % args.listen)
    from .pki import Pki
    pki = Pki(args.pki)
    srv = TamServer((host.strip("[]"), int(port)), plan, pki, tamid=args.tamid, dev=args.dev,
                    record_dir=args.records, path=args.path, step_timeout=args.step_timeout,
                    stop_after=args.sessions, idle_timeout=args.idle_timeout, progress=progress)
    print("TAM serving %d-step plan on %s" % (len(plan), srv.url), file=out, flush=True)
    try:
        srv.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass
    finally:
        srv.server_close()
    failed = [r for r in srv.results if r["result"] != "pass"]
    if show or failed:
        print("TAM served %d session%s, %d failed" % (len(srv.results), "" if len(srv.results) == 1
                                                      else "s", len(failed)),
              file=out if not failed else sys.stderr, flush=True)
    return 1 if failed else 0
