"""The SP kit and the TA side of the TAM kit on their own: ELF images read
back by binutils' readelf, signatures and JWEs checked with cryptography and
jwcrypto, the shape of the three TA requests, and tokens verified with the
token key's public half. No device is needed."""
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("QUORLAN_SOURCE_DIR") or os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "tools"))

from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import padding, rsa  # noqa: E402
from jwcrypto import jwe, jwk, jws  # noqa: E402

import tam as kit  # noqa: E402
from tam import sp, tokens, util  # noqa: E402
from tam.tam import OMIT  # noqa: E402

PKI_DIR = None
ALGS = ["RSA1_5", "RSA-OAEP-256", "A128CBC-HS256"]


def setUpModule():
    global PKI_DIR
    PKI_DIR = tempfile.mkdtemp(prefix="tamkit-sp-")


def tearDownModule():
    shutil.rmtree(PKI_DIR, ignore_errors=True)


def pki():
    return kit.Pki(PKI_DIR)


def readelf(data, *flags):
    with tempfile.NamedTemporaryFile(suffix=".elf") as f:
        f.write(data)
        f.flush()
        out = subprocess.run(["readelf", "-W"] + list(flags) + [f.name], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, check=True)
    return out.stdout.decode()


def decrypt(jwe_obj, key):
    j = jwe.JWE(algs=ALGS)
    j.deserialize(json.dumps(jwe_obj), key=jwk.JWK.from_pem(key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
        serialization.NoEncryption())))
    return j.payload


def header_of(jwe_obj):
    h = util.b64u_json_decode(jwe_obj["protected"])
    h.update(jwe_obj.get("header", {}))
    return h


class ElfImageTest(unittest.TestCase):
    def test_images_of_each_class_and_byte_order_read_back(self):
        signer = pki().sp("sp-elf", "sp.elf")
        for bits, little in ((64, True), (64, False), (32, True), (32, False)):
            with self.subTest(bits=bits, little=little):
                img = sp.make_image(signer, bits=bits, little=little, load_offset=8192,
                                    payload_size=3000)
                self.assertEqual(len(img), 8192 + 3000 + 256)
                elf = img[:-256]
                head = readelf(elf, "-h")
                self.assertIn("ELF%d" % bits, head)
                self.assertIn("little endian" if little else "big endian", head)
                self.assertRegex(head, r"Start of program headers:\s+%d " % (64 if bits == 64
                                                                            else 52))
                loads = re.findall(r"^\s*(\w+)\s+(0x[0-9a-f]+)\s+\S+\s+\S+\s+(0x[0-9a-f]+)",
                                   readelf(elf, "-l"), re.M)
                self.assertEqual([(t, int(o, 16), int(s, 16)) for t, o, s in loads],
                                 [("PHDR", 52 if bits == 32 else 64, 64 if bits == 32 else 112),
                                  ("LOAD", 8192, 3000)])
                self.assertEqual(sp.first_load_offset(img), 8192)
                # The signature covers the loadable segment to the signature.
                signer.public_key.verify(img[-256:], img[8192:-256], padding.PKCS1v15(),
                                         hashes.SHA256())
                self.assertTrue(sp.verify_image(img, signer))
                self.assertFalse(sp.verify_image(img, pki().sp("sp-elf-other", "sp.elf")))

    def test_loadable_entry_after_others_and_a_chosen_size(self):
        signer = pki().sp("sp-elf", "sp.elf")
        elf = sp.build_elf(entries=[(sp.PT_PHDR, 64), (sp.PT_NOTE, 300), (sp.PT_LOAD, 4096)],
                           payload_size=10)
        self.assertEqual(sp.first_load_offset(elf), 4096)
        types = re.findall(r"^\s*(PHDR|NOTE|LOAD)\s", readelf(elf, "-l"), re.M)
        self.assertEqual(types, ["PHDR", "NOTE", "LOAD"])
        img = sp.make_image(signer, size=1 << 20)
        self.assertEqual(len(img), 1 << 20)
        self.assertTrue(sp.verify_image(img, signer))

    def test_broken_images_the_device_must_refuse(self):
        self.assertIsNone(sp.first_load_offset(sp.build_elf(magic=b"\x7fELG")))
        self.assertIsNone(sp.first_load_offset(sp.build_elf(entries=[(sp.PT_PHDR, 64)])))
        # An entry count beyond the table's bytes, and a file cut inside its header.
        short = sp.build_elf(entries=[(sp.PT_PHDR, 64)], load_offset=120, payload_size=0,
                             phnum=40)
        self.assertIsNone(sp.first_load_offset(short))
        self.assertIsNone(sp.first_load_offset(sp.build_elf()[:40]))
        with self.assertRaises(sp.ImageError):
            sp.sign_image(sp.build_elf(entries=[(sp.PT_PHDR, 64)]), pki().sp("sp-elf", "sp.elf"))


