"""The device-state message end to end: a TAM's "GetDeviceTEEStateRequest"
through `quorlan-host` on a provisioned device, the signed answer checked
with jwcrypto against the TEE certificate and its content decrypted with the
TAM key; every refused request answered with "ERR_COMPOSE_MESSAGE_ERROR",
the log telling the causes apart."""
import json
import os
import re
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("QUORLAN_SOURCE_DIR") or os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "tools"))

from jwcrypto import jwe as jwe_mod, jwk as jwk_mod, jws as jws_mod  # noqa: E402
from jwcrypto.common import JWException  # noqa: E402

from tam import factory, testing, util  # noqa: E402
from tam.pki import PROD_ROOT_CN  # noqa: E402
from tam.tam import Tam  # noqa: E402

STATE = "GetDeviceTEEStateRequest"


flat = testing.flat


def setUpModule():
    testing.host_or_skip()


class StateCase(testing.DeviceCase):
    provisioned = True

    def setUp(self):
        super().setUp()
        self.tam = testing.new_tam()

    def tam_with(self, name, tamid="tam1.orvane.example", **kw):
        """A TAM with a certificate of its own (name: the PKI's file name)."""
        return Tam(self.pki, tamid, name=name, **kw)

    def exchange(self, request):
        """(raw answer, log lines of this exchange without line breaks)."""
        mark = self.dev.log_mark()
        text = self.send(request)
        return util.load_json(text), flat(self.dev.log_since(mark))

    def assertRefused(self, resp, with_ids=False):
        code = "ERR_COMPOSE_MESSAGE_ERROR"
        self.assertEqual(resp["status"], {"result": "fail", "error-code": code,
                                          "error-message": code})
        self.assertIn("err-log", resp)
        self.assertNotIn(STATE.replace("Request", "Response"), resp)
        if with_ids:
            self.assertEqual((resp["ver"], resp["rid"], resp["tid"]), ("2.0", "rid-x", "tid-x"))
        else:
            self.assertEqual(set(resp), {"status", "err-log"})


