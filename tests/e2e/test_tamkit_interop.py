"""The TAM kit itself: its JOSE objects checked with jwcrypto, its canonical
text, its PKI, its device-state model and its factory signatures; then the
kit against a real device (provisioning, device state, the demo).

The kit-only tests play the device's part with jwcrypto and cryptography,
so they hold whether or not a quorlan-host is at hand."""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("QUORLAN_SOURCE_DIR") or os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "tools"))

from cryptography import x509  # noqa: E402
from cryptography.hazmat.primitives import serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import ec, padding  # noqa: E402
from jwcrypto import jwe, jwk, jws  # noqa: E402
from jwcrypto.common import JWException  # noqa: E402

import tam as kit  # noqa: E402
from tam import factory, util  # noqa: E402

ALGS = ["RSA1_5", "RSA-OAEP-256", "A128CBC-HS256"]
PKI_DIR = None


def setUpModule():
    global PKI_DIR
    PKI_DIR = tempfile.mkdtemp(prefix="tamkit-pki-")


def tearDownModule():
    shutil.rmtree(PKI_DIR, ignore_errors=True)


def pki():
    return kit.Pki(PKI_DIR)


def jwk_of(pem):
    return jwk.JWK.from_pem(pem.encode("ascii") if isinstance(pem, str) else pem)


def jws_payload(obj, public_pem):
    j = jws.JWS()
    j.deserialize(json.dumps(obj))
    j.verify(jwk_of(public_pem), alg="RS256")
    return json.loads(j.payload.decode("utf-8"))


def jwe_plain(obj, private_pem):
    j = jwe.JWE(algs=ALGS)
    j.deserialize(json.dumps(obj), key=jwk_of(private_pem))
    return json.loads(j.payload.decode("utf-8"))


class CanonicalTextTest(unittest.TestCase):
    def test_canonical_form(self):
        cases = [
            ({"b": 1, "a": [1, 2]}, '{"a": [1, 2], "b": 1}'),
            ({"x": []}, '{"x": []}'),
            ({"z": {"d": "é/ü", "c": "a\nb"}}, '{"z": {"c": "a\\nb", "d": "é/ü"}}'),
            ({"B": 0, "a": 0, "_": 0}, '{"B": 0, "_": 0, "a": 0}'),
            ({"t": True, "n": None}, '{"n": null, "t": true}'),
            # control characters: short escapes, else \u with capital hex digits
            ({"c": "\x1f\x01\t\x08\x0c\r"}, '{"c": "\\u001F\\u0001\\t\\b\\f\\r"}'),
            # a backslash before "u001f" in the text itself stays as it is
            ({"c": "\\u001f"}, '{"c": "\\\\u001f"}'),
            ({"c": "\u2028\x7f\U0001f600"}, '{"c": "\u2028\x7f\U0001f600"}'),
        ]
        for obj, text in cases:
            with self.subTest(text=text):
                self.assertEqual(util.canonical(obj), text)

    def test_dsihash_is_sha256_of_wrapped_document(self):
        doc = {"tee": {"name": "QSEE", "sdlist": []}}
        want = hashlib.sha256(b'{"dsi": {"tee": {"name": "QSEE", "sdlist": []}}}').digest()
        self.assertEqual(util.b64u_decode(util.dsi_hash(doc)), want)
        self.assertEqual(len(util.dsi_hash(doc)), 43)
        self.assertNotIn("=", util.dsi_hash(doc))

    def test_b64u(self):
        for data in (b"", b"f", b"fo", b"foo", b"\xff\xfe\xfd\x00"):
            enc = util.b64u_encode(data)
            self.assertNotIn("=", enc)
            self.assertNotIn("+", enc)
            self.assertNotIn("/", enc)
            self.assertEqual(util.b64u_decode(enc), data)
        for bad in ("a", "ab$d", "a+b/"):
            with self.subTest(bad=bad), self.assertRaises(kit.KitError):
                util.b64u_decode(bad)

    def test_device_id(self):
        pem = pki().tee().cert_pem
        did = util.device_id(pem)
        self.assertEqual(len(did), 43)
        self.assertEqual(util.b64u_decode(did), hashlib.sha256(pem.encode()).digest())


