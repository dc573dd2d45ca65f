"""Shared set-up of the security-domain end-to-end tests: a provisioned
device copy per test, one TAM (more on request) holding a conversation with
it through `quorlan-host session`, and the checks that follow every change:
the device-state document (and so its hash) against the TAM kit's model, and
the database file against the same model."""
import os
import shutil
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("QUORLAN_SOURCE_DIR") or os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "tools"))

from tam import testing  # noqa: E402
from tam.sd_extra import Conversation, database_diffs, plant_ta, read_database  # noqa: E402,F401
from tam.tam import OMIT  # noqa: E402,F401

TAMID = "tam1.orvane.example"
OTHER_TAMID = "tam2.orvane.example"


class SdTestCase(testing.ResponseChecks, unittest.TestCase):
    """Each test gets its own device copy, a TAM and an open session whose
    first exchange (a device-state request) gave the TAM a nonce."""

    @classmethod
    def setUpClass(cls):
        testing.host_or_skip()

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="sd-e2e-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.dev = testing.provisioned_device(os.path.join(self.tmp, "dev"))
        self.pki = testing.shared_pki()
        self.tam = testing.new_tam(TAMID)
        self.session = None
        self._prev_log = ""
        self._fresh_log = {}
        self._keep = []
        self.talk = Conversation(None, self.tam)
        self.open_session()
        r = self.talk(self.tam, "get_state")
        self.assertTrue(r.ok, r)

    # -- the conversation -------------------------------------------------------
    def open_session(self):
        self.session = self.dev.session()
        self.addCleanup(self.close_session)
        self.talk.send = self.session

    def close_session(self):
        """End the TA run; it must end cleanly (a sanitizer report fails it)."""
        if self.session is not None:
            s, self.session = self.session, None
            rc = s.close()
            self.assertEqual(rc, 0, "session ended with %s: %s" % (rc, s.stderr_text()[-3000:]))

    def other_tam(self, tamid=OTHER_TAMID):
        t = testing.new_tam(tamid)
        self.talk.tams.append(t)
        return t

    def send(self, method, *args, tam=None, **kw):
        """One exchange through the conversation (tam: default the first TAM)."""
        r = self.talk(tam or self.tam, method, *args, **kw)
        self._note_err_log(r)
        return r

    # -- checks -------------------------------------------------------------------
    def assertState(self, r=None, tams=None):
        """The database file agrees with every TAM's model; with r, its "dsi"
        (asked for with nextdsi) agrees with the first TAM's model."""
        for t in tams or [self.tam]:
            self.assertEqual(database_diffs(self.dev, t), [], t.tamid)
        if r is not None:
            self.assertIsNotNone(r.dsi, "response content has no dsi: %s" % r)
            self.assertEqual(self.tam.check_dsi(r.dsi), [])

    def assertReloaded(self, tams=None):
        """A new TA run loads the database file and reports, to each TAM, the
        device state of its model (and nothing of other TAMs)."""
        self.close_session()
        self.talk.send = self.dev.run_one
        for t in tams or [self.tam]:
            r = self.talk(t, "get_state")
            self.assertTrue(r.ok, r)
            self.assertEqual(t.check_dsi(r.dsi), [], t.tamid)
        self.open_session()

    def log_has(self, text):
        """True when the platform log holds text (the log is written in
        64-character pieces, one line each)."""
        return text in self.dev.log_text().replace("\n", "")

    def err_log_has(self, r, text):
        """True when the "err-log" of r holds text among the lines logged
        since the response before it that had one (the log cache spans
        commands, so older lines are left out)."""
        return text in self._fresh_log.get(id(r), (r.err_log or "").replace("\n", ""))

    def _note_err_log(self, r):
        if not r.err_log:
            return
        now = r.err_log.replace("\n", "")
        # The cache only appends (dropping its oldest text when full): now is
        # the end of the previous text followed by the new lines.
        prev = self._prev_log
        fresh = now
        for d in range(len(prev) + 1):
            if now.startswith(prev[d:]):
                fresh = now[len(prev) - d:]
                break
        self._fresh_log[id(r)] = fresh
        self._keep.append(r)
        self._prev_log = now
