"""The TA's memory end to end: the platform-heap and buffer-heap figures of
`quorlan-host --records`, a heap region too small for the JOSE library's
buffers, and the freed-memory scan over the provisioning, device-state and
security-domain flows: no released block may keep the TEE private key, an
AIK, the session key or a decrypted content. The sanitizer build keeps its
own allocator, so these tests need a build with the process allocator."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("QUORLAN_SOURCE_DIR") or os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "tools"))

from cryptography.hazmat.primitives import serialization  # noqa: E402

from tam import factory, testing, util  # noqa: E402
from tam import tam as tam_mod  # noqa: E402
from tam.sd_extra import Conversation, FileStore  # noqa: E402

RECORD = re.compile(r"^status=(-?\d+) length=(\d+) heap_peak=(\d+) buffer_heap_peak=(\d+) heap_live=\d+$", re.M)
FIGURES = re.compile(r"(\w+)=(\d+)")
REFUSED = {"result": "fail", "error-code": "ERR_COMPOSE_MESSAGE_ERROR",
           "error-message": "ERR_COMPOSE_MESSAGE_ERROR"}


def setUpModule():
    testing.host_or_skip()
    out = subprocess.run([testing.find_host(), "features"], capture_output=True, timeout=60)
    if b"process-allocator" not in out.stdout.split():
        raise unittest.SkipTest("this quorlan-host counts only the TA's own allocations")


def records(session):
    return [tuple(int(x) for x in m) for m in RECORD.findall(session.stderr_text())]


class Figures(unittest.TestCase):
    """The device state of a provisioned device, with and without a heap region."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="mem-e2e-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.dev = testing.provisioned_device(os.path.join(self.tmp, "dev"))
        self.tam = testing.new_tam()

    def state(self, heap):
        """(answer, (status, length, heap peak, buffer-heap peak)) of one request."""
        with self.dev.session(records=True, heap=heap) as s:
            answer = util.load_json(s.send(self.tam.get_state_request()))
        recs = records(s)
        self.assertEqual(len(recs), 1, s.stderr_text())
        return answer, recs[0]

    def test_device_state_peaks(self):
        answer, (status, length, peak, buffered) = self.state(None)
        self.assertIn("GetDeviceTEEStateResponse", answer)
        self.assertEqual(status, 0)
        self.assertEqual(buffered, 0)
        # everything the TA allocates is counted: far more than the answer text
        self.assertGreater(peak, 2 * length)
        self.assertLess(peak, 4 * 1024 * 1024)
        answer2, (status2, _, peak2, buffered2) = self.state(1 << 20)
        self.assertIn("GetDeviceTEEStateResponse", answer2)
        self.assertEqual(status2, 0)
        # the JOSE library's buffers hold at least the signed payload's text
        self.assertGreater(buffered2, 1000)
        self.assertLessEqual(peak2, peak)
        print("\ndevice state: platform-heap peak %d bytes without a heap region; "
              "%d with one, buffer heap %d" % (peak, peak2, buffered2), file=sys.stderr)

    def test_a_heap_region_too_small_for_the_jose_buffers(self):
        outcomes = set()
        for heap in (64, 256, 1024, 2048, 3000):
            answer, (status, _, _, buffered) = self.state(heap)
            self.assertEqual(status, 0, heap)
            self.assertLessEqual(buffered, heap, heap)
            if "GetDeviceTEEStateResponse" in answer:
                outcomes.add("signed")
            else:
                self.assertEqual(answer["status"], REFUSED, heap)
                self.assertIn("err-log", answer)
                outcomes.add("refused")
            if heap == 64:
                self.assertEqual(set(answer), {"status", "err-log"})
        self.assertIn("refused", outcomes)
        # the device is none the worse: the next request without a region is answered
        answer, (status, _, _, _) = self.state(None)
        self.assertIn("GetDeviceTEEStateResponse", answer)


