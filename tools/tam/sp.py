"""The service provider's side of a TA: building ELF test images, signing
them with the SP's key and encrypting them to the SP's attestation identity
key ("spaik") that the device reported.

    elf = build_elf(bits=64, little=True, load_offset=4096, payload_size=1000)
    image = sign_image(elf, pki.sp("sp-a", "sp.a"))      # ELF + 256-byte signature
    jwe = encrypt_image(image, spaik_pem)                # flattened JWE (dict)
    ta_hash(image)                                       # "ta_hash" of nested mode

An image is an ELF file followed by an RSA signature (PKCS#1 v1.5 with
SHA-256) over the bytes from the file offset of its first loadable segment
to the end of the ELF part. The program header table follows the ELF header
directly; every entry before the loadable one is of another type.
"""
import hashlib
import random
import struct

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa

from .factory import encrypt_to
from .pki import Credential
from .util import KitError, b64u_encode

ELF_MAGIC = b"\x7fELF"
PT_LOAD = 1
PT_NOTE = 4
PT_PHDR = 6
SIGNATURE_LEN = 256
HASH_ALG = "BASE64_OVER_SHA256"

# (header size, program header entry size, offset of the entry count)
_LAYOUT = {32: (52, 32, 44), 64: (64, 56, 56)}


class ImageError(KitError):
    """An image the kit cannot build, parse or sign as asked."""


def payload_bytes(size, seed=0):
    """size bytes of reproducible filler (different seeds, different bytes)."""
    return random.Random(seed).randbytes(size)


def build_elf(bits=64, little=True, load_offset=4096, payload_size=4096, payload=None,
              entries=None, magic=ELF_MAGIC, seed=0, phnum=None):
    """An ELF file of the given class and byte order.

    entries: the program header entries as (type, file offset) pairs, in
    order; the default is one non-loadable PT_PHDR entry followed by the
    loadable segment at load_offset. The loadable segment holds `payload`
    (or payload_size filler bytes) and ends the file. phnum overrides the
    header's entry count (the table written stays as given)."""
    if bits not in _LAYOUT:
        raise ImageError("ELF class must be 32 or 64 bits, not %r" % (bits,))
    ehsize, phentsize, _ = _LAYOUT[bits]
    if payload is None:
        payload = payload_bytes(payload_size, seed)
    if entries is None:
        entries = [(PT_PHDR, ehsize), (PT_LOAD, load_offset)]
    table_end = ehsize + phentsize * len(entries)
    if load_offset < table_end:
        raise ImageError("loadable segment at %d overlaps the program header table (ends %d)"
                         % (load_offset, table_end))
    e = "<" if little else ">"
    word = "I" if bits == 32 else "Q"
    ident = magic[:4] + bytes([1 if bits == 32 else 2, 1 if little else 2, 1, 0]) + bytes(8)
    machine = 0x28 if bits == 32 else 0xB7          # ARM, AArch64
    count = len(entries) if phnum is None else phnum
    header = ident + struct.pack(e + "HHI" + word * 3 + "IHHHHHH", 2, machine, 1,
                                 0x1000, ehsize, 0, 0, ehsize, phentsize, count, 0, 0, 0)
    table = b""
    for ptype, offset in entries:
        size = len(payload) if ptype == PT_LOAD else phentsize * len(entries)
        if bits == 32:
            table += struct.pack(e + "IIIIIIII", ptype, offset, offset, offset, size, size,
                                 5, 0x1000)
        else:
            table += struct.pack(e + "IIQQQQQQ", ptype, 5, offset, offset, offset, size, size,
                                 0x1000)
    head = header + table
    return head + bytes(load_offset - len(head)) + payload


def elf_size_for(total, load_offset=4096):
    """The payload size that makes a signed image of `total` bytes."""
    payload = total - load_offset - SIGNATURE_LEN
    if payload < 1:
        raise ImageError("an image of %d bytes cannot hold a segment at %d and a signature"
                         % (total, load_offset))
    return payload


