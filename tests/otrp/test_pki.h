// Test PKI for the OTrP operation tests: RSA keys (made once per test
// program), certificates with chosen names, dates and DNS subjectAltNames,
// and TAM requests signed as flattened JWS with an "x5c" chain. Built on
// OpenSSL and the JOSE library only, independent of the code under test.
#pragma once
#include <jansson.h>
extern "C" {
#include <jose/b64.h>
#include <jose/jwe.h>
#include <jose/jws.h>
#include <jose/openssl.h>
}
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace pki {

struct PkeyFree {
  void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509 *x) const { X509_free(x); }
};
struct JsonFree {
  void operator()(json_t *j) const { json_decref(j); }
};
using Json = std::unique_ptr<json_t, JsonFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// The n-th RSA-2048 key of this test program (made on first use).
inline EVP_PKEY *key(size_t n) {
  static std::vector<std::unique_ptr<EVP_PKEY, PkeyFree>> keys;
  while (keys.size() <= n) keys.emplace_back(EVP_RSA_gen(2048));
  return keys[n].get();
}

inline std::string bio_text(BIO *bio) {
  char *data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string s(data, static_cast<size_t>(n));
  BIO_free(bio);
  return s;
}

// "BEGIN RSA PRIVATE KEY" text of a key.
inline std::string private_pem(EVP_PKEY *k) {
  BIO *bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey_traditional(bio, k, nullptr, nullptr, 0, nullptr, nullptr);
  return bio_text(bio);
}

inline std::string public_pem(EVP_PKEY *k) {
  BIO *bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, k);
  return bio_text(bio);
}

struct CertSpec {
  // Subject components in order; the common name normally follows "O".
  std::vector<std::pair<std::string, std::string>> subject;
  long not_before = -3600;              // seconds from now
  long not_after = 365L * 24 * 3600;    // seconds from now
  std::vector<std::string> dns;         // subjectAltName DNS names
  bool with_ip_san = false;             // an IP entry in the subjectAltName
  bool ca = false;
};

inline CertSpec subject_cn(const std::string &cn, bool ca = false) {
  CertSpec s;
  s.subject = {{"C", "CN"}, {"O", "Orvane"}, {"CN", cn}};
  s.ca = ca;
  return s;
}

struct Cert {
  X509Ptr x509;
  EVP_PKEY *key = nullptr;
  std::string pem;
  std::string der;
};

