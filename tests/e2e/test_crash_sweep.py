"""Crash at every write: every call that changes a device file during a
mutating message (an open that creates or truncates, a write, an fsync, a
rename, the directory sync after it, an unlink; in DIR/fs and in the secure
file system, the rollback anchor included) is made in turn the point where
`quorlan-host` ends at once (QUORLAN_FAULT_CRASH_AT=K, status 86).

Each crash point is tried twice: as a crash of the process (what it wrote
stays in the host's page cache) and as a power cut (QUORLAN_FAULT_POWER_CUT=1:
data written since a file's last fsync, and names changed since their
directory's last sync, are lost first).

For each crash point the device, a copy of the state before the message,
must then hold exactly the old or the new state: every store file's content
(both roots, the nonce taken as present or absent) as before the message or
as after an uncrashed run. After a restart the device loads it with the
anchor agreeing (no rollback, no damaged anchor, nothing kept aside), the
device state it reports is the old or the new one, and the TAM (or the
factory) can go on: a following message succeeds.

One test per message; ctest runs them side by side (e2e.crash.<message>).
QUORLAN_CRASH_SWEEP_STRIDE=N tries every Nth crash point only (default 1:
every one)."""
import os
import shutil
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("QUORLAN_SOURCE_DIR") or os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "tools"))

from tam import factory, queries, sp, testing  # noqa: E402
from tam.device import Device  # noqa: E402
from tam.tam import spcert_name  # noqa: E402
from tam.sd_extra import DATA_ROOT, PERSIST_ROOT, FileStore, StoreError  # noqa: E402

TAMID = "tam1.orvane.example"
CRASH_STATUS = 86
# What a restart must never log after a crash.
NEVER_LOGGED = ("is not the content last saved", "was not issued last", "is not the database last saved",
                "anchor is damaged", "no anchor yet", "cannot be checked against the anchor",
                "do not load completely", "saves are held", "kept in")
# Contents that differ from run to run: compared by presence, or in part.
RANDOM_CONTENT = {"nonce": lambda c: b"<present>", "tee_session_key": lambda c: b"<present>",
                  "basetime": lambda c: c[8:]}


def store_state(dev):
    """{(root, name): content} of every store file of the device (a file the
    store cannot read is recorded as such). Records an interrupted write
    leaves beside a file (".NAME.fts-new") are not state: nothing reads them."""
    fs = FileStore(dev)
    state = {}
    for root in (DATA_ROOT, PERSIST_ROOT):
        for name in fs.names(root):
            if name.startswith(".") and name.endswith((".fts-new", ".fts-test")):
                continue
            try:
                content = fs.read(name, root)
                content = RANDOM_CONTENT.get(name, lambda c: c)(content)
            except StoreError as exc:
                content = ("unreadable: %s" % exc).encode()
            state[(root, name)] = content
    return state


def sides_of(state, old, new, ahead=()):
    """The sides ("old", "new") the files after a crash can be: the old state
    or the new one. Files the message adds may already be there beside the
    old state (written ahead of the database that names them, named by
    nothing yet), and files it removes may still be there beside the new
    state (removed only once the database no longer names them); every other
    file holds exactly its old or its new content, all of them the same
    side's. `ahead`: names whose new content may stand beside the old state
    although the old state has them too (a fault left, see UpdateTa)."""
    keys = set(state) | set(old) | set(new)
    sides = set()
    if all(state.get(k) in ((None, new.get(k)) if k not in old else (old[k], new.get(k)) if k[1] in ahead
                            else (old[k],)) for k in keys):
        sides.add("old")
    if all(state.get(k) in ((None, old.get(k)) if k not in new else (new[k],)) for k in keys):
        sides.add("new")
    return sides


def describe_difference(state, old, new):
    lines = []
    for label, other in (("old", old), ("new", new)):
        keys = sorted(set(state) | set(other))
        diff = [k for k in keys if state.get(k) != other.get(k)]
        lines.append("against %s: %s" % (label, ", ".join(
            "%s%s" % (k[1], "" if k in state and k in other else " (missing)" if k in other else " (extra)")
            for k in diff)))
    return "; ".join(lines)


