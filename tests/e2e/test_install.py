"""The installed tools: `cmake --install` (what `make install PREFIX=...`
runs) puts quorlan-host and quorlan-tam in PREFIX/bin, and the two of them
hold a whole session over HTTP with no PYTHONPATH and nothing of the source
tree in the environment."""
import json
import os
import shutil
import subprocess
import tempfile
import unittest

from http_common import testing


def bare_env():
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONPATH", "QUORLAN_HOST", "QUORLAN_SOURCE_DIR", "QSEE_LOG_STDERR")}
    env["PATH"] = "/usr/bin:/bin"
    return env


class InstallTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        host = testing.host_or_skip()
        cls.build = os.path.dirname(host)
        if not os.path.exists(os.path.join(cls.build, "cmake_install.cmake")):
            raise unittest.SkipTest("quorlan-host is not in a CMake build directory")
        cls.tmp = tempfile.mkdtemp(prefix="quorlan-install-")
        cls.prefix = os.path.join(cls.tmp, "prefix")
        r = subprocess.run(["cmake", "--install", cls.build, "--prefix", cls.prefix],
                           capture_output=True, timeout=120)
        if r.returncode != 0:
            raise AssertionError(r.stderr.decode())

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, True)

    def tool(self, name):
        return os.path.join(self.prefix, "bin", name)

    def test_both_commands_are_installed(self):
        for name in ("quorlan-host", "quorlan-tam"):
            self.assertTrue(os.access(self.tool(name), os.X_OK), name)
        r = subprocess.run([self.tool("quorlan-tam"), "--help"], capture_output=True, timeout=60,
                           env=bare_env(), cwd=self.tmp)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.startswith(b"usage: quorlan-tam"), r.stdout)

    def test_a_session_over_http_with_the_installed_tools(self):
        work = tempfile.mkdtemp(dir=self.tmp)
        dev, pki = os.path.join(work, "dev"), os.path.join(work, "pki")
        env = bare_env()
        r = subprocess.run([self.tool("quorlan-tam"), "provision", "--device", dev, "--pki", pki],
                           capture_output=True, timeout=300, env=env, cwd=work)
        self.assertEqual(r.returncode, 0, r.stderr)
        plan = os.path.join(work, "plan.yaml")
        with open(plan, "w") as f:
            f.write("- state\n- {step: create-sd, spid: sp.pay, sdid: sd.wallet}\n")
        with testing.Server([self.tool("quorlan-tam"), "serve", "--listen", "127.0.0.1:0",
                             "--plan", plan, "--pki", pki, "--records", work, "--sessions", "1",
                             "--idle-timeout", "120"], env=env) as srv:
            r = subprocess.run([self.tool("quorlan-host"), "connect", "--device", dev, "--tam", srv.url],
                               capture_output=True, timeout=300, env=env)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(srv.wait(60), 0, srv.stderr_text())
        [record] = [n for n in os.listdir(work) if n.startswith("device-")]
        with open(os.path.join(work, record)) as f:
            doc = json.load(f)
        self.assertEqual(doc["state"]["sdlist"], [{"sdid": "sd.wallet", "spid": "sp.pay", "talist": []}])


if __name__ == "__main__":
    unittest.main()
