"""quorlan-host inspect on a fresh, a provisioned, a populated and a tampered
device: what it reports (text and JSON), that it changes no file of the
device, and that nothing secret reaches its output."""
import base64
import json
import os
import subprocess
import unittest

from http_common import HttpCase, TAMID, testing
from tam import device_id
from tam import sp as sp_kit
from tam.tam import Tam

DATA = "fs/data/vendor/otrp"


class InspectTest(HttpCase):
    prefix = "inspect-"

    def setUp(self):
        super().setUp()
        self.pki = testing.shared_pki()

    def inspect(self, dev):
        """(text, JSON document), each run checked to leave the device as it was."""
        before = testing.tree_snapshot(dev.dir)
        outputs = []
        for extra in ([], ["--json"]):
            r = subprocess.run([dev.host, "inspect", "--device", dev.dir, *extra], capture_output=True,
                               timeout=120)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stderr, b"")
            outputs.append(r.stdout.decode())
        self.assertEqual(testing.tree_snapshot(dev.dir), before)
        return outputs[0], json.loads(outputs[1])

    def assertNoSecrets(self, texts, nonce=None):
        key = self.pki.tee().key
        numbers = key.private_numbers()
        secrets = ["-----BEGIN", "PRIVATE KEY", "%x" % numbers.d, str(numbers.d), "%x" % numbers.p]
        pem_body = [l for l in self.pki.tee().key_pem.splitlines() if not l.startswith("-----")]
        secrets += pem_body
        # the key's DER in base64url, as a JWK member would carry it
        secrets.append(base64.urlsafe_b64encode(numbers.d.to_bytes(256, "big")).decode().rstrip("=")[:40])
        if nonce:
            secrets.append(nonce)
        for text in texts:
            for s in secrets:
                self.assertNotIn(s, text)

    def test_fresh_device(self):
        dev = testing.new_device(os.path.join(self.tmp, "dev"))
        text, doc = self.inspect(dev)
        self.assertFalse(doc["provisioning"]["complete"])
        self.assertEqual(doc["provisioning"]["tee_certificates"], [])
        self.assertEqual(doc["provisioning"]["tam_root_cas"], [])
        self.assertEqual({f["file"]: f["present"] for f in doc["provisioning"]["files"]},
                         {"tee_session_key": False, "fid": False, "project": False})
        self.assertEqual(doc["database"]["file"]["present"], False)
        self.assertEqual(doc["database"]["tams"], [])
        self.assertEqual(doc["nonce"]["present"], False)
        self.assertEqual(doc["clock"]["calibrated"], False)
        self.assertIn("  provisioning: incomplete\n", text)
        self.assertIn("  SD database (sd_data_base): absent (not loaded)\n", text)
        self.assertIn("  nonce: absent\n", text)
        self.assertIn("  trusted clock: not calibrated (basetime: absent)\n", text)
        # the device did not even gain a platform log
        self.assertFalse(os.path.exists(os.path.join(dev.dir, "qsee.log")))

    def test_provisioned_device(self):
        dev = testing.provisioned_device(os.path.join(self.tmp, "dev"))
        text, doc = self.inspect(dev)
        p = doc["provisioning"]
        self.assertTrue(p["complete"])
        files = {f["file"]: f for f in p["files"]}
        for name in ("tee_priv_key", "tee_crt", "Orvane TAM Prod CA1", "fid", "project"):
            self.assertEqual((files[name]["present"], files[name]["integrity"]), (True, "ok"), name)
        self.assertEqual(files["tee_priv_key"]["kind"], "TEE private key")
        self.assertFalse(files["tee_session_key"]["present"])
        [tee] = p["tee_certificates"]
        self.assertEqual(tee["subject"], "C=CN, O=Orvane, CN=QSEE TEE tee")
        self.assertEqual(tee["issuer"], "C=CN, O=Orvane, CN=Orvane TEE CA1")
        cert = self.pki.tee().cert
        self.assertEqual(tee["not_after"], cert.not_valid_after.strftime("%Y-%m-%dT%H:%M:%SZ"))
        self.assertEqual(p["did"], device_id(self.pki.tee().cert_pem))
        [root] = p["tam_root_cas"]
        self.assertEqual(root["subject"], "C=CN, O=Orvane, CN=Orvane TAM Prod CA1")
        self.assertIn("    TEE certificate tee_crt: subject \"C=CN, O=Orvane, CN=QSEE TEE tee\"", text)
        self.assertNoSecrets([text, json.dumps(doc)])

    def populate(self, dev):
        tam = Tam(self.pki, TAMID)
        image = sp_kit.make_image(self.pki.sp("sp-sp.pay", "sp.pay"), size=100000, seed=3)
        with dev.session() as s:
            self.assertTrue(tam.get_state(s.send).ok)
            self.assertTrue(tam.create_sd(s.send, "sp.pay", "sd.one").ok)
            r = tam.install_ta(s.send, "sp.pay", "sd.one", "ta.pay", image, taver=3)
            self.assertTrue(r.ok, r.reason)
            self.assertTrue(tam.create_sd(s.send, "sp.pay", "sd.two").ok)
        return tam, image

    def test_populated_and_tampered_device(self):
        dev = testing.provisioned_device(os.path.join(self.tmp, "dev"))
        tam, image = self.populate(dev)
        text, doc = self.inspect(dev)
        db = doc["database"]
        self.assertTrue(db["loaded"])
        self.assertEqual(db["file"]["integrity"], "ok")
        [t] = db["tams"]
        self.assertEqual(t["tamid"], TAMID)
        [sp] = t["sps"]
        self.assertEqual(sp["spid"], "sp.pay")
        self.assertEqual((sp["aik"]["present"], sp["aik"]["integrity"]), (True, "ok"))
        self.assertEqual([sd["sdid"] for sd in sp["sds"]], ["sd.one", "sd.two"])
        [cert] = sp["sds"][0]["spcerts"]
        self.assertEqual(cert["subject"], "C=CN, O=Orvane SP, CN=sp.pay")
        self.assertEqual(cert["integrity"], "ok")
        [ta] = sp["sds"][0]["tas"]
        self.assertEqual((ta["taid"], ta["version"], ta["bytes"], ta["integrity"]), ("ta.pay", 3, len(image), "ok"))
        self.assertEqual(sp["sds"][1]["tas"], [])
        self.assertEqual(doc["nonce"], {"file": "nonce", "kind": "last nonce issued", "present": True,
                                        "bytes": 64, "integrity": "ok", "well_formed": True})
        self.assertIn("          TA ta.pay version 3: %d bytes, integrity ok\n" % len(image), text)
        self.assertIn("      SP sp.pay (AIK sp.pay: ", text)
        self.assertNoSecrets([text, json.dumps(doc)], nonce=tam.nonce)

        # one byte of the stored TA changed: its check fails, nothing else does
        path = os.path.join(dev.dir, DATA, "ta.pay")
        with open(path, "r+b") as f:
            f.seek(-100, os.SEEK_END)
            b = f.read(1)
            f.seek(-100, os.SEEK_END)
            f.write(bytes([b[0] ^ 0x01]))
        text, doc = self.inspect(dev)
        [ta] = doc["database"]["tams"][0]["sps"][0]["sds"][0]["tas"]
        self.assertEqual((ta["present"], ta["integrity"]), (True, "fail"))
        self.assertIn("          TA ta.pay version 3: %d bytes, integrity fail\n" % len(image), text)
        self.assertEqual(doc["database"]["tams"][0]["sps"][0]["aik"]["integrity"], "ok")
        self.assertEqual(doc["nonce"]["integrity"], "ok")

        # the TA file gone: the database still names it
        os.unlink(path)
        _, doc = self.inspect(dev)
        [ta] = doc["database"]["tams"][0]["sps"][0]["sds"][0]["tas"]
        self.assertEqual((ta["taid"], ta["present"]), ("ta.pay", False))

    def test_a_calibrated_clock(self):
        dev = testing.provisioned_device(os.path.join(self.tmp, "dev"))
        answer = dev.run_one({"CalibrateSafetyTimeRequest": {"year": 2030, "month": 0, "day": 2,
                                                            "hour": 3, "minute": 4, "second": 5}})
        if '"CalibrateSafetyTimeResponse"' not in answer:
            self.skipTest("this build answers no time calibration yet: %s" % answer[:120])
        self.assertIn('"pass"', answer)
        text, doc = self.inspect(dev)
        c = doc["clock"]
        self.assertTrue(c["calibrated"])
        self.assertEqual(c["calibrated_to"], "2030-01-02 03:04:05 (UTC+8)")
        self.assertTrue(c["holds_this_boot"])
        self.assertGreaterEqual(c["uptime_now_ms"], c["uptime_at_calibration_ms"])
        self.assertIn("  trusted clock: calibrated to 2030-01-02 03:04:05 (UTC+8) at uptime ", text)

    def test_usage(self):
        r = subprocess.run([testing.host_or_skip(), "inspect", "--device", os.path.join(self.tmp, "none")],
                           capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr.decode(), "quorlan-host: cannot open device %s\n" % os.path.join(self.tmp, "none"))
        r = subprocess.run([testing.host_or_skip(), "inspect"], capture_output=True, timeout=60)
        self.assertEqual((r.returncode, r.stderr), (2, b"quorlan-host: inspect: --device DIR is required\n"))


if __name__ == "__main__":
    unittest.main()
