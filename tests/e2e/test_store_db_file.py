"""The SD database file of a real device across TA runs: a file that does not
load is copied aside byte for byte and saving goes on with what was loaded; a
save that fails answers the general error and drops the change; and SP
identifiers that name the store's own files are refused without touching the
database."""
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("QUORLAN_SOURCE_DIR") or os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "tools"))

from tam import testing  # noqa: E402

TAMID = "tam1.orvane.example"


def read(path):
    with open(path, "rb") as f:
        return f.read()


class DbFileTest(unittest.TestCase):
    def setUp(self):
        testing.host_or_skip()
        self.dev = testing.provisioned_device()
        self.data = os.path.join(self.dev.dir, "fs", "data", "vendor", "otrp")

    def tearDown(self):
        import shutil
        shutil.rmtree(self.dev.dir, ignore_errors=True)

    def db(self, suffix=""):
        return os.path.join(self.data, "sd_data_base" + suffix)

    def sdids(self, tam, session):
        g = tam.get_state(session)
        self.assertTrue(g.signed, g.raw)
        return [e["sdid"] for e in g.dsi["tee"]["sdlist"]]

    def test_an_unloadable_file_is_kept_aside_and_saving_goes_on(self):
        tam = testing.new_tam(TAMID)
        with self.dev.session() as s:
            tam.get_state(s)
            r = tam.create_sd(s, "sp.a", "sd.1")
            self.assertTrue(r.ok, r)
        damaged = bytearray(read(self.db()))
        damaged[60] ^= 0x40  # one content byte: the record's tag no longer matches
        damaged = bytes(damaged)
        with open(self.db(), "wb") as f:
            f.write(damaged)

        with self.dev.session() as s:
            other = testing.new_tam(TAMID)
            self.assertEqual(self.sdids(other, s), [])
            r = other.create_sd(s, "sp.b", "sd.2")
            self.assertTrue(r.ok, r)
        self.assertEqual(read(self.db(".unloaded")), damaged)
        self.assertNotEqual(read(self.db()), damaged)
        self.assertIn("sd_data_base not loaded completely: its bytes are kept in "
                      "sd_data_base.unloaded", testing.flat(self.dev.log_text()))

        # What was answered is what the next run finds.
        with self.dev.session() as s:
            self.assertEqual(self.sdids(testing.new_tam(TAMID), s), ["sd.2"])
        self.assertEqual(read(self.db(".unloaded")), damaged)
        self.assertFalse(os.path.exists(self.db(".unloaded.1")))

    def test_a_failed_save_answers_the_general_error_and_drops_the_change(self):
        tam = testing.new_tam(TAMID)
        # A directory where the save writes its new file first: the save fails.
        blocker = os.path.join(self.data, ".sd_data_base.fts-new")
        with self.dev.session() as s:
            tam.get_state(s)
            self.assertTrue(tam.create_sd(s, "sp.a", "sd.1").ok)
            saved = read(self.db())
            os.mkdir(blocker)
            r = tam.create_sd(s, "sp.a", "sd.2")
            self.assertFalse(r.signed, r)
            self.assertEqual(r.error_code, "ERR_GENERAL_ERROR", r)
            self.assertIn("save data base failed, changes dropped, response replaced",
                          testing.flat(r.err_log))
            self.assertEqual(read(self.db()), saved)
            os.rmdir(blocker)
            # The same run no longer holds the change.
            self.assertEqual(self.sdids(tam, s), ["sd.1"])
            self.assertTrue(tam.create_sd(s, "sp.a", "sd.3").ok)
        with self.dev.session() as s:
            self.assertEqual(self.sdids(testing.new_tam(TAMID), s), ["sd.1", "sd.3"])

    def test_a_fifo_in_place_of_the_files_is_refused_not_waited_for(self):
        tam = testing.new_tam(TAMID)
        with self.dev.session() as s:
            tam.get_state(s)
            self.assertTrue(tam.create_sd(s, "sp.a", "sd.1").ok)
        saved = read(self.db())
        os.remove(self.db())
        os.mkfifo(self.db())
        with self.dev.session(timeout=60) as s:
            # Nothing can be saved over it, so no answer may claim a change.
            r = testing.new_tam(TAMID).get_state(s)
            self.assertEqual(r.error_code, "ERR_GENERAL_ERROR", r)
        self.assertIn("sd_data_base exists but does not open, saves are held",
                      testing.flat(self.dev.log_text()))

        # A damaged file, and a FIFO where its copy would go: the copy takes
        # the next name.
        os.remove(self.db())
        damaged = bytearray(saved)
        damaged[60] ^= 0x40
        with open(self.db(), "wb") as f:
            f.write(damaged)
        os.mkfifo(self.db(".unloaded"))
        with self.dev.session(timeout=60) as s:
            self.assertEqual(self.sdids(testing.new_tam(TAMID), s), [])
        self.assertEqual(read(self.db(".unloaded.1")), bytes(damaged))

    def test_sp_identifiers_naming_store_files_are_refused(self):
        with self.dev.session() as s:
            tam = testing.new_tam(TAMID)
            tam.get_state(s)
            self.assertTrue(tam.create_sd(s, "sp.a", "sd.1").ok)
            for spid in ("sd_data_base", "nonce", "tee_session_key", "../x", "x_pd"):
                with self.subTest(spid=spid):
                    r = tam.create_sd(s, spid, "sd.evil")
                    self.assertFalse(r.ok, r)
            self.assertEqual(self.sdids(tam, s), ["sd.1"])
        self.assertFalse(os.path.exists(os.path.join(self.data, "..", "x")))
        self.assertFalse(os.path.exists(os.path.join(self.data, "x_pd")))
        # The database file still loads in a new run.
        with self.dev.session() as s:
            tam = testing.new_tam(TAMID)
            self.assertEqual(self.sdids(tam, s), ["sd.1"])


if __name__ == "__main__":
    unittest.main()
