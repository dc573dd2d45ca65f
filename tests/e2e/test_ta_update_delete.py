"""Updating TAs through "UpdateTARequest" (the version of the stored image
is recorded; a refused update keeps the installed binary and version) and
removing them through "DeleteTARequest" (binary, personal-data companion and
record)."""
import unittest

from ta_common import OMIT, SDID, SPID, TaCase
from tam.factory import encrypt_to

MODES = (("standard", False), ("nested", True))


class UpdateTest(TaCase):
    def setUp(self):
        super().setUp()
        self.v5 = self.image(seed=5)
        self.assertSigned(self.install("ta1", self.v5, 5), "pass")

    def test_update_in_each_mode_records_the_new_version(self):
        for taver, (mode, nested) in ((6, MODES[0]), (4, MODES[1])):
            with self.subTest(mode):
                image = self.image(payload_size=5000 + taver, seed=taver)
                r = self.update("ta1", image, taver, nested=nested, nextdsi=True)
                self.assertSigned(r, "pass")
                self.assertEqual(sorted(r.content), ["did", "dsi", "nextnonce", "status"])
                self.assertEqual(self.talist(self.assertState(r)), [("ta1", taver)])
                self.assertEqual(self.recorded(), [("ta1", taver)])
                self.assertServed("ta1", image)
        self.restart()
        self.assertEqual(self.talist(self.assertState()), [("ta1", 4)])

    def test_a_refused_update_keeps_the_binary_and_the_version(self):
        r2 = self.tam.create_sd(self.send, "sp2", "sd9", spcert=self.pki.sp("sp-sp2", "sp2"))
        self.assertSigned(r2, "pass")
        stranger = self.pki.sp("sp-stranger", "x")
        cases = [
            ("signed by a stranger", dict(image=self.image(stranger, seed=6)),
             "verify ta bin fail"),
            ("encrypted to another SP's key", dict(spaik=self.tam.spaik("sp2")),
             "Decrypt ta fail"),
            ("nested, another image's digest", dict(nested=True, ta_info={
                "ta_hash": "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAE",
                "alg": "BASE64_OVER_SHA256"}), "verify ta hash fail"),
            ("no image in the signed request", dict(encrypted=OMIT), None),
            ("nested, no image beside the signature", dict(nested=True, encrypted=OMIT), None),
            ("nested, mode text only", dict(mode="NESTED"), None),
        ]
        for name, kw, line in cases:
            with self.subTest(name):
                image = kw.pop("image", self.image(seed=6))
                r = self.update("ta1", image, 6, **kw)
                self.assertSigned(r, "fail", "ERR_GENERAL_ERROR")
                log = r.err_log.replace("\n", "")
                nested = kw.get("nested") or kw.get("mode") == "NESTED"
                self.assertIn("update %s ta bin fail" % ("nested" if nested else "standard"),
                              log)
                if line:
                    self.assertIn(line, log)
                self.assertEqual(self.talist(), [("ta1", 5)])
                self.assertEqual(self.recorded(), [("ta1", 5)])
                self.assertServed("ta1", self.v5)

    def test_update_content_checks(self):
        r = self.update("ta1", self.image(seed=6), 6, spcert="not a certificate")
        self.assertSigned(r, "fail", "ERR_SPCERT_INVALID")
        self.assertIn("verify install ta content fail", r.err_log.replace("\n", ""))
        r = self.update("ta1", self.image(seed=6), 6, tsmid="tam9.orvane.example")
        self.assertSigned(r, "fail", "ERR_REQUEST_INVALID")
        self.assertEqual(self.talist(), [("ta1", 5)])


class DeleteTest(TaCase):
    def test_delete_removes_binary_companion_and_record(self):
        image = self.image()
        self.assertSigned(self.install("ta1", image, 2), "pass")
        self.assertSigned(self.install("ta2", self.image(seed=2), 1, nested=True), "pass")
        self.end_session()
        self.fs.write("ta1_pd", b"personal data of ta1")
        self.start_session()
        r = self.delete("ta1", nextdsi=True)
        self.assertSigned(r, "pass")
        self.assertEqual(sorted(r.content), ["did", "dsi", "nextnonce", "status"])
        self.assertEqual(self.talist(self.assertState(r)), [("ta2", 1)])
        self.assertFalse(self.fs.exists("ta1"))
        self.assertFalse(self.fs.exists("ta1_pd"))
        self.assertTrue(self.fs.exists("ta2"))
        self.assertEqual(self.recorded(), [("ta2", 1)])
        self.assertNotServed("ta1")
        self.restart()
        self.assertEqual(self.talist(self.assertState()), [("ta2", 1)])

    def test_deleting_what_is_not_recorded(self):
        image = self.image()
        self.assertSigned(self.install("ta1", image), "pass")
        self.end_session()
        self.fs.write("loose", b"a file no TA record names")
        files = self.store_contents()
        self.start_session()
        cases = [("an unknown TA", "ta9", {}),
                 ("a file that is not a TA", "loose", {}),
                 ("the TA under another SD", "ta1", {"content_extra": {"sdid": "sd.other"}}),
                 ("the TA under another SP", "ta1", {"content_extra": {"spid": "sp.other"}}),
                 ("no taid", "ta1", {"content_omit": ("taid",)})]
        for name, taid, kw in cases:
            with self.subTest(name):
                r = self.delete(taid, **kw)
                self.assertSigned(r, "fail", "ERR_GENERAL_ERROR")
                self.assertIn("delete ta fail", r.err_log.replace("\n", ""))
        self.end_session()
        self.assertEqual(self.store_contents(), files)
        self.start_session()
        self.assertServed("ta1", image)

    def test_delete_content_checks(self):
        self.assertSigned(self.install("ta1", self.image()), "pass")
        other = self.pki.rsa_key("not-the-tee")
        req = self.tam.delete_ta_request(SPID, SDID, "ta1",
                                         content_jwe=encrypt_to(other.public_key(), {}))
        r = self.tam.exchange(self.send, req)
        self.assertDefaultError(r, "ERR_COMPOSE_MESSAGE_ERROR")
        self.assertIn("Decrypt content fail", self.log())
        r = self.delete("ta1", did="another-device")
        self.assertSigned(r, "fail", "ERR_REQUEST_INVALID")
        self.assertIn("verify delete ta content fail", r.err_log.replace("\n", ""))
        self.assertEqual(self.talist(), [("ta1", 1)])
        self.assertTrue(self.fs.exists("ta1"))


if __name__ == "__main__":
    unittest.main()