def first_load_offset(data):
    """The file offset of the first loadable segment, read the way the device
    reads it (table right after the header; low 32 bits of a 64-bit offset),
    or None when the file has none within its bytes."""
    if len(data) < 6 or data[:4] != ELF_MAGIC:
        return None
    bits = 64 if data[4] == 2 else 32
    e = "<" if data[5] == 1 else ">"
    ehsize, phentsize, count_at = _LAYOUT[bits]
    if len(data) < ehsize:
        return None
    (count,) = struct.unpack_from(e + "H", data, count_at)
    for i in range(count):
        at = ehsize + i * phentsize
        if at + phentsize > len(data):
            return None
        (ptype,) = struct.unpack_from(e + "I", data, at)
        if ptype == PT_LOAD:
            if bits == 32:
                return struct.unpack_from(e + "I", data, at + 4)[0]
            return struct.unpack_from(e + "Q", data, at + 8)[0] & 0xFFFFFFFF
    return None


def _private_key(signer):
    key = signer.key if isinstance(signer, Credential) else signer
    if not isinstance(key, rsa.RSAPrivateKey):
        raise ImageError("images are signed with an RSA key")
    return key


def sign_image(elf, signer, offset=None):
    """The ELF file followed by the signer's signature over its signed region
    (from `offset`, by default the first loadable segment's file offset).
    signer: a Credential (an SP of the PKI) or an RSA private key of 2048 bits."""
    key = _private_key(signer)
    if key.key_size != 8 * SIGNATURE_LEN:
        raise ImageError("signature key of %d bits, not %d" % (key.key_size, 8 * SIGNATURE_LEN))
    if offset is None:
        offset = first_load_offset(elf)
        if offset is None:
            raise ImageError("the ELF file has no loadable segment: give the offset to sign from")
    if offset > len(elf):
        raise ImageError("signed region starts at %d, past the file's %d bytes" % (offset, len(elf)))
    return bytes(elf) + key.sign(bytes(elf[offset:]), padding.PKCS1v15(), hashes.SHA256())


def verify_image(image, cert_or_key):
    """True when the image's trailing signature verifies with the certificate
    (Credential or certificate object) or public key, as the device checks it."""
    if isinstance(cert_or_key, Credential):
        pub = cert_or_key.public_key
    elif hasattr(cert_or_key, "public_key") and not isinstance(cert_or_key, rsa.RSAPublicKey):
        pub = cert_or_key.public_key()
    else:
        pub = cert_or_key
    offset = first_load_offset(image)
    if offset is None or offset < 1 or offset > len(image) - SIGNATURE_LEN:
        return False
    body, sig = image[:-SIGNATURE_LEN], image[-SIGNATURE_LEN:]
    try:
        pub.verify(sig, body[offset:], padding.PKCS1v15(), hashes.SHA256())
    except Exception:   # cryptography raises InvalidSignature (and ValueError on bad input)
        return False
    return True


def make_image(signer, bits=64, little=True, load_offset=4096, payload_size=4096, size=None,
               seed=0, **elf_kw):
    """A signed test image; size: the whole image's bytes (overrides payload_size)."""
    if size is not None:
        payload_size = elf_size_for(size, load_offset)
    return sign_image(build_elf(bits, little, load_offset, payload_size, seed=seed, **elf_kw),
                      signer)


def encrypt_image(image, spaik, alg="RSA-OAEP-256", alg_in_header=False, no_alg=False):
    """The flattened JWE (dict) of the image bytes to the SP's public AIK (PEM
    text or key), content A128CBC-HS256. no_alg=True sends it with no "alg"
    anywhere (wrapped with RSA1_5, as the device then assumes)."""
    if isinstance(spaik, rsa.RSAPublicKey):
        spaik = spaik.public_bytes(serialization.Encoding.PEM,
                                   serialization.PublicFormat.SubjectPublicKeyInfo)
    if no_alg:
        jwe = encrypt_to(spaik, bytes(image), alg="RSA1_5", alg_in_header=True)
        del jwe["header"]
        return jwe
    return encrypt_to(spaik, bytes(image), alg=alg, alg_in_header=alg_in_header)


def ta_hash(image):
    """The "ta_hash" of nested mode: base64url of the image's SHA-256."""
    return b64u_encode(hashlib.sha256(bytes(image)).digest())


def ta_info(image=None, digest=None, alg=HASH_ALG):
    """The content's "ta_info": the image's digest (or `digest` bytes / text
    as given) and the digest algorithm name (None: left out)."""
    info = {}
    if digest is None:
        info["ta_hash"] = ta_hash(image)
    else:
        info["ta_hash"] = digest if isinstance(digest, str) else b64u_encode(digest)
    if alg is not None:
        info["alg"] = alg
    return info
