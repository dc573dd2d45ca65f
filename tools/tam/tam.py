"""A Trusted Application Manager: builds signed OTrP requests for a device
and checks what it answers.

    tam = Tam(pki, "tam1.orvane.example")      # certificate from the PKI
    r = tam.get_state(send)                    # send: Session or Device
    r.content["dsi"], r.nextnonce              # decrypted, signature checked
    r = tam.create_sd(send, "sp1", "sd1", spcert=pki.sp("sp1"))
    r.status, r.reason, r.content["spaik"]
    image = sp.make_image(pki.sp("sp1"))       # signed ELF test image
    r = tam.install_ta(send, "sp1", "sd1", "ta1", image, taver=1, nested=False)
    r = tam.update_ta(send, "sp1", "sd1", "ta1", image2, taver=2, nested=True)
    r = tam.delete_ta(send, "sp1", "sd1", "ta1")

Requests (`build_request` and the message builders) are flattened JWS
objects signed RS256 with the TAM key, the certificate chain in the
unprotected header's "x5c" (base64url of each PEM text, signer first). The
TBS request carries "ver", "rid", "tid", "nextdsi", "dsihash" (from the
kit's own model of the device state, `DeviceModel`), "nonce" (the last
"nextnonce" this TAM saw) and "content", a JWE to the TEE certificate's key.

Every builder takes keyword knobs that break one thing at a time:
    sign_key=<rsa key>      sign with another key (forged signature)
    corrupt_signature=True  flip a bit of the signature
    x5c=[...]               the "x5c" array as given (strings as they are)
    extra_x5c=[certs]       certificates appended to the chain
    no_header=True          no unprotected header at all
    nonce=..., dsihash=..., nextdsi=...   override (None: leave the member out)
    rid=..., tid=...        identifiers (default: counters)
    omit=("nonce", ...)     TBS members to leave out
    tbs_extra={...}         TBS members to add or replace
    tbs_name="..."          another TBS member name (None: payload without it)
    did=..., tsmid=...      content identifiers (None: leave out)
    content_extra={...}, content_omit=(...), content=<dict>   the plaintext
    content_jwe=<dict>      the "content" member as given
    alg="RSA1_5"            key wrapping of the content (default RSA-OAEP-256)
    alg_in_header=True      "alg" in the JWE recipient header, not "protected"
    value=<anything>        the message value as given (the rest is ignored)
"""
import hashlib
import itertools
import json
import re
from dataclasses import dataclass, field
from typing import List, Optional

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding
from jwcrypto import jwe as jwe_mod, jwk as jwk_mod, jws as jws_mod
from jwcrypto.common import JWException

from . import sp as sp_kit
from .factory import encrypt_to
from .pki import Credential, x5c_entry
from .util import (KitError, b64u_decode, b64u_encode, b64u_json, compact,
                   device_id, dsi_hash, load_json)

DEFAULT = object()   # "use the kit's value" for knobs that also take None
OMIT = object()      # leave a content member out

# message key: (request name, TBS name, response name, TBS response name)
MESSAGES = {
    "state": ("GetDeviceTEEStateRequest", "GetDeviceTEEStateTBSRequest",
              "GetDeviceTEEStateResponse", "GetDeviceTEEStateTBSResponse"),
    "create_sd": ("CreateSDRequest", "CreateSDTBSRequest", "CreateSDResponse",
                  "CreateSDTBSResponse"),
    "update_sd": ("UpdateeSDRequest", "UpdateSDTBSRequest", "UpdateSDResponse",
                  "UpdateSDTBSResponse"),
    "delete_sd": ("DeleteSDRequest", "DeleteSDTBSRequest", "DeleteSDResponse",
                  "DeleteSDTBSResponse"),
    "install_ta": ("InstallTARequest", "InstallTATBSRequest", "InstallTAResponse",
                   "InstallTATBSResponse"),
    "update_ta": ("UpdateTARequest", "UpdateTATBSRequest", "UpdateTAResponse",
                  "UpdateTATBSResponse"),
    "delete_ta": ("DeleteTARequest", "DeleteTATBSRequest", "DeleteTAResponse",
                  "DeleteTATBSResponse"),
    "root_ca": ("UpdateRootCaRequest", "TBSRequest", "UpdateRootCAResponse",
                "UpdateRootCATBSResponse"),
}
# the TA messages answer with the common content and nothing else
TA_REQUESTS = {MESSAGES[k][0] for k in ("install_ta", "update_ta", "delete_ta")}
COMMON_CONTENT = {"status", "reason", "did", "dsi", "nextnonce"}
# Signed answers whose TBS response carries its "status" and no content.
NO_CONTENT = {"UpdateRootCAResponse"}
RESPONSE_OF = {v[0]: (v[2], v[3]) for v in MESSAGES.values()}