class ImageJweTest(unittest.TestCase):
    def setUp(self):
        self.aik = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        self.spaik = self.aik.public_key().public_bytes(
            serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo).decode()
        self.image = sp.make_image(pki().sp("sp-elf", "sp.elf"), payload_size=5000)

    def test_each_wrapping_decrypts_to_the_image(self):
        cases = [({}, "RSA-OAEP-256", True), ({"alg": "RSA1_5"}, "RSA1_5", True),
                 ({"alg_in_header": True}, "RSA-OAEP-256", False)]
        for kw, alg, protected in cases:
            with self.subTest(**kw):
                obj = sp.encrypt_image(self.image, self.spaik, **kw)
                self.assertEqual(header_of(obj), {"alg": alg, "enc": "A128CBC-HS256"})
                self.assertEqual("alg" in util.b64u_json_decode(obj["protected"]), protected)
                self.assertEqual(decrypt(obj, self.aik), self.image)

    def test_no_alg_anywhere_is_rsa1_5(self):
        obj = sp.encrypt_image(self.image, self.spaik, no_alg=True)
        self.assertEqual(header_of(obj), {"enc": "A128CBC-HS256"})
        self.assertNotIn("header", obj)
        obj["header"] = {"alg": "RSA1_5"}
        self.assertEqual(decrypt(obj, self.aik), self.image)

    def test_ta_hash(self):
        self.assertEqual(util.b64u_decode(sp.ta_hash(self.image)),
                         hashlib.sha256(self.image).digest())
        self.assertEqual(sp.ta_info(digest=bytes(32)), {"ta_hash": util.b64u_encode(bytes(32)),
                                                        "alg": "BASE64_OVER_SHA256"})


