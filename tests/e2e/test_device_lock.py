"""One device, one TA: while a quorlan-host has a device, a second one on the
same device waits for it (QUORLAN_DEVICE_LOCK_WAIT seconds, default 60) and
then either runs, once the first has ended, or gives up with a one-line
message and exit status 1, having touched nothing. inspect holds the lock
shared and never makes it; root-pubkey does not wait."""
import contextlib
import fcntl
import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from http_common import testing
from tam import factory, util

IN_USE = "quorlan-host: device %s is in use by another quorlan-host"


def gave_up(path, wait):
    return (IN_USE + "; gave up after %s s (QUORLAN_DEVICE_LOCK_WAIT sets the wait)\n") % (path, wait)


def waiting(path, wait):
    return (IN_USE + "; waiting up to %s s\n") % (path, wait)


def read_text(path):
    with open(path) as f:
        return f.read()


@contextlib.contextmanager
def held(directory, mode=fcntl.LOCK_EX):
    """DIR/lock held the way another quorlan-host holds it."""
    with open(os.path.join(directory, "lock"), "a+b") as f:
        fcntl.flock(f.fileno(), mode)
        yield


class DeviceLockTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        testing.host_or_skip()

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="lock-e2e-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def host(self, *args, wait="0", stdin=b""):
        env = dict(os.environ, QUORLAN_DEVICE_LOCK_WAIT=wait)
        return subprocess.run([testing.find_host(), *args], input=stdin, capture_output=True, env=env,
                              timeout=120)

    def assertRefused(self, r, text):
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(r.stdout, b"")
        self.assertEqual(r.stderr.decode(), text)

    def test_a_second_run_waits_for_the_session_and_runs_after_it(self):
        dev = testing.provisioned_device(os.path.join(self.tmp, "dev"))
        tam = testing.new_tam()
        req = os.path.join(self.tmp, "check.json")
        with open(req, "w") as f:
            json.dump(factory.check_key_request(), f)
        err = open(os.path.join(self.tmp, "second.err"), "w+")
        self.addCleanup(err.close)
        with dev.session() as s:
            self.assertTrue(tam.get_state(s.send).ok)
            second = subprocess.Popen([dev.host, "run", "--device", dev.dir, req], stdout=subprocess.PIPE,
                                      stderr=err, env=dict(os.environ, QUORLAN_DEVICE_LOCK_WAIT="60"))
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and "waiting" not in read_text(err.name):
                time.sleep(0.05)
            self.assertEqual(read_text(err.name), waiting(dev.dir, 60))
            # The session goes on undisturbed while the second one waits:
            # the nonce it was given is still the device's.
            self.assertTrue(tam.create_sd(s.send, "sp.lock", "sd.lock").ok)
            self.assertIsNone(second.poll(), "the second quorlan-host must wait")
        out, _ = second.communicate(timeout=120)
        self.assertEqual(second.returncode, 0, read_text(err.name))
        self.assertEqual(factory.key_status(out.decode().strip()), 1)
        self.assertEqual(read_text(err.name), waiting(dev.dir, 60))

    def test_a_short_wait_refuses_and_leaves_the_device_as_it_was(self):
        dev = testing.provisioned_device(os.path.join(self.tmp, "dev"))
        tam = testing.new_tam()
        req = os.path.join(self.tmp, "state.json")
        with dev.session() as s:
            self.assertTrue(tam.get_state(s.send).ok)
            with open(req, "w") as f:
                f.write(util.to_text(tam.get_state_request()))
            before = testing.tree_snapshot(dev.dir)
            for wait, text in (("0.3", waiting(dev.dir, 0.3) + gave_up(dev.dir, 0.3)),
                               ("0", gave_up(dev.dir, 0))):
                with self.subTest(wait=wait):
                    self.assertRefused(self.host("run", "--device", dev.dir, req, wait=wait), text)
                    self.assertEqual(testing.tree_snapshot(dev.dir), before)
            # Nothing of the refused run reached the device: the session's
            # nonce still holds.
            self.assertTrue(tam.create_sd(s.send, "sp.lock", "sd.lock").ok)

    def test_every_command_that_writes_the_device_refuses_while_it_is_held(self):
        dev = testing.new_device(os.path.join(self.tmp, "dev"))
        d = dev.dir
        commands = [
            ("run", ["run", "--device", d, "--cmd", "3", "/dev/null"]),
            ("session", ["session", "--device", d]),
            ("reboot", ["reboot", "--device", d]),
            ("connect", ["connect", "--device", d, "--tam", "http://127.0.0.1:9/otrp"]),
            ("serve", ["serve", "--device", d, "--listen", "127.0.0.1:0"]),
            ("inspect", ["inspect", "--device", d]),
        ]
        with held(d):
            before = testing.tree_snapshot(d)
            for what, args in commands:
                with self.subTest(what):
                    self.assertRefused(self.host(*args, stdin=b"{}\n"), gave_up(d, 0))
                    self.assertEqual(testing.tree_snapshot(d), before)
        # Free again: each of them runs.
        self.assertEqual(self.host("run", "--device", d, "--cmd", "3", "/dev/null").returncode, 0)
        self.assertEqual(self.host("reboot", "--device", d).returncode, 0)

    def test_init_waits_for_the_holder_of_its_directory(self):
        d = os.path.join(self.tmp, "new")
        os.mkdir(d)
        with held(d):
            self.assertRefused(self.host("init", "--device", d), gave_up(d, 0))
            self.assertEqual(os.listdir(d), ["lock"])
        r = self.host("init", "--device", d)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sorted(os.listdir(d)), ["boot", "fs", "lock", "secrets", "sfs"])

    def test_readers(self):
        dev = testing.new_device(os.path.join(self.tmp, "dev"))
        d = dev.dir
        # A device made before the lock existed has no DIR/lock: looking at
        # it adds none.
        os.remove(os.path.join(d, "lock"))
        before = testing.tree_snapshot(d)
        r = self.host("inspect", "--device", d)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"provisioning: incomplete", r.stdout)
        self.assertEqual(testing.tree_snapshot(d), before)
        self.assertFalse(os.path.lexists(os.path.join(d, "lock")))
        # Readers share the lock.
        with held(d, fcntl.LOCK_SH):
            r = self.host("inspect", "--device", d)
            self.assertEqual(r.returncode, 0, r.stderr)
        # The root key never changes after init: it is read while a TA runs.
        with held(d):
            r = self.host("root-pubkey", "--device", d)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertTrue(r.stdout.startswith(b"-----BEGIN PUBLIC KEY-----\n"))

    def test_a_lock_that_is_not_a_plain_file_or_a_wait_that_is_no_number(self):
        dev = testing.new_device(os.path.join(self.tmp, "dev"))
        d = dev.dir
        run = ["run", "--device", d, "--cmd", "3", "/dev/null"]
        for wait in ("soon", "-1", "nan", "1e9", "5s"):
            with self.subTest(wait=wait):
                before = testing.tree_snapshot(d)
                self.assertRefused(self.host(*run, wait=wait),
                                   "quorlan-host: QUORLAN_DEVICE_LOCK_WAIT must be a number of seconds "
                                   "from 0 to 604800: %s\n" % wait)
                self.assertEqual(testing.tree_snapshot(d), before)
        target = os.path.join(self.tmp, "elsewhere")
        os.remove(os.path.join(d, "lock"))
        os.symlink(target, os.path.join(d, "lock"))
        self.assertRefused(self.host(*run), "quorlan-host: cannot open the lock %s/lock: %s\n"
                           % (d, os.strerror(40)))  # ELOOP
        self.assertFalse(os.path.lexists(target))


if __name__ == "__main__":
    unittest.main()
