"""The built-in tests ("TestRequest") through quorlan-host: every test
passing on a fresh device and on a provisioned one holding SDs and TAs,
which test a testcase names, the answer's exact text, the secure file
system's clean-out, the database test leaving every live file and the
device state as they were, and a failed database assertion failing every
later run of that TA."""
import json
import os
import unittest

from ta_common import TaCase
from tam import sp, testing
from tam.queries import TEST_NAMES, info_request, test_request
from tam.sd_extra import DATA_ROOT, FileStore, PERSIST_ROOT


def answer(testcase, status):
    doc = {"TestResponse": {"ver": "1.0", "status": status}}
    if testcase is not None:
        doc["TestResponse"]["testcase"] = testcase
    return json.dumps(doc, ensure_ascii=False)


def files_under(dev, root):
    """Every file of a store root with its bytes, the self-test's own files
    ("." name ".fts-test") left out."""
    d = dev.fs_path(root)
    out = {}
    for n in sorted(os.listdir(d)):
        if n.startswith(".") and n.endswith(".fts-test"):
            continue
        with open(os.path.join(d, n), "rb") as f:
            out[n] = f.read()
    return out


def snapshot(dev):
    """The files of both store roots. The entry point saves the database
    after every command: its record is written anew (with a fresh IV), so
    of "sd_data_base" its content is taken."""
    files = files_under(dev, DATA_ROOT)
    if "sd_data_base" in files:
        files["sd_data_base"] = FileStore(dev).read("sd_data_base")
    return files, files_under(dev, PERSIST_ROOT)


class FreshDeviceTest(testing.DeviceCase):
    def run_test(self, testcase):
        return self.send(test_request(testcase))

    def test_every_test_and_all_pass_in_the_members_order(self):
        for name in TEST_NAMES + ["all", "all the tests"]:
            with self.subTest(name=name):
                self.assertEqual(self.run_test(name), answer(name, "pass"))

    def test_a_testcase_runs_the_first_test_it_begins(self):
        # The store test says so in the log when it has run.
        fts_line = "write-read(mutil) test pass"
        for testcase, runs_fts, status in (("fts", True, "pass"), ("fts_tes", True, "pass"),
                                           ("", False, "pass"), ("time", False, "pass"),
                                           ("heap test", False, "pass"), ("mbedtls", False, "pass"),
                                           ("fts_test!", False, "fail"), ("nothing", False, "fail"),
                                           ("All", False, "fail")):
            with self.subTest(testcase=testcase):
                mark = self.dev.log_mark()
                self.assertEqual(self.run_test(testcase), answer(testcase, status))
                self.assertEqual(fts_line in testing.flat(self.dev.log_since(mark)), runs_fts)

    def test_a_testcase_that_is_no_string_or_a_value_that_is_no_object(self):
        for value, testcase, line in (({"testcase": 5}, 5, "testcase is NULL"),
                                      ({"testcase": None}, None, "testcase is NULL"),
                                      ({}, None, "testcase is NULL"),
                                      ("all", None, "request is not json object"),
                                      ([1], None, "request is not json object")):
            with self.subTest(value=value):
                mark = self.dev.log_mark()
                text = self.send({"TestRequest": value})
                if value == {"testcase": None}:
                    self.assertEqual(text, '{"TestResponse": {"ver": "1.0", "status": "fail", '
                                           '"testcase": null}}')
                else:
                    self.assertEqual(text, answer(testcase, "fail"))
                log = testing.flat(self.dev.log_since(mark))
                self.assertRegex(log, r"\[ERR\]test_handle_message:\d+ " + line)
                self.assertNotIn("write-read(mutil) test pass", log)

    def test_the_heap_test_runs_on_the_buffer_heap(self):
        self.session.close()
        with self.dev.session(heap=1 << 20) as s:
            self.assertEqual(s.send(test_request("heap")), answer("heap", "pass"))
            self.assertEqual(s.send(test_request("all")), answer("all", "pass"))

    def test_reset_removes_secure_files_but_the_kept_prefixes(self):
        sfs = os.path.join(self.dev.dir, "sfs")
        kept = ["basetime", "basetime.old", "Orvane TAM CA1", "Orvane TAM CA1 backup", "tee_crt",
                "tee_crt7", "tee_priv_key", "fid", "fid7"]
        removed = ["test_tee_crt", "other", "Orvane TAM CA", "fi", "ta_0000", "sd_data_base"]
        for n in kept + removed:
            with open(os.path.join(sfs, n), "wb") as f:
                f.write(n.encode())
        self.assertEqual(self.run_test("time"), answer("time", "pass"))
        before = snapshot(self.dev)
        self.assertIn("sd_data_base", before[0])
        self.assertEqual(self.run_test("reset"), answer("reset", "pass"))
        # The TA's rollback anchor is kept too.
        self.assertEqual(sorted(os.listdir(sfs)), sorted(kept + ["otrp_anchor"]))
        self.assertEqual(snapshot(self.dev), before, "nothing of the encrypted file store is touched")


