"""Factory provisioning end to end: key prepare, key insert and key check
through `quorlan-host` with the TAM kit as the factory.

Each test starts from a fresh device; the answers are checked member by
member, root signatures with the key `quorlan-host root-pubkey` prints, and
what the device stored by the files it left behind."""
import json
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("QUORLAN_SOURCE_DIR") or os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "tools"))

from cryptography.hazmat.primitives import serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import rsa  # noqa: E402

from tam import factory, testing, util  # noqa: E402
from tam.sd_extra import DATA_ROOT, PERSIST_ROOT, FileStore  # noqa: E402

DATA = "/data/vendor/otrp/"
PERSIST = "/mnt/vendor/persist/data/otrp/"
PROD_ROOT = "Orvane TAM Prod CA1"
DEV_ROOT = "Orvane TAM CA1"


flat = testing.flat


def setUpModule():
    testing.host_or_skip()


class ProvisioningCase(testing.DeviceCase):
    def setUp(self):
        super().setUp()
        self.root_pub = factory.load_ec_public(self.dev.root_pubkey())

    # -- helpers ------------------------------------------------------------
    def factory(self, dev=False, **kw):
        return factory.Factory(self.send, self.dev.root_pubkey(), self.pki, dev=dev, **kw)

    def exists(self, path):
        return os.path.exists(self.dev.fs_path(path))

    def raw(self, request):
        return util.load_json(self.send(request))

    def content(self, dev=False, omit=()):
        return factory.insert_content(self.pki.root_ca(dev=dev).cert_pem, self.pki.tee().key_pem,
                                      self.pki.tee().cert_pem, omit=omit)

    def insert(self, session_pub, content=None, dev=False, **kw):
        """Raw answer of an insert request signed with the verification key."""
        kw.setdefault("signing_key", factory.verification_key(dev))
        req = factory.insert_request(session_pub, content or self.content(dev), **kw)
        return self.send(req)

    def assertDefaultError(self, answer, code, with_log=True):
        resp = util.load_json(answer)
        self.assertEqual(resp["status"], {"result": "fail", "error-code": code,
                                          "error-message": code})
        self.assertEqual("err-log" in resp, with_log)
        return resp

    def key_status(self):
        return factory.key_status(self.send(factory.check_key_request()))