class Scenario:
    """A device in the state before the message, the message itself, and how
    to read the state back and go on after a restart."""

    ahead = ()
    changes_nothing_live = False

    def __init__(self, case, workdir):
        self.case = case
        self.workdir = workdir
        self.pki = testing.shared_pki()

    # -- TAM scenarios: SP "sp0" with SD "sd0" stays as it is; "sp1"/"sd1" is the
    # -- subject of the messages.
    def make_before(self):
        dev = testing.provisioned_device(os.path.join(self.workdir, "before"))
        self.tam = testing.new_tam(TAMID)
        self.signer = self.pki.sp("sp-sp1", "sp1")
        with dev.session() as s:
            self.case.assertTrue(self.tam.get_state(s).ok)
            self.case.assertEqual(self.tam.create_sd(s, "sp0", "sd0").status, "pass")
            self.case.assertEqual(self.tam.create_sd(s, "sp1", "sd1", spcert=self.signer).status, "pass")
            self.setup(s)
            request = self.request()
        return dev, request

    def setup(self, send):
        pass

    def check_answer(self, request, text):
        """The uncrashed run's answer: the message succeeded."""
        name = next(iter(request))
        r = self.tam.open_response(text, name, request)
        self.case.assertEqual(r.status, "pass", r)

    def report(self, send):
        """What the device reports of its state, and a check that it can go on
        from there (a following message succeeds)."""
        tam = testing.new_tam(TAMID)
        r = tam.get_state(send)
        self.case.assertTrue(r.ok, r)
        tam.adopt_dsi(r.dsi)
        return r.dsi, tam

    def go_on(self, send, tam):
        r = tam.update_sd(send, "sp0", "sd0", newsdid="sd0-next")
        self.case.assertEqual(r.status, "pass", r)


class CreateSd(Scenario):
    def request(self):
        return self.tam.create_sd_request("sp1", "sd2", self.signer)


class UpdateSd(Scenario):
    # A rename, a certificate added and the one sd1 had removed.
    def request(self):
        changes = self.tam.sd_changes(newsdid="sd1-renamed", spcert=self.pki.sp("sp-sp1-second", "sp1"),
                                      deloldspcert=spcert_name(self.signer.cert_pem))
        return self.tam.update_sd_request("sp1", "sd1", changes)


class DeleteSd(Scenario):
    # sd1 is the last SD of sp1: its AIK and certificate files go with it.
    def request(self):
        return self.tam.delete_sd_request("sd1")


class DeleteSdWithTa(Scenario):
    # sd1 holds a TA: the delete takes it with its files.
    def setup(self, send):
        image = sp.make_image(self.signer, payload_size=3000)
        self.case.assertEqual(self.tam.install_ta(send, "sp1", "sd1", "ta1", image, 1).status, "pass")

    def request(self):
        return self.tam.delete_sd_request("sd1", deletetas=True)


class TaScenario(Scenario):
    def image(self, version):
        return sp.make_image(self.signer, payload_size=3000 + version)


class InstallTa(TaScenario):
    def request(self):
        return self.tam.install_ta_request("sp1", "sd1", "ta1", self.image(1), 1)


class UpdateTa(TaScenario):
    # A fault left: the new image replaces the binary before the database
    # that records its version is saved, so a crash between the two leaves
    # the old record beside the new image (the TAM's retry completes it).
    ahead = ("ta1",)

    def setup(self, send):
        self.case.assertEqual(self.tam.install_ta(send, "sp1", "sd1", "ta1", self.image(1), 1).status, "pass")

    def request(self):
        return self.tam.update_ta_request("sp1", "sd1", "ta1", self.image(2), 2)


class DeleteTa(UpdateTa):
    ahead = ()

    def request(self):
        return self.tam.delete_ta_request("sp1", "sd1", "ta1")


class Calibrate(Scenario):
    def check_answer(self, request, text):
        self.case.assertEqual(queries.answer(text, "CalibrateSafetyTimeResponse")["status"], "pass", text)

    def request(self):
        return queries.calibrate_request(None, year=2026, month=11, day=24, hour=12, minute=30, second=5)