_JWE_ALGS = ["RSA1_5", "RSA-OAEP", "RSA-OAEP-256", "A128CBC-HS256", "A192CBC-HS384",
             "A256CBC-HS512", "A128GCM", "A192GCM", "A256GCM"]


class ResponseError(KitError):
    """A response that is not what the device must send (bad signature,
    undecryptable content, missing members...)."""


# -- the device state as the TAM knows it -----------------------------------
@dataclass
class TaModel:
    taid: str
    taver: int


@dataclass
class SdModel:
    sdid: str
    tas: List[TaModel] = field(default_factory=list)
    spcerts: List[str] = field(default_factory=list)   # certificate names (sha256 hex)


@dataclass
class SpModel:
    spid: str
    aik: Optional[str] = None
    sds: List[SdModel] = field(default_factory=list)


class DeviceModel:
    """What one TAM has done on a device, in the device's list order
    (everything appended at the tail), giving the device-state document the
    device must report to that TAM."""

    def __init__(self, tee_cert_pem):
        self.tee_cert_pem = tee_cert_pem
        self.sps: List[SpModel] = []

    def sp(self, spid, create=False):
        for sp in self.sps:
            if sp.spid == spid:
                return sp
        if create:
            sp = SpModel(spid)
            self.sps.append(sp)
            return sp
        return None

    def sd(self, sdid, spid=None):
        for sp in self.sps:
            if spid is not None and sp.spid != spid:
                continue
            for sd in sp.sds:
                if sd.sdid == sdid:
                    return sp, sd
        return None, None

    def add_sd(self, spid, sdid, aik=None, spcert_name=None):
        sp = self.sp(spid, create=True)
        if aik is not None and sp.aik is None:
            sp.aik = aik
        _, sd = self.sd(sdid, spid)
        if sd is None:
            sd = SdModel(sdid)
            sp.sds.append(sd)
        if spcert_name and spcert_name not in sd.spcerts:
            sd.spcerts.append(spcert_name)
        return sd

    def rename_sd(self, spid, sdid, newsdid):
        _, sd = self.sd(sdid, spid)
        if sd is None:
            raise KitError("model has no SD %s of SP %s" % (sdid, spid))
        sd.sdid = newsdid

    def delete_sd(self, sdid):
        """Remove the first SD of that name among all SPs (its SP stays)."""
        for sp in self.sps:
            for i, sd in enumerate(sp.sds):
                if sd.sdid == sdid:
                    del sp.sds[i]
                    return sd
        return None

    def add_ta(self, spid, sdid, taid, taver):
        _, sd = self.sd(sdid, spid)
        if sd is None:
            raise KitError("model has no SD %s of SP %s" % (sdid, spid))
        for ta in sd.tas:
            if ta.taid == taid:
                ta.taver = taver
                return
        sd.tas.append(TaModel(taid, taver))

    def delete_ta(self, taid, spid=None, sdid=None):
        """Remove the TA (from that SD when spid and sdid are given)."""
        for sp in self.sps:
            if spid is not None and sp.spid != spid:
                continue
            for sd in sp.sds:
                if sdid is not None and sd.sdid != sdid:
                    continue
                for i, ta in enumerate(sd.tas):
                    if ta.taid == taid:
                        del sd.tas[i]
                        return True
        return False

    def ta(self, taid):
        """(SdModel, TaModel) of the first TA of that name, or (None, None)."""
        for sp in self.sps:
            for sd in sp.sds:
                for ta in sd.tas:
                    if ta.taid == taid:
                        return sd, ta
        return None, None

    def dsi(self):
        """The device-state document, members in the device's order."""
        sdlist = []
        for sp in self.sps:
            for sd in sp.sds:
                sdlist.append({"sdid": sd.sdid, "spid": sp.spid,
                               "talist": [{"taid": t.taid, "taver": t.taver} for t in sd.tas]})
        aiks = []
        for sp in self.sps:
            if sp.aik is None:      # the device's list ends at an SP without AIK
                break
            aiks.append({"spid": sp.spid, "spaik": sp.aik})
        return {"tee": {"name": "QSEE", "teever": "tz5.0", "cert": self.tee_cert_pem,
                        "cacert": [], "sdlist": sdlist, "teeaiklist": aiks}}

    def dsihash(self):
        return dsi_hash(self.dsi())


