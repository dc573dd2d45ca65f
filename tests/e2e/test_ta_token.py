"""Authorisation tokens through "VerifyAuthTokenRequest": a token signed with
the token key for this device's CPU identifier is accepted and its claims
returned ("status" first); any other key, changed claims, another device,
a broken segment layout or a payload that is not base64url is refused with
the default error response."""
import json
import unittest

from cryptography.hazmat.primitives.asymmetric import rsa

from ta_common import testing
from tam import util
from tam.tokens import TokenIssuer, check_token_response, token_request


class TokenTest(testing.ResponseChecks, testing.DeviceCase):
    provisioned = True

    def setUp(self):
        super().setUp()
        self.issuer = TokenIssuer()
        self.cpuid = self.dev.cpuid()

    def ask(self, token):
        return check_token_response(self.send(token_request(token)))

    def test_a_valid_token_answers_its_claims_status_first(self):
        claims = self.issuer.claims(self.cpuid, sub="wallet", scope=["pay", "view"])
        token = self.issuer.sign(claims)
        r = self.ask(token)
        self.assertTrue(r.ok, r.raw)
        self.assertEqual(r.claims, claims)
        # Written unsorted: "status" before "payload", the claims in their own order.
        self.assertTrue(r.text.startswith('{"status": {"result": "pass"}, "payload": {'), r.text)
        self.assertEqual(list(json.loads(r.text)["payload"]), list(claims))
        self.assertIn("cpuid compare success", self.log())

    def test_segment_layouts_the_decoder_tolerates(self):
        a, b, c = self.issuer.issue(self.cpuid).split(".")
        for name, token in (("a leading dot", "." + ".".join((a, b, c))),
                            ("a doubled dot", a + "." + b + ".." + c),
                            ("a fourth segment, ignored", ".".join((a, b, c, "Zm9v")))):
            with self.subTest(name):
                r = self.ask(token)
                self.assertTrue(r.ok, r.raw)
                self.assertEqual(r.claims["cpuid"], self.cpuid)

    def test_tokens_that_are_refused(self):
        other_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        good = self.issuer.issue(self.cpuid)
        a, b, c = good.split(".")
        changed = util.b64u_encode(json.dumps(dict(json.loads(util.b64u_decode(b)),
                                                   sub="someone else")))
        other_cpuid = "%016x" % (int(self.cpuid, 16) ^ 1)
        cases = [
            ("signed with another key", self.issuer.sign(self.issuer.claims(self.cpuid),
                                                         key=other_key), "verify token fail"),
            ("claims changed after signing", ".".join((a, changed, c)), "verify token fail"),
            ("another device's cpuid", self.issuer.issue(other_cpuid), "verify cpuid fail"),
            ("the cpuid with one more digit", self.issuer.issue(self.cpuid + "0"),
             "verify cpuid fail"),
            ("no cpuid claim", self.issuer.sign({"sub": "wallet"}),
             "get cpuid from payload fail"),
            ("an empty payload segment", a + ".." + c, "verify token fail"),
            ("two segments", a + "." + b, "verify token fail"),
            ("a payload that is not base64url",
             self.issuer.sign(None, payload_segment="eyJjcHVpZCI6!*"), None),
            ("not a token at all", "hello", None),
        ]
        for name, token, line in cases:
            with self.subTest(name):
                mark = self.dev.log_mark()
                r = self.ask(token)
                self.assertFalse(r.ok, r.raw)
                self.assertEqual(r.error, {"result": "fail", "error-code": "ERR_GENERAL_ERROR",
                                           "error-message": "ERR_GENERAL_ERROR"})
                self.assertIn("err-log", r.raw)
                if line:
                    self.assertIn(line, testing.flat(self.dev.log_since(mark)))

    def test_a_value_without_a_token_string(self):
        for value in ({}, {"token": 5}):
            with self.subTest(value=value):
                r = check_token_response(self.send({"VerifyAuthTokenRequest": value}))
                self.assertEqual(r.error_code, "ERR_GENERAL_ERROR")
        self.assertIn("get get token fail", self.log())
        r = check_token_response(self.send({"VerifyAuthTokenRequest": "text"}))
        self.assertEqual(r.error_code, "ERR_REQUEST_INVALID")


if __name__ == "__main__":
    unittest.main()
