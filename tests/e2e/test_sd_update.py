"""Changing security domains through "UpdateeSDRequest": renaming, adding
and removing SP certificates (in that order, the certificate changes
addressing the new name), the SD that must exist, partial failures, and what
the device state and the database file hold afterwards."""
import json
import unittest

from sd_common import OMIT, SdTestCase, read_database
from tam.sd_extra import FileStore
from tam.tam import Tam, spcert_name
from tam.util import b64u_encode


class UpdateSdTest(SdTestCase):
    def setUp(self):
        super().setUp()
        self.cert1 = self.pki.sp("sp-sp1", "sp1")
        self.cert2 = self.pki.sp("sp1-second", "sp1")
        r = self.send("create_sd", "sp1", "sd1", spcert=self.cert1)
        self.assertSigned(r, "pass")
        self.spaik = r.content["spaik"]
        self.fs = FileStore(self.dev)

    def certs_of(self, sdid):
        sd = next(d for d in read_database(self.dev)[0].sps[0].sds if d.name == sdid)
        return sd.spcerts

    def test_rename(self):
        r = self.send("update_sd", "sp1", "sd1", newsdid="sd1-renamed", nextdsi=True)
        self.assertSigned(r, "pass")
        self.assertEqual(r.content["spaik"], self.spaik)
        self.assertNotIn("sdid", r.content)
        self.assertEqual([s["sdid"] for s in r.dsi["tee"]["sdlist"]], ["sd1-renamed"])
        self.assertState(r)
        self.assertReloaded()
        # The old name is gone: updating it is refused.
        r = self.send("update_sd", "sp1", "sd1", newsdid="x")
        self.assertSigned(r, "fail", "ERR_SD_NOT_FOUND")

    def test_add_and_remove_certificates(self):
        der = self.cert2.cert_der
        r = self.send("update_sd", "sp1", "sd1", spcert=self.cert2, nextdsi=True)
        self.assertSigned(r, "pass")
        # The decoded bytes are kept as they are, named by their hash.
        self.assertEqual(self.certs_of("sd1"), [spcert_name(self.cert1.cert_pem), spcert_name(der)])
        self.assertEqual(self.fs.read(spcert_name(der)), der)
        self.assertState(r)

        old = spcert_name(self.cert1.cert_pem)
        r = self.send("update_sd", "sp1", "sd1", deloldspcert=old)
        self.assertSigned(r, "pass")
        self.assertEqual(self.certs_of("sd1"), [spcert_name(der)])
        self.assertFalse(self.fs.exists(old))
        self.assertState(r)
        self.assertReloaded()

    def test_removing_a_certificate_another_sd_holds_keeps_its_file(self):
        # Both SDs hold the same certificate, so one file serves both.
        self.assertSigned(self.send("create_sd", "sp1", "sd2", spcert=self.cert1), "pass")
        name = spcert_name(self.cert1.cert_pem)
        r = self.send("update_sd", "sp1", "sd1", deloldspcert=name, nextdsi=True)
        self.assertSigned(r, "pass")
        self.assertEqual(self.certs_of("sd1"), [])
        self.assertEqual(self.certs_of("sd2"), [name])
        self.assertTrue(self.fs.exists(name))
        self.assertState(r)
        self.assertReloaded()
        # Once the last SD holding it lets it go, the file goes too.
        r = self.send("update_sd", "sp1", "sd2", deloldspcert=name)
        self.assertSigned(r, "pass")
        self.assertEqual(self.certs_of("sd2"), [])
        self.assertFalse(self.fs.exists(name))
        self.assertState()

    def test_rename_then_certificate_changes_address_the_new_name(self):
        old = spcert_name(self.cert1.cert_pem)
        r = self.send("update_sd", "sp1", "sd1", newsdid="sdB", spcert=self.cert2, deloldspcert=old,
                      nextdsi=True)
        self.assertSigned(r, "pass")
        self.assertEqual(self.certs_of("sdB"), [spcert_name(self.cert2.cert_der)])
        self.assertState(r)
        self.assertReloaded()

    def test_adding_and_removing_the_same_certificate_in_one_request(self):
        pem_bytes = self.cert2.cert_pem.encode() + b"\0"
        changes = {"spcert": b64u_encode(pem_bytes), "deloldspcert": spcert_name(self.cert2.cert_pem)}
        r = self.send("update_sd", "sp1", "sd1", changes=changes)
        self.assertSigned(r, "pass")
        self.assertEqual(self.certs_of("sd1"), [spcert_name(self.cert1.cert_pem)])
        self.assertState()

    def test_changes_asking_for_nothing(self):
        image = self.fs.read("sd_data_base")
        r = self.send("update_sd", "sp1", "sd1", changes={}, nextdsi=True)
        self.assertSigned(r, "pass")
        self.assertEqual(self.fs.read("sd_data_base"), image)
        self.assertState(r)

    def test_unknown_sd(self):
        other = self.other_tam()
        self.assertSigned(self.send("create_sd", "sp9", "theirs", tam=other), "pass")
        cases = [
            ("unknown SD name", "sp1", "nosuch"),
            ("unknown SP", "nosuch-sp", "sd1"),
            ("an SD of another TAM", "sp9", "theirs"),
        ]
        for what, spid, sdid in cases:
            with self.subTest(what):
                r = self.send("update_sd", spid, sdid, newsdid="stolen", spcert=self.cert2,
                              nextdsi=True)
                self.assertSigned(r, "fail", "ERR_SD_NOT_FOUND")
                self.assertTrue(self.err_log_has(r, "VerifyUpdateSDContent"))
                self.assertTrue(self.err_log_has(r, "sd is not exist"))
                self.assertTrue(self.err_log_has(r, "verify content fail"))
                self.assertFalse(self.fs.exists(spcert_name(self.cert2.cert_der)))
                self.assertState(r, tams=[self.tam, other])
        for what, member in [("no spid", "spid"), ("no sdid", "sdid")]:
            with self.subTest(what):
                r = self.send("update_sd", "sp1", "sd1", newsdid="x", content_omit=(member,))
                self.assertSigned(r, "fail", "ERR_SD_NOT_FOUND")
        self.assertReloaded(tams=[self.tam, other])

    def test_failed_changes_keep_the_earlier_ones(self):
        # A rename that succeeded stays when the certificate after it fails.
        r = self.send("update_sd", "sp1", "sd1", nextdsi=True,
                      changes={"newsdid": "sdR", "spcert": "not*base64url"})
        self.assertSigned(r, "fail", "ERR_GENERAL_ERROR")
        self.assertTrue(self.err_log_has(r, "b64 dec fail"))
        self.assertTrue(self.err_log_has(r, "update sd fail"))
        self.tam.model.rename_sd("sp1", "sd1", "sdR")
        self.assertState(r)
        self.assertEqual(self.certs_of("sdR"), [spcert_name(self.cert1.cert_pem)])

        cases = [
            ("bad base64url", {"spcert": "a"}, "b64 dec fail"),
            ("spcert not a string", {"spcert": 7}, "b64 dec fail"),
            ("removing a certificate the SD does not hold",
             {"deloldspcert": spcert_name(self.cert2.cert_der)}, "delte spcert fail"),
            ("removing by a name that is not a string", {"deloldspcert": 1}, "delte spcert fail"),
            ("new name not a string", {"newsdid": 3}, "new sd name fail, new sd: NULL, old sd: sdR"),
            ("new name too long", {"newsdid": "n" * 48}, "new sd name fail"),
        ]
        for what, changes, log in cases:
            with self.subTest(what):
                r = self.send("update_sd", "sp1", "sdR", changes=changes)
                self.assertSigned(r, "fail", "ERR_GENERAL_ERROR")
                self.assertTrue(self.err_log_has(r, log), r.err_log)
                self.assertEqual(self.certs_of("sdR"), [spcert_name(self.cert1.cert_pem)])
                self.assertState()
        self.assertReloaded()

    def test_rename_onto_a_sibling_is_refused(self):
        self.assertSigned(self.send("create_sd", "sp1", "sd2", spcert=self.cert2), "pass")
        r = self.send("update_sd", "sp1", "sd1", newsdid="sd2", nextdsi=True)
        self.assertSigned(r, "fail", "ERR_GENERAL_ERROR")
        self.assertTrue(self.err_log_has(r, "new sd name fail, new sd: sd2, old sd: sd1"))
        self.assertState(r)
        self.assertReloaded()

    def test_changes_that_are_not_an_object_ask_for_nothing(self):
        image = self.fs.read("sd_data_base")
        for changes in (["newsdid", "x"], "newsdid", 7):
            with self.subTest(changes=changes):
                r = self.send("update_sd", "sp1", "sd1", changes=changes)
                self.assertSigned(r, "pass")
                self.assertEqual(self.fs.read("sd_data_base"), image)
                self.assertState()

    def test_members_the_operation_needs(self):
        cases = [("no changes", {"content_omit": ("changes",)}),
                 ("no tsmid", {"tsmid": None})]
        for what, kw in cases:
            with self.subTest(what):
                r = self.send("update_sd", "sp1", "sd1", **kw)
                self.assertSigned(r, "fail", "ERR_GENERAL_ERROR" if what != "no tsmid"
                                  else "ERR_REQUEST_INVALID")
                self.assertState()

    def test_missing_tbs_request_is_a_general_error(self):
        r = self.send("update_sd", "sp1", "sd1", newsdid="x", tbs_name="CreateSDTBSRequest")
        self.assertDefaultError(r, "ERR_GENERAL_ERROR")
        self.assertTrue(self.err_log_has(r, "get tbs request fail"))
        self.assertState()

    def test_update_sd_request_is_not_an_update(self):
        req = self.tam.update_sd_request("sp1", "sd1", Tam.sd_changes(newsdid="x"))
        req = {"UpdateSDRequest": req["UpdateeSDRequest"]}
        answer = json.loads(self.session(req))
        self.assertEqual(answer["status"]["error-code"], "ERROR_UNKNOW_REQUEST")
        self.assertIn("Unrecognized message key: UpdateSDRequest", answer["err-log"].replace("\n", ""))
        self.assertState()


if __name__ == "__main__":
    unittest.main()