class PkiTest(unittest.TestCase):
    def test_roots_and_tam_certificate(self):
        p = pki()
        for dev, cn in ((False, "Orvane TAM Prod CA1"), (True, "Orvane TAM CA1")):
            root = p.root_ca(dev=dev)
            self.assertEqual(root.cert.subject.get_attributes_for_oid(
                x509.oid.NameOID.COMMON_NAME)[0].value, cn)
            # the common name follows another component (the device reads " CN=")
            self.assertNotEqual(root.cert.subject.rdns[0].rfc4514_string()[:3], "CN=")
            self.assertTrue(root.cert.extensions.get_extension_for_class(
                x509.BasicConstraints).value.ca)
        t = p.tam("t-san", "tam.a.example", dns_names=["tam.a.example", "other.example"])
        san = t.cert.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
        self.assertEqual(san.get_values_for_type(x509.DNSName), ["tam.a.example", "other.example"])
        root = p.root_ca()
        root.cert.public_key().verify(t.cert.signature, t.cert.tbs_certificate_bytes,
                                      padding.PKCS1v15(), t.cert.signature_hash_algorithm)
        self.assertEqual(t.chain, [])
        self.assertEqual(len(t.x5c()), 1)
        self.assertTrue(util.b64u_decode(t.x5c()[0]).endswith(b"-----END CERTIFICATE-----\n"))

    def test_intermediate_expired_and_no_san(self):
        p = pki()
        inter = p.intermediate_ca("inter1")
        t = p.tam("t-inter", "tam.b.example", issuer=inter)
        self.assertEqual(len(t.x5c()), 2)
        self.assertEqual(util.b64u_decode(t.x5c()[1]).decode(), inter.cert_pem)
        self.assertEqual(t.cert.issuer, inter.cert.subject)
        exp = p.tam("t-exp", "tam.c.example", expired=True)
        self.assertLess(exp.cert.not_valid_after, __import__("datetime").datetime.utcnow())
        nosan = p.tam("t-nosan", "tam.d.example", no_san=True)
        with self.assertRaises(x509.ExtensionNotFound):
            nosan.cert.extensions.get_extension_for_class(x509.SubjectAlternativeName)
        # made once, loaded afterwards with the same key
        again = kit.Pki(PKI_DIR).tam("t-inter", "tam.b.example", issuer=inter)
        self.assertEqual(again.cert_pem, t.cert_pem)
        self.assertEqual(again.key_pem, t.key_pem)

    def test_every_key_file_is_its_owners_only(self):
        old = os.umask(0)
        try:
            p = pki()
            p.tee()
            p.ec_key("ec-mode-check")
            p.tam("t-mode", "tam.mode.example")
        finally:
            os.umask(old)
        keys = [n for n in os.listdir(PKI_DIR) if n.endswith(".key.pem")]
        self.assertGreaterEqual(len(keys), 3, keys)
        for name in keys:
            with self.subTest(name):
                self.assertEqual(os.stat(os.path.join(PKI_DIR, name)).st_mode & 0o777, 0o600)

    def test_keys_are_pkcs1_pem(self):
        self.assertTrue(pki().tee().key_pem.startswith("-----BEGIN RSA PRIVATE KEY-----"))
        with self.assertRaises(kit.KitError):
            pki().rsa_key("../escape")


