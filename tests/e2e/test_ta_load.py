"""The TA binary service (commands 1 and 2) as the platform's TA loader uses
it: only a TA recorded in the database is served, whole and exactly; every
other name answers status -1 with length 0."""
import unittest

from ta_common import SDID, SPID, TAMID, TaCase
from tam.sd_extra import plant_ta


class LoadServiceTest(TaCase):
    def plant(self, taid, image, version=1):
        """Record a TA and write its binary as an installation would (the TA
        is not running meanwhile)."""
        self.end_session()
        plant_ta(self.dev, TAMID, SPID, SDID, taid, version, image)
        self.tam.model.add_ta(SPID, SDID, taid, version)
        self.start_session()

    def test_a_recorded_ta_is_served_whole_by_both_commands(self):
        image = self.image(payload_size=70000)
        self.plant("ta.wallet", image, 4)
        self.assertServed("ta.wallet", image)
        self.assertEqual(self.talist(self.assertState()), [("ta.wallet", 4)])

    def test_names_that_are_not_recorded_tas(self):
        self.plant("ta.wallet", self.image())
        # A file of the store that no TA record names is not served either.
        self.end_session()
        self.fs.write("loose", b"not a TA of any SD")
        self.start_session()
        for name in ("nonce", "tee_session_key", "tee_crt", "sd_data_base", "loose",
                     "no.such.ta", "ta.wallet/x", "../otrp/ta.wallet", "sp1", ""):
            with self.subTest(name=name):
                mark = self.dev.log_mark()
                self.assertNotServed(name)
                self.assertIn("get file size is 0", self.dev.log_since(mark).replace("\n", ""))

    def test_a_name_without_its_nul_fills_the_whole_buffer(self):
        self.plant("ta.wallet", self.image())
        self.assertEqual(self.fetch(b"a" * (2 << 20), nul=False), (-1, 0, b""))
        self.assertEqual(self.fetch(b"ta.wallet" + b"x" * ((2 << 20) - 9), nul=False),
                         (-1, 0, b""))


if __name__ == "__main__":
    unittest.main()
