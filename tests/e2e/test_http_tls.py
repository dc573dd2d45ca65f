"""quorlan-host connect to an https:// TAM: the certificate is checked
against --cacert (its chain and its host name), and a TAM whose
certificate does not check ends the session before any message."""
import http.server
import os
import ssl
import threading
import unittest

from http_common import HttpCase, connect, testing

OTRP = "application/otrp+json"


class Done(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    posts = 0

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        Done.posts += 1
        self.send_response(204)
        self.end_headers()

    def log_message(self, *a):
        pass


class TlsTest(HttpCase):
    prefix = "http-tls-"

    def setUp(self):
        super().setUp()
        pki = testing.shared_pki()
        self.ca = pki.root_ca()
        self.other_ca = pki.root_ca(name="tls-other-ca", cn="Orvane Other CA")
        self.server_cred = pki.tam("tls-localhost", "localhost", issuer=self.ca, dns_names=["localhost"])
        self.files = {}
        for name, text in (("ca.pem", self.ca.cert_pem), ("other.pem", self.other_ca.cert_pem),
                           ("cert.pem", self.server_cred.cert_pem), ("key.pem", self.server_cred.key_pem)):
            path = os.path.join(self.tmp, name)
            with open(path, "w") as f:
                f.write(text)
            self.files[name] = path
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(self.files["cert.pem"], self.files["key.pem"])
        self.srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Done)
        self.srv.socket = ctx.wrap_socket(self.srv.socket, server_side=True)
        t = threading.Thread(target=self.srv.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True)
        t.start()
        self.addCleanup(self.srv.server_close)
        self.addCleanup(self.srv.shutdown)
        self.port = self.srv.server_address[1]
        self.dev = testing.new_device(os.path.join(self.tmp, "dev"))
        Done.posts = 0

    def test_a_certificate_of_the_given_ca_for_the_host_name(self):
        r = connect(self.dev, "https://localhost:%d/otrp" % self.port, "--cacert", self.files["ca.pem"])
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        self.assertEqual(Done.posts, 1)

    def test_certificates_that_do_not_check(self):
        cases = [
            ("another CA", "https://localhost:%d/otrp", "other.pem"),
            ("another host name", "https://127.0.0.1:%d/otrp", "ca.pem"),
        ]
        for what, url, ca in cases:
            with self.subTest(what):
                url = url % self.port
                r = connect(self.dev, url, "--cacert", self.files[ca], "--timeout", "5")
                self.assertEqual(r.returncode, 3, r.stderr)
                self.assertTrue(r.stderr.decode().startswith(
                    "quorlan-host: connect: TLS with the TAM at %s failed: " % url), r.stderr)
                self.assertTrue(r.stderr.decode().endswith(" (after 0 messages)\n"), r.stderr)
        self.assertEqual(Done.posts, 0)


if __name__ == "__main__":
    unittest.main()
