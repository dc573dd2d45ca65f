"""quorlan-host connect against a TAM server: a whole session, and every way
the TAM or the network can end one early, with the exit status, the message
and what the device holds afterwards (everything a completed command
committed, nothing more)."""
import http.server
import json
import os
import socket
import subprocess
import threading
import time
import unittest
import urllib.request

from http_common import HttpCase, PLAN_SD, ServerThread, connect, device_state, testing
from tam import device_id
from tam.server import DeviceHandler, TamServer, record_path

OTRP = "application/otrp+json"


class FaultyHandler(DeviceHandler):
    """Answers the plan's requests until the one numbered `fault_at`, then
    does what `fault` says instead."""

    def reply(self, run, kind, text):
        srv = self.server
        if kind == "request":
            run.sent = getattr(run, "sent", 0) + 1
            if run.sent == srv.fault_at:
                return self.fault(srv.fault)
        return super().reply(run, kind, text)

    def _raw(self, status, ctype, body, headers=()):
        self.send_response(status)
        if ctype:
            self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        try:
            self.wfile.write(body)
        except OSError:
            pass  # the broker hung up once it had seen enough

    def fault(self, what):
        if what == "close":
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
        elif what == "500":
            self._raw(500, "text/plain", b"the TAM broke\n")
        elif what == "redirect":
            self._raw(302, "text/plain", b"", [("Location", "http://127.0.0.1:9/elsewhere")])
        elif what == "big":
            self._raw(200, OTRP, b" " * (3 << 20))
        elif what == "big-chunked":
            # no length announced: the broker must stop at its bound while reading
            self.send_response(200)
            self.send_header("Content-Type", OTRP)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            chunk = b" " * 65536
            try:
                for _ in range(48):
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
                self.wfile.write(b"0\r\n\r\n")
            except OSError:
                pass
            self.close_connection = True
        elif what == "html":
            self._raw(200, "text/html", b"<html>hello</html>")
        elif what == "accepted":
            self._raw(202, OTRP, b"{}")
        elif what == "slow":
            time.sleep(3)
            self.close_connection = True


class FaultyServer(TamServer):
    handler_class = FaultyHandler
    fault_at = None
    fault = None


