"""Creating security domains through "CreateSDRequest": the SD, its SP
certificate and the SP's attestation identity key, the checks of the
content, and what the device state and the database file hold afterwards."""
import unittest

from cryptography.hazmat.primitives import serialization

from sd_common import OMIT, SdTestCase, read_database
from tam.sd_extra import FileStore
from tam.tam import spcert_name


def public_key_of(pem):
    return serialization.load_pem_public_key(pem.encode("ascii"))


class CreateSdTest(SdTestCase):
    def test_create_answers_sdid_and_spaik_and_records_everything(self):
        r = self.send("create_sd", "sp1", "sd1", nextdsi=True)
        self.assertSigned(r, "pass")
        self.assertEqual(r.content["sdid"], "sd1")
        key = public_key_of(r.content["spaik"])
        self.assertEqual(key.key_size, 2048)
        self.assertEqual(key.public_numbers().e, 65537)
        self.assertTrue(r.content["spaik"].startswith("-----BEGIN PUBLIC KEY-----\n"))
        self.assertEqual(sorted(r.content), ["did", "dsi", "nextnonce", "sdid", "spaik", "status"])
        self.assertState(r)
        # The SP certificate is kept as its PEM text with the NUL, under its hash.
        cert = self.pki.sp("sp-sp1", "sp1")
        fs = FileStore(self.dev)
        self.assertEqual(fs.read(spcert_name(cert.cert_pem)), cert.cert_pem.encode() + b"\0")
        # The AIK's private half: PEM text and one NUL, matching "spaik".
        aik = fs.read("sp1")
        self.assertEqual(aik[-1:], b"\0")
        self.assertNotIn(b"\0", aik[:-1])
        private = serialization.load_pem_private_key(aik[:-1], password=None)
        self.assertEqual(private.public_key().public_numbers(), key.public_numbers())
        self.assertReloaded()

    def test_creating_again_fails_with_sdid_and_spaik(self):
        first = self.send("create_sd", "sp1", "sd1")
        self.assertSigned(first, "pass")
        again = self.send("create_sd", "sp1", "sd1", nextdsi=True)
        self.assertSigned(again, "fail", "ERR_SD_ALREADY_EXIST")
        self.assertEqual(again.content["sdid"], "sd1")
        self.assertEqual(again.content["spaik"], first.content["spaik"])
        self.assertTrue(self.err_log_has(again, "VerifyCreateSDRequest"))
        self.assertTrue(self.err_log_has(again, "sd is already exist"))
        self.assertTrue(self.log_has("OTrPHandleCreateSDRequest"))
        self.assertState(again)
        self.assertEqual(len(read_database(self.dev)[0].sps[0].sds[0].spcerts), 1)

    def test_second_sd_of_an_sp_reuses_its_aik(self):
        fs = FileStore(self.dev)
        r1 = self.send("create_sd", "sp1", "sd1")
        aik_file = fs.read("sp1")
        r2 = self.send("create_sd", "sp1", "sd2", spcert=self.pki.sp("sp1-b", "sp1"), nextdsi=True)
        self.assertSigned(r2, "pass")
        self.assertEqual(r2.content["spaik"], r1.content["spaik"])
        self.assertEqual(fs.read("sp1"), aik_file)
        self.assertState(r2)
        # Another SP gets a key of its own, listed after the first.
        r3 = self.send("create_sd", "sp2", "sd3")
        self.assertSigned(r3, "pass")
        self.assertNotEqual(r3.content["spaik"], r1.content["spaik"])
        self.assertEqual([a["spid"] for a in r3.dsi["tee"]["teeaiklist"]], ["sp1", "sp2"])
        self.assertEqual([(s["spid"], s["sdid"]) for s in r3.dsi["tee"]["sdlist"]],
                         [("sp1", "sd1"), ("sp1", "sd2"), ("sp2", "sd3")])
        self.assertState(r3)
        self.assertReloaded()

    def test_spcert_that_is_not_a_certificate(self):
        self.assertSigned(self.send("create_sd", "sp1", "sd1"), "pass")
        cases = [
            ("not PEM", "sp1", "sd2", "this is not a certificate"),
            ("PEM armour around junk", "sp1", "sd2",
             "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"),
            ("missing", "sp1", "sd2", OMIT),
            ("the existing SD: existence is not checked", "sp1", "sd1", "junk"),
            ("a new SP", "sp-new", "sd9", "junk"),
        ]
        for what, spid, sdid, spcert in cases:
            with self.subTest(what):
                r = self.send("create_sd", spid, sdid, spcert=spcert, nextdsi=True)
                self.assertSigned(r, "fail", "ERR_SPCERT_INVALID")
                self.assertTrue(self.err_log_has(r, "verify spcert fail"))
                self.assertFalse(self.err_log_has(r, "sd is already exist"))
                self.assertEqual(r.content["sdid"], sdid)
                self.assertEqual("spaik" in r.content, spid == "sp1")
                self.assertState(r)

    def test_spcert_that_is_not_a_string(self):
        r = self.send("create_sd", "sp1", "sd1", content_extra={"spcert": 5})
        self.assertSigned(r, "fail", "ERR_SPCERT_INVALID")
        self.assertState()

    def test_without_spid_the_operation_fails(self):
        r = self.send("create_sd", "sp1", "sd1", content_omit=("spid",), nextdsi=True)
        self.assertSigned(r, "fail", "ERR_GENERAL_ERROR")
        self.assertEqual(r.content["sdid"], "sd1")
        self.assertNotIn("spaik", r.content)
        self.assertTrue(self.err_log_has(r, "create sd fail, sd = sd1, spid = NULL"))
        self.assertTrue(self.err_log_has(r, "OTrPHandleCreateSDRequest"))
        self.assertState(r)
        self.assertEqual(read_database(self.dev), [])

    def test_identifiers_the_database_refuses(self):
        cases = [
            ("SD identifier of 48 characters", "sp1", "d" * 48),
            ("SP identifier that is a path", "../sp1", "sd1"),
            ("SP identifier naming the database file", "sd_data_base", "sd1"),
            ("empty SP identifier", "", "sd1"),
        ]
        fs = FileStore(self.dev)
        before = sorted(fs.names())
        for what, spid, sdid in cases:
            with self.subTest(what):
                r = self.send("create_sd", spid, sdid, spcert=self.pki.sp("sp-sp1", "sp1"),
                              nextdsi=True)
                self.assertSigned(r, "fail", "ERR_GENERAL_ERROR")
                self.assertTrue(self.err_log_has(r, "create sd fail"))
                self.assertState(r)
        # Nothing but the database file itself (and the nonce) was written.
        self.assertEqual(sorted(set(fs.names()) - {"sd_data_base", "nonce"}),
                         sorted(set(before) - {"sd_data_base", "nonce"}))
        self.assertEqual(read_database(self.dev), [])
        # A 47-character SD identifier is fine.
        r = self.send("create_sd", "sp1", "d" * 47)
        self.assertSigned(r, "pass")
        self.assertState()

    def test_an_sp_name_another_tam_uses(self):
        # The SP's AIK file is named after the SP: a second TAM's SP of the
        # same name must not replace the first one's key.
        r = self.send("create_sd", "sp1", "sd1")
        self.assertSigned(r, "pass")
        fs = FileStore(self.dev)
        aik = fs.read("sp1")
        other = self.other_tam()
        r2 = self.send("create_sd", "sp1", "sd2", tam=other, nextdsi=True)
        self.assertSigned(r2, "fail", "ERR_GENERAL_ERROR")
        self.assertNotIn("spaik", r2.content)
        self.assertEqual(other.check_dsi(r2.dsi), [])
        self.assertEqual(fs.read("sp1"), aik)
        self.assertState(tams=[self.tam, other])
        self.assertReloaded(tams=[self.tam, other])

    def test_missing_tbs_request(self):
        cases = [("no TBS member", None), ("TBS under another name", "UpdateSDTBSRequest")]
        for what, tbs_name in cases:
            with self.subTest(what):
                r = self.send("create_sd", "sp1", "sd1", tbs_name=tbs_name)
                self.assertDefaultError(r, "ERR_COMPOSE_MESSAGE_ERROR")
                self.assertNotIn("ver", r.raw)
                self.assertTrue(self.err_log_has(r, "get tbs request fail"))
                self.assertTrue(self.err_log_has(r, "ComposeCreateSDResponse"))
                self.assertTrue(self.err_log_has(r, "args is invalid."))
        self.assertEqual(read_database(self.dev), [])
        # The nonce was not used up: the next correct request passes.
        self.assertSigned(self.send("create_sd", "sp1", "sd1"), "pass")

    def test_did_is_checked_before_the_certificate(self):
        r = self.send("create_sd", "sp1", "sd1", spcert="junk", did="A" * 43, nextdsi=True)
        self.assertSigned(r, "fail", "ERR_REQUEST_INVALID")
        self.assertFalse(self.err_log_has(r, "verify spcert fail"))
        self.assertState(r)


if __name__ == "__main__":
    unittest.main()