class RequestTest(unittest.TestCase):
    def setUp(self):
        self.pki = pki()
        self.tam = kit.Tam(self.pki, "tam1.orvane.example")
        self.tam.nonce = "ab" * 32
        self.tee = self.pki.tee()

    def open(self, req, name="CreateSDRequest", tbs="CreateSDTBSRequest"):
        v = req[name]
        doc = jws_payload(v, self.tam.cred.public_pem)
        return v, doc[tbs]

    def test_create_request_verifies_and_decrypts_with_jwcrypto(self):
        for alg in ("RSA-OAEP-256", "RSA1_5"):
            with self.subTest(alg=alg):
                sp = self.pki.sp("sp-x", "sp.x")
                req = self.tam.create_sd_request("sp.x", "sd.x", sp, alg=alg, nextdsi=True)
                v, tbs = self.open(req)
                self.assertEqual(json.loads(util.b64u_decode(v["protected"])), {"alg": "RS256"})
                self.assertEqual([util.b64u_decode(c).decode() for c in v["header"]["x5c"]],
                                 [self.tam.cred.cert_pem])
                self.assertEqual(tbs["ver"], "2.0")
                self.assertTrue(tbs["rid"] and tbs["tid"])
                self.assertIs(tbs["nextdsi"], True)
                self.assertEqual(tbs["nonce"], "ab" * 32)
                self.assertEqual(tbs["dsihash"], self.tam.expected_dsihash())
                prot = json.loads(util.b64u_decode(tbs["content"]["protected"]))
                self.assertEqual(prot, {"alg": alg, "enc": "A128CBC-HS256"})
                content = jwe_plain(tbs["content"], self.tee.key_pem)
                self.assertEqual(content, {"did": util.device_id(self.tee.cert_pem),
                                           "tsmid": "tam1.orvane.example", "spid": "sp.x",
                                           "sdid": "sd.x", "spcert": sp.cert_pem})

    def test_messages_names_and_members(self):
        t = self.tam
        cases = [
            (t.get_state_request(), "GetDeviceTEEStateRequest", "GetDeviceTEEStateTBSRequest",
             None),
            (t.update_sd_request("sp", "sd", t.sd_changes(newsdid="sd2")), "UpdateeSDRequest",
             "UpdateSDTBSRequest", {"spid": "sp", "sdid": "sd", "changes": {"newsdid": "sd2"}}),
            (t.delete_sd_request("sd"), "DeleteSDRequest", "DeleteSDTBSRequest",
             {"sdid": "sd", "deletetas": True}),
            (t.delete_sd_request("sd", deletetas=kit.OMIT), "DeleteSDRequest",
             "DeleteSDTBSRequest", {"sdid": "sd"}),
        ]
        for req, name, tbs_name, members in cases:
            with self.subTest(name=name, members=members):
                self.assertEqual(list(req), [name])
                _, tbs = self.open(req, name, tbs_name)
                if members is None:
                    self.assertEqual(sorted(tbs), ["rid", "tid", "ver"])
                    continue
                c = jwe_plain(tbs["content"], self.tee.key_pem)
                self.assertEqual(c.pop("did"), t.did)
                self.assertEqual(c.pop("tsmid"), t.tamid)
                self.assertEqual(c, members)

    def test_changes_certificate_forms(self):
        sp = self.pki.sp("sp-y", "sp.y")
        ch = kit.Tam.sd_changes(spcert=sp, deloldspcert=sp.cert_pem)
        self.assertEqual(util.b64u_decode(ch["spcert"]), sp.cert_der)
        # a certificate stored from a create request is named with its NUL
        self.assertEqual(ch["deloldspcert"],
                         hashlib.sha256(sp.cert_pem.encode() + b"\0").hexdigest())
        ch = kit.Tam.sd_changes(spcert=sp.cert_pem, deloldspcert="0" * 64)
        self.assertEqual(util.b64u_decode(ch["spcert"]), sp.cert_pem.encode() + b"\0")
        self.assertEqual(ch["deloldspcert"], "0" * 64)

    def test_knobs_break_one_thing(self):
        t = self.tam
        other = self.pki.rsa_key("forger")
        for kw in ({"sign_key": other}, {"corrupt_signature": True}):
            with self.subTest(kw=list(kw)):
                req = t.delete_sd_request("sd", **kw)
                with self.assertRaises(JWException):
                    jws_payload(req["DeleteSDRequest"], t.cred.public_pem)
        extra = [self.pki.intermediate_ca("i-a"), self.pki.intermediate_ca("i-b"),
                 self.pki.root_ca()]
        req = t.delete_sd_request("sd", extra_x5c=extra)
        self.assertEqual(len(req["DeleteSDRequest"]["header"]["x5c"]), 4)
        req = t.delete_sd_request("sd", no_header=True)
        self.assertNotIn("header", req["DeleteSDRequest"])
        cases = [
            ({"omit": ("nextdsi",)}, lambda tbs, c: self.assertNotIn("nextdsi", tbs)),
            ({"nonce": "cd" * 32}, lambda tbs, c: self.assertEqual(tbs["nonce"], "cd" * 32)),
            ({"nonce": None}, lambda tbs, c: self.assertNotIn("nonce", tbs)),
            ({"dsihash": "AAAA"}, lambda tbs, c: self.assertEqual(tbs["dsihash"], "AAAA")),
            ({"did": "x"}, lambda tbs, c: self.assertEqual(c["did"], "x")),
            ({"tsmid": "tam.other"}, lambda tbs, c: self.assertEqual(c["tsmid"], "tam.other")),
            ({"tsmid": None}, lambda tbs, c: self.assertNotIn("tsmid", c)),
            ({"content_extra": {"k": 1}}, lambda tbs, c: self.assertEqual(c["k"], 1)),
            ({"rid": "R", "tid": "T"},
             lambda tbs, c: self.assertEqual((tbs["rid"], tbs["tid"]), ("R", "T"))),
        ]
        for kw, check in cases:
            with self.subTest(kw=kw):
                _, tbs = self.open(t.delete_sd_request("sd", **kw), "DeleteSDRequest",
                                   "DeleteSDTBSRequest")
                check(tbs, jwe_plain(tbs["content"], self.tee.key_pem))
        req = t.delete_sd_request("sd", tbs_name=None)
        self.assertEqual(jws_payload(req["DeleteSDRequest"], t.cred.public_pem), {})
        self.assertEqual(t.delete_sd_request("sd", value=[1]), {"DeleteSDRequest": [1]})

    def test_alg_in_recipient_header(self):
        req = self.tam.delete_sd_request("sd", alg_in_header=True)
        _, tbs = self.open(req, "DeleteSDRequest", "DeleteSDTBSRequest")
        self.assertEqual(tbs["content"]["header"], {"alg": "RSA-OAEP-256"})
        self.assertEqual(json.loads(util.b64u_decode(tbs["content"]["protected"])),
                         {"enc": "A128CBC-HS256"})
        self.assertEqual(jwe_plain(tbs["content"], self.tee.key_pem)["sdid"], "sd")


