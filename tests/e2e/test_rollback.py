"""Files put back from an older copy: a request answered "pass" is never
answered "pass" again once the device's "nonce" and "sd_data_base" are
restored to what they were before it, whether the TA restarts in between or
not; the restored database is kept aside and the device goes on from an
empty one."""
import os
import shutil
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("QUORLAN_SOURCE_DIR") or os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "tools"))

from tam import testing  # noqa: E402

TAMID = "tam1.orvane.example"
FILES = ("nonce", "sd_data_base")


class RollbackTest(unittest.TestCase):
    def setUp(self):
        testing.host_or_skip()
        self.tmp = tempfile.mkdtemp(prefix="rollback-e2e-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.dev = testing.provisioned_device(os.path.join(self.tmp, "dev"))
        self.data = self.dev.fs_path("/data/vendor/otrp")
        self.tam = testing.new_tam(TAMID)

    def copy_files(self):
        out = {}
        for name in FILES:
            with open(os.path.join(self.data, name), "rb") as f:
                out[name] = f.read()
        return out

    def put_back(self, copy):
        for name, data in copy.items():
            with open(os.path.join(self.data, name), "wb") as f:
                f.write(data)

    def captured_delete(self, s):
        """A DeleteSDRequest answered "pass", and the files as they were before it."""
        self.assertTrue(self.tam.get_state(s).ok)
        self.assertTrue(self.tam.create_sd(s, "sp1", "sd1").ok)
        before = self.copy_files()
        r = self.tam.delete_sd(s, "sd1")
        self.assertEqual(r.status, "pass", r)
        return self.tam.last_request, before

    def refusal(self, text):
        """The answer opened; it must not be "pass". Its error code."""
        r = self.tam.open_response(text, "DeleteSDRequest")
        self.assertNotEqual(r.status, "pass", r)
        return r.error_code or (r.content or {}).get("reason")

    def test_replay_after_putting_back_the_files_across_a_restart(self):
        with self.dev.session() as s:
            request, before = self.captured_delete(s)
        self.put_back(before)
        mark = self.dev.log_mark()
        with self.dev.session() as s:
            answer = s(request)
        self.assertIn(self.refusal(answer), ("ERR_NONCE_MISMATCH", "ERR_DEV_STATE_MISMATCH"))
        log = self.dev.log_since(mark).replace("\n", "")
        self.assertIn("nonce was not issued last (rolled back or foreign), a fresh one is issued", log)
        self.assertIn("sd_data_base is not the database last saved (rolled back): its bytes are kept in "
                      "sd_data_base.unloaded, the database starts empty", log)
        with open(os.path.join(self.data, "sd_data_base.unloaded"), "rb") as f:
            self.assertEqual(f.read(), before["sd_data_base"])

    def test_replay_after_putting_back_the_files_while_the_ta_runs(self):
        with self.dev.session() as s:
            request, before = self.captured_delete(s)
            self.put_back(before)
            answer = s(request)
            # The database in memory is the current one, so the device state
            # no longer matches the request either.
            self.assertIn(self.refusal(answer), ("ERR_NONCE_MISMATCH", "ERR_DEV_STATE_MISMATCH"))
            # The device goes on: a TAM that asks for the state again is served.
            again = testing.new_tam(TAMID)
            g = again.get_state(s)
            self.assertTrue(g.ok, g)
            self.assertEqual(g.dsi["tee"]["sdlist"], [])

    def test_nonce_alone_put_back(self):
        with self.dev.session() as s:
            self.assertTrue(self.tam.get_state(s).ok)
            old = self.copy_files()["nonce"]
            stale = self.tam.nonce
            self.assertTrue(self.tam.create_sd(s, "sp1", "sd1").ok)
        self.put_back({"nonce": old})
        with self.dev.session() as s:
            r = self.tam.exchange(s, self.tam.create_sd_request("sp1", "sd2", nonce=stale))
            self.assertNotEqual(getattr(r, "status", None), "pass", r)


if __name__ == "__main__":
    unittest.main()
