"""The factory provisioning side: key prepare, key insert, receipt and key
check, and `provision()` that makes a fresh device ready for a TAM.

Signatures of the device root key are r || s (32 bytes each) over SHA-256:
- the prepare response and the insert receipt are signed by the device's own
  root key (checked with `quorlan-host root-pubkey`), over the canonical text
  of the decoded payload;
- the insert request is signed by the factory with the private half of the
  device's built-in verification key (production, or development when the
  request names the development TAM identifier in "tsmid"), over the
  characters of "payload" as sent.

The private halves of the built-in verification keys are development and
test material under tests/fixtures/keys/; their public halves and the
development TAM identifier are under keys/.
"""
import os
import re
import uuid
from dataclasses import dataclass, field
from typing import Optional

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import (decode_dss_signature,
                                                             encode_dss_signature)
from jwcrypto import jwk as jwk_mod, jwe as jwe_mod

from .device import SOURCE_DIR
from .util import (KitError, b64u_decode, b64u_encode, b64u_json, b64u_json_decode,
                   canonical, load_json, to_text)

PUBLIC_KEYS_DIR = os.environ.get("QUORLAN_KEYS_DIR") or os.path.join(SOURCE_DIR, "keys")
FIXTURE_KEYS_DIR = (os.environ.get("QUORLAN_FIXTURE_KEYS_DIR")
                    or os.path.join(SOURCE_DIR, "tests", "fixtures", "keys"))


class ProvisioningError(KitError):
    pass


# -- raw ECDSA P-256 (r || s) ---------------------------------------------------
def ecdsa_sign_raw(private_key, data):
    """r || s (64 bytes) of an ECDSA P-256 signature over SHA-256(data)."""
    if isinstance(data, str):
        data = data.encode("utf-8")
    der = private_key.sign(data, ec.ECDSA(hashes.SHA256()))
    r, s = decode_dss_signature(der)
    return r.to_bytes(32, "big") + s.to_bytes(32, "big")


def ecdsa_verify_raw(public_key, data, sig):
    """True when sig (r || s) is a valid P-256 signature of SHA-256(data)."""
    if isinstance(data, str):
        data = data.encode("utf-8")
    if len(sig) != 64:
        return False
    der = encode_dss_signature(int.from_bytes(sig[:32], "big"), int.from_bytes(sig[32:], "big"))
    try:
        public_key.verify(der, data, ec.ECDSA(hashes.SHA256()))
        return True
    except InvalidSignature:
        return False


def load_ec_public(pem_or_key):
    if isinstance(pem_or_key, ec.EllipticCurvePublicKey):
        return pem_or_key
    if isinstance(pem_or_key, str):
        pem_or_key = pem_or_key.encode("ascii")
    return serialization.load_pem_public_key(pem_or_key)