def device_response(tam, tee, name, tbs_name, content, tamper=None, rid="r1",
                    alg="RSA-OAEP-256"):
    """A response as the device builds it: content JWE to the TAM key with the
    recipient header {"alg": "RSA-OAEP-256"}, TBS signed RS256 by the TEE key."""
    jwe_obj = factory.encrypt_to(tam.cred.public_pem, content, alg=alg, alg_in_header=True)
    tbs = {tbs_name: {"ver": "2.0", "rid": rid, "tid": "t1", "content": jwe_obj}}
    j = jws.JWS(util.canonical(tbs).encode())
    j.add_signature(jwk_of(tee.key_pem), alg="RS256", protected=json.dumps({"alg": "RS256"}))
    obj = json.loads(j.serialize())
    if tamper == "signature":
        sig = bytearray(util.b64u_decode(obj["signature"]))
        sig[5] ^= 1
        obj["signature"] = util.b64u_encode(bytes(sig))
    return util.canonical({name: obj})


class ResponseTest(unittest.TestCase):
    def setUp(self):
        self.pki = pki()
        self.tee = self.pki.tee()
        self.tam = kit.Tam(self.pki, "tam1.orvane.example")

    def test_signed_response_opens_and_tracks_nonce(self):
        sent = self.tam.delete_sd_request("sd", rid="r1", tid="t1")
        content = {"status": "pass", "did": self.tam.did, "nextnonce": "12" * 32}
        text = device_response(self.tam, self.tee, "DeleteSDResponse", "DeleteSDTBSResponse",
                               content)
        r = self.tam.open_response(text, request=sent)
        self.assertTrue(r.signed and r.ok)
        self.assertEqual(r.content, content)
        self.assertEqual(r.tbs["rid"], "r1")
        self.assertEqual(r.jwe_header["alg"], "RSA-OAEP-256")
        self.assertEqual(self.tam.nonce, "12" * 32)
        # the next request echoes it
        req = self.tam.delete_sd_request("sd")
        tbs = jws_payload(req["DeleteSDRequest"], self.tam.cred.public_pem)["DeleteSDTBSRequest"]
        self.assertEqual(tbs["nonce"], "12" * 32)

    def test_bad_answers_are_refused(self):
        sent = self.tam.delete_sd_request("sd", rid="r1", tid="t1")
        content = {"status": "pass", "did": self.tam.did, "nextnonce": "34" * 32}
        other_tee = self.pki.tee("tee-other")
        cases = [
            device_response(self.tam, self.tee, "DeleteSDResponse", "DeleteSDTBSResponse",
                            content, rid="r2"),
            device_response(self.tam, self.tee, "DeleteSDResponse", "DeleteSDTBSResponse",
                            content, alg="RSA1_5"),
            device_response(self.tam, self.tee, "DeleteSDResponse", "DeleteSDTBSResponse",
                            dict(content, did=util.b64u_encode(b"\0" * 32))),
            device_response(self.tam, self.tee, "DeleteSDResponse", "DeleteSDTBSResponse",
                            dict(content, nextnonce="AB" * 32)),
            device_response(self.tam, self.tee, "DeleteSDResponse", "DeleteSDTBSResponse",
                            content, tamper="signature"),
            device_response(self.tam, other_tee, "DeleteSDResponse", "DeleteSDTBSResponse",
                            content),
            device_response(self.tam, self.tee, "DeleteSDResponse", "CreateSDTBSResponse",
                            content),
            '{"DeleteSDResponse": {"payload": "e30"}}',
            "not json",
            '{"something": 1}',
        ]
        for text in cases:
            with self.subTest(text=text[:60]):
                with self.assertRaises(kit.KitError):
                    self.tam.open_response(text, "DeleteSDRequest", sent)
        self.assertIsNone(self.tam.nonce)

    def test_default_error_response(self):
        text = ('{"err-log": "x", "rid": "r", "status": {"error-code": "ERR_NONCE_MISMATCH", '
                '"error-message": "ERR_NONCE_MISMATCH", "result": "fail"}, "tid": "t", '
                '"ver": "2.0"}')
        r = self.tam.open_response(text, "CreateSDRequest")
        self.assertFalse(r.signed)
        self.assertEqual((r.status, r.reason, r.err_log), ("fail", "ERR_NONCE_MISMATCH", "x"))


