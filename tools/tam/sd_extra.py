"""Looking at (and, for tests, planting into) what a simulated device keeps
about its security domains, independently of the device's own code:

    fs = FileStore(dev)                  # the device's encrypted file store
    db = read_database(dev)              # "sd_data_base" as a list of TamEntry
    diffs = database_diffs(dev, tam)     # [] when the file agrees with tam.model
    plant_ta(dev, tamid, spid, sdid, "ta1", 3, b"image")   # TA record + binary file
    talk = Conversation(session, tam1, tam2)   # several TAMs, one device nonce

The file store of the host platform keeps one record per file: content length
(4 bytes, little-endian), an HMAC-SHA-256 tag over IV and encrypted content,
a 16-byte IV and the content encrypted with AES-256-CTR; both keys are HMACs
of the device secret (DIR/secrets/device_secret) with fixed labels. The
database image is the device's "sd_data_base" layout: version, TAM count,
then TAM (52 bytes), SP (100), SD (56), certificate (65) and TA (52) blocks.

Planting writes files of a device that is not running: never while a
Session of that device is open (its TA would overwrite the database).
Writing "nonce" or "sd_data_base" also brings the device's rollback anchor
(DIR/sfs/otrp_anchor) up to date, as the TA does when it saves them: the kit
plants with the TEE's own powers, unlike a normal world putting files back.
The anchor: "QRA1", a counter (8 bytes, little-endian), per file (nonce, then
database) a flag byte and two SHA-256 digests, and the SHA-256 of all that.
"""
import hashlib
import hmac
import os
import struct
from dataclasses import dataclass, field
from typing import List

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

from .util import KitError

DATA_ROOT = "/data/vendor/otrp"
PERSIST_ROOT = "/mnt/vendor/persist/data/otrp"
DB_FILE = "sd_data_base"

_ENC_LABEL = b"quorlan file store encryption key v1"
_MAC_LABEL = b"quorlan file store integrity key v1"
_HEADER = 52


ANCHOR_FILE = "otrp_anchor"
_ANCHORED = {"nonce": 0, DB_FILE: 1}
_ANCHOR_BODY = 4 + 8 + 2 * 65


class StoreError(KitError):
    pass


def reanchor(device, name, content):
    """Let the device's anchor hold `content` as the file's current content.
    Without an anchor (or with a damaged one) there is nothing to do: the TA
    makes one from the files as they are at its next start."""
    path = os.path.join(device.dir, "sfs", ANCHOR_FILE)
    try:
        with open(path, "rb") as f:
            rec = f.read()
    except FileNotFoundError:
        return
    body = bytearray(rec[:_ANCHOR_BODY])
    if (len(rec) != _ANCHOR_BODY + 32 or rec[:4] != b"QRA1"
            or hashlib.sha256(body).digest() != rec[_ANCHOR_BODY:]):
        return
    counter = int.from_bytes(body[4:12], "little") + 1
    body[4:12] = counter.to_bytes(8, "little")
    at = 12 + 65 * _ANCHORED[name]
    body[at] = 1
    body[at + 1:at + 33] = hashlib.sha256(bytes(content)).digest()
    body[at + 33:at + 65] = bytes(32)
    fresh = path + ".new"
    with open(fresh, "wb") as f:
        f.write(bytes(body) + hashlib.sha256(body).digest())
    os.replace(fresh, path)


