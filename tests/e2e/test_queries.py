"""The query and maintenance messages through quorlan-host: which SD holds a
TA ("GetTAInformationRequest"), the protocol version, the TAM's root CA
update (authenticated, answered signed "fail", storing nothing and leaving the
nonce valid), the calibration of the trusted time and its range checks, and
the factory reset that answers nothing."""
import json
import os
import shutil
import subprocess
import time
import unittest

from sd_common import SOURCE, SdTestCase, plant_ta
from ta_common import SDID, SPID, TaCase
from tam import testing
from tam.queries import (answer, boot_ms, calibrate_request, device_time, factory_reset_request,
                         info_request, read_basetime, version_request)
from tam.sd_extra import FileStore, PERSIST_ROOT


def info(taid, spid, ver="1.0", **members):
    return json.dumps(info_request(taid, spid, ver, **members))


class TaInformationTest(SdTestCase):
    """TA records are planted into the database file while the TA is down, as
    an installation would leave them."""

    def plant(self, spid, sdid, taid, tam=None):
        self.close_session()
        plant_ta(self.dev, (tam or self.tam).tamid, spid, sdid, taid)
        self.open_session()

    def test_the_sd_holding_the_ta_in_any_sd_of_the_sp_under_any_tam(self):
        self.assertSigned(self.send("create_sd", "sp1", "sd1"), "pass")
        self.assertSigned(self.send("create_sd", "sp1", "sd2",
                                    spcert=self.pki.sp("sp1-second", "sp1")), "pass")
        other = self.other_tam()
        self.assertSigned(self.send("create_sd", "sp2", "sd3", tam=other), "pass")
        self.plant("sp1", "sd1", "ta1")
        self.plant("sp1", "sd2", "ta2")
        self.plant("sp2", "sd3", "ta3", tam=other)
        cases = [
            ("ta1", "sp1", "sd1"),   # the first SD of the SP
            ("ta2", "sp1", "sd2"),   # its second SD
            ("ta3", "sp2", "sd3"),   # an SP of a later TAM that the first one lacks
            ("ta3", "sp1", None),    # another SP's TA
            ("ta9", "sp1", None),    # no such TA
            ("ta1", "sp9", None),    # no such SP
        ]
        for taid, spid, sdid in cases:
            with self.subTest(taid=taid, spid=spid):
                text = self.session.send(info(taid, spid))
                inner = {"spid": spid, "taid": taid, "ver": "1.0"}
                if sdid:
                    inner["sdid"] = sdid
                # sorted members, plain JSON, no "err-log"
                self.assertEqual(text, json.dumps({"GetTAInformationResponse": inner},
                                                  sort_keys=True, ensure_ascii=False))
        self.assertTrue(self.log_has("dm_get_sdid:"))

    def test_values_of_any_type_are_copied_and_a_missing_spid_ends_the_answer(self):
        self.assertSigned(self.send("create_sd", "sp1", "sd1"), "pass")
        self.plant("sp1", "sd1", "ta1")
        send = self.session.send
        self.assertEqual(send(info("ta1", "sp1", ver=3)),
                         '{"GetTAInformationResponse": {"sdid": "sd1", "spid": "sp1", '
                         '"taid": "ta1", "ver": 3}}')
        self.assertEqual(send({"GetTAInformationRequest": {"ver": None, "taid": ["ta1"],
                                                           "spid": {"s": 1}}}),
                         '{"GetTAInformationResponse": {"spid": {"s": 1}, "taid": ["ta1"], '
                         '"ver": null}}')
        mark = self.dev.log_mark()
        self.assertEqual(send(info("ta1", None)),
                         '{"GetTAInformationResponse": {"taid": "ta1", "ver": "1.0"}}')
        self.assertIn("OTrPHandleGetTAInformationRequest", self.dev.log_since(mark))
        self.assertIn("set spid fail !!!", testing.flat(self.dev.log_since(mark)))

    def test_requests_without_ver_or_taid_get_the_default_error(self):
        for value, line in (({"taid": "ta1", "spid": "sp1"}, "taid is NULL !!!"),
                            ({"ver": "1.0", "spid": "sp1"}, "taid is NULL !!!"),
                            ("ta1", "request is not json object"),
                            ([1], "request is not json object")):
            with self.subTest(value=value):
                mark = self.dev.log_mark()
                doc = json.loads(self.session.send({"GetTAInformationRequest": value}))
                self.assertEqual(doc["status"], {"result": "fail",
                                                 "error-code": "ERR_REQUEST_INVALID",
                                                 "error-message": "ERR_REQUEST_INVALID"})
                self.assertEqual(sorted(doc), ["err-log", "status"])
                self.assertRegex(testing.flat(self.dev.log_since(mark)),
                                 r"\[ERR\]OTrPHandleGetTAInformationRequest:\d+ " + line)