class ModelTest(unittest.TestCase):
    def test_document_order_and_lists(self):
        m = kit.DeviceModel("CERT")
        m.add_sd("sp1", "sd1", aik="AIK1")
        m.add_sd("sp1", "sd2")
        m.add_ta("sp1", "sd1", "A", 3)
        m.add_ta("sp1", "sd1", "B", 1)
        m.add_sd("sp2", "sd3")           # no AIK: the list ends here
        m.add_sd("sp3", "sd4", aik="AIK3")
        doc = m.dsi()
        self.assertEqual(list(doc["tee"]), ["name", "teever", "cert", "cacert", "sdlist",
                                            "teeaiklist"])
        self.assertEqual(doc["tee"]["sdlist"], [
            {"sdid": "sd1", "spid": "sp1", "talist": [{"taid": "A", "taver": 3},
                                                      {"taid": "B", "taver": 1}]},
            {"sdid": "sd2", "spid": "sp1", "talist": []},
            {"sdid": "sd3", "spid": "sp2", "talist": []},
            {"sdid": "sd4", "spid": "sp3", "talist": []}])
        self.assertEqual(doc["tee"]["teeaiklist"], [{"spid": "sp1", "spaik": "AIK1"}])
        self.assertEqual(doc["tee"]["cacert"], [])
        m.rename_sd("sp1", "sd1", "sd1b")
        m.delete_sd("sd4")                # SP stays
        self.assertEqual([e["sdid"] for e in m.dsi()["tee"]["sdlist"]], ["sd1b", "sd2", "sd3"])
        self.assertEqual([s.spid for s in m.sps], ["sp1", "sp2", "sp3"])
        self.assertEqual(m.dsihash(), util.dsi_hash(m.dsi()))

    def test_adopting_a_report(self):
        m = kit.DeviceModel("CERT")
        m.add_sd("sp1", "sd1", aik="AIK1")
        m.add_ta("sp1", "sd1", "A", 3)
        m.add_sd("sp2", "sd2", aik="AIK2")
        t = kit.Tam(pki(), "tam1.orvane.example", tee_cert_pem="CERT")
        t.adopt_dsi(m.dsi())
        self.assertEqual(t.expected_dsi(), m.dsi())
        self.assertEqual(t.check_dsi(m.dsi()), [])
        other = m.dsi()
        other["tee"]["sdlist"][0]["sdid"] = "sdX"
        self.assertTrue(t.check_dsi(other))


