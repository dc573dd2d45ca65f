"""The kit's install of a large TA shows one line per step on a terminal,
and nothing of them with --quiet or when its output is not a terminal."""
import os
import re
import subprocess
import unittest

from http_common import HttpCase, SOURCE, TAMID, testing
from tam.tam import Tam


class InstallProgressTest(HttpCase):
    prefix = "kit-progress-"

    def setUp(self):
        super().setUp()
        self.dev = testing.provisioned_device(os.path.join(self.tmp, "dev"))
        pki = testing.shared_pki()
        with self.dev.session() as s:
            tam = Tam(pki, TAMID)
            self.assertTrue(tam.get_state(s.send).ok)
            self.assertTrue(tam.create_sd(s.send, "sp.pay", "sd.one").ok)
        self.env = dict(os.environ, PYTHONPATH=os.path.join(SOURCE, "tools"))

    def argv(self, taid, *extra):
        return ["/usr/bin/python3", "-m", "tam", "install-ta", "--device", self.dev.dir,
                "--pki", testing.shared_pki().dir, "--spid", "sp.pay", "--sdid", "sd.one",
                "--taid", taid, "--size", str(900000), "--nested", *extra]

    def test_one_line_per_step_on_a_terminal(self):
        rc, out = testing.run_on_terminal(self.argv("ta.one"), env=self.env)
        self.assertEqual(rc, 0, out)
        steps = [l for l in out.split("\n") if re.match(r"^\[\d\] ", l)]
        self.assertEqual(len(steps), 4, out)
        self.assertRegex(steps[0], r"^\[1\] image ready: 900000 bytes \(\d+\.\ds\)$")
        self.assertRegex(steps[1], r"^\[2\] request signed, the image encrypted to the SP's AIK: \d+ bytes")
        self.assertRegex(steps[2], r"^\[3\] the device answered: \d+ bytes")
        self.assertRegex(steps[3], r"^\[4\] answer checked: pass ")

    def test_quiet_and_not_a_terminal(self):
        rc, out = testing.run_on_terminal(self.argv("ta.two", "--quiet"), env=self.env)
        self.assertEqual(rc, 0, out)
        self.assertNotRegex(out, r"(?m)^\[\d\] ")
        self.assertIn("== image: 900000 bytes", out)
        r = subprocess.run(self.argv("ta.three"), capture_output=True, env=self.env, timeout=300)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotRegex(r.stdout.decode(), r"(?m)^\[\d\] ")
        self.assertIn("== image: 900000 bytes", r.stdout.decode())


if __name__ == "__main__":
    unittest.main()