class ConnectTest(HttpCase):
    prefix = "http-connect-"

    def setUp(self):
        super().setUp()
        self.dev = testing.provisioned_device(os.path.join(self.tmp, "dev"))
        self.records = os.path.join(self.tmp, "records")

    def serve(self, plan=PLAN_SD, server_class=TamServer, **kw):
        st = ServerThread(plan, self.records, server_class=server_class, **kw)
        self.addCleanup(st.close)
        return st

    def test_a_whole_plan_ends_with_the_state_the_tam_recorded(self):
        st = self.serve()
        r = connect(self.dev, st.url, "--verbose")
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        err = r.stderr.decode()
        # six messages: the TAM's own state request first, then the five steps
        self.assertIn("the TAM ended the session after 6 messages", err)
        self.assertEqual(err.count("connect: 200 application/otrp+json"), 6, err)
        self.assertEqual(err.count("connect: 204"), 1, err)
        deadline = time.monotonic() + 10
        while not st.server.results and time.monotonic() < deadline:
            time.sleep(0.05)
        [result] = st.server.results
        self.assertEqual(result["result"], "pass", result)
        self.assertEqual([s["result"] for s in result["steps"]], ["pass"] * 5)
        did = device_id(testing.shared_pki().tee().cert_pem)
        with open(record_path(self.records, did)) as f:
            record = json.load(f)
        want = {"sdlist": [{"sdid": "sd.one", "spid": "sp.pay", "talist": []}], "aiks": ["sp.pay"]}
        self.assertEqual(record["state"], want)
        self.assertEqual(device_state(self.dev), want)

    def test_the_session_ends_early_and_the_device_keeps_what_was_committed(self):
        # requests: 1 the TAM's state request, 2 "state", 3 create sd.one,
        # 4 create sd.two: the fault replaces the fourth, after sd.one is stored
        cases = [
            ("close", "the TAM closed the connection before it answered"),
            ("500", "the TAM answered 500 Internal Server Error; the session ends"),
            ("redirect", "the TAM answered 302 (a redirect to http://127.0.0.1:9/elsewhere); "
                         "redirects are not followed"),
            ("big", "the TAM's message is larger than the TA's 2097152-byte data area"),
            ("big-chunked", "the TAM's message is larger than the TA's 2097152-byte data area"),
            ("html", 'the TAM answered with content type "text/html", not application/otrp+json'),
            ("accepted", "the TAM answered 202 Accepted; the session ends"),
            ("slow", "the TAM did not answer within 1 s"),
        ]
        for fault, message in cases:
            with self.subTest(fault=fault):
                dev = testing.provisioned_device(os.path.join(self.tmp, "dev-" + fault))
                st = ServerThread(PLAN_SD, os.path.join(self.tmp, "rec-" + fault),
                                  server_class=type("S", (FaultyServer,), {"fault_at": 4, "fault": fault}))
                try:
                    r = connect(dev, st.url, "--timeout", "1")
                finally:
                    st.close()
                self.assertEqual(r.returncode, 3, r.stderr.decode())
                self.assertEqual(r.stderr.decode(),
                                 "quorlan-host: connect: %s (after 3 messages)\n" % message)
                self.assertEqual(device_state(dev), {
                    "sdlist": [{"sdid": "sd.one", "spid": "sp.pay", "talist": []}],
                    "aiks": ["sp.pay"]})

    def test_a_device_that_goes_away_frees_its_session(self):
        st = self.serve(max_sessions=1, step_timeout=8)
        # a device that takes the first request and is never heard of again
        req = urllib.request.Request(st.url, data=b"", method="POST",
                                     headers={"Accept": OTRP})
        with urllib.request.urlopen(req, timeout=30) as res:
            self.assertEqual(res.status, 200)
        r = connect(self.dev, st.url)
        self.assertEqual(r.returncode, 3)
        self.assertIn("the TAM answered 503 Service Unavailable", r.stderr.decode())
        deadline = time.monotonic() + 30
        while not st.server.results and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(st.server.results[0]["result"], "fail")
        time.sleep(8.5)   # the plan gave up; a step timeout later the session is dropped
        r = connect(self.dev, st.url)
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_no_tam_listening(self):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()  # nothing listens there now
        before = device_state(self.dev)
        r = connect(self.dev, "http://127.0.0.1:%d/otrp" % port, "--timeout", "2")
        self.assertEqual(r.returncode, 3)
        self.assertEqual(r.stderr.decode(), "quorlan-host: connect: cannot connect to the TAM at "
                                            "http://127.0.0.1:%d/otrp (after 0 messages)\n" % port)
        self.assertEqual(device_state(self.dev), before)

    def test_an_immediate_204_is_a_session_without_work(self):
        class Done(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            seen = []

            def do_POST(self):
                n = int(self.headers.get("Content-Length", "0"))
                Done.seen.append((self.headers.get("Accept"), self.headers.get("Content-Type"),
                                  self.rfile.read(n)))
                self.send_response(204)
                self.end_headers()

            def log_message(self, *a):
                pass

        srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Done)
        self.addCleanup(srv.server_close)
        t = threading.Thread(target=srv.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True)
        t.start()
        self.addCleanup(srv.shutdown)
        r = connect(self.dev, "http://127.0.0.1:%d/x" % srv.server_address[1])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, b"")
        self.assertEqual(Done.seen, [(OTRP, None, b"")])

    def test_usage_errors(self):
        cases = [
            (["--tam", "ftp://127.0.0.1/x"], "connect: --tam needs an http:// or https:// URL: ftp://127.0.0.1/x"),
            (["--tam", "http://127.0.0.1:1/x", "--cacert", "/nonexistent"],
             "connect: --cacert is for an https:// TAM"),
            (["--tam", "https://127.0.0.1:1/x", "--cacert", os.path.join(self.tmp, "none.pem")],
             "connect: cannot read the CA bundle " + os.path.join(self.tmp, "none.pem")),
            (["--tam", "http://127.0.0.1:1/x", "--timeout", "0"],
             "--timeout needs a number of seconds from 1 to 86400: 0"),
            ([], "connect: --tam URL is required"),
        ]
        for extra, message in cases:
            with self.subTest(args=extra):
                r = subprocess.run([self.dev.host, "connect", "--device", self.dev.dir] + extra,
                                           capture_output=True, timeout=30)
                self.assertEqual(r.returncode, 2)
                self.assertEqual(r.stderr.decode(), "quorlan-host: %s\n" % message)


if __name__ == "__main__":
    unittest.main()
