"""`quorlan-tam serve` with devices that connect: a plan run to its end with
the device's final state equal to the TAM's record, ten devices at once,
plans the server refuses, and progress lines only on a terminal."""
import json
import os
import pty
import select
import subprocess
import threading
import unittest
import urllib.error
import urllib.request

from http_common import HttpCase, PLAN_SD, SOURCE, connect, device_state, testing
from tam import device_id, provision
from tam import sp as sp_kit
from tam.server import record_path

PYTHON = "/usr/bin/python3"
FINAL_SD = {"sdlist": [{"sdid": "sd.one", "spid": "sp.pay", "talist": []}], "aiks": ["sp.pay"]}


def tam_argv(*args):
    return [PYTHON, "-m", "tam", "serve", "--listen", "127.0.0.1:0", *args]


def http_post(url, body=b""):
    """(status, content type, body) of a POST with no content type."""
    req = urllib.request.Request(url, data=body, method="POST")
    try:
        with urllib.request.urlopen(req, timeout=60) as res:
            return res.status, res.headers.get("Content-Type"), res.read()
    except urllib.error.HTTPError as exc:
        return exc.code, exc.headers.get("Content-Type"), exc.read()


def kit_env():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.join(SOURCE, "tools")
    return env


class TamServerTest(HttpCase):
    prefix = "tam-serve-"

    def setUp(self):
        super().setUp()
        self.records = os.path.join(self.tmp, "records")
        self.pki_dir = testing.shared_pki().dir

    def plan_file(self, steps, name="plan.json", text=None):
        path = os.path.join(self.tmp, name)
        with open(path, "w") as f:
            f.write(text if text is not None else json.dumps(steps))
        return path

    def server(self, plan, *extra):
        srv = testing.Server(tam_argv("--plan", plan, "--pki", self.pki_dir, "--records",
                                      self.records, "--idle-timeout", "120", *extra),
                             env=kit_env())
        self.addCleanup(srv.__exit__)
        return srv

    def record(self, tee):
        with open(record_path(self.records, device_id(tee.cert_pem))) as f:
            return json.load(f)

    def test_a_plan_over_connect_leaves_the_state_of_the_record(self):
        dev = testing.provisioned_device(os.path.join(self.tmp, "dev"))
        yaml_plan = "\n".join([
            "- state",
            "- {step: create-sd, spid: sp.pay, sdid: sd.one}",
            "- {step: create-sd, spid: sp.pay, sdid: sd.two}",
            "- {step: update-sd, spid: sp.pay, sdid: sd.two, newsdid: sd.three}",
            "- {step: delete-sd, sdid: sd.three}",
            "- state",
        ])
        srv = self.server(self.plan_file(None, "plan.yaml", yaml_plan), "--sessions", "1")
        self.assertEqual(srv.first_line, "TAM serving 6-step plan on %s" % srv.url)
        r = connect(dev, srv.url)
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        self.assertEqual(srv.wait(60), 0, srv.stderr_text())
        # output is not a terminal: no progress lines
        self.assertEqual(srv.stdout_rest, b"")
        rec = self.record(testing.shared_pki().tee())
        self.assertEqual(rec["result"], "pass")
        [session] = rec["sessions"]
        self.assertEqual([s["step"] for s in session["steps"]],
                         ["state", "create-sd", "create-sd", "update-sd", "delete-sd", "state"])
        self.assertEqual(session["exchanges"], 7)
        self.assertEqual(rec["state"], FINAL_SD)
        self.assertEqual(device_state(dev), rec["state"])

    def test_tas_installed_fetched_through_serve_updated_and_deleted(self):
        pki = testing.shared_pki()
        dev = testing.provisioned_device(os.path.join(self.tmp, "dev"))
        signer = pki.sp("sp-sp.pay", "sp.pay")    # the credential the server gives sp.pay
        v1, v2 = os.path.join(self.tmp, "pay-v1.elf"), os.path.join(self.tmp, "pay-v2.elf")
        for path, version, size in ((v1, 1, 300000), (v2, 2, 200000)):
            with open(path, "wb") as f:
                f.write(sp_kit.make_image(signer, size=size, seed=version))
        first = [
            "state",
            {"step": "create-sd", "spid": "sp.pay", "sdid": "sd.one"},
            {"step": "install-ta", "spid": "sp.pay", "sdid": "sd.one", "taid": "ta.pay", "image": "pay-v1.elf"},
            {"step": "install-ta", "spid": "sp.pay", "sdid": "sd.one", "taid": "ta.big",
             "size": 1 << 20, "nested": True},
            {"step": "verify-token", "cpuid": dev.cpuid()},
            {"step": "verify-token", "cpuid": "0123456789abcdef", "expect": "fail"},
        ]
        srv = self.server(self.plan_file(first), "--sessions", "1")
        r = connect(dev, srv.url)
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        self.assertEqual(srv.wait(120), 0, srv.stderr_text())
        rec = self.record(pki.tee())
        self.assertEqual(rec["result"], "pass", rec)
        self.assertEqual(rec["sessions"][0]["steps"][3]["bytes"], 1 << 20)
        self.assertEqual([s.get("token") for s in rec["sessions"][0]["steps"][4:]], ["accepted", "refused"])
        self.assertEqual(device_state(dev), rec["state"])

        # the TA binaries as the device's loader gets them, over HTTP
        with testing.Server([dev.host, "serve", "--device", dev.dir, "--listen", "127.0.0.1:0"]) as dsrv:
            status, ctype, body = http_post(dsrv.url + "/ta/ta.pay")
            self.assertEqual((status, ctype), (200, "application/octet-stream"))
            with open(v1, "rb") as f:
                self.assertEqual(body, f.read())
            status, _, body = http_post(dsrv.url + "/ta/ta.big")
            self.assertEqual((status, len(body)), (200, 1 << 20))
            self.assertEqual(http_post(dsrv.url + "/ta/ta.none")[0], 404)

        second = [
            {"step": "update-ta", "spid": "sp.pay", "sdid": "sd.one", "taid": "ta.pay", "version": 2,
             "image": "pay-v2.elf"},
            {"step": "delete-ta", "spid": "sp.pay", "sdid": "sd.one", "taid": "ta.big"},
            "state",
        ]
        srv = self.server(self.plan_file(second, "second.json"), "--sessions", "1")
        r = connect(dev, srv.url)
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        self.assertEqual(srv.wait(120), 0, srv.stderr_text())
        rec = self.record(pki.tee())
        self.assertEqual([s["result"] for s in rec["sessions"]], ["pass", "pass"])
        self.assertEqual(rec["state"], {"sdlist": [{"sdid": "sd.one", "spid": "sp.pay",
                                                    "talist": [{"taid": "ta.pay", "taver": 2}]}],
                                        "aiks": ["sp.pay"]})
        self.assertEqual(device_state(dev), rec["state"])
        with testing.Server([dev.host, "serve", "--device", dev.dir, "--listen", "127.0.0.1:0"]) as dsrv:
            status, _, body = http_post(dsrv.url + "/ta/ta.pay")
            with open(v2, "rb") as f:
                self.assertEqual((status, body), (200, f.read()))
            self.assertEqual(http_post(dsrv.url + "/ta/ta.big")[0], 404)

    def test_a_failing_step_ends_the_session_and_is_recorded(self):
        dev = testing.provisioned_device(os.path.join(self.tmp, "dev"))
        plan = ["state", {"step": "create-sd", "spid": "sp.pay", "sdid": "sd.one"},
                {"step": "delete-sd", "sdid": "sd.none"},
                {"step": "create-sd", "spid": "sp.pay", "sdid": "sd.never"}]
        srv = self.server(self.plan_file(plan), "--sessions", "1")
        r = connect(dev, srv.url)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(srv.wait(60), 1)
        self.assertEqual(srv.stderr_text(), "TAM served 1 session, 1 failed\n")
        rec = self.record(testing.shared_pki().tee())
        self.assertEqual(rec["result"], "fail")
        steps = rec["sessions"][0]["steps"]
        self.assertEqual([s["result"] for s in steps], ["pass", "pass", "fail"])
        self.assertTrue(steps[2]["reason"].startswith("fail ("), steps[2])
        self.assertEqual(device_state(dev), FINAL_SD)
        self.assertEqual(rec["state"], FINAL_SD)

    def test_ten_devices_at_once(self):
        pki = testing.shared_pki()
        devices = []

        def make(i):
            tee = pki.tee("tee-d%d" % i)
            dev = testing.new_device(os.path.join(self.tmp, "dev%d" % i), serial="00000000000001%02x" % i)
            provision(dev, pki, tee=tee)
            devices.append((dev, tee))

        for i in range(10):
            pki.tee("tee-d%d" % i)  # made once, here, before the threads read them
        threads = [threading.Thread(target=make, args=(i,)) for i in range(10)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(300)
        self.assertEqual(len(devices), 10)
        self.assertEqual(len({device_id(tee.cert_pem) for _, tee in devices}), 10)

        srv = self.server(self.plan_file(PLAN_SD), "--sessions", "10")
        procs = [subprocess.Popen([dev.host, "connect", "--device", dev.dir, "--tam", srv.url],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                 for dev, _ in devices]
        for p in procs:
            out, err = p.communicate(timeout=300)
            self.assertEqual(p.returncode, 0, err)
        self.assertEqual(srv.wait(120), 0, srv.stderr_text())
        for dev, tee in devices:
            rec = self.record(tee)
            self.assertEqual(rec["result"], "pass", rec)
            self.assertEqual(rec["tee"], tee.cert.subject.rfc4514_string())
            self.assertEqual(rec["state"], FINAL_SD)
            self.assertEqual(device_state(dev, tee), FINAL_SD)
        sessions = {self.record(tee)["sessions"][0]["session"] for _, tee in devices}
        self.assertEqual(len(sessions), 10)

    def test_plans_it_refuses(self):
        cases = [
            ("plan.json", '{"step": "state"}', "a plan is a non-empty list of steps"),
            ("plan.json", "[]", "a plan is a non-empty list of steps"),
            ("plan.json", '["state", "frobnicate"]', "step 2: unknown step 'frobnicate'"),
            ("plan.json", '[{"step": "create-sd", "spid": "sp"}]', "step 1 (create-sd): 'sdid' is required"),
            ("plan.json", '[{"step": "delete-sd", "sdid": "a", "colour": 1}]',
             "step 1 (delete-sd): unknown parameter colour"),
            ("plan.json", '[{"step": "install-ta", "spid": "s", "sdid": "d", "taid": "t"}]',
             "step 1 (install-ta): give either an image file or a size"),
            ("plan.json", '[{"step": "verify-token"}]', "step 1 (verify-token): 'cpuid' is required"),
            ("plan.json", '[{"step": "verify-token", "cpuid": "00", "expect": "maybe"}]',
             'step 1 (verify-token): expect is "pass" or "fail"'),
            ("plan.json", "[1", "is not JSON"),
            ("plan.yaml", "- state\n- [unclosed", "is neither JSON nor YAML"),
        ]
        for name, text, message in cases:
            with self.subTest(text=text):
                plan = self.plan_file(None, name, text)
                r = subprocess.run(tam_argv("--plan", plan, "--pki", self.pki_dir, "--records", self.records),
                                   capture_output=True, timeout=60, env=kit_env())
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stdout, b"")
                self.assertIn(message, r.stderr.decode())
                self.assertTrue(r.stderr.decode().startswith("tam: "), r.stderr)

    def test_progress_lines_on_a_terminal_only(self):
        plan = self.plan_file(PLAN_SD)
        for quiet in (False, True):
            with self.subTest(quiet=quiet):
                dev = testing.provisioned_device(os.path.join(self.tmp, "dev-%s" % quiet))
                master, slave = pty.openpty()
                argv = tam_argv("--plan", plan, "--pki", self.pki_dir, "--records", self.records,
                                "--sessions", "1", "--idle-timeout", "120") + (["--quiet"] if quiet else [])
                p = subprocess.Popen(argv, stdout=slave, stderr=subprocess.PIPE, env=kit_env(),
                                     preexec_fn=testing._die_with_parent)
                os.close(slave)
                out = b""
                try:
                    while b"\n" not in out:
                        ready, _, _ = select.select([master], [], [], 60)
                        self.assertTrue(ready, "no URL line")
                        out += os.read(master, 4096)
                    url = testing.Server.URL_RE.search(out.decode()).group(1)
                    r = connect(dev, url)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    p.wait(60)
                    while True:
                        ready, _, _ = select.select([master], [], [], 0.5)
                        if not ready:
                            break
                        try:
                            chunk = os.read(master, 4096)
                        except OSError:
                            break
                        if not chunk:
                            break
                        out += chunk
                finally:
                    if p.poll() is None:
                        p.kill()
                    p.wait()
                    p.stderr.close()
                    os.close(master)
                lines = out.decode().replace("\r", "").strip().split("\n")
                self.assertEqual(p.returncode, 0)
                if quiet:
                    self.assertEqual(len(lines), 1, lines)
                    continue
                steps = [l for l in lines if " step " in l]
                self.assertEqual(len(steps), 5, lines)
                self.assertRegex(steps[0], r"^\[[A-Za-z0-9_-]{12}\] step 1/5 state: pass \(\d+\.\d+s\)$")
                self.assertRegex(steps[3], r"step 4/5 delete-sd sdid=sd.two: pass")
                self.assertIn("TAM served 1 session, 0 failed", lines[-1])


if __name__ == "__main__":
    unittest.main()
