"""The soak: thousands of mixed commands in one `quorlan-host session` on a
provisioned device, every answer checked against what the TAM kit expects,
with the TA's accounted heap flat across them and the platform log within
its cap.

Each round of the mix asks for the device state, creates, renames and
deletes an SD, installs, fetches (commands 1 and 2), queries, updates and
deletes a small TA, verifies a token, runs a self-test, and sends hostile
lines: garbage, a truncated request, a replayed one and one with a stale
nonce. A round leaves the device as it found it, so the heap the TA holds
after one round is what it holds after every other.

QUORLAN_SOAK_COMMANDS sets the number of commands (default 2000; the long
form is 10,000 or more, run by hand). The heap figures need the process
allocator, absent from the sanitizer build, where only the answers and the
log are checked."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from http_common import testing
from tam import queries, sp, util
from tam.tokens import TokenIssuer, check_token_response, token_request

COMMANDS = int(os.environ.get("QUORLAN_SOAK_COMMANDS", "2000"))
LOG_CAP = 256 * 1024
SPID = "sp.soak"
RECORD = re.compile(r"^status=(-?\d+) length=(\d+) heap_peak=(\d+) buffer_heap_peak=(\d+) heap_live=(\d+)$",
                    re.M)
# Cheap built-in tests (the JOSE test makes two RSA keys, "reset" clears files).
SELF_TESTS = ["time_unit_test", "fts_test", "dm_sd_unit_test", "heap test ", "mbedtls test"]


def process_allocator():
    out = subprocess.run([testing.find_host(), "features"], capture_output=True, timeout=60)
    return b"process-allocator" in out.stdout.split()


class Soak(testing.ResponseChecks, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        testing.host_or_skip()

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="soak-e2e-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.dev = testing.provisioned_device(os.path.join(self.tmp, "dev"))
        self.pki = testing.shared_pki()
        self.tam = testing.new_tam()
        self.signer = self.pki.sp("sp-soak", SPID)
        self.tokens = TokenIssuer()
        self.cpuid = self.dev.cpuid()
        self.kinds = []      # the kind of every command sent, in order

    # -- one command each ---------------------------------------------------------
    def to(self, kind):
        """A send that notes the kind of the command it delivers."""
        def send(request):
            self.kinds.append(kind)
            return self.session.send(request)
        return send

    def send(self, kind, request):
        return self.to(kind)(request)

    def command(self, kind, cmd, request):
        self.kinds.append(kind)
        return self.session.command(cmd, request)

    def round(self, i):
        """One round of the mix; the device ends it as it began it."""
        tam = self.tam
        # Names of one length in every round, so that rounds hold alike.
        sdid, renamed, taid = "sd.%06d" % i, "sd.%06d.r" % i, "ta.%06d" % i
        r = tam.get_state(self.to("state"))
        self.assertTrue(r.signed and r.ok, r)
        self.assertEqual(tam.check_dsi(r.dsi), [])
        self.assertSigned(tam.create_sd(self.to("create_sd"), SPID, sdid, spcert=self.signer), "pass")
        self.assertSigned(tam.update_sd(self.to("update_sd"), SPID, sdid, newsdid=renamed), "pass")
        image = sp.make_image(self.signer, payload_size=500 + 37 * (i % 20))
        self.assertSigned(tam.install_ta(self.to("install_ta"), SPID, renamed, taid, image), "pass")
        for cmd in (1, 2):
            self.assertEqual(self.command("load_%d" % cmd, cmd, taid), image)
        self.assertEqual(self.send("info", queries.info_request(taid, SPID)),
                         json.dumps({"GetTAInformationResponse": {"sdid": renamed, "spid": SPID, "taid": taid,
                                                                  "ver": "1.0"}}, sort_keys=True))
        self.assertEqual(self.send("version", queries.version_request()),
                         '{"GetTAVersionResponse": {"version": "v3.0"}}')
        self.assertEqual(self.send("calibrate", queries.calibrate_now_request()),
                         '{"CalibrateSafetyTimeResponse": {"status": "pass"}}')
        self.assertEqual(self.command("nothing", 3, ""), b"")
        image2 = sp.make_image(self.signer, payload_size=700 + 41 * (i % 20))
        self.assertSigned(tam.update_ta(self.to("update_ta"), SPID, renamed, taid, image2, nested=bool(i % 2)),
                          "pass")
        update = tam.history[-1][0]
        self.assertEqual(self.command("load_1", 1, taid), image2)
        # The update's request again: the device state it was made for is
        # gone, so it is refused before its nonce is looked at.
        self.assertDefaultError(self.opened(self.send("replay", update), update), "ERR_DEV_STATE_MISMATCH")
        t = check_token_response(self.send("token", token_request(self.tokens.issue(self.cpuid, round=i))))
        self.assertTrue(t.ok, t.raw)
        self.assertEqual(t.claims["round"], i)
        name = SELF_TESTS[i % len(SELF_TESTS)]
        self.assertEqual(json.loads(self.send("selftest", queries.test_request(name))),
                         {"TestResponse": {"ver": "1.0", "status": "pass", "testcase": name}})
        # Hostile lines: text that is not JSON gets an empty answer.
        self.assertEqual(self.send("garbage", "\x01garbage %d \xff{[" % i), "")
        whole = util.to_text(tam.delete_ta_request(SPID, renamed, taid))
        self.assertEqual(self.send("truncated", whole[:len(whole) // 2 + i % 7]), "")
        # A request for the current state with a stale nonce.
        stale = tam.delete_ta_request(SPID, renamed, taid, nonce="0" * 64)
        self.assertDefaultError(self.opened(self.send("stale_nonce", stale), stale), "ERR_NONCE_MISMATCH")
        self.assertSigned(tam.delete_ta(self.to("delete_ta"), SPID, renamed, taid), "pass")
        self.assertEqual(self.command("load_2", 2, taid), b"")
        self.assertSigned(tam.delete_sd(self.to("delete_sd"), renamed), "pass")
        unknown = json.loads(self.send("unknown", {"SoakRequest": {"round": i}}))
        self.assertEqual(unknown["status"]["error-code"], "ERROR_UNKNOW_REQUEST")

    def opened(self, text, request):
        return self.tam.open_response(text, request=request)

    def test_soak(self):
        env = {"QSEE_LOG_MAX_BYTES": str(LOG_CAP)}
        started = time.monotonic()
        with self.dev.session(records=True, commands=True, env=env) as self.session:
            rounds = 0
            while len(self.kinds) < COMMANDS:
                self.round(rounds)
                rounds += 1
                if rounds == 1:
                    per_round = len(self.kinds)
        elapsed = time.monotonic() - started
        err = self.session.stderr_text()
        recs = [tuple(int(x) for x in m) for m in RECORD.findall(err)]
        self.assertEqual(len(recs), len(self.kinds))
        self.assertEqual(err.count("\n"), len(recs), "nothing but the records on stderr")
        print("\nsoak: %d commands in %d rounds of %d, %.1f s" % (len(recs), rounds, per_round, elapsed),
              file=sys.stderr)
        self.check_log()
        if process_allocator():
            self.check_heap(recs, per_round)

    def check_log(self):
        log = self.dev.log_path
        sizes = [os.path.getsize(p) for p in (log, log + ".1") if os.path.exists(p)]
        self.assertEqual(len(sizes), 2, "the log must have been rotated")
        for size in sizes:
            self.assertLessEqual(size, LOG_CAP)
        # The predecessor was full when it was set aside (a line is at most
        # 4 KiB), and the log goes on to the last command.
        self.assertGreater(sizes[1], LOG_CAP - 4096)
        self.assertIn("Unrecognized message key: SoakRequest", testing.flat(self.dev.log_text())[-4096:])

    def check_heap(self, recs, per_round):
        rounds = [recs[k:k + per_round] for k in range(0, len(recs) - per_round + 1, per_round)]
        self.assertGreaterEqual(len(rounds), 3, "too few commands for the heap to be judged")
        # The first round sets the device up (the SP's AIK stays for good);
        # after it every round holds, command by command, exactly what the
        # second one held.
        for n, rd in enumerate(rounds[2:], 2):
            self.assertEqual([r[4] for r in rd], [r[4] for r in rounds[1]], "round %d" % n)
        # The peaks of each kind of command (images, self-tests and the log
        # cache vary within a round's cycle): those of the later half no
        # higher than those of the earlier.
        half = 1 + (len(rounds) - 1) // 2
        early, late = {}, {}
        for n, rd in enumerate(rounds[1:], 1):
            book = early if n < half else late
            for k, r in enumerate(rd):
                book[self.kinds[k]] = max(book.get(self.kinds[k], 0), r[2])
        for kind in late:
            self.assertLessEqual(late[kind], early[kind] * 1.01, kind)
        print("soak: heap held between commands %d..%d bytes (%d after each round), largest peak %d bytes (%s)"
              % (min(r[4] for r in recs), max(r[4] for r in recs), rounds[-1][-1][4], max(r[2] for r in recs),
                 max(late, key=late.get)), file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
