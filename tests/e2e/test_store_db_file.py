"""The SD database file of a real device across TA runs: a file that does not
load keeps every byte through the commands that follow (and a copy of it
stays beside it), and SP identifiers that name the store's own files are
refused without touching the database."""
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

    def test_a_cut_file_survives_later_commands(self):
        # tam keeps its model of the device: the state it will find once the
        # whole file is back.
        tam = testing.new_tam(TAMID)
        with self.dev.session() as s:
            tam.get_state(s)
            r = tam.create_sd(s, "sp.a", "sd.1")
            self.assertTrue(r.ok, r)
        full = read(self.db())
        cut = full[:-20]  # the record's tag no longer matches
        with open(self.db(), "wb") as f:
            f.write(cut)

        with self.dev.session() as s:
            other = testing.new_tam(TAMID)
            self.assertEqual(self.sdids(other, s), [])
            r = other.create_sd(s, "sp.b", "sd.2")
            self.assertTrue(r.ok, r)
            self.assertEqual(self.sdids(other, s), ["sd.2"])
        self.assertEqual(read(self.db()), cut)
        self.assertEqual(read(self.db(".unloaded")), cut)
        self.assertIn("sd_data_base not loaded completely", self.dev.log_text())

        # Putting the whole file back brings the first SD back, and saves resume.
        with open(self.db(), "wb") as f:
            f.write(full)
        with self.dev.session() as s:
            self.assertEqual(self.sdids(tam, s), ["sd.1"])
            r = tam.create_sd(s, "sp.b", "sd.3")
            self.assertTrue(r.ok, r)
        self.assertNotEqual(read(self.db()), full)
        self.assertEqual(read(self.db(".unloaded")), cut)
        with self.dev.session() as s:
            self.assertEqual(self.sdids(tam, s), ["sd.1", "sd.3"])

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
