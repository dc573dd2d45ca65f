"""A TA of 1 MiB with the default limits of the runtime: installed in each
transport mode, served whole by both commands, updated and deleted. Beyond
the default 2 MiB data area: a binary larger than the loader's buffer is
refused whole, and an image beyond the TA's memory is refused with nothing
stored."""
import unittest

from ta_common import SDID, SPID, TAMID, TaCase
from tam.sd_extra import plant_ta

MIB = 1 << 20


class LargeTaTest(TaCase):
    def one_mib_life(self, mode, nested):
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

    def test_one_mib_in_standard_mode(self):
        self.one_mib_life("standard", False)

    def test_one_mib_in_nested_mode(self):
        self.one_mib_life("nested", True)

    def test_a_binary_larger_than_the_loaders_buffer(self):
        # The TA does not take an image this large; one planted in its store
        # shows what the loader gets for it.
        image = self.image(size=2600 << 10)
        self.end_session()
        plant_ta(self.dev, TAMID, SPID, SDID, "ta.big", 1, image)
        self.tam.model.add_ta(SPID, SDID, "ta.big", 1)
        self.start_session()
        for cmd in (1, 2):
            mark = self.dev.log_mark()
            self.assertEqual(self.fetch("ta.big", cmd), (-1, 0, b""))
            self.assertIn("[ERR]handle_load_ta_request", self.dev.log_since(mark))
            self.assertEqual(self.fetch("ta.big", cmd, length=3 * MIB),
                             (0, len(image), image))

    def test_an_image_beyond_the_tas_memory_is_refused_with_nothing_stored(self):
        # Delivered with a longer stated length than the default data area.
        # Which memory runs out first depends on the build: where the JSON
        # library's blocks count against the TA's heap, the request does not
        # parse and the command is refused as a whole; where they do not, the
        # image cannot be stored and the install fails. Either way the device
        # holds what it held.
        image = self.image()
        self.assertSigned(self.install("ta1", image), "pass")
        self.end_session()
        files = self.store_contents()
        for nested in (False, True):
            with self.subTest(nested=nested):
                req = self.tam.install_ta_request(SPID, SDID, "ta.huge",
                                                  self.image(size=2200 << 10), nested=nested)
                mark = self.dev.log_mark()
                res = self.dev.run(req, length=8 * MIB, records=True)
                log = self.dev.log_since(mark).replace("\n", "")
                self.assertEqual(res.returncode, 0, res.stderr)
                if res.records == [(-1, 0)]:
                    self.assertEqual(res.responses, [""])
                    self.assertIn("request is not json format!!!", log)
                else:
                    r = self.tam.open_response(res.responses[0], request=req)
                    self.assertSigned(r, "fail", "ERR_TA_INVALID")
                    self.assertIn("install %s ta bin fail" % ("nested" if nested else "standard"),
                                  log)
                self.assertFalse(self.fs.exists("ta.huge"))
                self.assertEqual(self.store_contents(), files)
        self.start_session()
        self.assertEqual(self.talist(self.assertState()), [("ta1", 1)])
        self.assertEqual(self.recorded(), [("ta1", 1)])
        self.assertServed("ta1", image)

if __name__ == "__main__":
    unittest.main()
