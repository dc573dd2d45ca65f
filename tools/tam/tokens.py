"""Authorisation tokens: compact JWTs signed RS256 by the holder of the
token key, bound to one device by its CPU identifier ("cpuid"), and the
"VerifyAuthTokenRequest" that asks a device to check one.

    issuer = TokenIssuer()                       # the repository's test key
    token = issuer.issue(device.cpuid(), sub="wallet")
    r = check_token_response(send(token_request(token)))
    r.ok, r.claims

The test key (tests/fixtures/keys/token_key_TEST_ONLY.key.pem) is the
private half of the token key the device is built with (keys/token_key.pub.pem).
"""
import json
import os
import time
from dataclasses import dataclass
from typing import Optional

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding

from .device import SOURCE_DIR
from .util import KitError, b64u_encode, load_json

TEST_TOKEN_KEY = os.path.join(SOURCE_DIR, "tests", "fixtures", "keys", "token_key_TEST_ONLY.key.pem")
REQUEST = "VerifyAuthTokenRequest"


class TokenIssuer:
    """Signs tokens with an RSA private key (PEM file, or a key object)."""

    def __init__(self, key=None):
        if key is None or isinstance(key, str):
            with open(key or TEST_TOKEN_KEY, "rb") as f:
                key = serialization.load_pem_private_key(f.read(), password=None)
        self.key = key

    def claims(self, cpuid, **extra):
        c = {"cpuid": cpuid, "iss": "quorlan-tamkit", "iat": int(time.time())}
        c.update(extra)
        return c

    def sign(self, claims, header=None, key=None, payload_segment=None):
        """Compact JWT of the claims (a dict, or a text used as it stands);
        payload_segment: the second segment as given (claims unused)."""
        prot = b64u_encode(json.dumps(header or {"alg": "RS256", "typ": "JWT"},
                                      separators=(",", ":")))
        if payload_segment is not None:
            payload = payload_segment
        else:
            body = claims if isinstance(claims, str) else json.dumps(claims, separators=(",", ":"))
            payload = b64u_encode(body)
        sig = (key or self.key).sign((prot + "." + payload).encode("ascii"), padding.PKCS1v15(),
                                     hashes.SHA256())
        return "%s.%s.%s" % (prot, payload, b64u_encode(sig))

    def issue(self, cpuid, **extra):
        """A token for the device of that CPU identifier."""
        return self.sign(self.claims(cpuid, **extra))


def token_request(token):
    """{"VerifyAuthTokenRequest": {"token": token}} (token None: no member)."""
    return {REQUEST: {} if token is None else {"token": token}}


@dataclass
class TokenResponse:
    text: str
    raw: dict
    ok: bool
    claims: Optional[dict] = None
    error: Optional[dict] = None

    @property
    def error_code(self):
        return self.error.get("error-code") if self.error else None


def check_token_response(text):
    """The device's answer: a pass ({"status": {"result": "pass"}, "payload":
    claims}, "status" first and nothing else) or a default error response;
    KitError for anything else."""
    raw = load_json(text)
    if not isinstance(raw, dict) or not isinstance(raw.get("status"), dict):
        raise KitError("token answer has no status object: %r" % (text[:300],))
    if raw["status"].get("result") == "pass":
        if list(raw) != ["status", "payload"] or raw["status"] != {"result": "pass"}:
            raise KitError("token pass must be {\"status\", \"payload\"} in that order: %r"
                           % (text[:300],))
        if not isinstance(raw["payload"], dict):
            raise KitError("token pass without a claims object: %r" % (text[:300],))
        return TokenResponse(text, raw, True, claims=raw["payload"])
    return TokenResponse(text, raw, False, error=raw["status"])