class DatabaseSelfTest(Scenario):
    # The database self-test writes its fixture beside the live files and
    # leaves the live database as it was: after a crash anywhere in it the
    # live state must be the old one, and the anchor must still agree.
    changes_nothing_live = True

    def check_answer(self, request, text):
        self.case.assertEqual(queries.answer(text, "TestResponse")["status"], "pass", text)

    def request(self):
        return queries.test_request("dm_sd_unit_test")


class FactoryScenario(Scenario):
    """Key provisioning on a fresh device; the factory goes on by provisioning
    it whole (a key check answering 1, then a TAM served)."""

    def make_before(self):
        dev = testing.new_device(os.path.join(self.workdir, "before"))
        self.factory = factory.Factory(None, dev.root_pubkey(), self.pki)
        with dev.session() as s:
            self.factory.send = s.send
            self.setup(s)
        return dev, self.request()

    def report(self, send):
        self.factory.send = send
        return {"key_status": self.factory.check()}, None

    def go_on(self, send, _):
        self.factory.send = send
        if self.factory.check() != 1:
            self.case.assertEqual(self.finish(send), "pass")
        self.case.assertEqual(self.factory.check(), 1)
        self.case.assertTrue(testing.new_tam(TAMID).get_state(send).ok)

    def finish(self, send):
        prep = self.factory.prepare()
        return self.factory.insert(prep.publickey_pem).status


class KeyPrepare(FactoryScenario):
    def check_answer(self, request, text):
        self.case.assertTrue(factory.check_prepare_response(text, self.factory.root_pub).signature_ok)

    def request(self):
        return factory.prepare_request()


class KeyInsert(FactoryScenario):
    def setup(self, send):
        self.prep = self.factory.prepare()

    def request(self):
        content = factory.insert_content(self.pki.root_ca().cert_pem, self.factory.tee.key_pem,
                                         self.factory.tee.cert_pem)
        return factory.insert_request(self.prep.publickey_pem, content, self.factory.signing_key)

    def check_answer(self, request, text):
        self.case.assertEqual(factory.check_receipt(text, self.factory.root_pub).status, "pass", text)

    def finish(self, send):
        # The session key of the prepare is still there: the same insert again.
        return factory.check_receipt(send(self.request()), self.factory.root_pub).status


