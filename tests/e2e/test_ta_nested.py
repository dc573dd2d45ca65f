"""The digest of nested mode: the signed content's "ta_info" names the
image's SHA-256, and only a digest of zero bytes (at most 32 of them) means
that none is given."""
import hashlib
import unittest

from ta_common import OMIT, TaCase, sp
from tam.util import b64u_encode


class NestedDigestTest(TaCase):
    def test_digest_rules(self):
        image = self.image()
        digest = hashlib.sha256(image).digest()
        other = hashlib.sha256(b"another image").digest()
        cases = [
            # name, "ta_info", accepted, log lines of a refusal
            ("the image's digest", sp.ta_info(image), True, ()),
            ("32 zero bytes: no digest given", sp.ta_info(digest=bytes(32)), True, ()),
            ("16 zero bytes: no digest given", sp.ta_info(digest=bytes(16)), True, ()),
            ("an empty digest: none given", sp.ta_info(digest=""), True, ()),
            ("zero bytes and no alg", sp.ta_info(digest=bytes(32), alg=None), True, ()),
            ("a longer alg text that begins with the name",
             sp.ta_info(image, alg="BASE64_OVER_SHA256+"), True, ()),
            ("another image's digest", sp.ta_info(digest=other), False,
             ("otrp_verify_ta_hash", "verify ta hash fail")),
            ("20 bytes of the digest", sp.ta_info(digest=digest[:20]), False,
             ("verify ta hash fail",)),
            ("33 bytes", sp.ta_info(digest=digest + b"\0"), False, ("verify ta hash fail",)),
            ("33 zero bytes", sp.ta_info(digest=bytes(33)), False, ("verify ta hash fail",)),
            ("another digest algorithm", sp.ta_info(image, alg="BASE64_OVER_SHA1"), False,
             ("hash alg BASE64_OVER_SHA1 is not supported", "verify ta hash fail")),
            ("no alg with a digest", sp.ta_info(image, alg=None), False, ("verify ta hash fail",)),
            ("a digest that is not base64url", {"ta_hash": "not*base64", "alg": sp.HASH_ALG},
             False, ("b64 dec fail", "verify ta hash fail")),
            ("no ta_hash", {"alg": sp.HASH_ALG}, False,
             ("key object ta_hash is NULL", "verify ta hash fail")),
            ("no ta_info", OMIT, False, ("verify ta hash fail",)),
        ]
        for i, (name, info, accepted, lines) in enumerate(cases):
            with self.subTest(name):
                taid = "ta%d" % i
                r = self.install(taid, image, nested=True, ta_info=info)
                if accepted:
                    self.assertSigned(r, "pass")
                    self.assertEqual(self.fs.read(taid), image)
                else:
                    self.assertSigned(r, "fail", "ERR_TA_INVALID")
                    log = r.err_log.replace("\n", "")
                    for line in lines + ("install nested ta bin fail",):
                        self.assertIn(line, log)
                    self.assertFalse(self.fs.exists(taid))
        self.assertServed("ta1", image)

    def test_the_digest_covers_the_image_not_the_request(self):
        # Zero bytes skip the digest; the signature is still checked.
        bad = self.image(self.pki.sp("sp-stranger", "x"))
        r = self.install("ta1", bad, nested=True, ta_info=sp.ta_info(digest=bytes(32)))
        self.assertSigned(r, "fail", "ERR_TA_INVALID")
        self.assertIn("verify ta bin fail", r.err_log.replace("\n", ""))
        # A digest in standard mode is not looked at.
        image = self.image()
        r = self.install("ta2", image, ta_info=sp.ta_info(digest=b64u_encode(bytes(31) + b"x")))
        self.assertSigned(r, "pass")


if __name__ == "__main__":
    unittest.main()
