"""TAs inside the SD messages: deleting an SD with "deletetas" true removes
the TAs it holds (their binaries, personal data and records), and renaming an SD keeps its TAs
installed and served."""
import unittest

from ta_common import SDID, SPID, TaCase


class TaInSdTest(TaCase):
    def test_deleting_the_sd_removes_its_tas(self):
        image = self.image()
        self.assertSigned(self.install("ta1", image), "pass")
        self.assertSigned(self.install("ta2", self.image(seed=2), nested=True), "pass")
        self.end_session()
        self.fs.write("ta1_pd", b"personal data of ta1")
        self.start_session()
        # "deletetas" false refuses an SD that holds TAs and keeps them.
        r = self.tam.delete_sd(self.send, SDID, deletetas=False)
        self.assertSigned(r, "fail", "ERR_SD_NOT_EMPTY")
        self.assertServed("ta1", image)
        r = self.tam.delete_sd(self.send, SDID, deletetas=True, nextdsi=True)
        self.assertSigned(r, "pass")
        self.assertState(r)
        for name in ("ta1", "ta1_pd", "ta2"):
            self.assertFalse(self.fs.exists(name), name)
        self.assertNotServed("ta1")
        self.assertNotServed("ta2")
        # The name is free again for an SD of the SP.
        self.assertSigned(self.tam.create_sd(self.send, SPID, "sd2", spcert=self.signer), "pass")
        r = self.tam.install_ta(self.send, SPID, "sd2", "ta1", image, 3)
        self.assertSigned(r, "pass")
        self.assertServed("ta1", image)

    def test_renaming_the_sd_keeps_its_tas(self):
        image = self.image()
        self.assertSigned(self.install("ta1", image, 4), "pass")
        r = self.tam.update_sd(self.send, SPID, SDID, newsdid="sd.renamed", nextdsi=True)
        self.assertSigned(r, "pass")
        self.assertEqual([(e["sdid"], e["talist"]) for e in self.assertState(r)["tee"]["sdlist"]],
                         [("sd.renamed", [{"taid": "ta1", "taver": 4}])])
        self.assertServed("ta1", image)
        r = self.tam.update_ta(self.send, SPID, "sd.renamed", "ta1", self.image(seed=5), 5)
        self.assertSigned(r, "pass")
        self.assertSigned(self.tam.delete_ta(self.send, SPID, "sd.renamed", "ta1"), "pass")
        self.assertNotServed("ta1")


if __name__ == "__main__":
    unittest.main()
