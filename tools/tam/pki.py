"""Certificates and keys for the TAM side, the factory and the service
providers, kept as PEM files in a working directory.

Everything is made on first use and loaded from the directory afterwards,
so a test suite pays for each RSA key once. Names are file-name safe words
chosen by the caller ("tam1", "sp-a", ...); a name always means the same
credential, so a certificate with other properties needs a name of its own.

Subjects put an organisation before the common name: the device reads a
CA's common name only from a " CN=" component that follows another one.
"""
import datetime
import os
import re
from dataclasses import dataclass, field
from typing import List

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.x509.oid import NameOID, ExtendedKeyUsageOID

from .util import KitError, b64u_encode

PROD_ROOT_CN = "Orvane TAM Prod CA1"
DEV_ROOT_CN = "Orvane TAM CA1"

_NAME_RE = re.compile(r"^[A-Za-z0-9._-]+$")


def _now():
    return datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)


@dataclass
class Credential:
    """A private key with its certificate and the intermediate CA
    certificates above it (issuer first; the self-signed root is left out)."""
    name: str
    key: object
    cert: x509.Certificate
    chain: List[x509.Certificate] = field(default_factory=list)

    @property
    def cert_pem(self):
        return self.cert.public_bytes(serialization.Encoding.PEM).decode("ascii")

    @property
    def cert_der(self):
        return self.cert.public_bytes(serialization.Encoding.DER)

    @property
    def key_pem(self):
        """Private key as PKCS#1 PEM text ("BEGIN RSA PRIVATE KEY") for RSA keys."""
        fmt = (serialization.PrivateFormat.TraditionalOpenSSL
               if isinstance(self.key, rsa.RSAPrivateKey) else serialization.PrivateFormat.PKCS8)
        return self.key.private_bytes(serialization.Encoding.PEM, fmt,
                                      serialization.NoEncryption()).decode("ascii")

    @property
    def public_key(self):
        return self.key.public_key()

    @property
    def public_pem(self):
        return self.key.public_key().public_bytes(
            serialization.Encoding.PEM,
            serialization.PublicFormat.SubjectPublicKeyInfo).decode("ascii")

    def chain_pems(self):
        """PEM texts of the certificate and its chain, signer first."""
        return [self.cert_pem] + [c.public_bytes(serialization.Encoding.PEM).decode("ascii")
                                  for c in self.chain]

    def x5c(self):
        """The "x5c" array: base64url of each certificate's PEM text, signer first."""
        return [b64u_encode(p) for p in self.chain_pems()]


def x5c_entry(cert):
    """One "x5c" element for a certificate (object or PEM text)."""
    if isinstance(cert, x509.Certificate):
        cert = cert.public_bytes(serialization.Encoding.PEM).decode("ascii")
    return b64u_encode(cert)


def pem_of(cert):
    return cert.public_bytes(serialization.Encoding.PEM).decode("ascii")