class KeyPrepareTest(ProvisioningCase):
    def test_prepare_answers_session_key_under_root_signature(self):
        req = factory.prepare_request(payload={"fid": "F-77", "project": "proj-x", "batch": 3},
                                      extra={"rid": "r-1", "other": {"k": [1, 2]}})
        resp = self.raw(req)
        self.assertEqual(set(resp), {"TEEKeyPrepareResponse"})
        value = resp["TEEKeyPrepareResponse"]
        # members other than payload and signature come back unchanged
        self.assertEqual(value["rid"], "r-1")
        self.assertEqual(value["other"], {"k": [1, 2]})
        self.assertEqual(set(value), {"payload", "signature", "rid", "other"})
        # the signed payload holds exactly these three: nothing else of the
        # caller's payload is answered under the root key
        payload = util.b64u_json_decode(value["payload"])
        self.assertEqual(set(payload), {"fid", "project", "publickey"})
        self.assertEqual((payload["fid"], payload["project"]), ("F-77", "proj-x"))
        # "payload" encodes the compact sorted text
        self.assertEqual(value["payload"], util.b64u_encode(util.compact(payload)))
        # the signature covers the canonical text, not the text "payload" encodes
        sig = util.b64u_decode(value["signature"])
        self.assertTrue(factory.ecdsa_verify_raw(self.root_pub, util.canonical(payload), sig))
        self.assertFalse(factory.ecdsa_verify_raw(self.root_pub, util.compact(payload), sig))
        key = serialization.load_pem_public_key(util.b64u_decode(payload["publickey"]))
        self.assertIsInstance(key, rsa.RSAPublicKey)
        self.assertEqual(key.key_size, 2048)
        self.assertEqual(key.public_numbers().e, 65537)
        for name in ("fid", "project", "tee_session_key"):
            self.assertTrue(self.exists(DATA + name), name)
        # "fid" and "project" hold the texts exactly, without a terminator;
        # the session key is the private half of "publickey", PEM text and a NUL
        fs = FileStore(self.dev)
        self.assertEqual(fs.read("fid", DATA_ROOT), b"F-77")
        self.assertEqual(fs.read("project", DATA_ROOT), b"proj-x")
        session = fs.read("tee_session_key", DATA_ROOT)
        self.assertEqual(session[-1:], b"\0")
        private = serialization.load_pem_private_key(session[:-1], password=None)
        self.assertEqual(private.public_key().public_numbers(), key.public_numbers())

    def test_a_prepare_answer_is_no_insert_receipt(self):
        # An unauthenticated caller asks for a payload shaped like a receipt.
        forged_members = {"status": "pass", "rid": "r-1", "tid": "t-1"}
        resp = self.raw(factory.prepare_request(
            payload=dict({"fid": "F-1", "project": "P-1"}, **forged_members)))
        value = resp["TEEKeyPrepareResponse"]
        payload = util.b64u_json_decode(value["payload"])
        self.assertEqual(set(payload), {"fid", "project", "publickey"})
        as_receipt = {"InsertTEEKeyResponse": {"payload": value["payload"],
                                               "signature": value["signature"]}}
        receipt = factory.check_receipt(json.dumps(as_receipt), self.dev.root_pubkey())
        self.assertNotEqual(receipt.status, "pass", receipt.receipt)
        # Adding the members afterwards breaks the root signature.
        doctored = dict(payload, **forged_members)
        as_receipt["InsertTEEKeyResponse"]["payload"] = util.b64u_encode(util.compact(doctored))
        with self.assertRaises(factory.ProvisioningError):
            factory.check_receipt(json.dumps(as_receipt), self.dev.root_pubkey())

    def test_prepared_fid_and_project_come_back_in_the_receipt(self):
        f = self.factory(fid="F-abc", project="p-\u00e9t\u00e9")
        prep = f.prepare()
        self.assertIsNone(prep.err_log)
        receipt = f.insert(prep.publickey_pem, rid="r-9", tid="t-9")
        self.assertEqual(receipt.receipt, {"fid": "F-abc", "project": "p-\u00e9t\u00e9",
                                           "rid": "r-9", "tid": "t-9", "status": "pass"})

    def test_prepare_without_project_stores_fid_and_reports_err_log(self):
        first = self.factory(fid="F-1", project="P-1").prepare()
        resp = self.raw(factory.prepare_request(fid="F-2", project=None))
        value = resp["TEEKeyPrepareResponse"]
        self.assertEqual(util.b64u_json_decode(value["payload"]), {"fid": "F-2"})
        self.assertNotIn("signature", value)
        self.assertIn("project is NULL", flat(resp["err-log"]))
        # "fid" was replaced, "project" kept, and the first session key lives on
        receipt = self.factory().insert(first.publickey_pem)
        self.assertEqual((receipt.status, receipt.receipt["fid"], receipt.receipt["project"]),
                         ("pass", "F-2", "P-1"))

    def test_prepare_keeps_a_signature_the_request_carried(self):
        resp = self.raw(factory.prepare_request(payload={"fid": "F"},
                                                extra={"signature": "abc"}))
        self.assertEqual(resp["TEEKeyPrepareResponse"]["signature"], "abc")
        self.assertIn("project is NULL", flat(resp["err-log"]))

    def test_prepare_payload_failures(self):
        cases = [
            ({"project": "p"}, "fid is NULL"),
            ({"fid": 7, "project": "p"}, "set fid fail"),
            ({"fid": "", "project": "p"}, "set fid fail"),
            ({"fid": "F", "project": ["p"]}, "set project fail"),
            ({"fid": "F", "project": ""}, "set project fail"),
        ]
        for payload, line in cases:
            with self.subTest(payload=payload):
                mark = self.dev.log_mark()
                resp = self.raw(factory.prepare_request(payload=payload))
                value = resp["TEEKeyPrepareResponse"]
                decoded = util.b64u_json_decode(value["payload"])
                self.assertEqual(decoded, payload)           # no "publickey"
                self.assertNotIn("signature", value)
                self.assertIn(line, flat(resp["err-log"]))
                self.assertIn("[ERR]OTrPHandleTEEKeyPrepareRequest:", flat(self.dev.log_since(mark)))
        self.assertFalse(self.exists(DATA + "tee_session_key"))

    def test_prepare_request_that_cannot_be_answered_in_kind(self):
        cases = [
            ("not an object", {"TEEKeyPrepareRequest": "text"}, "request is not json object",
             {"status", "err-log"}),
            ("no payload", {"TEEKeyPrepareRequest": {"rid": "r", "tid": "t"}},
             "get payload object fail", {"status", "err-log", "ver", "rid", "tid"}),
            ("payload not an object", {"TEEKeyPrepareRequest": {"payload": "eyJ9"}},
             "update payload fail", {"status", "err-log", "ver"}),
        ]
        for what, req, line, members in cases:
            with self.subTest(what):
                mark = self.dev.log_mark()
                resp = self.assertDefaultError(self.send(req), "ERR_GENERAL_ERROR")
                self.assertEqual(set(resp), members)
                self.assertIn(line, flat(self.dev.log_since(mark)))


