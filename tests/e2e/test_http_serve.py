"""quorlan-host serve: a device answering over HTTP. The bytes that reach the
TA and come back are those of `quorlan-host run`; the HTTP errors, one
command at a time, the address it binds and its clean stop."""
import http.client
import os
import re
import shutil
import signal
import socket
import subprocess
import threading
import time
import unittest

from http_common import HttpCase, TAMID, testing
from tam.tam import Tam
from tam.util import to_text

OTRP = "application/otrp+json"


def post(url, path, body=b"", ctype=OTRP, method="POST", timeout=30):
    """(status, content type, body, headers) of one request."""
    m = re.match(r"http://([0-9.]+):(\d+)", url)
    conn = http.client.HTTPConnection(m.group(1), int(m.group(2)), timeout=timeout)
    try:
        headers = {"Content-Type": ctype} if ctype else {}
        conn.request(method, path, body=body, headers=headers)
        res = conn.getresponse()
        return res.status, res.getheader("Content-Type"), res.read(), res
    finally:
        conn.close()


class ServeTest(HttpCase):
    prefix = "http-serve-"

    def serve(self, dev, *extra):
        srv = testing.Server([dev.host, "serve", "--device", dev.dir, "--listen", "127.0.0.1:0", *extra])
        self.addCleanup(srv.__exit__)
        return srv

    def test_answers_are_the_bytes_of_run(self):
        dev = testing.new_device(os.path.join(self.tmp, "dev"))
        twin = os.path.join(self.tmp, "twin")
        shutil.copytree(dev.dir, twin, symlinks=True)
        srv = self.serve(dev)
        status, ctype, body, _ = post(srv.url, "/otrp", b'{"NoSuchRequest": {}}')
        self.assertEqual((status, ctype), (200, OTRP))
        req = os.path.join(self.tmp, "req")
        with open(req, "wb") as f:
            f.write(b'{"NoSuchRequest": {}}')
        r = subprocess.run([dev.host, "run", "--device", twin, req], capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 0)
        self.assertEqual(body + b"\n", r.stdout)
        self.assertIn(b"ERROR_UNKNOW_REQUEST", body)

    def test_http_errors(self):
        dev = testing.new_device(os.path.join(self.tmp, "dev"))
        srv = self.serve(dev)
        cases = [
            ("not a JSON object: status -1", "POST", "/otrp", b"[1]", OTRP, 400),
            ("another content type", "POST", "/otrp", b"{}", "text/plain", 415),
            ("no content type", "POST", "/otrp", b"{}", None, 415),
            ("above the data area", "POST", "/otrp", b" " * (2097152 + 1), OTRP, 413),
            ("GET", "GET", "/otrp", None, None, 405),
            ("PUT", "PUT", "/otrp", b"{}", OTRP, 405),
            ("DELETE of a TA", "DELETE", "/ta/x", None, None, 405),
            ("unknown path", "POST", "/elsewhere", b"{}", OTRP, 404),
            ("unknown TA", "POST", "/ta/ta.none", b"", None, 404),
            ("a stored file that is no TA", "POST", "/ta/nonce", b"", None, 404),
            ("a TA request with a body", "POST", "/ta/ta.none", b"x", "text/plain", 400),
        ]
        for what, method, path, body, ctype, want in cases:
            with self.subTest(what):
                status, _, text, res = post(srv.url, path, body, ctype, method)
                self.assertEqual(status, want, text)
                if want == 405:
                    self.assertEqual(res.getheader("Allow"), "POST")
        # exactly at the data area's size the request is taken (and refused by the TA)
        status, _, _, _ = post(srv.url, "/otrp", b" " * 2097152)
        self.assertEqual(status, 400)

    def test_a_tam_conversation_and_one_command_at_a_time(self):
        dev = testing.provisioned_device(os.path.join(self.tmp, "dev"))
        srv = self.serve(dev)
        send = lambda req: post(srv.url, "/otrp", to_text(req).encode())[2].decode()
        tam = Tam(testing.shared_pki(), TAMID)
        self.assertTrue(tam.get_state(send).ok)
        r = tam.create_sd(send, "sp.pay", "sd.one", nextdsi=True)
        self.assertTrue(r.ok, r.reason)
        self.assertEqual(tam.check_dsi(r.dsi), [])
        # eight requests at once: the TA sees each one whole, answers it, then the next
        mark = dev.log_mark()
        answers = {}

        def one(i):
            answers[i] = post(srv.url, "/otrp", b'{"Unknown%d": {}}' % i)

        threads = [threading.Thread(target=one, args=(i,)) for i in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        self.assertEqual(sorted(answers), list(range(8)))
        for i, (status, _, body, _) in answers.items():
            self.assertEqual(status, 200)
            self.assertIn(b"Unrecognized message key: Unknown%d " % i, body)
        dumps = [l for l in dev.log_since(mark).split("\n") if l.startswith(" recevice:") or l.startswith(" rsp:")]
        self.assertEqual(len(dumps), 16)
        self.assertEqual(dumps[0::2], [l for l in dumps if l.startswith(" recevice:")])

    def test_binds_only_the_address_given(self):
        dev = testing.new_device(os.path.join(self.tmp, "dev"))
        srv = self.serve(dev)
        port = int(srv.url.rsplit(":", 1)[1])
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.2", port), timeout=5).close()
        self.assertEqual(post(srv.url, "/otrp", b"{}")[0], 200)

    def test_sigterm_finishes_the_command_in_progress(self):
        dev = testing.new_device(os.path.join(self.tmp, "dev"))
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig):
                srv = self.serve(dev)
                port = int(srv.url.rsplit(":", 1)[1])
                s = socket.create_connection(("127.0.0.1", port), timeout=30)
                body = b'{"Slow": {}}'
                s.sendall(b"POST /otrp HTTP/1.1\r\nHost: x\r\nContent-Type: %s\r\n"
                          b"Content-Length: %d\r\n\r\n%s" % (OTRP.encode(), len(body), body[:4]))
                time.sleep(0.3)
                srv.signal(sig)
                time.sleep(0.3)
                s.sendall(body[4:])
                answer = b""
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    answer += chunk
                s.close()
                self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer[:200])
                self.assertIn(b"Unrecognized message key: Slow ", answer)
                self.assertEqual(srv.wait(30), 0, srv.stderr_text())
                with self.assertRaises(OSError):
                    socket.create_connection(("127.0.0.1", port), timeout=5).close()

    def test_usage_errors(self):
        dev = testing.new_device(os.path.join(self.tmp, "dev"))
        for listen in ("127.0.0.1", "127.0.0.1:65536", "127.0.0.1:x", ":80", "::1:80"):
            with self.subTest(listen=listen):
                r = subprocess.run([dev.host, "serve", "--device", dev.dir, "--listen", listen],
                                   capture_output=True, timeout=30)
                self.assertEqual(r.returncode, 2)
                self.assertEqual(r.stderr.decode(), "quorlan-host: serve: --listen needs HOST:PORT "
                                 "(PORT 0 picks a free one): %s\n" % listen)
        # an address this machine does not have
        r = subprocess.run([dev.host, "serve", "--device", dev.dir, "--listen", "192.0.2.1:0"],
                           capture_output=True, timeout=30)
        self.assertEqual(r.returncode, 3)
        self.assertTrue(r.stderr.decode().startswith("quorlan-host: serve: cannot listen on 192.0.2.1:0"),
                        r.stderr)


if __name__ == "__main__":
    unittest.main()