class FreedMemoryScan(unittest.TestCase):
    """Provisioning, device state and SD messages with the scan on, without and
    with a heap region: every released block was zeroed, and the scan's dump
    holds none of the secrets."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="scan-e2e-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.dump = os.path.join(self.tmp, "freed")
        self.plaintexts = []
        real = factory.encrypt_to

        def recording(public, plaintext, *a, **kw):
            if isinstance(plaintext, (bytes, bytearray)):
                self.plaintexts.append(bytes(plaintext))
            else:
                text = util.to_text(plaintext) if not isinstance(plaintext, str) else plaintext
                self.plaintexts.append(text.encode("utf-8"))
            return real(public, plaintext, *a, **kw)

        for mod in (factory, tam_mod):
            if getattr(mod, "encrypt_to", None) is real:
                setattr(mod, "encrypt_to", recording)
                self.addCleanup(setattr, mod, "encrypt_to", real)
        os.environ["QUORLAN_SCAN_FREED"] = self.dump
        self.addCleanup(os.environ.pop, "QUORLAN_SCAN_FREED", None)

    def figures(self):
        with open(self.dump + ".figures") as f:
            return {k: int(v) for k, v in FIGURES.findall(f.read())}

    def check_scan(self, secrets, regions):
        fig = self.figures()
        self.assertGreater(fig["blocks"], 1000, fig)
        self.assertEqual(fig["unzeroed_blocks"], 0, fig)
        self.assertEqual(fig["regions"], regions, fig)
        self.assertEqual(fig["region_unzeroed"], 0, fig)
        with open(self.dump, "rb") as f:
            dump = f.read()
        for name, needle in secrets:
            self.assertNotIn(needle, dump, "%s in released memory" % name)

    def test_provisioning_state_and_sd_flows_leave_nothing_behind(self):
        dev = testing.new_device(os.path.join(self.tmp, "dev"))
        pki = testing.shared_pki()
        tam = testing.new_tam()
        talk = Conversation(None, tam)
        with dev.session() as s:
            factory.provision(dev, pki, session=s)
            talk.send = s
            self.assertTrue(talk(tam, "get_state").ok)
            self.assertEqual(talk(tam, "create_sd", "sp1", "sd1").status, "pass")
            self.assertEqual(talk(tam, "update_sd", "sp1", "sd1", newsdid="sd1b").status, "pass")
            self.assertEqual(talk(tam, "delete_sd", "sd1b").status, "pass")
            self.assertEqual(talk(tam, "create_sd", "sp2", "sd2").status, "pass")
        secrets = self.secrets(pki, dev, ["sp1", "sp2"])
        self.check_scan(secrets, regions=0)

        with dev.session(heap=1 << 20) as s:
            talk.send = s
            self.assertTrue(talk(tam, "get_state").ok)
            self.assertEqual(talk(tam, "create_sd", "sp3", "sd3").status, "pass")
            self.assertEqual(talk(tam, "update_sd", "sp3", "sd3", newsdid="sd3b").status, "pass")
            self.assertEqual(talk(tam, "delete_sd", "sd3b").status, "pass")
        self.check_scan(self.secrets(pki, dev, ["sp1", "sp2", "sp3"]), regions=4)

    def secrets(self, pki, dev, spids):
        """(name, bytes) of what no released block may hold."""
        out = [("a private key in PEM", b"PRIVATE KEY-----")]
        keys = [("the TEE private key", pki.tee().key_pem)]
        store = FileStore(dev)
        for spid in spids:
            keys.append(("the AIK of " + spid, store.read(spid).rstrip(b"\0").decode()))
        for name, pem in keys:
            key = serialization.load_pem_private_key(pem.encode() if isinstance(pem, str) else pem,
                                                     password=None)
            lines = (pem if isinstance(pem, str) else pem.decode()).splitlines()
            out += [(name + " (PEM line)", l.encode()) for l in lines[1:-1:5] if len(l) >= 48]
            der = key.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.TraditionalOpenSSL,
                                    serialization.NoEncryption())
            out.append((name + " (DER)", der[200:264]))
            nums = key.private_numbers()
            for part, value in (("d", nums.d), ("p", nums.p), ("q", nums.q)):
                be = value.to_bytes((value.bit_length() + 7) // 8, "big")
                out.append((name + " (%s)" % part, be[8:40]))
                out.append((name + " (%s, little-endian)" % part, be[::-1][8:40]))
            d = nums.d.to_bytes((nums.d.bit_length() + 7) // 8, "big")
            out.append((name + " (d, base64url)", util.b64u_encode(d)[8:56].encode()))
        self.assertTrue(self.plaintexts, "the TAM kit's contents were seen")
        for i, text in enumerate(self.plaintexts):
            for off in range(0, max(1, len(text) - 32), 97):
                out.append(("decrypted content %d at %d" % (i, off), text[off:off + 32]))
        return out


if __name__ == "__main__":
    unittest.main()