# -- responses -------------------------------------------------------------------
@dataclass
class Response:
    """One device answer, checked and opened.

    signed: the answer is the message's signed response (signature verified
    with the TEE certificate); then `tbs` is the TBS response header and
    `content` the decrypted content. Otherwise it is the unsigned default
    error response and `error` is its "status" object."""
    text: str
    raw: dict
    name: Optional[str] = None
    signed: bool = False
    tbs: Optional[dict] = None
    content: Optional[dict] = None
    error: Optional[dict] = None
    jwe_header: Optional[dict] = None

    @property
    def status(self):
        if self.content is not None and "status" in self.content:
            return self.content["status"]
        if self.tbs is not None and "status" in self.tbs:
            return self.tbs["status"]
        if self.error is not None:
            return self.error.get("result")
        return None

    @property
    def ok(self):
        return self.signed and self.status == "pass"

    @property
    def reason(self):
        """Content "reason", or the default error response's "error-code"."""
        if self.content is not None and "reason" in self.content:
            return self.content["reason"]
        if self.error is not None:
            return self.error.get("error-code")
        return None

    @property
    def error_code(self):
        return self.error.get("error-code") if self.error else None

    @property
    def err_log(self):
        return self.raw.get("err-log")

    @property
    def nextnonce(self):
        return self.content.get("nextnonce") if self.content else None

    @property
    def dsi(self):
        return self.content.get("dsi") if self.content else None

    def __str__(self):
        if self.signed:
            return "%s %s" % (self.name, json.dumps(self.content, sort_keys=True)[:400])
        return "default error %s" % json.dumps(self.error)


def spcert_bytes_of(cert):
    """Bytes of an SP certificate for "changes"."spcert": DER of a certificate
    object or Credential, PEM text with its NUL for a text, bytes as given."""
    if isinstance(cert, Credential):
        return cert.cert_der
    if isinstance(cert, x509.Certificate):
        return cert.public_bytes(serialization.Encoding.DER)
    if isinstance(cert, str):
        return cert.encode("utf-8") + b"\0"
    return bytes(cert)


def spcert_name(data):
    """The name the device gives a stored SP certificate: SHA-256 hex of its bytes.
    A PEM text (str) stored by a create request counts with its NUL."""
    if isinstance(data, (Credential, x509.Certificate)):
        data = spcert_bytes_of(data)
    elif isinstance(data, str):
        data = data.encode("utf-8") + b"\0"
    return hashlib.sha256(data).hexdigest()


def _pem(cert):
    if isinstance(cert, Credential):
        return cert.cert_pem
    if isinstance(cert, x509.Certificate):
        return cert.public_bytes(serialization.Encoding.PEM).decode("ascii")
    return cert


def _safe_name(tamid):
    return re.sub(r"[^A-Za-z0-9._-]", "_", tamid or "no-tamid") or "tam"