# -- built-in material of the tree --------------------------------------------
def _public_from_file(path):
    """A P-256 public key from a keys/ file: DER or PEM SubjectPublicKeyInfo,
    raw X || Y (64 or 65 bytes), hexadecimal text, or a list of 0x.. bytes."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:1] == b"\x30":
        try:
            k = serialization.load_der_public_key(data)
            return k if isinstance(k, ec.EllipticCurvePublicKey) else None
        except ValueError:
            pass
    if b"BEGIN PUBLIC KEY" in data:
        try:
            k = serialization.load_pem_public_key(data)
            return k if isinstance(k, ec.EllipticCurvePublicKey) else None
        except ValueError:
            return None
    raw = None
    if len(data) in (64, 65) and not re.fullmatch(rb"[0-9A-Fa-f\s]*", data):
        raw = data
    else:
        text = data.decode("ascii", "replace")
        pairs = re.findall(r"0x([0-9a-fA-F]{2})\b", text)
        if len(pairs) in (64, 65):
            raw = bytes(int(p, 16) for p in pairs)
        else:
            hexes = re.sub(r"[^0-9a-fA-F]", "", text)
            if len(hexes) in (128, 130):
                raw = bytes.fromhex(hexes)
    if raw is None:
        return None
    if len(raw) == 64:
        raw = b"\x04" + raw
    try:
        return ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), raw)
    except ValueError:
        return None


def _kind(name):
    # Fixture names also say "development/test only", so "prod" decides first.
    n = name.lower()
    if "prod" in n:
        return "prod"
    if "dev" in n:
        return "dev"
    return None


def _files(d):
    try:
        return sorted(os.path.join(d, f) for f in os.listdir(d)
                      if os.path.isfile(os.path.join(d, f)))
    except FileNotFoundError:
        return []


def verification_key(dev=False, keys_dir=None, fixtures_dir=None):
    """Private half of the device's built-in root-verification key
    (production, or development with dev=True), from the test fixtures."""
    keys_dir = keys_dir or PUBLIC_KEYS_DIR
    fixtures_dir = fixtures_dir or FIXTURE_KEYS_DIR
    want = "dev" if dev else "prod"
    privates = []
    for p in _files(fixtures_dir):
        with open(p, "rb") as f:
            data = f.read()
        if b"PRIVATE KEY" not in data:
            continue
        try:
            k = serialization.load_pem_private_key(data, password=None)
        except (ValueError, TypeError):
            continue
        if isinstance(k, ec.EllipticCurvePrivateKey) and isinstance(k.curve, ec.SECP256R1):
            privates.append((os.path.basename(p), k))
    if not privates:
        raise ProvisioningError("no P-256 private key under %s" % fixtures_dir)
    # Match against the public half the device is built with.
    for p in _files(keys_dir):
        base = os.path.basename(p)
        if _kind(base) != want or "token" in base.lower():
            continue
        pub = _public_from_file(p)
        if pub is None:
            continue
        numbers = pub.public_numbers()
        for _, k in privates:
            if k.public_key().public_numbers() == numbers:
                return k
    # Otherwise by name.
    named = [k for n, k in privates if _kind(n) == want and "token" not in n.lower()]
    rooted = [k for n, k in privates if _kind(n) == want and "root" in n.lower()]
    if rooted or named:
        return (rooted or named)[0]
    raise ProvisioningError("no %s verification key under %s" % (want, fixtures_dir))


def dev_tamid(keys_dir=None):
    """The development TAM identifier the device is built with (keys/), or None."""
    keys_dir = keys_dir or PUBLIC_KEYS_DIR
    for p in _files(keys_dir):
        base = os.path.basename(p).lower()
        if "tamid" in base or ("tam" in base and "id" in base):
            with open(p, "r", encoding="utf-8") as f:
                text = f.read().strip()
            if text:
                return text
    env = os.environ.get("QUORLAN_DEV_TAMID")
    return env or None


# -- messages ------------------------------------------------------------------
def prepare_request(fid="F0001", project="quorlan-demo", payload=None, extra=None):
    """{"TEEKeyPrepareRequest": {"payload": {"fid", "project", ...}, ...}}.
    Pass payload=... for a payload of your own (fid/project then ignored)."""
    if payload is None:
        payload = {}
        if fid is not None:
            payload["fid"] = fid
        if project is not None:
            payload["project"] = project
    value = {"payload": payload}
    if extra:
        value.update(extra)
    return {"TEEKeyPrepareRequest": value}


@dataclass
class PrepareResult:
    value: dict            # the TEEKeyPrepareResponse object
    payload: dict          # its decoded payload
    publickey_pem: str     # session public key PEM text
    signature_ok: bool
    err_log: Optional[str] = None


def check_prepare_response(response, root_pub, require_signature=True):
    """Decode a TEEKeyPrepareResponse and check its root signature (over the
    canonical text of the decoded payload) with the device root key."""
    resp = load_json(response, "key prepare response")
    if "TEEKeyPrepareResponse" not in resp:
        raise ProvisioningError("no TEEKeyPrepareResponse: %r" % (resp,))
    value = resp["TEEKeyPrepareResponse"]
    payload = b64u_json_decode(value["payload"])
    ok = False
    if "signature" in value:
        ok = ecdsa_verify_raw(load_ec_public(root_pub), canonical(payload),
                              b64u_decode(value["signature"]))
    if require_signature and not ok:
        raise ProvisioningError("key prepare signature does not verify with the root key")
    pub = payload.get("publickey")
    pem = b64u_decode(pub).decode("ascii") if isinstance(pub, str) else None
    if require_signature and not pem:
        raise ProvisioningError("key prepare response carries no publickey")
    return PrepareResult(value, payload, pem, ok, resp.get("err-log"))


def encrypt_to(public_pem_or_key, plaintext, alg="RSA-OAEP-256", enc="A128CBC-HS256",
               alg_in_header=False):
    """Flattened JWE (dict) of plaintext (dict, text or bytes) to an RSA public key.
    alg_in_header puts "alg" in the per-recipient "header" instead of "protected"."""
    if isinstance(public_pem_or_key, jwk_mod.JWK):
        key = public_pem_or_key
    else:
        pem = public_pem_or_key
        if not isinstance(pem, (str, bytes)):
            pem = pem.public_bytes(serialization.Encoding.PEM,
                                   serialization.PublicFormat.SubjectPublicKeyInfo)
        if isinstance(pem, str):
            pem = pem.encode("ascii")
        key = jwk_mod.JWK.from_pem(pem)
    if isinstance(plaintext, (bytes, bytearray)):
        data = bytes(plaintext)
    else:
        data = (to_text(plaintext) if not isinstance(plaintext, str) else plaintext).encode("utf-8")
    algs = ["RSA1_5", "RSA-OAEP", "RSA-OAEP-256", "A128CBC-HS256", "A192CBC-HS384",
            "A256CBC-HS512", "A128GCM", "A256GCM"]
    if alg_in_header:
        j = jwe_mod.JWE(data, protected=canonical({"enc": enc}), algs=algs)
        j.add_recipient(key, header=canonical({"alg": alg}))
    else:
        j = jwe_mod.JWE(data, protected=canonical({"alg": alg, "enc": enc}),
                        algs=algs)
        j.add_recipient(key)
    return load_json(j.serialize(), "JWE")


def insert_content(root_cert_pem, tee_key_pem, tee_cert_pem, omit=()):
    content = {"tamrootcrt": root_cert_pem, "teeprivatekey": tee_key_pem, "teecrt": tee_cert_pem}
    for m in omit:
        content.pop(m, None)
    return content


def insert_request(session_pub_pem, content, signing_key, rid=None, tid=None, tsmid=None,
                   alg="RSA-OAEP-256", bad_signature=False, payload_extra=None,
                   content_jwe=None):
    """{"InsertTEEKeyRequest": {"payload", "signature"[, "tsmid"]}}: content
    (dict) as a JWE to the session key, the payload signed with signing_key."""
    jwe = content_jwe if content_jwe is not None else encrypt_to(session_pub_pem, content, alg=alg)
    payload = {"rid": rid or "rid-" + uuid.uuid4().hex[:8],
               "tid": tid or "tid-" + uuid.uuid4().hex[:8],
               "content": jwe}
    if payload_extra:
        payload.update(payload_extra)
    payload_b64 = b64u_json(payload)
    sig = ecdsa_sign_raw(signing_key, payload_b64)
    if bad_signature:
        sig = bytes([sig[0] ^ 0x01]) + sig[1:]
    value = {"payload": payload_b64, "signature": b64u_encode(sig)}
    if tsmid is not None:
        value["tsmid"] = tsmid
    return {"InsertTEEKeyRequest": value}


@dataclass
class Receipt:
    receipt: dict
    signature_ok: bool
    err_log: Optional[str] = None

    @property
    def status(self):
        return self.receipt.get("status")


def check_receipt(response, root_pub, require_signature=True):
    """Decode an InsertTEEKeyResponse and check the root signature of its receipt."""
    resp = load_json(response, "key insert response")
    if "InsertTEEKeyResponse" not in resp:
        raise ProvisioningError("no InsertTEEKeyResponse: %r" % (resp,))
    value = resp["InsertTEEKeyResponse"]
    receipt = b64u_json_decode(value["payload"])
    ok = "signature" in value and ecdsa_verify_raw(
        load_ec_public(root_pub), canonical(receipt), b64u_decode(value["signature"]))
    if require_signature and not ok:
        raise ProvisioningError("receipt signature does not verify with the root key")
    return Receipt(receipt, ok, resp.get("err-log"))


def check_key_request():
    return {"CheckTEEKeyRequest": {}}


def key_status(response):
    """The integer of a {"key_status": N} answer."""
    resp = load_json(response, "key check response")
    if "key_status" not in resp:
        raise ProvisioningError("no key_status: %r" % (resp,))
    return resp["key_status"]


# -- the whole thing -----------------------------------------------------------
@dataclass
class Provisioned:
    prepare: PrepareResult
    receipt: Receipt
    key_status: int
    root_ca: object = None      # pki Credential of the installed TAM root CA
    tee: object = None          # pki Credential of the installed TEE key and certificate
    dev: bool = False
    transcript: list = field(default_factory=list)   # (request dict, response text)


class Factory:
    """A provisioning server for one device.

    send: a callable taking a request (dict) and returning the answer text,
    such as a `device.Session` or `device.Device` (one TA run per request).
    """

    def __init__(self, send, root_pub_pem, pki, dev=False, fid="F0001",
                 project="quorlan-demo", signing_key=None, tsmid=None, tee=None):
        self.send = send
        # the TEE key pair and certificate this device gets (the PKI's own by default)
        self.tee = tee or pki.tee()
        self.root_pub = load_ec_public(root_pub_pem)
        self.pki = pki
        self.dev = dev
        self.fid = fid
        self.project = project
        self._signing_key = signing_key
        self.tsmid = tsmid if tsmid is not None else (dev_tamid() if dev else None)
        if dev and not self.tsmid:
            raise ProvisioningError("development provisioning needs the development TAM id")
        self.transcript = []

    @property
    def signing_key(self):
        if self._signing_key is None:
            self._signing_key = verification_key(self.dev)
        return self._signing_key

    def _exchange(self, request):
        text = self.send(request)
        self.transcript.append((request, text))
        return text

    def prepare(self, **kw):
        kw.setdefault("fid", self.fid)
        kw.setdefault("project", self.project)
        return check_prepare_response(self._exchange(prepare_request(**kw)), self.root_pub)

    def insert(self, session_pub_pem, content=None, require_signature=True, **kw):
        if content is None:
            content = insert_content(self.pki.root_ca(dev=self.dev).cert_pem,
                                     self.tee.key_pem, self.tee.cert_pem)
        kw.setdefault("tsmid", self.tsmid)
        req = insert_request(session_pub_pem, content, kw.pop("signing_key", self.signing_key),
                             **kw)
        return check_receipt(self._exchange(req), self.root_pub, require_signature)

    def check(self):
        return key_status(self._exchange(check_key_request()))

    def provision(self):
        prep = self.prepare()
        receipt = self.insert(prep.publickey_pem)
        if receipt.status != "pass":
            raise ProvisioningError("key insert failed: %r %s" % (receipt.receipt,
                                                                  receipt.err_log or ""))
        status = self.check()
        return Provisioned(prep, receipt, status, self.pki.root_ca(dev=self.dev), self.tee,
                           self.dev, list(self.transcript))


def provision(device, pki, dev=False, fid="F0001", project="quorlan-demo", session=None,
              tee=None):
    """Provision `device` (a device.Device) with the PKI's TAM root CA (production,
    or development with dev=True) and TEE key pair (`tee`, a Credential of the
    PKI's TEE CA; default `pki.tee()`), in one TA run. Raises
    ProvisioningError unless key check answers 1."""
    own = session is None
    session = session or device.session()
    try:
        f = Factory(session.send, device.root_pubkey(), pki, dev=dev, fid=fid, project=project,
                    tee=tee)
        result = f.provision()
    finally:
        if own:
            session.close()
    if result.key_status != 1:
        raise ProvisioningError("key check answered %r after provisioning" % result.key_status)
    return result