class RootCaUpdateTest(SdTestCase):
    def root_ca_file(self):
        d = self.dev.fs_path(PERSIST_ROOT)
        return {n: open(os.path.join(d, n), "rb").read() for n in sorted(os.listdir(d))}

    def test_a_fresh_request_is_answered_signed_fail_and_stores_nothing(self):
        before = self.root_ca_file()
        nonce = self.tam.nonce
        new_root = self.pki.root_ca(dev=True)
        r = self.send("update_root_ca", new_root)
        self.assertTrue(r.signed, r)
        req_tbs = self.tam._sent_tbs(self.tam.last_request, "UpdateRootCaRequest")
        self.assertEqual(sorted(req_tbs), ["content", "nonce", "rid", "tid", "ver"])
        self.assertEqual(r.tbs, {"ver": "2.0", "rid": req_tbs["rid"], "tid": req_tbs["tid"],
                                 "status": "fail"})
        self.assertEqual(sorted(r.raw), ["UpdateRootCAResponse", "err-log"])
        self.assertTrue(self.err_log_has(r, "OTrPHandleUpdateRootCaRequest"))
        self.assertTrue(self.err_log_has(r, "update root ca fail"))
        self.assertEqual(self.root_ca_file(), before)
        # No new nonce was issued: the same one opens the next request.
        self.assertEqual(self.tam.nonce, nonce)
        self.assertSigned(self.send("create_sd", "sp1", "sd1"), "pass")

    def test_a_stale_nonce_gets_the_default_error_with_rid_and_tid(self):
        r = self.send("update_root_ca", nonce="0" * 64, rid="r-7", tid="t-7")
        self.assertDefaultError(r, "ERR_NONCE_MISMATCH")
        self.assertEqual((r.raw["rid"], r.raw["tid"]), ("r-7", "t-7"))
        self.assertTrue(self.err_log_has(r, "verify nonce fail"))
        # the nonce the device issued is still the one to echo
        self.assertSigned(self.send("create_sd", "sp1", "sd1"), "pass")

    def test_no_device_state_is_checked_and_undecryptable_content_is_a_general_error(self):
        # a wrong "dsihash" and "nextdsi" are not looked at
        r = self.send("update_root_ca", tbs_extra={"dsihash": "AAAA", "nextdsi": "x"})
        self.assertTrue(r.signed, r)
        self.assertEqual(r.tbs["status"], "fail")
        r = self.send("update_root_ca", content_jwe={"ciphertext": "AAAA"}, rid="r-8", tid="t-8")
        self.assertDefaultError(r, "ERR_GENERAL_ERROR")
        self.assertEqual((r.raw["rid"], r.raw["tid"]), ("r-8", "t-8"))
        r = self.send("update_root_ca", corrupt_signature=True)
        self.assertFalse(r.signed, r)
        r = self.send("update_root_ca", tbs_name="UpdateRootCATBSRequest")
        self.assertDefaultError(r, "ERR_COMPOSE_MESSAGE_ERROR")


@unittest.skipUnless(os.environ.get("QUORLAN_HOST"), "QUORLAN_HOST not set")
class PlainMessagesTest(unittest.TestCase):
    """A fresh device: these messages need no provisioning."""

    def setUp(self):
        testing.host_or_skip()
        self.dev = testing.new_device()

    def test_the_version_for_any_value(self):
        for value in ({}, 5, "x", None, [1, 2], {"ver": "9"}):
            with self.subTest(value=value):
                self.assertEqual(self.dev.run_one({"GetTAVersonRequest": value}),
                                 '{"GetTAVersionResponse": {"version": "v3.0"}}')

    def test_factory_reset_answers_nothing_and_leaves_the_buffer(self):
        fs = FileStore(self.dev)
        self.dev.run_one(calibrate_request(year=2026, month=0, day=1, hour=0, minute=0, second=0))
        before = {n: fs.read(n) for n in fs.names()}
        for text in ('{"FactoryResetRequest": {}}', '{"FactoryResetRequest": 17, "x": [1, 2]}'):
            with self.subTest(text=text):
                res = self.dev.run(text.encode(), records=True)
                self.assertEqual(res.responses, [text])
                self.assertEqual(res.records, [(0, len(text))])
                self.assertEqual({n: fs.read(n) for n in fs.names()}, before)
        self.assertEqual(json.dumps(factory_reset_request()), '{"FactoryResetRequest": {}}')


