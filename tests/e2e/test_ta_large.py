"""A TA of 1 MiB with the default limits of the runtime: installed in each
transport mode, served whole by both commands, updated and deleted."""
import unittest

from ta_common import TaCase

MIB = 1 << 20


class LargeTaTest(TaCase):
    def test_one_mib_in_each_mode(self):
        for mode, nested in (("standard", False), ("nested", True)):
            with self.subTest(mode):
                taid = "ta.large." + mode
                image = self.image(size=MIB, seed=len(mode))
                self.assertEqual(len(image), MIB)
                r = self.install(taid, image, 1, nested=nested)
                self.assertSigned(r, "pass")
                self.assertEqual(self.fs.read(taid), image)
                self.assertServed(taid, image)
                newer = self.image(size=MIB, seed=len(mode) + 10)
                self.assertSigned(self.update(taid, newer, 2, nested=nested), "pass")
                self.assertServed(taid, newer)
                self.assertSigned(self.delete(taid), "pass")
                self.assertNotServed(taid)
                self.assertFalse(self.fs.exists(taid))
        self.assertEqual(self.talist(self.assertState()), [])


if __name__ == "__main__":
    unittest.main()
