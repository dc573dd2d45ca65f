"""Installing TAs through "InstallTARequest" in both transport modes: what
the device stores, serves and reports afterwards, which images it accepts
(ELF classes and byte orders, the signature over the loadable part, only by
the SD's own SP certificates, only when encrypted to the SP's own key), and
that a refused install changes nothing."""
import unittest

from ta_common import OMIT, SDID, SPID, TaCase, sp, testing
from tam.factory import encrypt_to
from tam.sd_extra import Conversation
from tam.tam import spcert_name

MODES = (("standard", False), ("nested", True))


class InstallTest(TaCase):
    def assertRefused(self, r, taid="ta1", lines=(), reason="ERR_TA_INVALID", before=()):
        """A signed "fail" with that reason whose err-log holds the lines; the
        TA is not stored and the SD holds what it held."""
        self.assertSigned(r, "fail", reason)
        for line in lines:
            self.assertIn(line, r.err_log.replace("\n", ""))
        self.assertEqual(self.talist(), list(before))
        if taid and not before:
            self.assertFalse(self.fs.exists(taid))

    def test_install_in_each_mode_is_stored_served_and_reported(self):
        for mode, nested in MODES:
            with self.subTest(mode):
                taid = "ta." + mode
                image = self.image(payload_size=20000, seed=len(mode))
                r = self.install(taid, image, 7, nested=nested, nextdsi=True)
                self.assertSigned(r, "pass")
                self.assertEqual(sorted(r.content), ["did", "dsi", "nextnonce", "status"])
                self.assertEqual(self.talist(self.assertState(r))[-1], (taid, 7))
                self.assertEqual(self.fs.read(taid), image)
                self.assertServed(taid, image)
        self.assertEqual(self.recorded(), [("ta.standard", 7), ("ta.nested", 7)])
        # A new TA run loads the same state from the database file.
        self.restart()
        self.assertEqual(self.talist(self.assertState()), [("ta.standard", 7), ("ta.nested", 7)])
        self.assertServed("ta.nested", self.fs.read("ta.nested"))

    def test_image_layouts_through_a_whole_install(self):
        s = self.signer
        past = sp.build_elf(entries=[(sp.PT_LOAD, 5000)], payload_size=100)
        runaway = sp.build_elf(entries=[(sp.PT_PHDR, 64)], load_offset=120, payload_size=0,
                               phnum=40)
        cases = [
            ("64-bit little-endian, loadable second at 4096",
             sp.make_image(s, entries=[(sp.PT_PHDR, 64), (sp.PT_LOAD, 4096)]), ()),
            ("64-bit big-endian", sp.make_image(s, little=False), ()),
            ("32-bit little-endian", sp.make_image(s, bits=32), ()),
            ("32-bit big-endian, loadable third at 8192",
             sp.make_image(s, bits=32, little=False, load_offset=8192,
                           entries=[(sp.PT_PHDR, 52), (sp.PT_NOTE, 200), (sp.PT_LOAD, 8192)]),
             ()),
            ("a wrong magic", sp.sign_image(sp.build_elf(magic=b"\x7fELG"), s, offset=4096),
             ("bin is not elf format", "get offset of signed data failed")),
            ("no loadable segment",
             sp.sign_image(sp.build_elf(entries=[(sp.PT_PHDR, 64), (sp.PT_NOTE, 4096)]), s,
                           offset=4096), ("get offset of signed data failed",)),
            ("the loadable offset past the signature's start",
             sp.sign_image(past, s, offset=4096), ("get offset of signed data failed",)),
            ("an image shorter than its header", sp.build_elf()[:40],
             ("get offset of signed data failed",)),
            ("a program header table running past the end", sp.sign_image(runaway, s, 120),
             ("get offset of signed data failed",)),
            ("a signature over other bytes", sp.make_image(s)[:-300] + bytes(44) +
             sp.make_image(s)[-256:], ("verify ta fail",)),
        ]
        for i, (name, image, lines) in enumerate(cases):
            with self.subTest(name):
                taid = "ta%d" % i
                before = self.talist()
                r = self.install(taid, image)
                if lines:
                    self.assertRefused(r, taid, lines + ("verify ta bin fail",
                                                         "install standard ta bin fail"),
                                       before=before)
                    self.assertNotServed(taid)
                else:
                    self.assertSigned(r, "pass")
                    self.assertServed(taid, image)

    def test_only_the_sds_own_sp_certificates_sign(self):
        other = self.pki.sp("sp-sp1-other", SPID)
        second = self.pki.sp("sp-sp1-second", SPID)
        # sd2 of the same SP holds `other`; it does not count for sd1.
        self.assertSigned(self.tam.create_sd(self.send, SPID, "sd2", spcert=other), "pass")
        self.assertRefused(self.install("ta1", self.image(other)),
                           lines=("verify ta fail", "verify ta bin fail"))
        self.assertRefused(self.install("ta1", self.image(self.pki.sp("sp-stranger", "x"))),
                           lines=("verify ta fail",))
        # A second certificate of sd1 (added as DER) signs when the first does not.
        self.assertSigned(self.tam.update_sd(self.send, SPID, SDID, spcert=second), "pass")
        for mode, nested in MODES:
            with self.subTest(mode):
                image = self.image(second, seed=3)
                r = self.install("ta." + mode, image, nested=nested)
                self.assertSigned(r, "pass")
                self.assertServed("ta." + mode, image)
        self.assertSigned(self.install("ta.first", self.image()), "pass")

    def test_an_image_for_another_sps_key_is_refused(self):
        r = self.tam.create_sd(self.send, "sp2", "sd9", spcert=self.pki.sp("sp-sp2", "sp2"))
        self.assertSigned(r, "pass")
        for mode, nested in MODES:
            with self.subTest(mode):
                r = self.install("ta1", self.image(), nested=nested, spaik=self.tam.spaik("sp2"))
                self.assertRefused(r, lines=("Decrypt ta fail",))

    def test_wrappings_and_mode_texts(self):
        cases = [
            ("RSA1_5", dict(image_alg="RSA1_5"), None),
            ("alg in the recipient header", dict(image_alg_in_header=True), None),
            ("no alg: RSA1_5", dict(image_no_alg=True),
             "decrypt ta bin get alg fail, use default alg RSA1_5"),
            ("no ext_info: standard", dict(mode=None), None),
            ("an unknown mode: standard", dict(mode="BULK"), None),
            ("lower-case nested: standard", dict(mode="nested"), None),
            ("a longer nested text: nested", dict(mode="NESTED_V2", nested=True), None),
            ("a longer standard text", dict(mode="STANDARDISH"), None),
        ]
        for i, (name, kw, line) in enumerate(cases):
            with self.subTest(name):
                image = self.image(seed=i)
                mark = self.dev.log_mark()
                r = self.install("ta%d" % i, image, **kw)
                self.assertSigned(r, "pass")
                self.assertEqual(self.fs.read("ta%d" % i), image)
                if line:
                    self.assertIn(line, self.dev.log_since(mark).replace("\n", ""))

    def test_the_image_where_the_mode_does_not_look(self):
        cases = [("standard mode, image beside the signature", dict(nested=True, mode="STANDARD"),
                  "encrypt ta bin is NULL"),
                 ("nested mode, image in the signed request", dict(mode="NESTED"),
                  "install nested ta bin fail"),
                 ("no image at all", dict(encrypted=OMIT), "encrypt ta bin fail")]
        for name, kw, line in cases:
            with self.subTest(name):
                self.assertRefused(self.install("ta1", self.image(), **kw), lines=(line,))

    def test_content_checks(self):
        image = self.image()
        r = self.install("ta1", image, spcert="-----BEGIN CERTIFICATE-----\nAAAA\n"
                                              "-----END CERTIFICATE-----\n")
        self.assertRefused(r, lines=("verify spcert fail", "verify install ta content fail"),
                           reason="ERR_SPCERT_INVALID")
        self.assertRefused(self.install("ta1", image, did="not-this-device"),
                           lines=("verify content fail",), reason="ERR_REQUEST_INVALID")
        for member in ("taid", "sdid", "spid"):
            with self.subTest(missing=member):
                self.assertRefused(self.install("ta1", image, content_omit=(member,)))
        self.assertRefused(self.install("ta1", image, content_extra={"sdid": "sd.unknown"}))
        # A well-formed "spcert" is checked and the install goes on.
        self.assertSigned(self.install("ta1", image, spcert=self.signer), "pass")

    def test_undecryptable_content_gets_the_default_error(self):
        other = self.pki.rsa_key("not-the-tee")
        for key in ("install_ta_request", "update_ta_request"):
            with self.subTest(key):
                req = getattr(self.tam, key)(SPID, SDID, "ta1", self.image(),
                                             content_jwe=encrypt_to(other.public_key(), {}))
                r = self.tam.exchange(self.send, req)
                self.assertDefaultError(r, "ERR_REQUEST_INVALID")
        self.assertFalse(self.fs.exists("ta1"))

    def test_installing_again_replaces_the_binary_and_records_the_new_version(self):
        first, second = self.image(seed=1), self.image(payload_size=9000, seed=2)
        self.assertSigned(self.install("ta1", first, 3), "pass")
        r = self.install("ta1", second, 4, nested=True, nextdsi=True)
        self.assertSigned(r, "pass")
        self.assertEqual(self.talist(self.assertState(r)), [("ta1", 4)])
        self.assertEqual(self.recorded(), [("ta1", 4)])
        self.assertServed("ta1", second)

    def test_a_refused_install_keeps_the_installed_ta(self):
        image = self.image(seed=1)
        self.assertSigned(self.install("ta1", image, 3), "pass")
        bad = self.image(self.pki.sp("sp-stranger", "x"), seed=2)
        for mode, nested in MODES:
            with self.subTest(mode):
                self.assertRefused(self.install("ta1", bad, 4, nested=nested),
                                   before=[("ta1", 3)])
                self.assertEqual(self.recorded(), [("ta1", 3)])
                self.assertServed("ta1", image)

    def test_versions_are_signed_32_bit_integers(self):
        image = self.image()
        for sent, recorded in (("7", 0), (None, 0), (2 ** 32 + 5, 5), (-3, -3),
                               (2 ** 31, -2 ** 31), (2 ** 31 - 1, 2 ** 31 - 1)):
            with self.subTest(taver=sent):
                r = self.install("ta1", image, sent, nextdsi=True)
                self.assertSigned(r, "pass")
                self.tam.model.add_ta(SPID, SDID, "ta1", recorded)
                self.assertEqual(self.talist(self.assertState(r)), [("ta1", recorded)])
                self.assertEqual(self.recorded(), [("ta1", recorded)])

    def test_a_ta_name_held_elsewhere_is_refused(self):
        image = self.image(seed=1)
        self.assertSigned(self.install("ta1", image), "pass")
        self.assertSigned(self.tam.create_sd(self.send, SPID, "sd2", spcert=self.signer), "pass")
        # The same SP's other SD.
        r = self.tam.install_ta(self.send, SPID, "sd2", "ta1", self.image(seed=2), 2,
                                nextdsi=True)
        self.assertSigned(r, "fail", "ERR_TA_INVALID")
        self.assertState(r)
        # Another TAM, with an SD and SP of its own.
        other = testing.new_tam("tam2.orvane.example")
        talk = Conversation(self.send, self.tam, other)
        talk.nonce = self.tam.nonce
        theirs = self.pki.sp("sp-theirs", "sp.theirs")
        self.assertTrue(talk(other, "get_state").ok)
        self.assertSigned(talk(other, "create_sd", "sp.theirs", "sd.theirs", spcert=theirs),
                          "pass", tam=other)
        for nested in (False, True):
            r = talk(other, "install_ta", "sp.theirs", "sd.theirs", "ta1",
                     sp.make_image(theirs, seed=3), 9, nested=nested)
            self.assertSigned(r, "fail", "ERR_TA_INVALID", tam=other)
        r = talk(other, "delete_ta", "sp.theirs", "sd.theirs", "ta1")
        self.assertSigned(r, "fail", "ERR_GENERAL_ERROR", tam=other)
        self.tam.nonce = talk.nonce
        self.assertEqual(self.talist(), [("ta1", 1)])
        self.assertServed("ta1", image)

    def test_hostile_ta_identifiers_are_refused_and_change_no_file(self):
        image = self.image()
        self.assertSigned(self.install("ta1", image), "pass")
        for taid in ("nonce", "../x", "sd_data_base", "x_pd", "ta1_pd", "sp1", "", "a/b",
                     spcert_name(self.signer), "tee_crt", "x" * 48):
            with self.subTest(taid=taid):
                self.end_session()
                files = self.store_contents()
                self.start_session()
                self.assertRefused(self.install(taid, image), taid=None, before=[("ta1", 1)])
                self.end_session()
                self.assertEqual(self.store_contents(), files)
                self.start_session()
        self.assertEqual(self.recorded(), [("ta1", 1)])
        self.assertServed("ta1", image)


if __name__ == "__main__":
    unittest.main()