class CalibrationTest(unittest.TestCase):
    def setUp(self):
        testing.host_or_skip()
        self.dev = testing.new_device()

    def calibrate(self, send, **fields):
        return answer(send(calibrate_request(**fields)), "CalibrateSafetyTimeResponse")

    def test_the_time_base_is_on_the_device_boot_and_lasts_across_runs(self):
        time.sleep(1.0)  # the uptime counts from init, not from a run's start
        before = int(time.time() * 1000)
        text = self.dev.run_one(calibrate_request(year=2026, month=0, day=1, hour=0, minute=0,
                                                  second=0))
        after = int(time.time() * 1000)
        self.assertEqual(text, '{"CalibrateSafetyTimeResponse": {"status": "pass"}}')
        base = read_basetime(self.dev)
        self.assertEqual(base.fields, (0, 0, 0, 1, 0, 126))
        self.assertEqual(base.raw[32:], bytes(32))
        boot = boot_ms(self.dev)
        self.assertGreaterEqual(base.uptime_ms, 1000)
        self.assertGreaterEqual(boot + base.uptime_ms, before - 5)
        self.assertLessEqual(boot + base.uptime_ms, after + 5)
        # Midnight at the start of 1 January 2026 in the device's zone, plus
        # whatever uptime has passed since: later runs read from the same
        # boot, so the base still holds.
        self.assertEqual(base.calibrated, device_time(2026, 0, 1))
        self.assertEqual(base.calibrated, 1767196800)
        self.assertEqual(self.dev.run_one(version_request()),
                         '{"GetTAVersionResponse": {"version": "v3.0"}}')
        self.assertEqual(boot_ms(self.dev), boot)
        self.assertEqual(read_basetime(self.dev), base)
        # After a reboot the stored uptime lies ahead of the new one: the
        # device reads the calibration as that of an earlier boot.
        self.dev._exec(["reboot", "--device", self.dev.dir])
        self.assertGreater(boot_ms(self.dev), boot)
        self.assertGreater(base.uptime_ms, int(time.time() * 1000) - boot_ms(self.dev))

    def test_a_field_that_is_not_an_integer_fails_and_keeps_the_base(self):
        with self.dev.session() as s:
            self.assertEqual(self.calibrate(s.send, year=2025, month=5, day=6, hour=7,
                                            minute=8, second=9), {"status": "pass"})
            base = FileStore(self.dev).read("basetime")
            good = dict(year=2030, month=0, day=1, hour=0, minute=0, second=0)
            cases = [dict(good, second="0"), dict(good, year=2030.0), dict(good, day=True),
                     {k: v for k, v in good.items() if k != "minute"}]
            for fields in cases:
                with self.subTest(fields=fields):
                    mark = self.dev.log_mark()
                    doc = json.loads(s.send(calibrate_request(**fields)))
                    self.assertEqual(doc["CalibrateSafetyTimeResponse"], {"status": "fail"})
                    self.assertIn("json is null", testing.flat(doc["err-log"]))
                    self.assertRegex(testing.flat(self.dev.log_since(mark)),
                                     r"\[ERR\]OTrPHandleCalibrateSafetyTimeRequest:\d+ json is null")
                    self.assertEqual(FileStore(self.dev).read("basetime"), base)
            for value in ("2030-01-01", [2030], None):
                doc = json.loads(s.send({"CalibrateSafetyTimeRequest": value}))
                self.assertEqual(doc["CalibrateSafetyTimeResponse"], {"status": "fail"})
                self.assertIn("request is not json object", testing.flat(doc["err-log"]))
            self.assertEqual(FileStore(self.dev).read("basetime"), base)

    def test_each_field_out_of_range_fails_and_keeps_the_base(self):
        good = dict(year=2024, month=1, day=29, hour=23, minute=59, second=59)
        with self.dev.session() as s:
            self.assertEqual(self.calibrate(s.send, **good), {"status": "pass"})
            base = FileStore(self.dev).read("basetime")
            cases = [("year", 1969), ("year", 10000), ("year", 2 ** 32 + 2024),
                     ("month", -1), ("month", 12), ("day", 0), ("day", 30), ("day", -5),
                     ("hour", -1), ("hour", 24), ("minute", -1), ("minute", 60),
                     ("second", -1), ("second", 60), ("second", 2 ** 40)]
            for field, value in cases:
                with self.subTest(field=field, value=value):
                    doc = json.loads(s.send(calibrate_request(**dict(good, **{field: value}))))
                    self.assertEqual(doc["CalibrateSafetyTimeResponse"], {"status": "fail"})
                    self.assertIn("%s %d is out of range" % (field, value),
                                  testing.flat(doc["err-log"]))
                    self.assertEqual(FileStore(self.dev).read("basetime"), base)
            # the length of the month in that year
            for fields, ok in ((dict(year=2025, month=1, day=29), False),
                               (dict(year=2000, month=1, day=29), True),
                               (dict(year=1900 + 200, month=1, day=29), False),
                               (dict(year=2025, month=3, day=31), False),
                               (dict(year=2025, month=11, day=31), True),
                               (dict(year=1970, month=0, day=1), True),
                               (dict(year=9999, month=11, day=31), True)):
                with self.subTest(**fields):
                    r = self.calibrate(s.send, hour=0, minute=0, second=0, **fields)
                    self.assertEqual(r, {"status": "pass" if ok else "fail"})
            self.assertEqual(read_basetime(self.dev).fields, (0, 0, 0, 31, 11, 9999 - 1900))