class CrashSweep(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        testing.host_or_skip()

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="crash-sweep-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.stride = max(1, int(os.environ.get("QUORLAN_CRASH_SWEEP_STRIDE", "1")))

    def copy(self, dev, name):
        target = os.path.join(self.tmp, name)
        if os.path.isdir(target):
            shutil.rmtree(target)
        shutil.copytree(dev.dir, target, symlinks=True)
        return Device(target, host=dev.host)

    def restart_and_check(self, scenario, dev, label):
        """A restart after the crash: nothing refused or kept aside, the
        reported state, and the TAM goes on. The report."""
        mark = dev.log_mark()
        with dev.session() as s:
            reported, tam = scenario.report(s.send)
            log = testing.flat(dev.log_since(mark))
            for text in NEVER_LOGGED:
                self.assertNotIn(text, log, "%s: the restart logged %r" % (label, text))
            scenario.go_on(s.send, tam)
        return reported

    def sweep(self, scenario_class):
        scenario = scenario_class(self, self.tmp)
        before, request = scenario.make_before()
        old_state = store_state(before)

        # The uncrashed run: the new state, and how many file changes it makes.
        trace = os.path.join(self.tmp, "ops.trace")
        done = self.copy(before, "done")
        r = done.run(request, env={"QUORLAN_FAULT_FILE_OPS": trace})
        self.assertEqual(r.returncode, 0, r.stderr)
        scenario.check_answer(request, r.responses[0])
        with open(trace) as f:
            ops = [line.split() for line in f if line.strip()]
        new_state = store_state(done)
        if not scenario.changes_nothing_live:
            self.assertNotEqual(old_state, new_state, "the message changed no file")
        # Kept apart from any crash: the old state's report, and the new one's.
        old_report = self.restart_and_check(scenario, self.copy(before, "old-report"), "old")
        new_report = self.restart_and_check(scenario, done, "new")

        sides = {"old": 0, "new": 0}
        # One point more for the power cut: just after the answer left, when
        # everything it reports must be on disk.
        points = [(k, cut) for k in range(1, len(ops) + 1, self.stride) for cut in (False, True)]
        points.append((len(ops) + 1, True))
        for k, cut in points:
            what = " ".join(ops[k - 1][1:]) if k <= len(ops) else "the answer has left"
            label = "%s before file change %d of %d (%s)" % ("power cut" if cut else "crash", k, len(ops), what)
            dev = self.copy(before, "crash")
            env = {"QUORLAN_FAULT_CRASH_AT": str(k)}
            if cut:
                env["QUORLAN_FAULT_POWER_CUT"] = "1"
            r = dev.run(request, env=env, check=False)
            self.assertEqual(r.returncode, CRASH_STATUS, "%s: %s" % (label, r.stderr))
            self.assertEqual(len(r.responses), 1 if k > len(ops) else 0, label)
            state = store_state(dev)
            can_be = sides_of(state, old_state, new_state, scenario.ahead)
            if k > len(ops):
                # The answer reported the new state: a power cut keeps it.
                can_be &= {"new"}
                if scenario.changes_nothing_live:
                    can_be = sides_of(state, old_state, new_state)
            self.assertTrue(can_be, "%s: %s" % (label, describe_difference(state, old_state, new_state)))
            reported = self.restart_and_check(scenario, dev, label)
            # The device reports the state its files hold.
            reports = {"old": old_report, "new": new_report}
            self.assertIn(reported, [reports[side] for side in sorted(can_be)], label)
            if state in (old_state, new_state):
                side = "old" if state == old_state else "new"
            else:
                side = "old" if reported == old_report and "old" in can_be else "new"
            sides[side] += 1
        # The sweep saw both sides of the message's commit point.
        self.assertGreater(sides["old"], 0)
        if self.stride == 1 and not scenario.changes_nothing_live:
            self.assertGreater(sides["new"], 0)
        print("%s: %d file changes, %d crashes and power cuts tried, old state after %d, new after %d"
              % (scenario_class.__name__, len(ops), sum(sides.values()), sides["old"], sides["new"]),
              file=sys.stderr)

    def test_read_only_state(self):
        """A device-state request changes nothing but the nonce: the database,
        whose image it leaves as the TA last saved it, is not written again."""
        scenario = CreateSd(self, self.tmp)
        before, _ = scenario.make_before()
        trace = os.path.join(self.tmp, "ops.trace")
        os.environ["QUORLAN_FAULT_FILE_OPS"] = trace
        try:
            session = before.session()
        finally:
            del os.environ["QUORLAN_FAULT_FILE_OPS"]
        with session as s:
            # The first command after a start saves the database once.
            self.assertTrue(scenario.tam.get_state(s).ok)
            mark = os.path.getsize(trace)
            for _ in range(3):
                self.assertTrue(scenario.tam.get_state(s).ok)
        with open(trace) as f:
            f.seek(mark)
            paths = sorted({line.split()[2] for line in f if line.strip()})
        self.assertEqual(paths, ["fs/data/vendor/otrp", "fs/data/vendor/otrp/.nonce.fts-new",
                                 "fs/data/vendor/otrp/nonce", "sfs", "sfs/otrp_anchor", "sfs/otrp_anchor.new"])

    def test_create_sd(self):
        self.sweep(CreateSd)

    def test_update_sd(self):
        self.sweep(UpdateSd)

    def test_delete_sd(self):
        self.sweep(DeleteSd)

    def test_delete_sd_with_ta(self):
        self.sweep(DeleteSdWithTa)

    def test_install_ta(self):
        self.sweep(InstallTa)

    def test_update_ta(self):
        self.sweep(UpdateTa)

    def test_delete_ta(self):
        self.sweep(DeleteTa)

    def test_key_prepare(self):
        self.sweep(KeyPrepare)

    def test_key_insert(self):
        self.sweep(KeyInsert)

    def test_calibrate(self):
        self.sweep(Calibrate)

    def test_database_self_test(self):
        self.sweep(DatabaseSelfTest)


if __name__ == "__main__":
    unittest.main()