class ProvisionedDeviceTest(TaCase):
    """A provisioned device holding SDs and TAs; its TAM uses the fixture's own
    names "spid_00", "sd_000" and "taid_0"."""

    def setUp(self):
        super().setUp()
        self.assertTrue(self.install("ta.live", self.image()).ok)
        self.fixture_sp = self.pki.sp("sp-spid_00", "spid_00")
        self.assertSigned(self.tam.create_sd(self.send, "spid_00", "sd_000",
                                             spcert=self.fixture_sp), "pass")
        r = self.tam.install_ta(self.send, "spid_00", "sd_000", "taid_0",
                                sp.make_image(self.fixture_sp, payload_size=2000), 1)
        self.assertSigned(r, "pass")

    def snapshot(self):
        return snapshot(self.dev)

    def state(self):
        r = self.tam.get_state(self.send)
        self.assertTrue(r.ok, r)
        return r.dsi

    def test_every_test_passes_and_the_database_test_leaves_the_live_state(self):
        before_dsi = self.state()
        before = self.snapshot()
        self.assertIn("taid_0", before[0])
        self.assertIn("spid_00", before[0])
        for name in TEST_NAMES[:6] + ["all"]:
            with self.subTest(name=name):
                self.assertEqual(self.send(test_request(name)), answer(name, "pass"))
                self.assertEqual(self.snapshot(), before)
        self.assertEqual(self.state(), before_dsi)
        self.assertEqual(self.tam.check_dsi(before_dsi), [])
        info = json.loads(self.send(info_request("taid_0", "spid_00")))
        self.assertEqual(info["GetTAInformationResponse"]["sdid"], "sd_000")
        # A new TA run loads the same database.
        self.restart()
        self.assertEqual(self.state(), before_dsi)

    def test_a_failed_database_assertion_fails_every_later_run(self):
        self.assertEqual(self.send(test_request("dm_sd_unit_test")),
                         answer("dm_sd_unit_test", "pass"))
        before = self.snapshot()
        # The self-test's file for "taid_0" cannot be written: its name is taken
        # by a directory.
        blocker = self.dev.fs_path(DATA_ROOT + "/.taid_0.fts-test")
        os.mkdir(blocker)
        mark = self.dev.log_mark()
        self.assertEqual(self.send(test_request("dm_sd_unit_test")),
                         answer("dm_sd_unit_test", "fail"))
        self.assertRegex(testing.flat(self.dev.log_since(mark)),
                         r"\[ERR\]test_assert:\d+ >>>>>>>>>>errror<<<<<<<<<<<  line: \d+")
        self.assertEqual(self.snapshot(), before)
        os.rmdir(blocker)
        for name in ("dm_sd_unit_test", "all"):
            self.assertEqual(self.send(test_request(name)), answer(name, "fail"))
        self.assertEqual(self.send(test_request("time")), answer("time", "pass"))
        self.assertEqual(self.snapshot(), before)
        # The counters start again with the TA.
        self.restart()
        self.assertEqual(self.send(test_request("dm_sd_unit_test")),
                         answer("dm_sd_unit_test", "pass"))

if __name__ == "__main__":
    unittest.main()