class FactoryTest(unittest.TestCase):
    def test_raw_ecdsa(self):
        k = ec.generate_private_key(ec.SECP256R1())
        sig = factory.ecdsa_sign_raw(k, "data")
        self.assertEqual(len(sig), 64)
        self.assertTrue(factory.ecdsa_verify_raw(k.public_key(), "data", sig))
        self.assertFalse(factory.ecdsa_verify_raw(k.public_key(), "datb", sig))
        self.assertFalse(factory.ecdsa_verify_raw(k.public_key(), "data",
                                                  sig[:40] + bytes([sig[40] ^ 1]) + sig[41:]))

    def test_prepare_and_insert_against_a_played_device(self):
        p = pki()
        root = ec.generate_private_key(ec.SECP256R1())
        root_pub = root.public_key().public_bytes(
            serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo).decode()
        verify_key = ec.generate_private_key(ec.SECP256R1())
        session = p.rsa_key("session")
        session_pub = session.public_key().public_bytes(
            serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo).decode()
        seen = []

        def device(request):
            seen.append(request)
            name, value = next(iter(request.items()))
            if name == "TEEKeyPrepareRequest":
                payload = dict(value["payload"], publickey=util.b64u_encode(session_pub))
                sig = factory.ecdsa_sign_raw(root, util.canonical(payload))
                return util.canonical({"TEEKeyPrepareResponse": dict(value, payload=util.b64u_json(payload),
                                                  signature=util.b64u_encode(sig))})
            if name == "InsertTEEKeyRequest":
                ok = factory.ecdsa_verify_raw(verify_key.public_key(), value["payload"],
                                              util.b64u_decode(value["signature"]))
                payload = util.b64u_json_decode(value["payload"])
                plain = jwe_plain(payload["content"], session.private_bytes(
                    serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                    serialization.NoEncryption()))
                good = ok and set(plain) == {"tamrootcrt", "teeprivatekey", "teecrt"}
                receipt = {"fid": "F1", "project": "P", "rid": payload["rid"],
                           "tid": payload["tid"], "status": "pass" if good else "fail"}
                return util.canonical({"InsertTEEKeyResponse": {
                    "payload": util.b64u_json(receipt), "signature": util.b64u_encode(
                        factory.ecdsa_sign_raw(root, util.canonical(receipt)))}})
            return '{"key_status": 1}'

        f = kit.Factory(device, root_pub, p, fid="F1", project="P", signing_key=verify_key)
        got = f.provision()
        self.assertEqual(got.prepare.payload["fid"], "F1")
        self.assertEqual(got.prepare.publickey_pem, session_pub)
        self.assertEqual(got.receipt.status, "pass")
        self.assertEqual(got.key_status, 1)
        self.assertEqual(seen[0], {"TEEKeyPrepareRequest": {"payload": {"fid": "F1",
                                                                        "project": "P"}}})
        # a receipt signed by another key is refused
        other = ec.generate_private_key(ec.SECP256R1())
        receipt = {"status": "pass"}
        bad = util.canonical({"InsertTEEKeyResponse": {
            "payload": util.b64u_json(receipt),
            "signature": util.b64u_encode(factory.ecdsa_sign_raw(other, util.canonical(receipt)))}})
        with self.assertRaises(kit.ProvisioningError):
            factory.check_receipt(bad, root_pub)
        # a bad insert signature is what the knob says
        req = factory.insert_request(session_pub, {"x": 1}, verify_key, bad_signature=True)
        v = req["InsertTEEKeyRequest"]
        self.assertFalse(factory.ecdsa_verify_raw(verify_key.public_key(), v["payload"],
                                                  util.b64u_decode(v["signature"])))

    def test_verification_key_lookup(self):
        tmp = tempfile.mkdtemp(prefix="tamkit-keys-")
        try:
            pub_dir, fix_dir = os.path.join(tmp, "keys"), os.path.join(tmp, "fixtures")
            os.makedirs(pub_dir)
            os.makedirs(fix_dir)
            prod = ec.generate_private_key(ec.SECP256R1())
            devk = ec.generate_private_key(ec.SECP256R1())
            spki = serialization.PublicFormat.SubjectPublicKeyInfo
            for k, pubname, privname in ((prod, "root_verify_prod.pub.der", "a.pem"),
                                         (devk, "root_verify_dev.hex", "b.pem")):
                n = k.public_key().public_numbers()
                raw = n.x.to_bytes(32, "big") + n.y.to_bytes(32, "big")
                with open(os.path.join(pub_dir, pubname), "wb") as f:
                    f.write(raw.hex().encode() if pubname.endswith(".hex") else
                            k.public_key().public_bytes(serialization.Encoding.DER, spki))
                with open(os.path.join(fix_dir, privname), "wb") as f:
                    f.write(k.private_bytes(serialization.Encoding.PEM,
                                            serialization.PrivateFormat.PKCS8,
                                            serialization.NoEncryption()))
            with open(os.path.join(pub_dir, "dev_tamid.txt"), "w") as f:
                f.write("tam.dev.example\n")
            for dev, want in ((False, prod), (True, devk)):
                got = factory.verification_key(dev, pub_dir, fix_dir)
                self.assertEqual(got.private_numbers(), want.private_numbers())
            self.assertEqual(factory.dev_tamid(pub_dir), "tam.dev.example")
            # the tree's own built-in keys have their private halves among the fixtures
            for dev, name in ((False, "root_verify_prod.pub.der"),
                              (True, "root_verify_dev.pub.der")):
                with open(os.path.join(SOURCE, "keys", name), "rb") as f:
                    builtin = serialization.load_der_public_key(f.read())
                self.assertEqual(factory.verification_key(dev).public_key().public_numbers(),
                                 builtin.public_numbers())
        finally:
            shutil.rmtree(tmp)


# -- against a real device ---------------------------------------------------
def host_or_skip():
    try:
        return kit.find_host()
    except kit.DeviceError as exc:
        raise unittest.SkipTest(str(exc))


class _DeviceCase(unittest.TestCase):
    """A fresh device per test."""

    def setUp(self):
        self.host = host_or_skip()
        self.tmp = tempfile.mkdtemp(prefix="tamkit-dev-")
        self.dev = kit.Device(os.path.join(self.tmp, "dev"), host=self.host).init()
        self.pki = pki()

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)