class GetDeviceStateTest(StateCase):
    def test_correct_request_gets_signed_state_and_nonce(self):
        text = self.send(self.tam.get_state_request(rid="r-42", tid="t-42"))
        raw = util.load_json(text)
        self.assertEqual(set(raw), {"GetDeviceTEEStateResponse"})    # no err-log
        r = self.tam.open_response(text, STATE)
        self.assertTrue(r.signed)
        tbs = dict(r.tbs)
        tbs.pop("content")
        self.assertEqual(tbs, {"ver": "2.0", "rid": "r-42", "tid": "t-42", "status": "pass",
                               "signerreq": True})
        self.assertEqual(set(r.content), {"dsi", "nextnonce"})
        self.assertRegex(r.nextnonce, r"^[0-9a-f]{64}$")
        self.assertEqual(self.tam.check_dsi(r.dsi), [])
        # the content is wrapped with RSA-OAEP-256 for the TAM key
        self.assertEqual(r.jwe_header, {"alg": "RSA-OAEP-256", "enc": "A128CBC-HS256"})
        self.assertEqual(r.tbs["content"]["header"], {"alg": "RSA-OAEP-256"})
        # signed over the canonical text of the TBS response document
        jws = raw["GetDeviceTEEStateResponse"]
        self.assertEqual(set(jws), {"payload", "protected", "signature"})
        self.assertEqual(json.loads(util.b64u_decode(jws["protected"])), {"alg": "RS256"})
        doc = json.loads(util.b64u_decode(jws["payload"]))
        self.assertEqual(util.b64u_decode(jws["payload"]).decode("utf-8"), util.canonical(doc))

    def test_content_decrypts_only_with_the_signers_key(self):
        text = self.send(self.tam.get_state_request())
        jwe_obj = self.tam.open_response(text, STATE).tbs["content"]
        other = jwk_mod.JWK.from_pem(
            self.pki.tam("tam-other", "other.orvane.example").key_pem.encode("ascii"))
        j = jwe_mod.JWE(algs=["RSA-OAEP-256", "A128CBC-HS256"])
        with self.assertRaises(JWException):
            j.deserialize(json.dumps(jwe_obj), key=other)

    def test_every_answer_issues_a_new_nonce(self):
        first = self.tam.get_state(self.send)
        second = self.tam.get_state(self.send)
        self.assertNotEqual(first.nextnonce, second.nextnonce)
        # the first nonce is no longer accepted by the next message that checks it
        stale = self.tam.create_sd_request("sp-n", "sd-n", nonce=first.nextnonce,
                                           rid="rid-x", tid="tid-x")
        resp, log = self.exchange(stale)
        self.assertEqual(resp["status"]["error-code"], "ERR_NONCE_MISMATCH")
        self.assertIn("nonce not match", log)
        # the second one is, and the answer carries yet another
        r = self.tam.create_sd(self.send, "sp-n", "sd-n")
        self.assertTrue(r.ok, r)
        self.assertNotIn(r.nextnonce, (first.nextnonce, second.nextnonce))

    def test_freshness_members_are_not_looked_at(self):
        req = self.tam.get_state_request(nonce="bogus", dsihash="AAAA", nextdsi=True)
        r = self.tam.exchange(self.send, req)
        self.assertTrue(r.ok)
        # "nextdsi" true of a state request did not raise the next-DSI flag
        c = self.tam.create_sd(self.send, "sp-f", "sd-f")
        self.assertTrue(c.ok, c)
        self.assertNotIn("dsi", c.content)

    def test_request_made_with_jwcrypto_is_accepted(self):
        doc = {"GetDeviceTEEStateTBSRequest": {"ver": "2.0", "rid": "j-1", "tid": "j-2"}}
        key = jwk_mod.JWK.from_pem(self.tam.cred.key_pem.encode("ascii"))
        j = jws_mod.JWS(util.compact(doc).encode("utf-8"))
        j.add_signature(key, alg="RS256", protected=json.dumps({"alg": "RS256"}),
                        header=json.dumps({"x5c": self.tam.cred.x5c()}))
        req = {STATE: json.loads(j.serialize())}
        r = self.tam.open_response(self.send(req), STATE)
        self.assertTrue(r.ok)
        self.assertEqual((r.tbs["rid"], r.tbs["tid"]), ("j-1", "j-2"))

    def test_identifiers_that_are_not_strings_are_not_echoed(self):
        self.tam.strict = False     # the kit would insist on an echoed "tid"
        cases = [(dict(rid=7, tid="t"), {"ver"}),
                 (dict(tbs_extra={"tid": "t"}, omit=("rid",)), {"ver"}),
                 (dict(rid="r", tid=["t"]), {"ver", "rid"})]
        for kw, members in cases:
            with self.subTest(kw=kw):
                r = self.tam.exchange(self.send, self.tam.get_state_request(**kw))
                self.assertTrue(r.ok)
                self.assertEqual(set(r.tbs) - {"content", "status", "signerreq"}, members)

    def test_chains_through_intermediates(self):
        inter1 = self.pki.intermediate_ca("inter-a")
        inter2 = self.pki.intermediate_ca("inter-b", issuer=inter1)
        cases = [("one intermediate", self.tam_with("tam-via-a", issuer=inter1)),
                 ("two intermediates", self.tam_with("tam-via-b", issuer=inter2))]
        for what, tam in cases:
            with self.subTest(what):
                req = tam.get_state_request()
                self.assertEqual(len(req[STATE]["header"]["x5c"]),
                                 2 if what == "one intermediate" else 3)
                self.assertTrue(tam.exchange(self.send, req).ok)

    def test_state_lists_only_the_asking_tams_records(self):
        a = self.tam
        b = self.tam_with("tam-b", "tam2.orvane.example")
        a.get_state(self.send)
        self.assertTrue(a.create_sd(self.send, "sp-a", "sd-a").ok)
        rb = b.get_state(self.send)
        self.assertEqual(rb.dsi["tee"]["sdlist"], [])
        self.assertEqual(rb.dsi["tee"]["teeaiklist"], [])
        self.assertEqual(b.check_dsi(rb.dsi), [])
        ra = a.get_state(self.send)
        self.assertEqual([sd["sdid"] for sd in ra.dsi["tee"]["sdlist"]], ["sd-a"])
        self.assertEqual(a.check_dsi(ra.dsi), [])


