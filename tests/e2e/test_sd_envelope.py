"""The request and response envelope as the security-domain messages see
it: identity, the TBS request's freshness ("nextdsi", "dsihash" before
"nonce"), content decryption and the common content checks, the one-way
next-DSI flag, the signed and encrypted response, and each TAM seeing only
its own SDs and SPs."""
import json
import unittest

from jwcrypto import jwe as jwe_mod, jwk as jwk_mod

from sd_common import SdTestCase, read_database
from tam import testing
from tam.factory import encrypt_to
from tam.tam import ResponseError, Tam

# (what, kit method, its arguments)
MESSAGES = [
    ("create", "create_sd", ("sp1", "sd2")),
    ("update", "update_sd", ("sp1", "sd1"), {"newsdid": "sd1-new"}),
    ("delete", "delete_sd", ("sd2", True)),
]


def cases():
    for m in MESSAGES:
        yield m[0], m[1], m[2], (m[3] if len(m) > 3 else {})


class EnvelopeTest(SdTestCase):
    def setUp(self):
        super().setUp()
        r = self.send("create_sd", "sp1", "sd1")
        self.assertSigned(r, "pass")
        self.image = read_database(self.dev)

    def assertUnchanged(self):
        self.assertEqual(read_database(self.dev), self.image)
        self.assertState()

    def test_nextdsi_missing(self):
        for what, method, args, kw in cases():
            with self.subTest(what):
                r = self.send(method, *args, nextdsi=None, rid="r-%s" % what, tid="t-%s" % what, **kw)
                self.assertDefaultError(r, "ERR_TAM_NOT_TRUSTED")
                self.assertEqual((r.raw["ver"], r.raw["rid"], r.raw["tid"]),
                                 ("2.0", "r-%s" % what, "t-%s" % what))
                self.assertTrue(self.err_log_has(r, "nextdsi is null"))
                self.assertUnchanged()
        # None of them used up the nonce.
        self.assertSigned(self.send("update_sd", "sp1", "sd1", changes={}), "pass")

    def test_wrong_dsihash_is_reported_before_a_wrong_nonce(self):
        stale = "0" * 64
        for what, method, args, kw in cases():
            with self.subTest(what):
                both = self.send(method, *args, dsihash="A" * 43, nonce=stale, **kw)
                self.assertDefaultError(both, "ERR_DEV_STATE_MISMATCH")
                self.assertTrue(self.err_log_has(both, "verify dsi fail"))
                self.assertFalse(self.err_log_has(both, "nonce"))
                missing = self.send(method, *args, dsihash=None, **kw)
                self.assertDefaultError(missing, "ERR_DEV_STATE_MISMATCH")
                nonce = self.send(method, *args, nonce=stale, **kw)
                self.assertDefaultError(nonce, "ERR_NONCE_MISMATCH")
                self.assertTrue(self.err_log_has(nonce, "verify nonce fail"))
                self.assertUnchanged()

    def test_dsihash_of_a_state_the_device_does_not_have(self):
        believed = Tam(self.pki, self.tam.tamid, credential=self.tam.cred)
        believed.model.add_sd("sp1", "sd1")   # without the AIK the device reports
        r = self.send("create_sd", "sp1", "sd2", dsihash=believed.expected_dsihash())
        self.assertDefaultError(r, "ERR_DEV_STATE_MISMATCH")
        self.assertUnchanged()

    def test_replayed_request(self):
        req = self.tam.update_sd_request("sp1", "sd1", {})
        self.assertSigned(self.tam.open_response(self.session(req)), "pass")
        self.assertDefaultError(self.tam.open_response(self.session(req)), "ERR_NONCE_MISMATCH")
        # A request that failed its content checks used up its nonce too.
        bad = self.tam.create_sd_request("sp1", "sd2", did="A" * 43)
        self.assertSigned(self.tam.open_response(self.session(bad)), "fail", "ERR_REQUEST_INVALID")
        self.assertDefaultError(self.tam.open_response(self.session(bad)), "ERR_NONCE_MISMATCH")
        self.talk.nonce = self.tam.nonce
        self.assertUnchanged()
        self.assertSigned(self.send("update_sd", "sp1", "sd1", changes={}), "pass")

    def test_foreign_did_or_tsmid(self):
        other = self.other_tam()
        wrong = [
            ("another device's did", {"did": "A" * 43}, "verify did fail"),
            ("a shortened did", {"did": self.tam.did[:41]}, "verify did fail"),
            ("no did", {"did": None}, "input fail"),
            ("another TAM's tsmid", {"tsmid": other.tamid},
             "tsm id is not match the TAM certificate's TSM ID attribute"),
            ("no tsmid", {"tsmid": None},
             "tsm id is not match the TAM certificate's TSM ID attribute"),
        ]
        for what, method, args, kw in cases():
            for why, ids, log in wrong:
                with self.subTest(message=what, content=why):
                    r = self.send(method, *args, nextdsi=True, **ids, **kw)
                    self.assertSigned(r, "fail", "ERR_REQUEST_INVALID")
                    self.assertTrue(self.err_log_has(r, log), r.err_log)
                    self.assertTrue(self.err_log_has(r, "VerifyCommonContent"))
                    self.assertUnchanged()
                    self.assertEqual(self.tam.check_dsi(r.dsi), [])

    def test_nextdsi_true_stays_for_the_rest_of_the_run(self):
        r = self.send("update_sd", "sp1", "sd1", changes={}, nextdsi=False)
        self.assertSigned(r, "pass")
        self.assertNotIn("dsi", r.content)
        r = self.send("update_sd", "sp1", "sd1", changes={}, nextdsi=True)
        self.assertSigned(r, "pass")
        self.assertEqual(self.tam.check_dsi(r.dsi), [])
        # Every later response content carries it, whatever the request asks
        # and whatever the outcome.
        later = [
            ("nextdsi false", "update_sd", ("sp1", "sd1"), {"changes": {}, "nextdsi": False},
             "pass", None),
            ("nextdsi a number", "create_sd", ("sp1", "sd2"), {"nextdsi": 0}, "pass", None),
            ("a failed create", "create_sd", ("sp1", "sd2"), {}, "fail", "ERR_SD_ALREADY_EXIST"),
            ("a failed check", "delete_sd", ("sd1", True), {"did": "A" * 43}, "fail",
             "ERR_REQUEST_INVALID"),
            ("a delete", "delete_sd", ("sd2", True), {}, "pass", None),
        ]
        for what, method, args, kw, status, reason in later:
            with self.subTest(what):
                r = self.send(method, *args, **kw)
                self.assertSigned(r, status, reason)
                self.assertEqual(self.tam.check_dsi(r.dsi), [])
                self.assertState(r)
        # A new run of the TA starts without it.
        self.close_session()
        self.open_session()
        r = self.send("update_sd", "sp1", "sd1", changes={})
        self.assertSigned(r, "pass")
        self.assertNotIn("dsi", r.content)

    def test_response_content_is_encrypted_to_the_signing_tam(self):
        for what, method, args, kw in cases():
            with self.subTest(what):
                r = self.send(method, *args, rid="rid-" + what, tid="tid-" + what, **kw)
                self.assertSigned(r, "pass")
                self.assertEqual(r.jwe_header, {"alg": "RSA-OAEP-256", "enc": "A128CBC-HS256"})
                self.assertEqual({k: r.tbs[k] for k in ("ver", "rid", "tid")},
                                 {"ver": "2.0", "rid": "rid-" + what, "tid": "tid-" + what})
                # The TAM's private key opens it; another TAM's does not.
                key = jwk_mod.JWK.from_pem(self.tam.cred.key_pem.encode("ascii"))
                j = jwe_mod.JWE(algs=["RSA-OAEP-256", "A128CBC-HS256"])
                j.deserialize(json.dumps(r.tbs["content"]), key=key)
                self.assertEqual(json.loads(j.payload), r.content)
                with self.assertRaises(ResponseError):
                    testing.new_tam("tam3.orvane.example").decrypt(r.tbs["content"])
                self.assertState()

    def test_content_wrapped_with_rsa1_5(self):
        r = self.send("create_sd", "sp1", "sd2", alg="RSA1_5")
        self.assertSigned(r, "pass")
        self.assertState()

    def test_content_that_does_not_decrypt(self):
        for what, method, args, kw in cases():
            with self.subTest(what):
                content = self.tam.content(sdid="sd1", spid="sp1")
                jwe = encrypt_to(self.tam.cred.public_pem, content)   # not the TEE's key
                r = self.send(method, *args, content_jwe=jwe, rid="r", tid="t", **kw)
                self.assertDefaultError(r, "ERR_GENERAL_ERROR")
                self.assertEqual((r.raw["rid"], r.raw["tid"]), ("r", "t"))
                self.assertTrue(self.err_log_has(r, "decrypt content fail"))
                self.assertUnchanged()

    def test_identity_failures(self):
        rogue_root = self.pki.root_ca(name="rogue-root", cn="Orvane TAM Prod CA1")
        rogue = Tam(self.pki, self.tam.tamid, name="tam-rogue", issuer=rogue_root)
        failures = [
            ("forged signature", self.tam, {"sign_key": self.pki.rsa_key("forger")},
             "ERR_REQUEST_INVALID", "varify siganature fail"),
            ("chain to an unknown root", rogue, {}, "ERR_TAM_NOT_TRUSTED", "verfy certificate fail"),
            ("message not an object", self.tam, {"value": [1, 2]}, "ERR_REQUEST_INVALID",
             "request is not json object"),
            ("no x5c", self.tam, {"x5c": []}, "ERR_REQUEST_INVALID", "get jwk from crt fail"),
        ]
        for what, method, args, kw in cases():
            for why, tam, knobs, code, log in failures:
                with self.subTest(message=what, failure=why):
                    r = self.send(method, *args, tam=tam, **knobs, **kw)
                    self.assertDefaultError(r, code)
                    self.assertNotIn("ver", r.raw)
                    self.assertTrue(self.err_log_has(r, log), r.err_log)
                    self.assertUnchanged()

    def test_each_tam_sees_only_its_own_sds_and_sps(self):
        other = self.other_tam()
        r2 = self.send("create_sd", "sp9", "sd9", tam=other, nextdsi=True)
        self.assertSigned(r2, "pass")
        self.assertEqual(other.check_dsi(r2.dsi), [])
        self.assertEqual([s["sdid"] for s in r2.dsi["tee"]["sdlist"]], ["sd9"])
        self.assertEqual([a["spid"] for a in r2.dsi["tee"]["teeaiklist"]], ["sp9"])
        r1 = self.send("create_sd", "sp1", "sd2")
        self.assertSigned(r1, "pass")
        self.assertEqual([s["sdid"] for s in r1.dsi["tee"]["sdlist"]], ["sd1", "sd2"])
        self.assertEqual([a["spid"] for a in r1.dsi["tee"]["teeaiklist"]], ["sp1"])
        self.assertState(r1, tams=[self.tam, other])
        # An SD of the same name under the other TAM is its own.
        r2 = self.send("create_sd", "sp9", "sd1", tam=other)
        self.assertSigned(r2, "pass")
        r2 = self.send("delete_sd", "sd1", True, tam=other)
        self.assertSigned(r2, "pass")
        self.assertEqual(other.check_dsi(r2.dsi), [])
        self.assertState(tams=[self.tam, other])
        self.assertReloaded(tams=[self.tam, other])


if __name__ == "__main__":
    unittest.main()