class Pki:
    """The kit's PKI in a working directory.

    root_ca(dev)            TAM root CA, subject CN "Orvane TAM Prod CA1" (or
                            "Orvane TAM CA1" with dev=True)
    intermediate_ca(name, issuer)
    tam(name, tamid, ...)   a TAM certificate whose first subjectAltName DNS
                            name is the TAM identifier
    tee(name)               the TEE key pair and certificate the factory installs
    sp(name, spid)          an SP certificate
    rsa_key(name)           a bare RSA key (for forged signatures)
    """

    def __init__(self, workdir, key_size=2048):
        self.dir = os.path.abspath(workdir)
        self.key_size = key_size
        os.makedirs(self.dir, exist_ok=True)
        self._cache = {}

    # -- files -----------------------------------------------------------
    def _path(self, name, suffix):
        if not _NAME_RE.match(name):
            raise KitError("unsafe credential name %r" % name)
        return os.path.join(self.dir, name + suffix)

    def rsa_key(self, name, key_size=None):
        """An RSA private key stored as NAME.key.pem (made on first use)."""
        path = self._path(name, ".key.pem")
        if os.path.exists(path):
            with open(path, "rb") as f:
                return serialization.load_pem_private_key(f.read(), password=None)
        key = rsa.generate_private_key(public_exponent=65537, key_size=key_size or self.key_size)
        self._write(path, key.private_bytes(serialization.Encoding.PEM,
                                            serialization.PrivateFormat.TraditionalOpenSSL,
                                            serialization.NoEncryption()))
        return key

    def ec_key(self, name):
        """A P-256 private key stored as NAME.key.pem (made on first use)."""
        path = self._path(name, ".key.pem")
        if os.path.exists(path):
            with open(path, "rb") as f:
                return serialization.load_pem_private_key(f.read(), password=None)
        key = ec.generate_private_key(ec.SECP256R1())
        self._write(path, key.private_bytes(serialization.Encoding.PEM,
                                            serialization.PrivateFormat.PKCS8,
                                            serialization.NoEncryption()))
        return key

    @staticmethod
    def _write(path, data):
        """Every file of the PKI (private keys above all) is its owner's only."""
        tmp = path + ".tmp"
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        os.fchmod(fd, 0o600)  # a leftover file keeps its mode through O_CREAT
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.replace(tmp, path)

    def _load_cert(self, name):
        path = self._path(name, ".crt.pem")
        if not os.path.exists(path):
            return None
        with open(path, "rb") as f:
            return x509.load_pem_x509_certificate(f.read())

    def _store_cert(self, name, cert):
        self._write(self._path(name, ".crt.pem"), cert.public_bytes(serialization.Encoding.PEM))

    # -- issuing ----------------------------------------------------------
    def _issue(self, name, subject, issuer_cred, *, ca=False, path_len=None, dns_names=None,
               not_before=None, not_after=None, key_size=None, digest=None, client=False):
        cached = self._cache.get(name)
        if cached is not None:
            return cached
        key = self.rsa_key(name, key_size)
        cert = self._load_cert(name)
        if cert is None:
            now = _now()
            nb = not_before if not_before is not None else now - datetime.timedelta(days=1)
            na = not_after if not_after is not None else now + datetime.timedelta(days=3650)
            signer_key = issuer_cred.key if issuer_cred else key
            issuer_name = issuer_cred.cert.subject if issuer_cred else subject
            b = (x509.CertificateBuilder()
                 .subject_name(subject)
                 .issuer_name(issuer_name)
                 .public_key(key.public_key())
                 .serial_number(x509.random_serial_number())
                 .not_valid_before(nb)
                 .not_valid_after(na)
                 .add_extension(x509.BasicConstraints(ca=ca, path_length=path_len), critical=True)
                 .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()),
                                critical=False))
            if ca:
                b = b.add_extension(x509.KeyUsage(
                    digital_signature=True, content_commitment=False, key_encipherment=False,
                    data_encipherment=False, key_agreement=False, key_cert_sign=True,
                    crl_sign=True, encipher_only=False, decipher_only=False), critical=True)
            else:
                b = b.add_extension(x509.KeyUsage(
                    digital_signature=True, content_commitment=False, key_encipherment=True,
                    data_encipherment=False, key_agreement=False, key_cert_sign=False,
                    crl_sign=False, encipher_only=False, decipher_only=False), critical=True)
            if issuer_cred:
                b = b.add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(
                    issuer_cred.key.public_key()), critical=False)
            if dns_names:
                b = b.add_extension(x509.SubjectAlternativeName(
                    [x509.DNSName(n) for n in dns_names]), critical=False)
            if client:
                b = b.add_extension(x509.ExtendedKeyUsage(
                    [ExtendedKeyUsageOID.CLIENT_AUTH, ExtendedKeyUsageOID.SERVER_AUTH]),
                    critical=False)
            cert = b.sign(signer_key, digest or hashes.SHA256())
            self._store_cert(name, cert)
        chain = []
        if issuer_cred and issuer_cred.cert.issuer != issuer_cred.cert.subject:
            # intermediates travel with the certificate; the root stays home
            chain = [issuer_cred.cert] + list(issuer_cred.chain)
        cred = Credential(name, key, cert, chain)
        self._cache[name] = cred
        return cred

    @staticmethod
    def _name(cn, org="Orvane"):
        return x509.Name([x509.NameAttribute(NameOID.COUNTRY_NAME, "CN"),
                          x509.NameAttribute(NameOID.ORGANIZATION_NAME, org),
                          x509.NameAttribute(NameOID.COMMON_NAME, cn)])

    def root_ca(self, dev=False, name=None, cn=None, **kw):
        """The TAM root CA (self-signed). Its chain is empty."""
        cn = cn or (DEV_ROOT_CN if dev else PROD_ROOT_CN)
        name = name or ("root-dev" if dev else "root-prod")
        return self._issue(name, self._name(cn), None, ca=True, **kw)

    def intermediate_ca(self, name, issuer=None, cn=None, **kw):
        """A CA below `issuer` (default: the production root)."""
        issuer = issuer or self.root_ca()
        return self._issue(name, self._name(cn or ("Orvane TAM Sub CA " + name)), issuer,
                           ca=True, **kw)

    def tam(self, name, tamid, issuer=None, dns_names=None, no_san=False, expired=False,
            not_yet_valid=False, cn=None, **kw):
        """A TAM credential; the certificate's subjectAltName DNS names are
        `dns_names` (default [tamid]) unless no_san=True."""
        issuer = issuer or self.root_ca()
        now = _now()
        if expired:
            kw.setdefault("not_before", now - datetime.timedelta(days=730))
            kw.setdefault("not_after", now - datetime.timedelta(days=1))
        if not_yet_valid:
            kw.setdefault("not_before", now + datetime.timedelta(days=365))
            kw.setdefault("not_after", now + datetime.timedelta(days=730))
        names = None if no_san else (dns_names if dns_names is not None else [tamid])
        return self._issue(name, self._name(cn or tamid, "Orvane TAM"), issuer,
                           dns_names=names, client=True, **kw)

    def tee_ca(self):
        return self._issue("tee-ca", self._name("Orvane TEE CA1"), None, ca=True)

    def tee(self, name="tee", issuer=None, cn=None):
        """The TEE key pair and certificate installed by the factory."""
        issuer = issuer or self.tee_ca()
        return self._issue(name, self._name(cn or ("QSEE TEE " + name)), issuer)

    def sp_ca(self):
        return self._issue("sp-ca", self._name("Orvane SP CA1"), None, ca=True)

    def sp(self, name, spid=None, issuer=None):
        """An SP certificate (subject CN = spid)."""
        issuer = issuer or self.sp_ca()
        return self._issue(name, self._name(spid or name, "Orvane SP"), issuer)
