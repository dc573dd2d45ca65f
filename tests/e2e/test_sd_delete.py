"""Removing security domains through "DeleteSDRequest": "deletetas" true
removing the SD's TAs and their files, any other value refusing an SD that
still holds TAs, SDs under a TAM's later SPs, requests that must not touch
anything, and what the device state and the database file hold afterwards."""
import unittest

from sd_common import OMIT, SdTestCase, plant_ta, read_database
from tam.sd_extra import FileStore
from tam.tam import spcert_name


class DeleteSdTest(SdTestCase):
    def setUp(self):
        super().setUp()
        self.fs = FileStore(self.dev)

    def plant(self, spid, sdid, taid, version=1):
        """Install a TA by writing the device's files while its TA is down."""
        self.close_session()
        plant_ta(self.dev, self.tam.tamid, spid, sdid, taid, version)
        self.tam.model.add_ta(spid, sdid, taid, version)
        self.open_session()

    def test_deletetas_true_removes_the_sd_with_its_tas_and_their_files(self):
        self.assertSigned(self.send("create_sd", "sp1", "sd1"), "pass")
        self.assertSigned(self.send("create_sd", "sp1", "sd2",
                                    spcert=self.pki.sp("sp1-second", "sp1")), "pass")
        self.plant("sp1", "sd1", "ta1", 3)
        self.plant("sp1", "sd1", "ta2", 1)
        self.fs.write("ta1_pd", b"personal data")
        r = self.send("get_state")
        self.assertEqual(self.tam.check_dsi(r.dsi), [])
        self.assertEqual(r.dsi["tee"]["sdlist"][0]["talist"],
                         [{"taid": "ta1", "taver": 3}, {"taid": "ta2", "taver": 1}])

        r = self.send("delete_sd", "sd1", True, nextdsi=True)
        self.assertSigned(r, "pass")
        self.assertEqual(sorted(r.content), ["did", "dsi", "nextnonce", "status"])
        for name in ("ta1", "ta2", "ta1_pd"):
            self.assertFalse(self.fs.exists(name), name)
        # The SD's certificate file stays; the SP and its AIK stay.
        self.assertTrue(self.fs.exists(spcert_name(self.pki.sp("sp-sp1", "sp1").cert_pem)))
        self.assertTrue(self.fs.exists("sp1"))
        self.assertEqual([s["sdid"] for s in r.dsi["tee"]["sdlist"]], ["sd2"])
        self.assertState(r)
        self.assertReloaded()

    def test_any_other_deletetas_refuses_an_sd_holding_tas(self):
        self.assertSigned(self.send("create_sd", "sp1", "sd1"), "pass")
        self.plant("sp1", "sd1", "ta1")
        image = self.fs.read("sd_data_base")
        for value in (False, 1, "true", None):
            with self.subTest(deletetas=value):
                r = self.send("delete_sd", "sd1", value, nextdsi=True)
                self.assertSigned(r, "fail", "ERR_SD_NOT_EMPTY")
                self.assertTrue(self.err_log_has(r, "sd sd1 is not empty"))
                self.assertTrue(self.err_log_has(r, "delete sd fail"))
                self.assertTrue(self.fs.exists("ta1"))
                self.assertEqual(self.fs.read("sd_data_base"), image)
                self.assertState(r)
        # Without TAs any value deletes the SD.
        self.assertSigned(self.send("create_sd", "sp1", "empty",
                                    spcert=self.pki.sp("sp1-second", "sp1")), "pass")
        r = self.send("delete_sd", "empty", False)
        self.assertSigned(r, "pass")
        self.tam.model.delete_sd("empty")
        self.assertState()
        self.assertReloaded()

    def test_sd_under_a_later_sp(self):
        for spid, sdid in (("spA", "a1"), ("spB", "b1"), ("spC", "c1")):
            self.assertSigned(self.send("create_sd", spid, sdid), "pass")
        self.plant("spB", "b1", "tb")
        r = self.send("delete_sd", "b1", True, nextdsi=True)
        self.assertSigned(r, "pass")
        self.assertFalse(self.fs.exists("tb"))
        # spB stays, with its AIK, in its place between spA and spC.
        self.assertEqual([a["spid"] for a in r.dsi["tee"]["teeaiklist"]], ["spA", "spB", "spC"])
        self.assertEqual([s["sdid"] for s in r.dsi["tee"]["sdlist"]], ["a1", "c1"])
        self.assertEqual([sp.name for sp in read_database(self.dev)[0].sps], ["spA", "spB", "spC"])
        self.assertTrue(self.fs.exists("spB"))
        self.assertState(r)
        r = self.send("delete_sd", "c1", True)
        self.assertSigned(r, "pass")
        self.assertState()
        self.assertReloaded()

    def test_wrong_did_leaves_the_sd(self):
        self.assertSigned(self.send("create_sd", "sp1", "sd1"), "pass")
        r = self.send("delete_sd", "sd1", True, did="A" * 43, nextdsi=True)
        self.assertSigned(r, "fail", "ERR_REQUEST_INVALID")
        self.assertTrue(self.err_log_has(r, "OTrPHandleDeleteSDRequest"))
        self.assertTrue(self.err_log_has(r, "verify content fail"))
        self.assertState(r)

    def test_requests_the_database_refuses(self):
        other = self.other_tam()
        self.assertSigned(self.send("create_sd", "sp9", "theirs", tam=other), "pass")
        self.assertSigned(self.send("create_sd", "sp1", "sd1"), "pass")
        cases = [
            ("unknown SD", "nosuch", True, "delete sd nosuch fail"),
            ("another TAM's SD", "theirs", True, "delete sd theirs fail"),
            ("no deletetas", "sd1", OMIT, "delete sd fail"),
        ]
        for what, sdid, flag, log in cases:
            with self.subTest(what):
                r = self.send("delete_sd", sdid, flag, nextdsi=True)
                self.assertSigned(r, "fail", "ERR_GENERAL_ERROR")
                self.assertTrue(self.err_log_has(r, log), r.err_log)
                self.assertState(r, tams=[self.tam, other])
        self.assertReloaded(tams=[self.tam, other])

    def test_missing_tbs_request(self):
        self.assertSigned(self.send("create_sd", "sp1", "sd1"), "pass")
        r = self.send("delete_sd", "sd1", True, tbs_name=None)
        self.assertDefaultError(r, "ERR_COMPOSE_MESSAGE_ERROR")
        self.assertTrue(self.err_log_has(r, "get tbs request fail"))
        self.assertState()


if __name__ == "__main__":
    unittest.main()