class FileStore:
    """Read and write files of a device's encrypted file store."""

    def __init__(self, device):
        self.device = device
        with open(os.path.join(device.dir, "secrets", "device_secret"), "rb") as f:
            secret = f.read()
        if len(secret) != 32:
            raise StoreError("device secret is %d bytes, not 32" % len(secret))
        self._enc = hmac.new(secret, _ENC_LABEL, hashlib.sha256).digest()
        self._mac = hmac.new(secret, _MAC_LABEL, hashlib.sha256).digest()

    def path(self, name, root=DATA_ROOT):
        if "/" in name or name in ("", ".", ".."):
            raise StoreError("not a file name: %r" % name)
        return self.device.fs_path(root + "/" + name)

    def exists(self, name, root=DATA_ROOT):
        return os.path.isfile(self.path(name, root))

    def names(self, root=DATA_ROOT):
        d = self.device.fs_path(root)
        try:
            return sorted(n for n in os.listdir(d) if os.path.isfile(os.path.join(d, n)))
        except FileNotFoundError:
            return []

    def _crypt(self, iv, data):
        c = Cipher(algorithms.AES(self._enc), modes.CTR(iv)).encryptor()
        return c.update(data) + c.finalize()

    def read(self, name, root=DATA_ROOT):
        """Plain content of a file; StoreError when it is missing or damaged."""
        try:
            with open(self.path(name, root), "rb") as f:
                raw = f.read()
        except FileNotFoundError:
            raise StoreError("no file %s in %s" % (name, root))
        if len(raw) < _HEADER:
            raise StoreError("%s is %d bytes, shorter than a record header" % (name, len(raw)))
        (length,) = struct.unpack_from("<I", raw, 0)
        if _HEADER + length > len(raw):
            raise StoreError("%s claims %d content bytes, holds %d" % (name, length,
                                                                       len(raw) - _HEADER))
        tag = raw[4:36]
        body = raw[36:_HEADER + length]
        if not hmac.compare_digest(tag, hmac.new(self._mac, body, hashlib.sha256).digest()):
            raise StoreError("%s: integrity tag does not match" % name)
        return self._crypt(raw[36:52], raw[52:_HEADER + length])

    def write(self, name, data, root=DATA_ROOT):
        """Replace a file with one record holding data."""
        iv = os.urandom(16)
        body = iv + self._crypt(iv, bytes(data))
        tag = hmac.new(self._mac, body, hashlib.sha256).digest()
        p = self.path(name, root)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(struct.pack("<I", len(data)) + tag + body)
        if root == DATA_ROOT and name in _ANCHORED:
            reanchor(self.device, name, data)


# -- the database image ------------------------------------------------------
@dataclass
class TaEntry:
    name: str
    version: int


@dataclass
class SdEntry:
    name: str
    spcerts: List[str] = field(default_factory=list)
    tas: List[TaEntry] = field(default_factory=list)


@dataclass
class SpEntry:
    name: str
    aik_name: str = ""
    sds: List[SdEntry] = field(default_factory=list)


@dataclass
class TamEntry:
    name: str
    sps: List[SpEntry] = field(default_factory=list)


def _name(raw):
    text = raw.split(b"\0", 1)[0]
    return text.decode("utf-8", "replace")


def _field(text, size):
    b = text.encode("utf-8")
    if len(b) >= size:
        raise StoreError("name %r does not fit a %d-byte field" % (text, size))
    return b + b"\0" * (size - len(b))


def parse_database(image):
    """The TAM list of a database image; StoreError when it is cut or has bytes left over."""
    pos = 0

    def take(n):
        nonlocal pos
        if pos + n > len(image):
            raise StoreError("database image cut at byte %d (wanted %d more)" % (pos, n))
        chunk = image[pos:pos + n]
        pos += n
        return chunk

    _version, tam_count = struct.unpack("<ii", take(8))
    tams = []
    for _ in range(max(tam_count, 0)):
        rec = take(52)
        tam = TamEntry(_name(rec[:48]))
        (sp_count,) = struct.unpack("<i", rec[48:52])
        for _ in range(max(sp_count, 0)):
            rec = take(100)
            sp = SpEntry(_name(rec[:48]), _name(rec[48:96]))
            (sd_count,) = struct.unpack("<i", rec[96:100])
            for _ in range(max(sd_count, 0)):
                rec = take(56)
                sd = SdEntry(_name(rec[:48]))
                k, t = struct.unpack("<ii", rec[48:56])
                for _ in range(max(k, 0)):
                    sd.spcerts.append(_name(take(65)))
                for _ in range(max(t, 0)):
                    rec = take(52)
                    sd.tas.append(TaEntry(_name(rec[:48]), struct.unpack("<i", rec[48:52])[0]))
                sp.sds.append(sd)
            tam.sps.append(sp)
        tams.append(tam)
    if pos != len(image):
        raise StoreError("database image has %d bytes after its last block" % (len(image) - pos))
    return tams


