"""quorlan-host as a user runs it: init, run, session, reboot, root-pubkey, their
output, exit statuses and error lines."""
import json
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

HOST = os.environ.get("QUORLAN_HOST", "")


def host(*args, stdin=b"", env=None):
    e = dict(os.environ)
    e.pop("QSEE_LOG_STDERR", None)
    if env:
        e.update(env)
    return subprocess.run([HOST, *args], input=stdin, capture_output=True, env=e, timeout=120)


_MEMORY = re.compile(r" heap_peak=\d+ buffer_heap_peak=\d+ heap_live=\d+$")


def records(stderr):
    """The record lines of stderr with their memory figures checked and cut
    off, so that "status=S length=N" is left of each."""
    out = []
    for line in stderr.decode().split("\n"):
        if line.startswith("status="):
            if not _MEMORY.search(line):
                raise AssertionError("record line without its memory figures: %r" % line)
            line = _MEMORY.sub("", line)
        out.append(line)
    return "\n".join(out)


@unittest.skipUnless(HOST and os.path.exists(HOST), "QUORLAN_HOST not set")
class HostCli(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="quorlan-cli-")
        self.dev = os.path.join(self.tmp, "dev")
        r = host("init", "--device", self.dev)
        self.assertEqual(r.returncode, 0, r.stderr)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def req(self, name, text):
        p = os.path.join(self.tmp, name)
        with open(p, "wb") as f:
            f.write(text if isinstance(text, bytes) else text.encode())
        return p

    def log(self):
        with open(os.path.join(self.dev, "qsee.log"), encoding="utf-8", errors="replace") as f:
            return f.read()

    def assertOneLineError(self, r):
        err = r.stderr.decode()
        self.assertTrue(err.startswith("quorlan-host: ") or err.startswith("init: "), err)
        self.assertEqual(err.count("\n"), 1, err)

    def test_device_layout(self):
        for sub in ("fs", "sfs", "fs/data/vendor/otrp", "fs/mnt/vendor/persist/data/otrp"):
            self.assertTrue(os.path.isdir(os.path.join(self.dev, sub)), sub)

    def test_init_refuses_a_device_and_bad_serials(self):
        r = host("init", "--device", self.dev)
        self.assertEqual(r.returncode, 1)
        self.assertIn("already holds a device", r.stderr.decode())
        for serial in ("123", "zz23456789abcdef", "0123456789abcdef0"):
            r = host("init", "--device", os.path.join(self.tmp, "other"), "--serial", serial)
            self.assertEqual(r.returncode, 2, serial)
            self.assertOneLineError(r)
        r = host("init", "--device", os.path.join(self.tmp, "other"), "--serial", "0123456789abcdef")
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_empty_object_gives_the_code_28_response(self):
        r = host("run", "--device", self.dev, "--records", self.req("a", "{}"))
        self.assertEqual(r.returncode, 0, r.stderr)
        out = r.stdout.decode()
        self.assertTrue(out.endswith("\n"))
        text = out[:-1]
        self.assertEqual(records(r.stderr), "status=0 length=%d\n" % len(text.encode()))
        self.assertTrue(text.startswith('{"err-log": "'), text)
        self.assertTrue(text.endswith('", "status": {"error-code": "ERROR_UNKNOW_REQUEST", '
                                      '"error-message": "ERROR_UNKNOW_REQUEST", "result": "fail"}}'), text)
        doc = json.loads(text)
        self.assertRegex(doc["err-log"], r"\[ERR\]OTrP_handle_message:\d+ Unrecognized message key: NULL \n$")
        # Exactly the default error response: "err-log" holds every line the
        # fresh TA logged before it answered (all but the request dump, whose
        # lines begin with a blank), in order, and the text is the sorted
        # serialisation with ", " and ": ". The database is saved before the
        # answer leaves, so the save's line follows them.
        lines = self.log().split("\n")
        answered = next(i for i, l in enumerate(lines) if l.startswith(" rsp:: "))
        logged = [l for l in lines[:answered] if not l.startswith(" ")]
        n = doc["err-log"].count("\n")
        self.assertEqual(doc["err-log"], "".join(l + "\n" for l in logged[:n]))
        self.assertEqual([l.split(":")[0] for l in logged[n:]], ["[ERR]get_tam_count"])
        want = ('{"err-log": %s, "status": {"error-code": "ERROR_UNKNOW_REQUEST", '
                '"error-message": "ERROR_UNKNOW_REQUEST", "result": "fail"}}'
                % json.dumps(doc["err-log"], ensure_ascii=False))
        self.assertEqual(text, want)

    def test_records_of_other_requests(self):
        cases = [
            (["[1]"], [], "status=-1 length=0\n"),
            (["hello"], [], "status=-1 length=0\n"),
            (["{}"], ["--cmd", "3"], "status=0 length=0\n"),
            (["{}"], ["--cmd", "7"], "status=0 length=0\n"),
            (["{}"], ["--cmd", "-1"], "status=0 length=0\n"),
            (["x"], ["--cmd", "1"], "status=-1 length=0\n"),
            (["[1]"], ["--length", "4194304", "--heap", "65536"], "status=-1 length=0\n"),
        ]
        for texts, opts, want in cases:
            files = [self.req("r%d" % i, t) for i, t in enumerate(texts)]
            r = host("run", "--device", self.dev, "--records", *opts, *files)
            self.assertEqual(r.returncode, 0, (texts, opts, r.stderr))
            self.assertEqual(records(r.stderr), want, (texts, opts))
            self.assertEqual(r.stdout, b"\n", (texts, opts))
        self.assertRegex(self.log(), r"\[ERR\]tz_app_cmd_handler:\d+ Unknown cmd")

    def test_several_requests_in_order_and_out_file(self):
        out = os.path.join(self.tmp, "last")
        r = host("run", "--device", self.dev, "--records", "--out", out,
                 self.req("a", "{}"), "-", self.req("c", '{"Other": 1}'), stdin=b"[1]")
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = records(r.stderr).splitlines()
        self.assertEqual(len(lines), 3)
        self.assertTrue(lines[0].startswith("status=0 length="))
        self.assertEqual(lines[1], "status=-1 length=0")
        first, second, rest = r.stdout.decode().split("\n", 2)
        self.assertIn("ERROR_UNKNOW_REQUEST", first)
        self.assertEqual(second, "")
        self.assertEqual(rest, "", "the last response went to the file")
        with open(out, encoding="utf-8") as f:
            last = f.read()
        self.assertIn("Unrecognized message key: Other", last.replace("\\n", ""))
        self.assertEqual(lines[2], "status=0 length=%d" % len(last.encode()))

    def test_request_from_standard_input_by_default(self):
        r = host("run", "--device", self.dev, "--records", stdin=b"[1]")
        self.assertEqual(r.returncode, 0)
        self.assertEqual(records(r.stderr), "status=-1 length=0\n")

    def test_usage_errors(self):
        cases = [
            [],
            ["frobnicate"],
            ["run"],
            ["run", "--device"],
            ["run", "--device", self.dev, "--cmd", "seven"],
            ["run", "--device", self.dev, "--length", "-5"],
            ["run", "--device", self.dev, "--heap", "99999999999"],
            ["run", "--device", self.dev, "--bogus"],
            ["run", "--device", self.dev, os.path.join(self.tmp, "missing.json")],
            ["run", "--device", self.dev, "-", "-"],
            ["session", "--device", self.dev, "--cmd", "3"],
            ["init"],
            ["root-pubkey"],
            ["reboot"],
            ["reboot", "--device", self.dev, "--now"],
        ]
        for args in cases:
            r = host(*args)
            self.assertEqual(r.returncode, 2, (args, r.stderr))
            self.assertTrue(r.stderr, args)

    def test_request_larger_than_the_data_area(self):
        big = self.req("big", b"{" + b" " * (2 * 1024 * 1024) + b"}")
        r = host("run", "--device", self.dev, big)
        self.assertEqual(r.returncode, 2)
        self.assertOneLineError(r)
        r = host("run", "--device", self.dev, "--records", "--length", str(3 * 1024 * 1024), big)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stderr.decode().startswith("status=0 length="))

    def test_device_that_cannot_be_opened(self):
        for args in (["run", "--device", os.path.join(self.tmp, "nothing")],
                     ["session", "--device", self.tmp],
                     ["root-pubkey", "--device", os.path.join(self.tmp, "nothing")],
                     ["reboot", "--device", os.path.join(self.tmp, "nothing")]):
            r = host(*args, stdin=b"{}")
            self.assertEqual(r.returncode, 1, args)
            self.assertOneLineError(r)

    def test_session_answers_one_line_per_request(self):
        r = host("session", "--device", self.dev, "--records", stdin=b'{}\n[1]\n{"X": {}}\n\n')
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.decode().split("\n")
        self.assertEqual(len(lines), 5)  # four answers and the final newline
        self.assertIn("Unrecognized message key: NULL", lines[0])
        self.assertEqual(lines[1], "")
        self.assertIn("ERROR_UNKNOW_REQUEST", lines[2])
        self.assertEqual(lines[3], "")
        recs = records(r.stderr).splitlines()
        self.assertEqual(recs[0], "status=0 length=%d" % len(lines[0].encode()))
        self.assertEqual(recs[1:], ["status=-1 length=0", "status=0 length=%d" % len(lines[2].encode()),
                                    "status=-1 length=0"])

    def test_session_with_command_numbers(self):
        # Under --commands each line names its command; the answers of
        # commands 1 and 2 (TA binaries) come in hexadecimal, an unknown TA
        # as an empty line with status -1. A line without its number is
        # answered with an empty line and a message, and the session goes on.
        r = host("session", "--device", self.dev, "--records", "--commands",
                 stdin=b'0 {}\n3\n3 \n1 ta.none\n2 ta.none\n{}\n0 [1]\n')
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.decode().split("\n")
        self.assertEqual(len(lines), 8, lines)
        self.assertIn("Unrecognized message key: NULL", lines[0])
        self.assertEqual(lines[1:7], [""] * 6)
        recs = records(r.stderr).splitlines()
        self.assertEqual(recs, ["status=0 length=%d" % len(lines[0].encode()),
                                "status=0 length=0", "status=0 length=0",
                                "status=-1 length=0", "status=-1 length=0",
                                "quorlan-host: session: a line must start with a command number and a space",
                                "status=-1 length=0"])

    def test_session_keeps_one_ta_running(self):
        # The log cache lives in the TA: the second answer's err-log still
        # holds the first request's line.
        r = host("session", "--device", self.dev, stdin=b'{"First": 1}\n{"Second": 2}\n')
        second = json.loads(r.stdout.decode().split("\n")[1])
        flat = second["err-log"].replace("\n", "")
        self.assertIn("key: First ", flat)
        self.assertIn("key: Second ", flat)

    def test_log_echo_to_stderr(self):
        r = host("run", "--device", self.dev, self.req("a", "{}"), env={"QSEE_LOG_STDERR": "1"})
        self.assertIn(" recevice:: 2", r.stderr.decode())

    def test_reboot_records_a_new_boot(self):
        boot = os.path.join(self.dev, "boot")
        with open(boot) as f:
            first = int(f.read())
        time.sleep(0.01)
        r = host("reboot", "--device", self.dev)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.decode(), "device %s restarted\n" % self.dev)
        with open(boot) as f:
            second = int(f.read())
        self.assertGreater(second, first)
        # Runs and sessions read the boot; they never start one.
        host("run", "--device", self.dev, self.req("a", "{}"))
        host("session", "--device", self.dev, stdin=b"{}\n")
        with open(boot) as f:
            self.assertEqual(int(f.read()), second)

    def test_root_pubkey(self):
        r = host("root-pubkey", "--device", self.dev)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.startswith(b"-----BEGIN PUBLIC KEY-----\n"), r.stdout)
        self.assertTrue(r.stdout.rstrip().endswith(b"-----END PUBLIC KEY-----"))
        self.assertEqual(host("root-pubkey", "--device", self.dev).stdout, r.stdout)


if __name__ == "__main__":
    unittest.main()