class KeyInsertTest(ProvisioningCase):
    def test_insert_before_prepare(self):
        other = self.pki.rsa_key("stray-session").public_key().public_bytes(
            serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo)
        resp = self.assertDefaultError(self.insert(other), "ERR_GENERAL_ERROR")
        self.assertEqual(set(resp), {"status", "err-log"})
        self.assertIn("[ERR]OTrPHandleInsertTEEKeyRequest:", self.log())
        self.assertIn("get fid fail", self.log())
        self.assertIn("[ERR]ComposeInsertTEEKeyResponse:", self.log())
        self.assertEqual(self.key_status(), 0)

    def test_bad_insert_signature_stores_nothing(self):
        prep = self.factory().prepare()
        dev_key = factory.verification_key(dev=True)
        cases = [("flipped bit", dict(bad_signature=True)),
                 ("development key without development tsmid", dict(signing_key=dev_key))]
        for what, kw in cases:
            with self.subTest(what):
                mark = self.dev.log_mark()
                self.assertDefaultError(self.insert(prep.publickey_pem, **kw),
                                        "ERR_GENERAL_ERROR")
                self.assertIn("orvane root verify fail", flat(self.dev.log_since(mark)))
        self.assertFalse(self.exists(PERSIST + PROD_ROOT))
        self.assertFalse(self.exists(PERSIST + "tee_priv_key"))
        self.assertFalse(self.exists(PERSIST + "tee_crt"))
        self.assertTrue(self.exists(DATA + "tee_session_key"))
        self.assertEqual(self.key_status(), 0)
        # the session key still serves a correct insert
        self.assertEqual(self.factory().insert(prep.publickey_pem).status, "pass")

    def test_insert_payload_that_is_not_json(self):
        self.factory().prepare()
        payload_b64 = util.b64u_encode(b"{not json")
        sig = factory.ecdsa_sign_raw(factory.verification_key(), payload_b64)
        req = {"InsertTEEKeyRequest": {"payload": payload_b64, "signature": util.b64u_encode(sig)}}
        resp = self.assertDefaultError(self.send(req), "ERR_GENERAL_ERROR")
        self.assertNotIn("ver", resp)
        self.assertIn("add fid fail", self.log())

    def test_insert_without_tee_private_key(self):
        prep = self.factory().prepare()
        receipt = factory.check_receipt(
            self.insert(prep.publickey_pem, content=self.content(omit=("teeprivatekey",)),
                        rid="r-5", tid="t-5"), self.root_pub)
        self.assertTrue(receipt.signature_ok)
        self.assertEqual(receipt.receipt, {"fid": "F0001", "project": "quorlan-demo",
                                           "rid": "r-5", "tid": "t-5", "status": "fail"})
        self.assertIn("tee private key is null", flat(receipt.err_log))
        self.assertTrue(self.exists(PERSIST + PROD_ROOT))
        self.assertFalse(self.exists(PERSIST + "tee_priv_key"))
        self.assertFalse(self.exists(DATA + "tee_session_key"))
        self.assertEqual(self.key_status(), 0)

    def test_insert_stores_in_order_and_keeps_earlier_stores(self):
        cases = [
            (("tamrootcrt",), "get root certificate string fail", ()),
            (("teecrt",), "tee certificate is null", (PERSIST + PROD_ROOT, PERSIST + "tee_priv_key")),
        ]
        for omit, line, stored in cases:
            with self.subTest(omit=omit):
                dev = testing.new_device()
                with dev.session() as s:
                    f = factory.Factory(s.send, dev.root_pubkey(), self.pki)
                    prep = f.prepare()
                    mark = dev.log_mark()
                    receipt = f.insert(prep.publickey_pem, content=self.content(omit=omit))
                    self.assertEqual(receipt.status, "fail")
                    self.assertIn(line, flat(dev.log_since(mark)))
                    for path in (PERSIST + PROD_ROOT, PERSIST + "tee_priv_key",
                                 PERSIST + "tee_crt"):
                        self.assertEqual(os.path.exists(dev.fs_path(path)), path in stored, path)
                    self.assertEqual(f.check(), 0)

    def test_content_that_does_not_decrypt(self):
        prep = self.factory().prepare()
        stray = self.pki.rsa_key("stray-session").public_key()
        receipt = factory.check_receipt(
            self.insert(prep.publickey_pem, content_jwe=factory.encrypt_to(stray, self.content())),
            self.root_pub)
        self.assertEqual(receipt.status, "fail")
        self.assertIn("decrypt content fail", flat(receipt.err_log))
        self.assertFalse(self.exists(DATA + "tee_session_key"))

    def test_successful_insert_then_key_check_then_second_insert(self):
        self.assertEqual(self.key_status(), 0)
        f = self.factory()
        prep = f.prepare()
        answer = self.insert(prep.publickey_pem, rid="rid-A", tid="tid-A")
        raw = util.load_json(answer)
        self.assertEqual(set(raw), {"InsertTEEKeyResponse"})
        self.assertEqual(set(raw["InsertTEEKeyResponse"]), {"payload", "signature"})
        receipt = factory.check_receipt(answer, self.root_pub)
        self.assertEqual(receipt.receipt, {"fid": "F0001", "project": "quorlan-demo",
                                           "rid": "rid-A", "tid": "tid-A", "status": "pass"})
        # each stored as the PEM text it came as, followed by a NUL
        fs = FileStore(self.dev)
        for name, pem in ((PROD_ROOT, self.pki.root_ca().cert_pem),
                          ("tee_priv_key", self.pki.tee().key_pem),
                          ("tee_crt", self.pki.tee().cert_pem)):
            self.assertEqual(fs.read(name, PERSIST_ROOT), pem.encode("ascii") + b"\0", name)
        self.assertFalse(self.exists(DATA + "tee_session_key"))
        self.assertEqual(self.send(factory.check_key_request()), '{"key_status": 1}')
        # the session key is gone: a second insert gets a failed receipt
        mark = self.dev.log_mark()
        again = factory.check_receipt(self.insert(prep.publickey_pem), self.root_pub)
        self.assertEqual(again.status, "fail")
        self.assertIn("get jwk of seesion ", flat(again.err_log))
        self.assertIn("load session key fail", flat(self.dev.log_since(mark)))
        # and the stored keys stay
        self.assertEqual(self.key_status(), 1)

    def test_content_key_wrapping_variants(self):
        # jwcrypto-made contents: RSA1_5 and RSA-OAEP-256, "alg" protected or per recipient
        cases = [dict(alg="RSA1_5"), dict(alg="RSA-OAEP-256"),
                 dict(alg="RSA-OAEP-256", alg_in_header=True), dict(alg="RSA1_5", alg_in_header=True)]
        for kw in cases:
            with self.subTest(**kw):
                dev = testing.new_device()
                with dev.session() as s:
                    f = factory.Factory(s.send, dev.root_pubkey(), self.pki)
                    prep = f.prepare()
                    jwe = factory.encrypt_to(prep.publickey_pem, self.content(), **kw)
                    receipt = f.insert(prep.publickey_pem, content_jwe=jwe)
                    self.assertEqual(receipt.status, "pass")
                    self.assertEqual(f.check(), 1)

    def test_receipt_that_cannot_be_composed(self):
        # without "tid" the receipt cannot be built: the keys were stored, but
        # the answer is the composition error with its log, not a success code
        # inside a failure
        prep = self.factory().prepare()
        payload = {"rid": "r", "content": factory.encrypt_to(prep.publickey_pem, self.content())}
        payload_b64 = util.b64u_json(payload)
        sig = factory.ecdsa_sign_raw(factory.verification_key(), payload_b64)
        req = {"InsertTEEKeyRequest": {"payload": payload_b64, "signature": util.b64u_encode(sig)}}
        resp = self.assertDefaultError(self.send(req), "ERR_COMPOSE_MESSAGE_ERROR")
        self.assertEqual(resp["ver"], "2.0")
        self.assertIn("get tid fail", resp["err-log"])
        self.assertIn("get tid fail", self.log())
        self.assertEqual(self.key_status(), 1)
        self.assertTrue(self.exists(DATA + "tee_session_key"))   # no receipt, key kept