def build_database(tams):
    """The image of a TAM list (version 1)."""
    out = [struct.pack("<ii", 1, len(tams))]
    for tam in tams:
        out.append(_field(tam.name, 48) + struct.pack("<i", len(tam.sps)))
        for sp in tam.sps:
            out.append(_field(sp.name, 48) + _field(sp.aik_name, 48) + struct.pack("<i", len(sp.sds)))
            for sd in sp.sds:
                out.append(_field(sd.name, 48) + struct.pack("<ii", len(sd.spcerts), len(sd.tas)))
                for c in sd.spcerts:
                    out.append(_field(c, 65))
                for ta in sd.tas:
                    out.append(_field(ta.name, 48) + struct.pack("<i", ta.version))
    return b"".join(out)


def read_database(device):
    """The device's "sd_data_base" as a TAM list ([] when there is no file yet)."""
    fs = FileStore(device)
    if not fs.exists(DB_FILE):
        return []
    return parse_database(fs.read(DB_FILE))


def find_tam(tams, tamid):
    for t in tams:
        if t.name == tamid:
            return t
    return None


def plant_ta(device, tamid, spid, sdid, taid, version=1, image=b"planted TA image"):
    """Record a TA in an SD of the database file and write its binary file, as
    an installation would. The device must not be running."""
    fs = FileStore(device)
    tams = parse_database(fs.read(DB_FILE))
    tam = find_tam(tams, tamid)
    sp = next((p for p in (tam.sps if tam else []) if p.name == spid), None)
    sd = next((d for d in (sp.sds if sp else []) if d.name == sdid), None)
    if sd is None:
        raise StoreError("no SD %s of SP %s under TAM %s in the database" % (sdid, spid, tamid))
    sd.tas.append(TaEntry(taid, version))
    fs.write(DB_FILE, build_database(tams))
    fs.write(taid, image)


def database_diffs(device, tam):
    """Differences between the device's database file and what `tam` (a
    tam.Tam) has done on the device, files of the entries included; [] when
    they agree. TAs planted with plant_ta must be in tam.model too."""
    diffs = []
    fs = FileStore(device)
    entry = find_tam(read_database(device), tam.tamid)
    sps = entry.sps if entry else []
    got = [sp.name for sp in sps]
    want = [sp.spid for sp in tam.model.sps]
    if got != want:
        return ["SPs of %s: file %r, expected %r" % (tam.tamid, got, want)]
    for sp, msp in zip(sps, tam.model.sps):
        want_aik = msp.spid if msp.aik else ""
        if sp.aik_name != want_aik:
            diffs.append("SP %s: AIK file name %r, expected %r" % (sp.name, sp.aik_name, want_aik))
        if sp.aik_name and not fs.exists(sp.aik_name):
            diffs.append("SP %s: AIK file %s missing" % (sp.name, sp.aik_name))
        got_sds = [(sd.name, sd.spcerts, [(t.name, t.version) for t in sd.tas]) for sd in sp.sds]
        want_sds = [(sd.sdid, sd.spcerts, [(t.taid, t.taver) for t in sd.tas]) for sd in msp.sds]
        if got_sds != want_sds:
            diffs.append("SP %s: SDs in file %r, expected %r" % (sp.name, got_sds, want_sds))
        for sd in sp.sds:
            for c in sd.spcerts:
                if not fs.exists(c):
                    diffs.append("SD %s: certificate file %s missing" % (sd.name, c))
            for t in sd.tas:
                if not fs.exists(t.name):
                    diffs.append("SD %s: TA file %s missing" % (sd.name, t.name))
    return diffs


class Conversation:
    """Several TAMs talking to one device: the device keeps one nonce, so
    each request takes the "nextnonce" of the answer before it, whichever TAM
    got that answer.

        talk = Conversation(session, tam1, tam2)
        r = talk(tam2, "create_sd", "sp9", "sd9")     # tam2.create_sd(session, ...)
    """

    def __init__(self, send, *tams):
        self.send = send
        self.tams = list(tams)
        self.nonce = None
        for t in self.tams:
            if t.nonce:
                self.nonce = t.nonce

    def __call__(self, tam, method, *args, **kw):
        if self.nonce is not None:
            tam.nonce = self.nonce
        r = getattr(tam, method)(self.send, *args, **kw)
        if r.nextnonce:
            self.nonce = r.nextnonce
        return r