class DeviceInteropTest(_DeviceCase):
    """The kit against quorlan-host: provisioning and device state."""

    def test_provision_then_device_state(self):
        with self.dev.session() as s:
            got = kit.provision(self.dev, self.pki, session=s)
            self.assertEqual(got.key_status, 1)
            self.assertEqual(got.receipt.receipt["status"], "pass")
            self.assertEqual(got.receipt.receipt["fid"], "F0001")
            self.assertEqual(sorted(got.prepare.payload), ["fid", "project", "publickey"])
            tam = kit.Tam(self.pki, "tam1.orvane.example")
            r = tam.get_state(s)
            self.assertTrue(r.signed, r.raw)
            self.assertEqual(sorted(r.content), ["dsi", "nextnonce"])
            self.assertEqual(tam.check_dsi(r.content["dsi"]), [])
            self.assertRegex(r.nextnonce, "^[0-9a-f]{64}$")
            self.assertEqual(r.tbs["status"], "pass")
            self.assertIs(r.tbs["signerreq"], True)

    def test_request_signed_by_jwcrypto_is_accepted(self):
        """A GetDeviceTEEStateRequest whose JWS jwcrypto made (not the kit's signer)."""
        with self.dev.session() as s:
            kit.provision(self.dev, self.pki, session=s)
            tam = kit.Tam(self.pki, "tam1.orvane.example")
            doc = {"GetDeviceTEEStateTBSRequest": {"ver": "2.0", "rid": "jr", "tid": "jt"}}
            j = jws.JWS(util.compact(doc).encode())
            j.add_signature(jwk_of(tam.cred.key_pem), alg="RS256",
                            protected=json.dumps({"alg": "RS256"}),
                            header=json.dumps({"x5c": tam.cred.x5c()}))
            req = {"GetDeviceTEEStateRequest": json.loads(j.serialize())}
            r = tam.open_response(s.send(req), "GetDeviceTEEStateRequest")
            self.assertTrue(r.signed, r.raw)
            self.assertEqual((r.tbs["rid"], r.tbs["tid"]), ("jr", "jt"))
            self.assertEqual(tam.check_dsi(r.dsi), [])

    def test_prepare_signature_and_tampering(self):
        with self.dev.session() as s:
            f = kit.Factory(s.send, self.dev.root_pubkey(), self.pki, fid="F-7", project="P-7")
            prep = f.prepare()
            self.assertTrue(prep.signature_ok)
            self.assertEqual(prep.payload["fid"], "F-7")
            self.assertIn("BEGIN PUBLIC KEY", prep.publickey_pem)
            # the device key is not some other key
            other = ec.generate_private_key(ec.SECP256R1()).public_key()
            with self.assertRaises(kit.ProvisioningError):
                factory.check_prepare_response(f.transcript[-1][1], other)
            # an insert whose signature is broken stores nothing
            bad = factory.insert_request(prep.publickey_pem, factory.insert_content(
                self.pki.root_ca().cert_pem, self.pki.tee().key_pem, self.pki.tee().cert_pem),
                factory.verification_key(False), bad_signature=True)
            answer = util.load_json(s.send(bad))
            self.assertEqual(answer["status"]["error-code"], "ERR_GENERAL_ERROR")
            self.assertEqual(f.check(), 0)
            receipt = f.insert(prep.publickey_pem)
            self.assertEqual(receipt.status, "pass")
            self.assertEqual(f.check(), 1)

    def test_development_provisioning(self):
        tamid = factory.dev_tamid()
        self.assertTrue(tamid)
        with self.dev.session() as s:
            got = kit.provision(self.dev, self.pki, dev=True, session=s)
            self.assertEqual(got.key_status, 1)
            tam = kit.Tam(self.pki, tamid, dev=True)
            r = tam.get_state(s)
            self.assertTrue(r.signed, r.raw)
            self.assertEqual(tam.check_dsi(r.dsi), [])


