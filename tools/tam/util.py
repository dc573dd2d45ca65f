"""Small helpers shared by the kit: base64url, the device's canonical JSON
text, hashes and the device-state hash.

The device serialises responses, signed payloads and the device-state
document with keys sorted, ", " and ": " as separators, no line breaks and
UTF-8 left unescaped; `canonical` reproduces that text byte for byte.
"""
import base64
import binascii
import hashlib
import json
import re

_B64U_RE = re.compile(r"^[A-Za-z0-9_-]*\Z")


class KitError(Exception):
    """Something the kit was asked to check did not hold."""


def b64u_encode(data):
    """Unpadded base64url of bytes (or of a str, taken as UTF-8)."""
    if isinstance(data, str):
        data = data.encode("utf-8")
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def b64u_decode(text):
    """Bytes of an unpadded (or padded) base64url text; KitError when it is not one."""
    if isinstance(text, bytes):
        text = text.decode("ascii")
    if not isinstance(text, str):
        raise KitError("not a base64url text: %r" % (text,))
    stripped = text.rstrip("=")
    if len(stripped) % 4 == 1 or not _B64U_RE.match(stripped):
        raise KitError("not a base64url text: %r" % (text[:40],))
    try:
        return base64.b64decode(stripped + "=" * (-len(stripped) % 4),
                                altchars=b"-_", validate=True)
    except (binascii.Error, ValueError) as exc:
        raise KitError("not a base64url text: %r (%s)" % (text[:40], exc))


_U_ESCAPE_RE = re.compile(r"(\\+)u([0-9a-f]{4})")


def _upper_escapes(text):
    # The device's JSON writer spells \u escapes with capital hex digits
    # ("\u001F"); Python writes small ones. Only an odd run of backslashes
    # starts an escape.
    return _U_ESCAPE_RE.sub(lambda m: m.group(1) + "u" + m.group(2).upper()
                            if len(m.group(1)) % 2 else m.group(0), text)


def canonical(obj):
    """The device's canonical text: sorted keys, ", " and ": ", UTF-8 unescaped,
    control characters as \\b \\f \\n \\r \\t or \\u00XX (capital hex)."""
    return _upper_escapes(json.dumps(obj, sort_keys=True, separators=(", ", ": "),
                                     ensure_ascii=False))


def compact(obj):
    """Sorted compact text (what the device base64url-encodes in payload members)."""
    return _upper_escapes(json.dumps(obj, sort_keys=True, separators=(",", ":"),
                                     ensure_ascii=False))


def b64u_json(obj):
    """Unpadded base64url of the compact text of obj."""
    return b64u_encode(compact(obj))


def b64u_json_decode(text):
    """JSON value of a base64url-encoded JSON text."""
    raw = b64u_decode(text)
    try:
        return json.loads(raw.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as exc:
        raise KitError("base64url member is not JSON: %s" % exc)


def sha256(data):
    if isinstance(data, str):
        data = data.encode("utf-8")
    return hashlib.sha256(data).digest()


def dsi_hash_bytes(dsi_document):
    """SHA-256 of the canonical text of {"dsi": document}."""
    return sha256(canonical({"dsi": dsi_document}))


def dsi_hash(dsi_document):
    """The "dsihash" member a TAM sends for that device-state document."""
    return b64u_encode(dsi_hash_bytes(dsi_document))


def device_id_bytes(tee_cert_pem):
    """The 32-byte device identifier: SHA-256 of the TEE certificate's PEM text."""
    return sha256(tee_cert_pem)


def device_id(tee_cert_pem):
    """The "did" member: base64url of the device identifier (43 characters)."""
    return b64u_encode(device_id_bytes(tee_cert_pem))


def to_text(value):
    """Text of a request/response given as dict, str or bytes."""
    if isinstance(value, (dict, list)):
        return json.dumps(value, ensure_ascii=False)
    if isinstance(value, bytes):
        return value.decode("utf-8")
    return value


def load_json(text, what="response"):
    """Parse a device answer; KitError naming what it was when it is not JSON."""
    if isinstance(text, (dict, list)):
        return text
    if isinstance(text, bytes):
        text = text.decode("utf-8", errors="replace")
    try:
        return json.loads(text)
    except ValueError as exc:
        raise KitError("%s is not JSON (%s): %r" % (what, exc, text[:200]))
