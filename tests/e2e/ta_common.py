"""Shared set-up of the TA end-to-end tests: a provisioned device copy per
test with one session open (testing.DeviceCase), a TAM that has asked for
the device state and created SD "sd1" of SP "sp1" with the SP certificate
`self.signer`, and helpers that install, fetch and look at TAs the way a
TAM and the platform's TA loader do."""
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("QUORLAN_SOURCE_DIR") or os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "tools"))

from tam import sp, testing  # noqa: E402
from tam.sd_extra import DB_FILE, FileStore, read_database  # noqa: E402,F401
from tam.tam import OMIT  # noqa: E402,F401

TAMID = "tam1.orvane.example"
SPID, SDID = "sp1", "sd1"


class TaCase(testing.ResponseChecks, testing.DeviceCase):
    provisioned = True

    def setUp(self):
        super().setUp()
        self.tam = testing.new_tam(TAMID)
        self.assertTrue(self.tam.get_state(self.send).ok)
        self.signer = self.pki.sp("sp-sp1", SPID)
        r = self.tam.create_sd(self.send, SPID, SDID, spcert=self.signer)
        self.assertSigned(r, "pass")
        self.fs = FileStore(self.dev)

    # -- the conversation ---------------------------------------------------------
    def end_session(self):
        """End this TA run; it must end cleanly."""
        rc = self.session.close()
        self.assertEqual(rc, 0, "session ended with %s: %s"
                         % (rc, self.session.stderr_text()[-3000:]))

    def start_session(self):
        self.session = self.dev.session()
        self.send = self.session.send

    def restart(self):
        """End this TA run and start another on the device."""
        self.end_session()
        self.start_session()

    def image(self, signer=None, **kw):
        """A signed test image (64-bit little-endian unless told otherwise)."""
        kw.setdefault("payload_size", 3000)
        return sp.make_image(signer or self.signer, **kw)

    def install(self, taid, image, taver=1, **kw):
        return self.tam.install_ta(self.send, SPID, SDID, taid, image, taver, **kw)

    def install_with_length(self, taid, image, length, taver=1, **kw):
        """An install delivered by `quorlan-host run --length` (for requests
        beyond the session's 2 MiB data area); the session is closed meanwhile."""
        self.end_session()
        try:
            return self.tam.install_ta(lambda req: self.dev.run_one(req, length=length),
                                       SPID, SDID, taid, image, taver, **kw)
        finally:
            self.start_session()

    def update(self, taid, image, taver=2, **kw):
        return self.tam.update_ta(self.send, SPID, SDID, taid, image, taver, **kw)

    def delete(self, taid, **kw):
        return self.tam.delete_ta(self.send, SPID, SDID, taid, **kw)

    def fetch(self, taid, cmd=1, nul=True, length=None):
        """(status, length, bytes) of command `cmd` for a TA identifier, given
        as the platform's TA loader gives it: the text and its NUL (nul=False:
        the bytes alone). The session is closed for the run and opened again
        afterwards. length: the stated buffer length (default: the runtime's)."""
        self.end_session()
        name = taid if isinstance(taid, bytes) else taid.encode("utf-8")
        name += b"\0" if nul else b""
        with tempfile.TemporaryDirectory(prefix="ta-fetch-") as tmp:
            out = os.path.join(tmp, "binary")
            res = self.dev.run(name, cmd=cmd, records=True, out=out, length=length)
            with open(out, "rb") as f:
                data = f.read()
        self.start_session()
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertEqual(len(res.records), 1, res.stderr)
        status, length = res.records[0]
        return status, length, data

    # -- checks ---------------------------------------------------------------------
    def assertServed(self, taid, image):
        """Commands 1 and 2 both answer the exact image."""
        for cmd in (1, 2):
            self.assertEqual(self.fetch(taid, cmd), (0, len(image), image), "command %d" % cmd)

    def assertNotServed(self, taid):
        for cmd in (1, 2):
            self.assertEqual(self.fetch(taid, cmd), (-1, 0, b""), "command %d" % cmd)

    def assertState(self, r=None):
        """The device state (from r's "dsi", else asked for) is the TAM's model."""
        if r is None:
            r = self.tam.get_state(self.send)
            self.assertTrue(r.ok, r)
            dsi = r.content["dsi"]
        else:
            self.assertIsNotNone(r.dsi, "response content has no dsi: %s" % r)
            dsi = r.dsi
        self.assertEqual(self.tam.check_dsi(dsi), [])
        return dsi

    def talist(self, dsi=None):
        """[(taid, taver)] of SD sd1 in a device-state document (default: asked for)."""
        if dsi is None:
            r = self.tam.get_state(self.send)
            self.assertTrue(r.ok, r)
            dsi = r.content["dsi"]
        for e in dsi["tee"]["sdlist"]:
            if e["sdid"] == SDID and e["spid"] == SPID:
                return [(t["taid"], t["taver"]) for t in e["talist"]]
        self.fail("no SD %s in %r" % (SDID, dsi))

    def recorded(self):
        """[(taid, version)] of SD sd1 in the database file."""
        for tam in read_database(self.dev):
            for p in tam.sps:
                for d in p.sds:
                    if tam.name == TAMID and p.name == SPID and d.name == SDID:
                        return [(t.name, t.version) for t in d.tas]
        return None

    def store_contents(self, skip=("nonce",)):
        """{file name: plain content} of the data root, but for `skip`."""
        return {n: self.fs.read(n) for n in self.fs.names() if n not in skip}