// A certificate for `subject_key`, signed by `issuer` (self-signed when null)
// with SHA-256.
inline Cert make_cert(const CertSpec &want, EVP_PKEY *subject_key, const Cert *issuer,
                      const EVP_MD *md = EVP_sha256()) {
  static long serial = 1000;
  Cert out;
  out.key = subject_key;
  X509 *x = X509_new();
  out.x509.reset(x);
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), ++serial);
  X509_gmtime_adj(X509_getm_notBefore(x), want.not_before);
  X509_gmtime_adj(X509_getm_notAfter(x), want.not_after);
  X509_NAME *name = X509_get_subject_name(x);
  for (const auto &c : want.subject)
    X509_NAME_add_entry_by_txt(name, c.first.c_str(), MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char *>(c.second.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer->x509.get()) : name);
  X509_set_pubkey(x, subject_key);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer->x509.get() : x, x, nullptr, nullptr, 0);
  auto add_ext = [&](int nid, const std::string &value) {
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext) {
      X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    }
  };
  add_ext(NID_basic_constraints, want.ca ? "critical,CA:TRUE" : "CA:FALSE");
  if (want.ca) add_ext(NID_key_usage, "critical,keyCertSign,cRLSign");
  if (!want.dns.empty() || want.with_ip_san) {
    // Built entry by entry so that names may hold any bytes.
    GENERAL_NAMES *gens = sk_GENERAL_NAME_new_null();
    for (const std::string &d : want.dns) {
      GENERAL_NAME *g = GENERAL_NAME_new();
      ASN1_IA5STRING *s = ASN1_IA5STRING_new();
      ASN1_STRING_set(s, d.data(), static_cast<int>(d.size()));
      GENERAL_NAME_set0_value(g, GEN_DNS, s);
      sk_GENERAL_NAME_push(gens, g);
    }
    if (want.with_ip_san) {
      GENERAL_NAME *g = GENERAL_NAME_new();
      ASN1_OCTET_STRING *o = ASN1_OCTET_STRING_new();
      const unsigned char ip[4] = {10, 0, 0, 1};
      ASN1_OCTET_STRING_set(o, ip, 4);
      GENERAL_NAME_set0_value(g, GEN_IPADD, o);
      sk_GENERAL_NAME_push(gens, g);
    }
    X509_add1_ext_i2d(x, NID_subject_alt_name, gens, 0, 0);
    GENERAL_NAMES_free(gens);
  }
  X509_sign(x, issuer ? issuer->key : subject_key, md);
  BIO *bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  out.pem = bio_text(bio);
  unsigned char *der = nullptr;
  int n = i2d_X509(x, &der);
  out.der.assign(reinterpret_cast<char *>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

inline std::string b64url(const std::string &bytes) {
  Json enc(jose_b64_enc(bytes.data(), bytes.size()));
  return json_string_value(enc.get());
}

// JWK of an OpenSSL key (private members included when it has them).
inline json_t *jwk_of(EVP_PKEY *k) { return jose_openssl_jwk_from_EVP_PKEY(nullptr, k); }

// The bytes a base64url JSON string stands for ("<not base64url>" when it is none).
inline std::string b64_text(json_t *s) {
  size_t n = jose_b64_dec(s, nullptr, 0);
  if (n == SIZE_MAX) return "<not base64url>";
  std::string out(n, '\0');
  jose_b64_dec(s, &out[0], n);
  return out;
}

// Plaintext of an RSA-OAEP-256 / A128CBC-HS256 JWE to `key`: the CEK
// unwrapped with OpenSSL, the content with the JOSE library's CEK decryption.
inline std::string decrypt_oaep(json_t *jwe, EVP_PKEY *key) {
  std::string wrapped = b64_text(json_object_get(jwe, "encrypted_key"));
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
  unsigned char cek[512];
  size_t cek_len = sizeof cek;
  bool ok = ctx && EVP_PKEY_decrypt_init(ctx) > 0 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
            EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) > 0 &&
            EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) > 0 &&
            EVP_PKEY_decrypt(ctx, cek, &cek_len, reinterpret_cast<const unsigned char *>(wrapped.data()),
                             wrapped.size()) > 0;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return "<cek not unwrapped>";
  Json cek_jwk(json_pack("{s:s,s:o}", "kty", "oct", "k", jose_b64_enc(cek, cek_len)));
  size_t len = 0;
  void *pt = jose_jwe_dec_cek(nullptr, jwe, cek_jwk.get(), &len);
  if (!pt) return "<content not decrypted>";
  std::string out(static_cast<char *>(pt), len);
  std::free(pt);
  return out;
}

// r || s (base64url) of an ECDSA P-256 signature over the SHA-256 of `text`,
// as the device's root-signing service gives signatures ("" when it fails).
inline std::string p256_signature(EVP_PKEY *key, const std::string &text) {
  unsigned char digest[32];
  SHA256(reinterpret_cast<const unsigned char *>(text.data()), text.size(), digest);
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
  unsigned char der[128];
  size_t der_len = sizeof der;
  bool ok = ctx && EVP_PKEY_sign_init(ctx) > 0 && EVP_PKEY_sign(ctx, der, &der_len, digest, 32) > 0;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return "";
  const unsigned char *p = der;
  ECDSA_SIG *sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len));
  if (!sig) return "";
  unsigned char rs[64];
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), rs, 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), rs + 32, 32);
  ECDSA_SIG_free(sig);
  return b64url(std::string(reinterpret_cast<char *>(rs), sizeof rs));
}

// A TAM request: flattened JWS of `payload` signed RS256 with `signer`,
// carrying the given "x5c" element texts in its unprotected header.
inline json_t *signed_request(json_t *payload, EVP_PKEY *signer, const std::vector<std::string> &x5c) {
  char *text = json_dumps(payload, JSON_SORT_KEYS | JSON_COMPACT);
  json_t *jws = json_pack("{s:o}", "payload", jose_b64_enc(text, std::strlen(text)));
  std::free(text);
  json_t *chain = json_array();
  for (const std::string &e : x5c) json_array_append_new(chain, json_string(e.c_str()));
  json_t *sig = json_pack("{s:{s:s},s:{s:o}}", "protected", "alg", "RS256", "header", "x5c", chain);
  Json jwk(jwk_of(signer));
  bool ok = jose_jws_sig(nullptr, jws, sig, jwk.get());
  json_decref(sig);
  if (!ok) {
    json_decref(jws);
    return nullptr;
  }
  return jws;
}

// The "x5c" elements for certificates given as PEM texts.
inline std::vector<std::string> x5c_of(const std::vector<const Cert *> &certs) {
  std::vector<std::string> out;
  for (const Cert *c : certs) out.push_back(b64url(c->pem));
  return out;
}

}  // namespace pki