class RefusedStateRequestTest(StateCase):
    """Each refusal answers "ERR_COMPOSE_MESSAGE_ERROR"; the log names the cause."""

    def test_refusals_before_the_tbs_request(self):
        impostor_root = self.pki.root_ca(name="impostor-root", cn=PROD_ROOT_CN)
        other_root = self.pki.root_ca(name="other-root", cn="Orvane TAM Other CA")
        forger = self.pki.rsa_key("forger")
        extra = [self.pki.intermediate_ca("x-%d" % i).cert for i in range(3)]
        der = util.b64u_encode(self.tam.cred.cert_der)
        cases = [
            ("forged signature", self.tam, dict(sign_key=forger),
             ["varify siganature fail"], ["verfy certificate fail", "verfy_signer"]),
            ("corrupt signature", self.tam, dict(corrupt_signature=True),
             ["varify siganature fail"], ["verfy certificate fail"]),
            ("untrusted chain", self.tam_with("tam-impostor", issuer=impostor_root), {},
             ["x509 verfy fail ", "verfy certificate fail"], ["varify siganature fail"]),
            ("four certificates", self.tam, dict(extra_x5c=extra),
             ["verfy certificate fail"], ["verfy_signer", "b64 dec fail"]),
            ("no root CA for the last issuer", self.tam_with("tam-other-root", issuer=other_root),
             {}, ["get root ca Orvane TAM Other CAfail", "verfy certificate fail"], []),
            ("expired certificate", self.tam_with("tam-expired", expired=True), {},
             ["x509 verfy fail "], []),
            ("not yet valid", self.tam_with("tam-future", not_yet_valid=True), {},
             ["x509 verfy fail "], []),
            ("no header", self.tam, dict(no_header=True), ["header is NULL !!!"], []),
            ("empty x5c", self.tam, dict(x5c=[]), ["get jwk from crt fail "], []),
            ("not an object", self.tam, dict(value="text"), ["request is not json object"], []),
        ]
        # The device ends every decoded element with a NUL in place of its last
        # byte, so DER text is cut; one whose last byte is already 0 stays a
        # whole certificate (one key in 256), and is then no refusal to test.
        if self.tam.cred.cert_der[-1] != 0:
            cases.append(("DER instead of PEM", self.tam, dict(x5c=[der]),
                          ["verfy certificate fail"], ["varify siganature fail"]))
        # Each case gets a TA run of its own, so that "err-log" holds that
        # request's lines only: the case's session ends first, since a device
        # runs one TA at a time.
        self.assertEqual(self.session.close(), 0, self.session.stderr_text())
        for what, tam, kw, present, absent in cases:
            with self.subTest(what):
                resp = util.load_json(self.dev.run_one(
                    tam.get_state_request(rid="rid-x", tid="tid-x", **kw)))
                self.assertRefused(resp)
                log = flat(resp["err-log"])
                for line in present:
                    self.assertIn(line, log)
                for line in absent:
                    self.assertNotIn(line, log)
                self.assertIn("[ERR]ComposeGetDeviceStateResponse:", log)
                self.assertIn("args is invalid.", log)

    def test_payload_without_tbs_request(self):
        for what, kw in (("no member", dict(tbs_name=None)),
                         ("another name", dict(tbs_name="GetDeviceStateTBSRequest"))):
            with self.subTest(what):
                resp, log = self.exchange(self.tam.get_state_request(rid="rid-x", tid="tid-x", **kw))
                self.assertRefused(resp)
                self.assertIn("get tbs request fail", log)

    def test_unprovisioned_device(self):
        dev = testing.new_device()
        text = dev.run_one(self.tam.get_state_request())
        self.assertRefused(util.load_json(text))
        self.assertIn("get root ca " + PROD_ROOT_CN + "fail", flat(dev.log_text()))

    def test_failure_after_the_tbs_request_keeps_rid_and_tid(self):
        # a device whose TEE key is gone cannot sign: refused with "ver", "rid", "tid"
        os.remove(self.dev.fs_path("/mnt/vendor/persist/data/otrp/tee_priv_key"))
        resp, log = self.exchange(self.tam.get_state_request(rid="rid-x", tid="tid-x"))
        self.assertRefused(resp, with_ids=True)
        self.assertIn("get tee jwk fail", log)
        self.assertIn("compose device state info fail", log)