class Tam:
    """One TAM. `nonce` holds the last "nextnonce" it saw (copy it between
    TAM objects that talk to the same device); `model` its view of the device
    state, which gives the "dsihash" of its requests."""

    def __init__(self, pki, tamid, name=None, credential=None, issuer=None, dev=False,
                 tee_cert_pem=None, alg="RSA-OAEP-256", **cert_kw):
        self.pki = pki
        self.tamid = tamid
        if credential is None:
            issuer = issuer or pki.root_ca(dev=dev)
            credential = pki.tam(name or "tam-" + _safe_name(tamid), tamid, issuer=issuer,
                                 **cert_kw)
        self.cred = credential
        self.tee_cert_pem = tee_cert_pem or pki.tee().cert_pem
        self.model = DeviceModel(self.tee_cert_pem)
        self.alg = alg
        self.nonce = None
        self._ids = itertools.count(1)
        self._jwk = jwk_mod.JWK.from_pem(credential.key_pem.encode("ascii"))
        self.last_request = None
        self.history = []   # (request dict, Response)
        # signed answers must also echo "rid"/"tid", name this device's "did",
        # wrap with RSA-OAEP-256 and carry a well-formed "nextnonce"
        self.strict = True

    # -- identities ------------------------------------------------------------
    @property
    def did(self):
        return device_id(self.tee_cert_pem)

    def tee_public_pem(self):
        cert = x509.load_pem_x509_certificate(self.tee_cert_pem.encode("ascii"))
        return cert.public_key().public_bytes(
            serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo)

    def expected_dsi(self):
        return self.model.dsi()

    def expected_dsihash(self):
        return self.model.dsihash()

    # -- requests --------------------------------------------------------------
    def content(self, did=DEFAULT, tsmid=DEFAULT, **members):
        """Request content: "did", "tsmid" and the message's members
        (a member given as OMIT is left out; did/tsmid None leaves them out)."""
        c = {}
        d = self.did if did is DEFAULT else did
        t = self.tamid if tsmid is DEFAULT else tsmid
        if d is not None:
            c["did"] = d
        if t is not None:
            c["tsmid"] = t
        for k, v in members.items():
            if v is not OMIT:
                c[k] = v
        return c

    def encrypt_content(self, content, alg=None, alg_in_header=False):
        return encrypt_to(self.tee_public_pem(), content, alg=alg or self.alg,
                          alg_in_header=alg_in_header)

    def build_request(self, name, tbs_name=DEFAULT, content=None, *, rid=None, tid=None,
                      nonce=DEFAULT, dsihash=DEFAULT, nextdsi=False, omit=(), tbs_extra=None,
                      content_jwe=None, alg=None, alg_in_header=False, sign_key=None,
                      corrupt_signature=False, x5c=None, extra_x5c=(), no_header=False,
                      header_extra=None, protected=None, payload_doc=None, value=DEFAULT,
                      freshness=True):
        """{name: flattened JWS} for one request (see the module text for the knobs).
        freshness=False leaves "nextdsi", "dsihash" and "nonce" out by default."""
        if value is not DEFAULT:
            req = {name: value}
            self.last_request = req
            return req
        if tbs_name is DEFAULT:
            tbs_name = name.replace("Request", "TBSRequest") if name.endswith("Request") else None
            for v in MESSAGES.values():
                if v[0] == name:
                    tbs_name = v[1]
        n = next(self._ids)
        tbs = {"ver": "2.0", "rid": rid if rid is not None else "rid-%d" % n,
               "tid": tid if tid is not None else "tid-%d" % n}
        if freshness or nextdsi is not False:
            if nextdsi is not None:
                tbs["nextdsi"] = nextdsi
        if freshness or dsihash is not DEFAULT:
            h = self.expected_dsihash() if dsihash is DEFAULT else dsihash
            if h is not None:
                tbs["dsihash"] = h
        if freshness or nonce is not DEFAULT:
            nn = self.nonce if nonce is DEFAULT else nonce
            if nn is not None:
                tbs["nonce"] = nn
        if content_jwe is not None:
            tbs["content"] = content_jwe
        elif content is not None:
            tbs["content"] = self.encrypt_content(content, alg, alg_in_header)
        for m in omit:
            tbs.pop(m, None)
        if tbs_extra:
            tbs.update(tbs_extra)
        doc = payload_doc if payload_doc is not None else ({tbs_name: tbs} if tbs_name else {})
        jws = self.sign(doc, sign_key=sign_key, corrupt_signature=corrupt_signature,
                        protected=protected)
        if not no_header:
            if x5c is None:
                chain = self.cred.x5c() + [x5c_entry(_pem(c)) for c in extra_x5c]
            else:
                chain = list(x5c)
            header = {"x5c": chain}
            if header_extra:
                header.update(header_extra)
            jws["header"] = header
        req = {name: jws}
        self.last_request = req
        return req

    def sign(self, doc, sign_key=None, corrupt_signature=False, protected=None):
        """Flattened JWS (without header) of doc: RS256 with the TAM key."""
        prot = b64u_json(protected if protected is not None else {"alg": "RS256"})
        payload = b64u_encode(doc if isinstance(doc, (bytes, str)) else compact(doc))
        key = sign_key if sign_key is not None else self.cred.key
        if isinstance(key, Credential):
            key = key.key
        sig = key.sign((prot + "." + payload).encode("ascii"), padding.PKCS1v15(),
                       hashes.SHA256())
        if corrupt_signature:
            sig = sig[:-1] + bytes([sig[-1] ^ 0x01])
        return {"payload": payload, "protected": prot, "signature": b64u_encode(sig)}

    def _message(self, key, content, *, content_extra=None, content_omit=(), **kw):
        name, tbs_name, _, _ = MESSAGES[key]
        if content is not None:
            if content_extra:
                content.update(content_extra)
            for m in content_omit:
                content.pop(m, None)
        kw.setdefault("tbs_name", tbs_name)
        return self.build_request(name, content=content, **kw)

    def get_state_request(self, **kw):
        """GetDeviceTEEStateRequest: TBS with "ver", "rid", "tid" only (by default)."""
        kw.setdefault("freshness", False)
        name, tbs_name, _, _ = MESSAGES["state"]
        kw.setdefault("tbs_name", tbs_name)
        return self.build_request(name, **kw)

    def create_sd_request(self, spid, sdid, spcert=None, *, content=None, did=DEFAULT,
                          tsmid=DEFAULT, **kw):
        """CreateSDRequest; spcert: Credential, certificate or PEM text (None: a
        certificate for the SP from the PKI; OMIT: no "spcert")."""
        if content is None:
            if spcert is None:
                spcert = self.pki.sp("sp-" + _safe_name(spid), spid)
            content = self.content(did, tsmid, spid=spid, sdid=sdid,
                                   spcert=spcert if spcert is OMIT else _pem(spcert))
        return self._message("create_sd", content, **kw)

    @staticmethod
    def sd_changes(newsdid=None, spcert=None, deloldspcert=None):
        """The "changes" object: rename, add a certificate (bytes per
        `spcert_bytes_of`, base64url), remove one (Credential/bytes/name)."""
        ch = {}
        if newsdid is not None:
            ch["newsdid"] = newsdid
        if spcert is not None:
            ch["spcert"] = spcert if isinstance(spcert, str) and not spcert.startswith(
                "-----") else b64u_encode(spcert_bytes_of(spcert))
        if deloldspcert is not None:
            ch["deloldspcert"] = (deloldspcert if isinstance(deloldspcert, str)
                                  and re.fullmatch(r"[0-9a-f]{64}", deloldspcert)
                                  else spcert_name(deloldspcert))
        return ch

    def update_sd_request(self, spid, sdid, changes=None, *, content=None, did=DEFAULT,
                          tsmid=DEFAULT, **kw):
        """UpdateeSDRequest with "changes" (a dict; see `sd_changes`; OMIT: none)."""
        if content is None:
            content = self.content(did, tsmid, spid=spid, sdid=sdid,
                                   changes={} if changes is None else changes)
        return self._message("update_sd", content, **kw)

    def delete_sd_request(self, sdid, deletetas=True, *, content=None, did=DEFAULT,
                          tsmid=DEFAULT, **kw):
        """DeleteSDRequest; deletetas=OMIT leaves the member out."""
        if content is None:
            content = self.content(did, tsmid, sdid=sdid, deletetas=deletetas)
        return self._message("delete_sd", content, **kw)

    def spaik(self, spid):
        """The SP's public AIK as this TAM last saw it from the device."""
        sp = self.model.sp(spid)
        if sp is None or not sp.aik:
            raise KitError("the TAM knows no AIK of SP %s (create an SD or adopt the state)"
                           % spid)
        return sp.aik

    def ta_content(self, spid, sdid, taid, taver=1, did=DEFAULT, tsmid=DEFAULT, **members):
        """Content of an install or update: "did", "tsmid", "spid", "sdid",
        "taid", "taver" and any further members (OMIT leaves one out)."""
        return self.content(did, tsmid, spid=spid, sdid=sdid, taid=taid, taver=taver, **members)

    def _ta_request(self, key, spid, sdid, taid, image, taver=1, *, nested=False,
                    mode=DEFAULT, encrypted=DEFAULT, spaik=None, image_alg="RSA-OAEP-256",
                    image_alg_in_header=False, image_no_alg=False, ta_info=DEFAULT,
                    spcert=OMIT, content=None, did=DEFAULT, tsmid=DEFAULT, outer_extra=None,
                    **kw):
        if encrypted is DEFAULT:
            encrypted = sp_kit.encrypt_image(image, spaik or self.spaik(spid), alg=image_alg,
                                             alg_in_header=image_alg_in_header,
                                             no_alg=image_no_alg)
        if content is None:
            if ta_info is DEFAULT:
                ta_info = sp_kit.ta_info(image) if nested else OMIT
            content = self.ta_content(spid, sdid, taid, taver, did, tsmid,
                                      spcert=spcert if spcert is OMIT else _pem(spcert),
                                      ta_info=ta_info)
        if not nested and encrypted is not OMIT:
            kw["tbs_extra"] = dict(kw.get("tbs_extra") or {}, encrypted_ta_bin=encrypted)
        req = self._message(key, content, **kw)
        outer = req[MESSAGES[key][0]]
        if mode is DEFAULT:
            mode = "NESTED" if nested else "STANDARD"
        if mode is not None and isinstance(outer, dict):
            outer["ext_info"] = {"ta_bin_mode": mode}
        if nested and encrypted is not OMIT and isinstance(outer, dict):
            outer["encrypted_ta_bin"] = encrypted
        if outer_extra and isinstance(outer, dict):
            outer.update(outer_extra)
        return req

    def install_ta_request(self, spid, sdid, taid, image, taver=1, **kw):
        """InstallTARequest of a signed image (bytes; see `sp.make_image`).

        Knobs beyond the common ones: nested=True (image beside the JWS, its
        digest in "ta_info"); mode="..." the "ta_bin_mode" text (None: no
        "ext_info"); encrypted=<dict> the "encrypted_ta_bin" as given (OMIT:
        none); spaik=PEM encrypt to another key; image_alg ("RSA1_5"),
        image_alg_in_header, image_no_alg; ta_info=<dict> (OMIT: none);
        spcert=<certificate> adds "spcert"; outer_extra={...}."""
        return self._ta_request("install_ta", spid, sdid, taid, image, taver, **kw)

    def update_ta_request(self, spid, sdid, taid, image, taver=2, **kw):
        """UpdateTARequest: the knobs of `install_ta_request`."""
        return self._ta_request("update_ta", spid, sdid, taid, image, taver, **kw)

    def delete_ta_request(self, spid, sdid, taid, *, content=None, did=DEFAULT, tsmid=DEFAULT,
                          **kw):
        """DeleteTARequest with "spid", "sdid" and "taid" (OMIT leaves one out)."""
        if content is None:
            content = self.content(did, tsmid, spid=spid, sdid=sdid, taid=taid)
        return self._message("delete_ta", content, **kw)

    def update_root_ca_request(self, rootca=None, *, content=None, did=DEFAULT, tsmid=DEFAULT,
                               **kw):
        """UpdateRootCaRequest: TBS "TBSRequest" with "ver", "rid", "tid", the
        last "nonce" and content {"did", "tsmid", "rootca"} (rootca: a
        certificate, Credential or PEM text; None: this TAM's issuer). The
        request carries no "nextdsi" or "dsihash"."""
        if content is None:
            if rootca is None:
                rootca = self.cred.chain[-1] if self.cred.chain else self.cred.cert
            content = self.content(did, tsmid, rootca=_pem(rootca))
        kw.setdefault("freshness", False)
        kw.setdefault("nonce", self.nonce)
        return self._message("root_ca", content, **kw)

    # -- responses -------------------------------------------------------------
    def open_response(self, text, request_name=None, request=None):
        """Check and open a device answer to request `request_name` (default:
        the name of `request`, else of the last request built). Signed answers
        must verify with the TEE certificate and their content must decrypt
        with the TAM key; given the request itself, they must echo its "rid"
        and "tid". A content's "nextnonce" becomes this TAM's nonce."""
        if request_name is None:
            if request:
                request_name = next(iter(request))
            elif self.last_request:
                request_name = next(iter(self.last_request))
        raw = load_json(text)
        if not isinstance(raw, dict):
            raise ResponseError("answer is not a JSON object: %r" % (text[:200],))
        resp_name, tbs_name = RESPONSE_OF.get(request_name, (None, None))
        if resp_name is None:
            raise ResponseError("no response name known for %r" % (request_name,))
        if resp_name not in raw:
            if not isinstance(raw.get("status"), dict):
                raise ResponseError("neither %s nor a default error response: %r"
                                    % (resp_name, text[:300]))
            return Response(text, raw, None, False, error=raw["status"])
        jws = raw[resp_name]
        payload = self.verify_tee_jws(jws)
        try:
            doc = json.loads(payload.decode("utf-8"))
        except ValueError as exc:
            raise ResponseError("response payload is not JSON: %s" % exc)
        if not isinstance(doc, dict) or tbs_name not in doc:
            raise ResponseError("response payload has no %s: %r" % (tbs_name, doc))
        tbs = doc[tbs_name]
        if resp_name in NO_CONTENT:
            if "content" in tbs:
                raise ResponseError("%s carries content" % tbs_name)
            if self.strict:
                self._check_header(request, request_name, tbs)
            return Response(text, raw, resp_name, True, tbs)
        if "content" not in tbs:
            raise ResponseError("%s has no content" % tbs_name)
        content, header = self.decrypt(tbs["content"])
        if self.strict:
            self._check_signed(request, request_name, tbs, content, header)
        r = Response(text, raw, resp_name, True, tbs, content, jwe_header=header)
        if isinstance(content, dict) and isinstance(content.get("nextnonce"), str):
            self.nonce = content["nextnonce"]
        return r

    def _check_signed(self, request, request_name, tbs, content, header):
        """What every signed response must hold beyond its signature."""
        if header.get("alg") != "RSA-OAEP-256":
            raise ResponseError("response content wrapped with %r, not RSA-OAEP-256"
                                % header.get("alg"))
        self._check_header(request, request_name, tbs)
        if not isinstance(content, dict):
            raise ResponseError("response content is not an object: %r" % (content,))
        if "did" in content and content["did"] != self.did:
            raise ResponseError("response did %r is not this device's %r"
                                % (content["did"], self.did))
        if request_name in TA_REQUESTS and not set(content) <= COMMON_CONTENT:
            raise ResponseError("%s content holds more than the common content: %r"
                                % (request_name, sorted(content)))
        nn = content.get("nextnonce")
        if not (isinstance(nn, str) and re.fullmatch(r"[0-9a-f]{64}", nn)):
            raise ResponseError("response nextnonce %r is not 64 lowercase hex digits" % (nn,))

    def _check_header(self, request, request_name, tbs):
        """"ver" "2.0" and, given the request, its "rid" and "tid" echoed."""
        if tbs.get("ver") != "2.0":
            raise ResponseError("response \"ver\" is %r" % tbs.get("ver"))
        sent = self._sent_tbs(request, request_name)
        if sent is not None:
            for m in ("rid", "tid"):
                if isinstance(sent.get(m), str) and sent[m] and tbs.get(m) != sent[m]:
                    raise ResponseError("response %s %r does not echo the request's %r"
                                        % (m, tbs.get(m), sent[m]))

    @staticmethod
    def _sent_tbs(req, request_name):
        """The TBS request inside a request (dict), when it is that message's."""
        if not isinstance(req, dict) or not req or next(iter(req)) != request_name:
            return None
        value = req[request_name]
        if not isinstance(value, dict) or not isinstance(value.get("payload"), str):
            return None
        try:
            doc = json.loads(b64u_decode(value["payload"]).decode("utf-8"))
        except (KitError, ValueError):
            return None
        if not isinstance(doc, dict) or len(doc) != 1:
            return None
        tbs = next(iter(doc.values()))
        return tbs if isinstance(tbs, dict) else None

    def verify_tee_jws(self, jws_obj):
        """Payload bytes of a JWS signed RS256 by the TEE key; ResponseError otherwise."""
        if not isinstance(jws_obj, dict) or not {"payload", "protected", "signature"} <= set(
                jws_obj):
            raise ResponseError("response is not a flattened JWS: %r" % (jws_obj,))
        key = jwk_mod.JWK.from_pem(self.tee_public_pem())
        j = jws_mod.JWS()
        try:
            j.deserialize(json.dumps(jws_obj))
            j.verify(key, alg="RS256")
        except (JWException, ValueError) as exc:
            raise ResponseError("response signature does not verify with the TEE "
                                "certificate: %s" % exc)
        prot = json.loads(b64u_decode(jws_obj["protected"]).decode("utf-8"))
        if prot.get("alg") != "RS256":
            raise ResponseError("response signed with %r, not RS256" % prot.get("alg"))
        return j.payload

    def decrypt(self, jwe_obj):
        """(plaintext as JSON, merged header) of a JWE to this TAM's key."""
        j = jwe_mod.JWE(algs=_JWE_ALGS)
        try:
            j.deserialize(json.dumps(jwe_obj), key=self._jwk)
        except (JWException, ValueError, KeyError) as exc:
            raise ResponseError("response content does not decrypt with the TAM key: %s" % exc)
        header = {}
        if "protected" in jwe_obj:
            header.update(json.loads(b64u_decode(jwe_obj["protected"]).decode("utf-8")))
        if isinstance(jwe_obj.get("header"), dict):
            header.update(jwe_obj["header"])
        try:
            return json.loads(j.payload.decode("utf-8")), header
        except ValueError as exc:
            raise ResponseError("response content is not JSON: %s" % exc)

    # -- conversations -----------------------------------------------------------
    def exchange(self, send, request):
        """Send a request (through a Session/Device/callable) and open the answer."""
        name = next(iter(request))
        text = send(request)
        r = self.open_response(text, name, request)
        self.history.append((request, r))
        return r

    def get_state(self, send, **kw):
        return self.exchange(send, self.get_state_request(**kw))

    def create_sd(self, send, spid, sdid, spcert=None, **kw):
        """Create an SD; on "pass" the model records it with the returned AIK."""
        if spcert is None:
            spcert = self.pki.sp("sp-" + _safe_name(spid), spid)
        r = self.exchange(send, self.create_sd_request(spid, sdid, spcert, **kw))
        if r.ok:
            self.model.add_sd(spid, sdid, aik=r.content.get("spaik"),
                              spcert_name=None if spcert is OMIT else spcert_name(_pem(spcert)))
        return r

    def update_sd(self, send, spid, sdid, newsdid=None, spcert=None, deloldspcert=None,
                  changes=None, **kw):
        """Update an SD (rename and/or add/remove certificates); the model follows on "pass"."""
        if changes is None:
            changes = self.sd_changes(newsdid, spcert, deloldspcert)
        r = self.exchange(send, self.update_sd_request(spid, sdid, changes, **kw))
        if r.ok:
            name = sdid
            if isinstance(changes, dict) and "newsdid" in changes:
                self.model.rename_sd(spid, sdid, changes["newsdid"])
                name = changes["newsdid"]
            _, sd = self.model.sd(name, spid)
            if sd is not None and isinstance(changes, dict):
                if "spcert" in changes:
                    sd.spcerts.append(hashlib.sha256(b64u_decode(changes["spcert"])).hexdigest())
                if changes.get("deloldspcert") in sd.spcerts:
                    sd.spcerts.remove(changes["deloldspcert"])
        return r

    def delete_sd(self, send, sdid, deletetas=True, **kw):
        r = self.exchange(send, self.delete_sd_request(sdid, deletetas, **kw))
        if r.ok:
            self.model.delete_sd(sdid)
        return r

    def install_ta(self, send, spid, sdid, taid, image, taver=1, **kw):
        """Install a TA; on "pass" the model holds it with that version."""
        r = self.exchange(send, self.install_ta_request(spid, sdid, taid, image, taver, **kw))
        if r.ok:
            self.model.add_ta(spid, sdid, taid, taver)
        return r

    def update_ta(self, send, spid, sdid, taid, image, taver=2, **kw):
        """Update a TA; on "pass" the model records the new version."""
        r = self.exchange(send, self.update_ta_request(spid, sdid, taid, image, taver, **kw))
        if r.ok:
            self.model.add_ta(spid, sdid, taid, taver)
        return r

    def delete_ta(self, send, spid, sdid, taid, **kw):
        r = self.exchange(send, self.delete_ta_request(spid, sdid, taid, **kw))
        if r.ok:
            self.model.delete_ta(taid, spid, sdid)
        return r

    def update_root_ca(self, send, rootca=None, **kw):
        """The root CA update; the device stores nothing and answers signed "fail"."""
        return self.exchange(send, self.update_root_ca_request(rootca, **kw))

    def adopt_dsi(self, dsi):
        """Take the device's report as this TAM's model (an operator picking up
        a device it did not follow from the start). SPs without an AIK in the
        report keep none."""
        tee = (dsi or {}).get("tee", {})
        model = DeviceModel(self.tee_cert_pem)
        for e in tee.get("sdlist", []):
            sd = model.add_sd(e["spid"], e["sdid"])
            for ta in e.get("talist", []):
                sd.tas.append(TaModel(ta["taid"], ta["taver"]))
        for e in tee.get("teeaiklist", []):
            model.sp(e["spid"], create=True).aik = e["spaik"]
        self.model = model
        return model

    def check_dsi(self, dsi):
        """Differences between a reported device-state document and the model
        ([] when they agree, hash included)."""
        want = self.expected_dsi()
        if dsi == want and dsi_hash(dsi) == dsi_hash(want):
            return []
        diffs = []
        for k in ("name", "teever", "cert", "cacert", "sdlist", "teeaiklist"):
            a = (dsi or {}).get("tee", {}).get(k)
            b = want["tee"][k]
            if a != b:
                diffs.append("%s: device %r, expected %r" % (k, a, b))
        return diffs or ["documents differ"]