class SdInteropTest(_DeviceCase):
    """The kit's SD messages and the demo against quorlan-host."""

    def test_sd_conversation_matches_the_model(self):
        with self.dev.session() as s:
            kit.provision(self.dev, self.pki, session=s)
            tam = kit.Tam(self.pki, "tam1.orvane.example")
            tam.get_state(s)
            a = tam.create_sd(s, "sp.a", "sd.1", nextdsi=True)
            self.assertTrue(a.ok, a)
            self.assertIn("BEGIN PUBLIC KEY", a.content["spaik"])
            b = tam.create_sd(s, "sp.a", "sd.2")
            self.assertTrue(b.ok, b)
            self.assertEqual(b.content["spaik"], a.content["spaik"])
            u = tam.update_sd(s, "sp.a", "sd.1", newsdid="sd.1b",
                              spcert=self.pki.sp("sp-extra", "sp.extra"))
            self.assertTrue(u.ok, u)
            d = tam.delete_sd(s, "sd.2")
            self.assertTrue(d.ok, d)
            self.assertEqual(tam.check_dsi(d.dsi), [])
            self.assertEqual([e["sdid"] for e in d.dsi["tee"]["sdlist"]], ["sd.1b"])
            # the delete's own nonce is used up; replaying the delete itself
            # meets the changed state first
            used = tam.history[-1][0]["DeleteSDRequest"]
            used_nonce = json.loads(util.b64u_decode(used["payload"]))[
                "DeleteSDTBSRequest"]["nonce"]
            for req, reason in ((tam.delete_sd_request("sd.1b", nonce=used_nonce),
                                 "ERR_NONCE_MISMATCH"),
                                (tam.history[-1][0], "ERR_DEV_STATE_MISMATCH")):
                with self.subTest(reason=reason):
                    r = tam.open_response(s.send(req), "DeleteSDRequest")
                    self.assertFalse(r.signed)
                    self.assertEqual(r.reason, reason)
            # the current nonce still works
            g = tam.get_state(s)
            self.assertEqual(tam.check_dsi(g.dsi), [])
            d = tam.delete_sd(s, "sd.1b")
            self.assertTrue(d.ok, d)
            self.assertEqual(d.dsi["tee"]["sdlist"], [])
            self.assertEqual(len(d.dsi["tee"]["teeaiklist"]), 1)

    def test_content_wrapping_variants_decrypt_on_the_device(self):
        """jwcrypto-made contents: RSA-OAEP-256 and RSA1_5, "alg" protected or per recipient."""
        with self.dev.session() as s:
            kit.provision(self.dev, self.pki, session=s)
            tam = kit.Tam(self.pki, "tam1.orvane.example")
            tam.get_state(s)
            n = 0
            for alg in ("RSA-OAEP-256", "RSA1_5"):
                for in_header in (False, True):
                    with self.subTest(alg=alg, in_header=in_header):
                        n += 1
                        r = tam.create_sd(s, "sp.w", "sd.w%d" % n, alg=alg,
                                          alg_in_header=in_header)
                        self.assertTrue(r.ok, r)
                        self.assertEqual(r.content["sdid"], "sd.w%d" % n)
        # a new TA run (the database reloaded from its file) reports the same
        with self.dev.session() as s:
            r = tam.get_state(s)
            self.assertEqual(tam.check_dsi(r.dsi), [])
            self.assertEqual(len(r.dsi["tee"]["sdlist"]), 4)

    def test_names_with_escapes_hash_alike(self):
        """The device's text of names with control, non-ASCII and escape
        characters is the kit's: each next request's dsihash is accepted."""
        with self.dev.session() as s:
            kit.provision(self.dev, self.pki, session=s)
            tam = kit.Tam(self.pki, "tam1.orvane.example")
            tam.get_state(s)
            for sdid in ("sd\x1fq", "sd\u2028\x7f", "sd\U0001f600é", "sd\\u001f",
                         'sd"\\/', "sd\t\x08\x0c\r\n"):
                with self.subTest(sdid=sdid):
                    r = tam.create_sd(s, "sp.é", sdid)
                    self.assertTrue(r.ok, r)
            r = tam.get_state(s)
            self.assertEqual(tam.check_dsi(r.dsi), [])
            self.assertTrue(tam.delete_sd(s, "sd\x1fq").ok)

    def cli(self, *args):
        env = dict(os.environ, PYTHONPATH=os.path.join(SOURCE, "tools"))
        proc = subprocess.run(["/usr/bin/python3", "-m", "tam"] + list(args) + [
            "--host", self.host], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            timeout=600)
        return proc, proc.stdout.decode()

    def test_operator_commands(self):
        d = os.path.join(self.tmp, "op")
        steps = [
            (("provision", "--device", d), 0, '"key_status": 1'),
            (("create-sd", "--device", d, "--spid", "sp.op", "--sdid", "sd.a"), 0,
             '"sdid": "sd.a"'),
            (("create-sd", "--device", d, "--spid", "sp.op", "--sdid", "sd.a"), 1,
             "ERR_SD_ALREADY_EXIST"),
            (("update-sd", "--device", d, "--spid", "sp.op", "--sdid", "sd.a",
              "--newsdid", "sd.b"), 0, '"sdid": "sd.b"'),
            (("delete-sd", "--device", d, "--sdid", "sd.a"), 1, "ERR_GENERAL_ERROR"),
            (("delete-sd", "--device", d, "--sdid", "sd.b"), 0, '"sdlist": []'),
            (("state", "--device", d), 0, '"sdlist": []'),
        ]
        for args, rc, text in steps:
            with self.subTest(args=args[:1] + args[3:]):
                proc, out = self.cli(*args)
                self.assertEqual(proc.returncode, rc, out[-2000:] + proc.stderr.decode())
                self.assertIn(text, out)

    def test_demo_command(self):
        proc, out = self.cli("demo", "--device", os.path.join(self.tmp, "demo"))
        self.assertEqual(proc.returncode, 0, out[-3000:] + proc.stderr.decode())
        self.assertIn('"key_status": 1', out)
        self.assertIn("spaik", out)
        self.assertIn("the same as before", out)
        self.assertIn("demo finished", out)


if __name__ == "__main__":
    unittest.main()