if __name__ == "__main__":
    unittest.main()


class KitCommandsTest(unittest.TestCase):
    """The kit's command line for these messages, as an operator runs it."""

    def setUp(self):
        testing.host_or_skip()
        self.dev = testing.new_device()

    def kit(self, *args):
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(p for p in (os.path.join(SOURCE, "tools"),
                                                        env.get("PYTHONPATH")) if p)
        return subprocess.run(["/usr/bin/python3", "-m", "tam", *args, "--device", self.dev.dir,
                               "--host", self.dev.host], capture_output=True, text=True,
                              env=env, timeout=300)

    def test_queries_calibration_and_selftest(self):
        r = self.kit("version")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn('"version": "v3.0"', r.stdout)
        r = self.kit("info", "--taid", "ta1", "--spid", "sp1")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("no SD of SP sp1 holds TA ta1", r.stdout)
        r = self.kit("calibrate", "--at", "2026-01-01 00:00:00")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(read_basetime(self.dev).calibrated, device_time(2026, 0, 1))
        before = int(time.time())
        r = self.kit("calibrate", "--now")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertLessEqual(abs(read_basetime(self.dev).calibrated - before), 5)
        self.assertEqual(self.kit("calibrate", "--at", "tomorrow").returncode, 1)
        self.assertEqual(self.kit("calibrate").returncode, 2)
        r = self.kit("selftest")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn('"testcase": "all"', r.stdout)
        r = self.kit("selftest", "no such test")
        self.assertEqual(r.returncode, 1)
        self.assertIn('"status": "fail"', r.stdout)

    def test_update_root_ca_is_answered_signed_fail(self):
        self.dev = testing.provisioned_device()
        pki_dir = os.path.join(self.dev.dir, "kit-pki")
        shutil.copytree(testing.shared_pki().dir, pki_dir)
        r = self.kit("update-root-ca", "--pki", pki_dir)
        self.assertEqual(r.returncode, 0, r.stderr + r.stdout)
        self.assertIn("(signature verified)", r.stdout)
        self.assertIn('"status": "fail"', r.stdout)


class TaInformationAfterInstallTest(TaCase):
    """TAs installed by "InstallTARequest", in the SP's first and second SD."""

    def test_the_sd_of_each_installed_ta(self):
        self.assertSigned(self.install("ta.one", self.image()), "pass")
        second = self.pki.sp("sp1-second-sd", SPID)
        self.assertSigned(self.tam.create_sd(self.send, SPID, "sd2", spcert=second), "pass")
        r = self.tam.install_ta(self.send, SPID, "sd2", "ta.two", self.image(signer=second), 1)
        self.assertSigned(r, "pass")
        for taid, sdid in (("ta.one", SDID), ("ta.two", "sd2"), ("ta.none", None)):
            with self.subTest(taid=taid):
                inner = {"spid": SPID, "taid": taid, "ver": "1.0"}
                if sdid:
                    inner["sdid"] = sdid
                self.assertEqual(self.send(info(taid, SPID)),
                                 json.dumps({"GetTAInformationResponse": inner}, sort_keys=True))
        self.assertSigned(self.tam.delete_ta(self.send, SPID, "sd2", "ta.two"), "pass")
        self.assertEqual(self.send(info("ta.two", SPID)),
                         '{"GetTAInformationResponse": {"spid": "sp1", "taid": "ta.two", '
                         '"ver": "1.0"}}')