class TamIdentifierTest(StateCase):
    def test_signer_without_subject_alt_name(self):
        nosan = self.tam_with("tam-nosan", "tam1.orvane.example", no_san=True)
        self.tam.get_state(self.send)
        self.assertTrue(self.tam.create_sd(self.send, "sp-s", "sd-s").ok)
        nosan.nonce = self.tam.nonce
        r = nosan.exchange(self.send, nosan.get_state_request())
        self.assertTrue(r.ok)
        self.assertNotIn("err-log", r.raw)
        self.assertIn("[ERR]get_tamid_from_crt:", flat(self.dev.log_text()))
        self.assertIn("crt not support sunject alt type", flat(self.dev.log_text()))
        # no TAM identifier: the document lists no TAM's records ...
        self.assertEqual(r.dsi["tee"]["sdlist"], [])
        # ... and the "tsmid" check of the next message fails
        c = nosan.create_sd(self.send, "sp-s", "sd-t")
        self.assertTrue(c.signed)
        self.assertEqual((c.status, c.reason), ("fail", "ERR_REQUEST_INVALID"))
        self.assertIn("tsm id is not match", flat(c.err_log))

    def test_first_dns_name_is_the_tam_identifier(self):
        two = self.tam_with("tam-two-names", "first.orvane.example",
                            dns_names=["first.orvane.example", "second.orvane.example"])
        two.get_state(self.send)
        ok = two.create_sd(self.send, "sp-d", "sd-d")
        self.assertTrue(ok.ok, ok)
        bad = two.create_sd(self.send, "sp-d", "sd-e", tsmid="second.orvane.example")
        self.assertEqual((bad.status, bad.reason), ("fail", "ERR_REQUEST_INVALID"))


class DevelopmentTamTest(unittest.TestCase):
    def test_development_tam_switches_the_device_to_its_test_keys(self):
        tamid = factory.dev_tamid()
        dev = testing.provisioned_device(dev=True)
        tam = testing.new_tam(tamid, dev=True)
        with dev.session() as s:
            r = tam.get_state(s.send)
            self.assertTrue(r.ok, r)
            self.assertEqual(tam.check_dsi(r.dsi), [])
            # the switch lasts for the TA run, also for another TAM under that root
            other = Tam(testing.shared_pki(), "tam9.orvane.example", name="tam-dev-other", dev=True)
            self.assertTrue(other.get_state(s.send).ok)
        # a new run starts in production, where this device has no TEE key
        other = Tam(testing.shared_pki(), "tam9.orvane.example", name="tam-dev-other", dev=True)
        resp = util.load_json(dev.run_one(other.get_state_request()))
        self.assertEqual(resp["status"]["error-code"], "ERR_COMPOSE_MESSAGE_ERROR")
        self.assertIn("collect device status information fail", flat(resp["err-log"]))


if __name__ == "__main__":
    unittest.main()