class TaRequestTest(unittest.TestCase):
    def setUp(self):
        self.pki = pki()
        self.tam = kit.Tam(self.pki, "tam1.orvane.example")
        self.aik = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        spaik = self.aik.public_key().public_bytes(
            serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo).decode()
        self.tam.model.add_sd("sp1", "sd1", aik=spaik)
        self.image = sp.make_image(self.pki.sp("sp-sp1", "sp1"), payload_size=2000)

    def opened(self, req):
        name = next(iter(req))
        outer = req[name]
        jws_obj = {k: outer[k] for k in ("payload", "protected", "signature")}
        j = jws.JWS()
        j.deserialize(json.dumps(jws_obj))
        j.verify(jwk.JWK.from_pem(self.tam.cred.public_pem.encode()), alg="RS256")
        tbs = next(iter(json.loads(j.payload).values()))
        content = json.loads(decrypt(tbs["content"], self.pki.tee().key))
        return name, outer, tbs, content

    def test_standard_install_carries_the_image_in_the_signed_request(self):
        req = self.tam.install_ta_request("sp1", "sd1", "ta1", self.image, taver=3)
        name, outer, tbs, content = self.opened(req)
        self.assertEqual(name, "InstallTARequest")
        self.assertEqual(outer["ext_info"], {"ta_bin_mode": "STANDARD"})
        self.assertNotIn("encrypted_ta_bin", outer)
        self.assertEqual(decrypt(tbs["encrypted_ta_bin"], self.aik), self.image)
        self.assertEqual(content, {"did": self.tam.did, "tsmid": "tam1.orvane.example",
                                   "spid": "sp1", "sdid": "sd1", "taid": "ta1", "taver": 3})
        self.assertEqual(tbs["dsihash"], self.tam.expected_dsihash())

    def test_nested_update_carries_the_image_beside_and_its_digest_inside(self):
        req = self.tam.update_ta_request("sp1", "sd1", "ta1", self.image, taver=4, nested=True,
                                         spcert=self.pki.sp("sp-sp1", "sp1"))
        name, outer, tbs, content = self.opened(req)
        self.assertEqual(name, "UpdateTARequest")
        self.assertEqual(outer["ext_info"], {"ta_bin_mode": "NESTED"})
        self.assertNotIn("encrypted_ta_bin", tbs)
        self.assertEqual(decrypt(outer["encrypted_ta_bin"], self.aik), self.image)
        self.assertEqual(content["ta_info"], {"ta_hash": sp.ta_hash(self.image),
                                              "alg": "BASE64_OVER_SHA256"})
        self.assertEqual(content["taver"], 4)
        self.assertTrue(content["spcert"].startswith("-----BEGIN CERTIFICATE-----"))

    def test_knobs_leave_out_mode_image_and_members(self):
        req = self.tam.install_ta_request("sp1", "sd1", "ta1", self.image, mode=None,
                                          encrypted=OMIT, content_omit=("taid",))
        _, outer, tbs, content = self.opened(req)
        self.assertNotIn("ext_info", outer)
        self.assertNotIn("encrypted_ta_bin", tbs)
        self.assertNotIn("taid", content)
        req = self.tam.delete_ta_request("sp1", "sd1", "ta1")
        name, outer, tbs, content = self.opened(req)
        self.assertEqual(name, "DeleteTARequest")
        self.assertEqual(sorted(content), ["did", "sdid", "spid", "taid", "tsmid"])

    def test_a_ta_response_with_more_than_the_common_content_is_refused(self):
        tee = self.pki.tee()
        tam_pub = self.tam.cred.public_pem
        for extra, ok in (({}, True), ({"taid": "ta1"}, False)):
            content = dict({"status": "pass", "did": self.tam.did, "nextnonce": "ab" * 32},
                           **extra)
            tbs = {"InstallTATBSResponse": {"ver": "2.0", "rid": "r", "tid": "t",
                                            "content": kit.encrypt_to(tam_pub, content)}}
            signer = kit.Tam(self.pki, "x", credential=tee)
            text = json.dumps({"InstallTAResponse": signer.sign(tbs)})
            with self.subTest(extra=extra):
                if ok:
                    r = self.tam.open_response(text, "InstallTARequest")
                    self.assertTrue(r.ok)
                else:
                    with self.assertRaises(kit.ResponseError):
                        self.tam.open_response(text, "InstallTARequest")


class TokenTest(unittest.TestCase):
    def test_tokens_verify_with_the_built_in_public_key(self):
        issuer = tokens.TokenIssuer()
        token = issuer.issue("00000000000000a1", sub="wallet")
        self.assertEqual(token.count("."), 2)
        with open(os.path.join(SOURCE, "keys", "token_key.pub.pem"), "rb") as f:
            pub = jwk.JWK.from_pem(f.read())
        j = jws.JWS()
        j.deserialize(token)
        j.verify(pub, alg="RS256")
        claims = json.loads(j.payload)
        self.assertEqual(claims["cpuid"], "00000000000000a1")
        self.assertEqual(claims["sub"], "wallet")
        self.assertEqual(tokens.token_request(token), {"VerifyAuthTokenRequest": {"token": token}})

    def test_response_check_wants_status_first(self):
        r = tokens.check_token_response('{"status": {"result": "pass"}, "payload": {"cpuid": "1"}}')
        self.assertTrue(r.ok)
        self.assertEqual(r.claims, {"cpuid": "1"})
        with self.assertRaises(kit.KitError):
            tokens.check_token_response('{"payload": {"cpuid": "1"}, "status": {"result": "pass"}}')
        r = tokens.check_token_response(
            '{"status": {"result": "fail", "error-code": "ERR_GENERAL_ERROR"}}')
        self.assertFalse(r.ok)
        self.assertEqual(r.error_code, "ERR_GENERAL_ERROR")


if __name__ == "__main__":
    unittest.main()