class DevelopmentSwitchTest(ProvisioningCase):
    def test_development_tsmid_switches_to_test_files(self):
        tamid = factory.dev_tamid()
        self.assertTrue(tamid)
        f = self.factory(dev=True)
        prep = f.prepare()
        receipt = f.insert(prep.publickey_pem)
        self.assertEqual(receipt.status, "pass")
        self.assertIn("change to dev env", self.log())
        for path in (PERSIST + DEV_ROOT, PERSIST + "test_tee_priv_key", PERSIST + "test_tee_crt"):
            self.assertTrue(self.exists(path), path)
        for path in (PERSIST + "tee_priv_key", PERSIST + "tee_crt"):
            self.assertFalse(self.exists(path), path)
        self.assertEqual(f.check(), 1)
        # a new TA run starts in production, where nothing was provisioned
        self.session.close()
        self.assertEqual(factory.key_status(self.dev.run_one(factory.check_key_request())), 0)

    def test_development_tsmid_needs_the_development_key(self):
        prep = self.factory().prepare()
        answer = self.insert(prep.publickey_pem, content=self.content(dev=True),
                             tsmid=factory.dev_tamid(), signing_key=factory.verification_key())
        self.assertDefaultError(answer, "ERR_GENERAL_ERROR")
        self.assertIn("orvane root verify fail", self.log())
        # A request that is not signed with the development key does not move
        # the device: it stays on production material and the production key.
        self.assertNotIn("change to dev env", self.log())
        f = self.factory()
        self.assertEqual(f.insert(f.prepare().publickey_pem).status, "pass")
        self.assertTrue(self.exists(PERSIST + "tee_priv_key"))
        self.assertFalse(self.exists(PERSIST + "test_tee_priv_key"))

    def test_other_tsmid_values_stay_in_production(self):
        cases = ["tam1.orvane.example", factory.dev_tamid().upper(), 12]
        for tsmid in cases:
            with self.subTest(tsmid=tsmid):
                dev = testing.new_device()
                with dev.session() as s:
                    f = factory.Factory(s.send, dev.root_pubkey(), self.pki, tsmid=tsmid)
                    prep = f.prepare()
                    self.assertEqual(f.insert(prep.publickey_pem).status, "pass")
                    self.assertNotIn("change to dev env", flat(dev.log_text()))
                    self.assertTrue(os.path.exists(dev.fs_path(PERSIST + "tee_priv_key")))


class KeyCheckTest(ProvisioningCase):
    def test_unprovisioned_device_answers_zero_whatever_the_value(self):
        for value in ({}, "x", 5, None, [1]):
            with self.subTest(value=value):
                self.assertEqual(self.send({"CheckTEEKeyRequest": value}), '{"key_status": 0}')

    def test_key_check_needs_all_three_files(self):
        f = self.factory()
        self.assertEqual(f.insert(f.prepare().publickey_pem).status, "pass")
        self.assertEqual(f.check(), 1)
        os.remove(self.dev.fs_path(PERSIST + "tee_crt"))
        self.assertEqual(f.check(), 0)


if __name__ == "__main__":
    unittest.main()
