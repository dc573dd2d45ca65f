// TEE keys, session key and root signatures: marking JWKs, the algorithm of a
// JWE, key conversions, the TEE and session JWKs (test key in the development
// environment), session key creation and removal, content decryption, payload
// members, root signatures, "fid"/"project", the CPU identifier and "did".
#include <gtest/gtest.h>
#include <jansson.h>
extern "C" {
#include <jose/b64.h>
#include <jose/jwe.h>
}
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "device_fixture.h"
#include "host/device.h"
#include "host/fault_state.h"
#include "host/faults.h"
#include "otrp/otrp.h"
#include "platform/dev.h"
#include "platform/fts.h"
#include "platform/tz_crypto.h"
#include "platform/tz_log.h"
#include "platform/tz_mem.h"
#include "store/km.h"
#include "otrp_test_util.h"
#include "test_pki.h"

namespace {

using otrp_test::log_cache;
using otrp_test::logged;
using pki::Json;

// Joins "key_ops" with commas in array order, so a comparison also checks the order of the
// operations. A JWK without the member gives an empty text, because jansson treats a null array as
// having no elements. The elements must be strings.
std::string ops_of(json_t *jwk) {
  std::string out;
  size_t i;
  json_t *v;
  json_array_foreach(json_object_get(jwk, "key_ops"), i, v) {
    out += (out.empty() ? "" : ",") + std::string(json_string_value(v));
  }
  return out;
}

// A member missing from either side counts as a mismatch, even when both lack it. Without that,
// two JWKs with no "d" would pass as having the same private key.
bool same_member(json_t *a, json_t *b, const char *name) {
  json_t *x = json_object_get(a, name), *y = json_object_get(b, name);
  return x && y && json_equal(x, y);
}

// Compares the eight RSA members and ignores the rest, so a JWK that has been marked with "alg"
// and "key_ops" still matches the key it was made from.
bool same_private_key(json_t *got, EVP_PKEY *k) {
  Json want(pki::jwk_of(k));
  for (const char *m : {"n", "e", "d", "p", "q", "dp", "dq", "qi"})
    if (!same_member(got, want.get(), m)) return false;
  return true;
}

// Stores the PEM text together with its terminating NUL, hence the size plus one. The key lands in
// the file of the environment that is set at the time of the call, which the development
// environment test depends on. A failed ASSERT leaves this helper but not the calling test.
void save_tee_key(EVP_PKEY *k) {
  std::string pem = pki::private_pem(k);
  ASSERT_EQ(km_save_tee_key(reinterpret_cast<const uint8_t *>(pem.c_str()), static_cast<uint32_t>(pem.size() + 1)),
            0);
}

class KeysTest : public otrp_test::OtrpStateTest {};

// One marking to try: the algorithm to mark with, the operations the JWK has beforehand, and those
// the copy must have afterwards.
struct MarkCase {
  const char *alg;
  const char *ops_before;  // JSON array text or null (no "key_ops")
  const char *ops_after;
};

// The two RSA encryption algorithms give the wrapping operations, and the other names tried give
// the signature ones, even A128KW, which is a key wrapping algorithm. Operations already present
// are replaced, not merged: "sign" is gone after marking for RSA-OAEP-256.
const MarkCase kMarkCases[] = {
    {"RSA-OAEP-256", "[\"sign\"]", "wrapKey,unwrapKey"},
    {"RSA1_5", nullptr, "wrapKey,unwrapKey"},
    {"RS256", nullptr, "sign,verify"},
    {"RS256", "[\"wrapKey\", \"decrypt\"]", "sign,verify"},
    {"A128KW", nullptr, "sign,verify"},
};

TEST_F(KeysTest, CopyToJwkMarksACopy) {
  for (const MarkCase &c : kMarkCases) {
    Json jwk(pki::jwk_of(pki::key(0)));
    if (c.ops_before) json_object_set_new(jwk.get(), "key_ops", json_loads(c.ops_before, 0, nullptr));
    // A dump with sorted keys taken before and after the call shows that marking works on a copy
    // and leaves the given JWK alone.
    char *before = json_dumps(jwk.get(), JSON_SORT_KEYS);
    Json marked(otrp_copy_to_jwk(jwk.get(), c.alg));
    ASSERT_TRUE(marked) << c.alg;
    EXPECT_STREQ(json_string_value(json_object_get(marked.get(), "alg")), c.alg);
    EXPECT_EQ(ops_of(marked.get()), c.ops_after) << c.alg;
    char *after = json_dumps(jwk.get(), JSON_SORT_KEYS);
    EXPECT_STREQ(before, after) << "the given JWK changed";
    std::free(before);
    std::free(after);
  }
}

TEST_F(KeysTest, AlgorithmOfJwe) {
  // Both places name an algorithm here, and they differ, so the result shows that "header" is
  // preferred to "protected".
  Json in_header(json_pack("{s:{s:s},s:o}", "header", "alg", "RSA-OAEP-256", "protected",
                           jose_b64_enc_dump(Json(json_pack("{s:s}", "alg", "RSA1_5")).get())));
  EXPECT_STREQ(otrp_get_alg_from_jwe(in_header.get()), "RSA-OAEP-256");
  // "header" exists but has no "alg", so the search has to go on to "protected" and not stop at
  // the first object found.
  Json in_protected(json_pack("{s:{s:s},s:o}", "header", "kid", "x", "protected",
                              jose_b64_enc_dump(Json(json_pack("{s:s,s:s}", "alg", "A128KW", "enc", "A128GCM")).get())));
  EXPECT_STREQ(otrp_get_alg_from_jwe(in_protected.get()), "A128KW");
  // This has to come before the next case, which does write the line about the default.
  EXPECT_FALSE(logged("use default alg"));
  Json none(json_pack("{s:s}", "ciphertext", "AAAA"));
  // With no algorithm in either place the answer is RSA1_5 and not null, and a null JWE gets the
  // same answer. Callers can therefore pass the result on without a null check.
  EXPECT_STREQ(otrp_get_alg_from_jwe(none.get()), "RSA1_5");
  EXPECT_TRUE(logged("decrypt ta bin get alg fail, use default alg RSA1_5"));
  EXPECT_STREQ(otrp_get_alg_from_jwe(nullptr), "RSA1_5");
}

TEST_F(KeysTest, JwkFromPrivatePem) {
  std::string pem = pki::private_pem(pki::key(1));
  Json jwk(get_jwk_from_rsa(pem.c_str(), static_cast<uint32_t>(pem.size() + 1)));
  ASSERT_TRUE(jwk);
  EXPECT_STREQ(json_string_value(json_object_get(jwk.get(), "kty")), "RSA");
  EXPECT_TRUE(same_private_key(jwk.get(), pki::key(1)));
}

TEST_F(KeysTest, JwkFromRsaRefusesOtherTexts) {
  std::string pub = pki::public_pem(pki::key(1));
  // A valid PEM text is not enough: a public key is refused, because the function is there to give
  // a private JWK.
  EXPECT_EQ(get_jwk_from_rsa(pub.c_str(), static_cast<uint32_t>(pub.size() + 1)), nullptr);
  const char junk[] = "junk";
  EXPECT_EQ(get_jwk_from_rsa(junk, sizeof(junk)), nullptr);
  EXPECT_TRUE(logged("jwk from rsa fail"));
  EXPECT_EQ(get_jwk_from_rsa(nullptr, 10), nullptr);
}

TEST_F(KeysTest, JwkFromCertificate) {
  pki::Cert c = pki::make_cert(pki::subject_cn("x"), pki::key(1), nullptr);
  Json jwk(otrp_get_jwk_from_crt(reinterpret_cast<const uint8_t *>(c.pem.c_str()),
                                 static_cast<uint32_t>(c.pem.size() + 1)));
  ASSERT_TRUE(jwk);
  Json want(pki::jwk_of(pki::key(1)));
  EXPECT_TRUE(same_member(jwk.get(), want.get(), "n"));
  EXPECT_TRUE(same_member(jwk.get(), want.get(), "e"));
  // A certificate carries just the public half, so the JWK must have no "d". That is also why "n"
  // and "e" are compared one by one here and same_private_key is not used.
  EXPECT_EQ(json_object_get(jwk.get(), "d"), nullptr);
  const char junk[] = "junk";
  EXPECT_EQ(otrp_get_jwk_from_crt(reinterpret_cast<const uint8_t *>(junk), sizeof(junk)), nullptr);
  EXPECT_TRUE(logged("get_jwk_from_crt"));
  EXPECT_TRUE(logged("get rsa key from crt fail"));
}

TEST_F(KeysTest, TeeJwkNeedsTheStoredKey) {
  EXPECT_EQ(otrp_get_tee_jwk(), nullptr);
  EXPECT_TRUE(logged("tee_private_key is null"));
  save_tee_key(pki::key(0));
  Json jwk(otrp_get_tee_jwk());
  ASSERT_TRUE(jwk);
  EXPECT_TRUE(same_private_key(jwk.get(), pki::key(0)));
}

// The TEE key is loaded once and kept while its file holds the same record:
// a new key, a damaged file or a missing one is seen at the next use, with
// the results and log lines of a load.
TEST_F(KeysTest, KeptTeeKeyFollowsItsFile) {
  save_tee_key(pki::key(0));
  Json first(otrp_get_tee_jwk());
  ASSERT_TRUE(first);
  // Nothing was saved in between, so this second call can be served from the kept key, and it must
  // give the same result as the load before it.
  Json again(otrp_get_tee_jwk());
  ASSERT_TRUE(again);
  EXPECT_TRUE(same_private_key(again.get(), pki::key(0)));

  save_tee_key(pki::key(1));
  Json replaced(otrp_get_tee_jwk());
  ASSERT_TRUE(replaced);
  EXPECT_TRUE(same_private_key(replaced.get(), pki::key(1)));
  // Replacing the kept key must not reach into JWKs that callers already hold.
  EXPECT_TRUE(same_private_key(first.get(), pki::key(0))) << "a JWK handed out earlier stays as it was";

  const std::string path = fs_path(std::string(FTS_PERSIST_ROOT) + "/tee_priv_key");
  std::string bytes = read_file(path);
  ASSERT_GT(bytes.size(), 100u);
  // Flips one bit in the middle and leaves the length as it was, so a check that looked at the
  // file size alone would still take the kept key as current.
  bytes[bytes.size() / 2] ^= 0x01;
  {
    FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  tz_clear_log_cache();
  EXPECT_EQ(otrp_get_tee_jwk(), nullptr) << "a damaged key file is not read as the key kept before";
  EXPECT_TRUE(logged("tee_private_key is null"));

  // Saving again overwrites the damaged file and brings the key back, which sets up the next step,
  // where the file is removed.
  save_tee_key(pki::key(2));
  Json third(otrp_get_tee_jwk());
  ASSERT_TRUE(third);
  EXPECT_TRUE(same_private_key(third.get(), pki::key(2)));
  ASSERT_EQ(std::remove(path.c_str()), 0);
  // The damaged-file step already logged this same line. Without clearing, the check below would
  // pass on the old entry.
  tz_clear_log_cache();
  EXPECT_EQ(otrp_get_tee_jwk(), nullptr);
  EXPECT_TRUE(logged("tee_private_key is null"));
}

// Memory running out while the key is loaded keeps nothing half made: each
// round gives the whole key or none, and the next use without faults gives
// the key.
TEST_F(KeysTest, KeptTeeKeyUnderHeapExhaustion) {
  save_tee_key(pki::key(0));
  long fired = 0;
  for (long n = 1; n < 2000; ++n) {
    // Drops the kept key so that this round really loads it. Otherwise the call would be answered
    // from the cache and hardly reach the allocations under test.
    otrp_release_caches();
    host_fault_alloc_fail_at(n);
    Json got(otrp_get_tee_jwk());
    // Zero means that the counted allocation was reached and made to fail. It has to be read
    // before the reset on the next line clears the fault state.
    const bool reached = host_fault::alloc_fail_at == 0;
    host_faults_reset();
    // A null result is fine when an allocation failed, and so is a key, if the failure was one the
    // code could do without. What may not appear is a key with wrong or missing members.
    if (got) {
      EXPECT_TRUE(same_private_key(got.get(), pki::key(0))) << n;
    }
    // The caches are not released before this call, so a half-made key kept from the failing round
    // would show up here.
    Json after(otrp_get_tee_jwk());
    ASSERT_TRUE(after) << n;
    EXPECT_TRUE(same_private_key(after.get(), pki::key(0))) << n;
    // Once n is larger than the number of allocations in a load, the fault is not reached and
    // there is nothing further to try. The limit of 2000 in the loop just keeps a broken counter
    // from running on.
    if (!reached) break;
    ++fired;
  }
  // At least six rounds must have hit a failing allocation; a lower count would suggest that the
  // fault hook does not cover the load.
  EXPECT_GT(fired, 5);
}

TEST_F(KeysTest, DevelopmentEnvironmentUsesTheTestKey) {
  save_tee_key(pki::key(0));  // "tee_priv_key"
  ec_set_env(1);
  // The production key is stored, yet the result is null: the development environment does not
  // fall back to it.
  EXPECT_EQ(otrp_get_tee_jwk(), nullptr);  // no "test_tee_priv_key" yet
  save_tee_key(pki::key(1));
  Json jwk(otrp_get_tee_jwk());
  ASSERT_TRUE(jwk);
  EXPECT_TRUE(same_private_key(jwk.get(), pki::key(1)));
  ec_set_env(0);
  // Back in production, the first key must return. This shows both that the development save left
  // the production file alone and that a key kept for one environment is not handed out in the
  // other.
  Json prod(otrp_get_tee_jwk());
  ASSERT_TRUE(prod);
  EXPECT_TRUE(same_private_key(prod.get(), pki::key(0)));
}

TEST_F(KeysTest, TeeDecryptionKey) {
  EXPECT_EQ(otrp_get_tee_jwek(nullptr), nullptr);
  EXPECT_TRUE(logged("args is invalid."));
  // The algorithm is acceptable, but no TEE key has been stored yet, so the failure comes from
  // loading the key and not from the argument.
  EXPECT_EQ(otrp_get_tee_jwek("RSA1_5"), nullptr);
  EXPECT_TRUE(logged("get jwk from crt fail "));
  save_tee_key(pki::key(0));
  // The result is the stored private key after marking: it has the key's own members plus the
  // "alg" and "key_ops" that the decryption code checks.
  Json jwk(otrp_get_tee_jwek("RSA-OAEP-256"));
  ASSERT_TRUE(jwk);
  EXPECT_STREQ(json_string_value(json_object_get(jwk.get(), "alg")), "RSA-OAEP-256");
  EXPECT_EQ(ops_of(jwk.get()), "wrapKey,unwrapKey");
  EXPECT_TRUE(same_private_key(jwk.get(), pki::key(0)));
}

TEST_F(KeysTest, SessionKeyLifecycle) {
  EXPECT_EQ(otrp_get_session_jwk(), nullptr);
  EXPECT_TRUE(logged("load session key fail"));
  Json pub(otrp_generate_session_key());
  ASSERT_TRUE(json_is_string(pub.get()));
  // The first call asks for the decoded size and the second fills a buffer of that size. SIZE_MAX
  // is the library's error value, so it is ruled out before the string is allocated.
  size_t n = jose_b64_dec(pub.get(), nullptr, 0);
  ASSERT_NE(n, SIZE_MAX);
  std::string pem(n, '\0');
  ASSERT_EQ(jose_b64_dec(pub.get(), pem.data(), n), n);
  EXPECT_EQ(pem.rfind("-----BEGIN PUBLIC KEY-----", 0), 0u) << pem;
  EXPECT_EQ(pem.find('\0'), std::string::npos);  // no NUL in the encoded text

  Json session(otrp_get_session_jwk());
  ASSERT_TRUE(session);
  EXPECT_NE(json_object_get(session.get(), "d"), nullptr);
  // The session JWK is the private half of the key whose public text went out.
  BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY *pk = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(pk, nullptr);
  Json want(pki::jwk_of(pk));
  EVP_PKEY_free(pk);
  // The modulus is shared by the two halves of an RSA key, so an equal "n" ties the private
  // session JWK to the public text that was handed out.
  EXPECT_TRUE(same_member(session.get(), want.get(), "n"));

  // The stored private key is PEM text plus one NUL.
  uint8_t *buf = nullptr;
  uint32_t len = 0;
  ASSERT_EQ(km_load_session_key(&buf, &len), 0);
  EXPECT_EQ(buf[len - 1], 0);
  // strlen stops at the first NUL, so a result of len - 1 proves that the one at the end is the
  // only one. The public text handed out above has none at all.
  EXPECT_EQ(std::strlen(reinterpret_cast<char *>(buf)), len - 1);
  tz_free(buf);

  // A second key replaces the first.
  Json pub2(otrp_generate_session_key());
  ASSERT_TRUE(pub2);
  // Compares the encoded public texts, which would be equal if the second call had returned the
  // existing key.
  EXPECT_FALSE(json_equal(pub.get(), pub2.get()));

  EXPECT_TRUE(otrp_delete_session_key());
  EXPECT_EQ(otrp_get_session_jwk(), nullptr);
  // The key is already gone, so a second deletion reports false and logs, and does not count as a
  // success.
  EXPECT_FALSE(otrp_delete_session_key());
  EXPECT_TRUE(logged("otrp delete session key fail"));
}

// Encrypts with the JOSE library as shipped (RSA1_5).
json_t *rsa1_5_jwe(EVP_PKEY *k, const std::string &pt) {
  // The full JWK is passed although encryption needs just its public members. The returned JWE is
  // a new reference that the caller must release.
  Json jwk(pki::jwk_of(k));
  json_t *jwe = json_object();
  Json rcp(json_pack("{s:{s:s}}", "header", "alg", "RSA1_5"));
  jose_jwe_enc(nullptr, jwe, rcp.get(), jwk.get(), pt.data(), pt.size());
  return jwe;
}

TEST_F(KeysTest, DecryptJweBothAlgorithms) {
  save_tee_key(pki::key(0));
  const std::string content = "{\"did\": \"x\", \"tsmid\": \"tam\"}";
  for (const char *alg : {"RSA1_5", "RSA-OAEP-256"}) {
    Json pub(pki::jwk_of(pki::key(0)));
    json_object_del(pub.get(), "d");
    Json jwe(std::string(alg) == "RSA1_5"
                 ? rsa1_5_jwe(pki::key(0), content)
                 : otrp_jwe_encrypt_oaep256(pub.get(), reinterpret_cast<const uint8_t *>(content.data()),
                                            content.size()));
    ASSERT_TRUE(jwe) << alg;
    EXPECT_STREQ(otrp_get_alg_from_jwe(jwe.get()), alg);
    // The path of a received message: its algorithm picks the marking of the TEE key, and the
    // marked key then decrypts the content.
    Json key(otrp_get_tee_jwek(otrp_get_alg_from_jwe(jwe.get())));
    Json out(otrp_decrypt_jwe(jwe.get(), key.get()));
    ASSERT_TRUE(out) << alg;
    EXPECT_STREQ(json_string_value(json_object_get(out.get(), "tsmid")), "tam");
  }
}

TEST_F(KeysTest, DecryptJweFailures) {
  save_tee_key(pki::key(0));
  Json key(otrp_get_tee_jwek("RSA1_5"));
  Json not_json(rsa1_5_jwe(pki::key(0), "not json"));
  // Decryption succeeds here and parsing fails. The next case fails already at decryption because
  // the JWE was made for another key, and the log lines tell the two apart.
  EXPECT_EQ(otrp_decrypt_jwe(not_json.get(), key.get()), nullptr);
  EXPECT_TRUE(logged("json load content fail"));
  Json other(rsa1_5_jwe(pki::key(1), "{}"));
  EXPECT_EQ(otrp_decrypt_jwe(other.get(), key.get()), nullptr);
  EXPECT_TRUE(logged("decrypt content fail"));
  EXPECT_EQ(otrp_decrypt_jwe(nullptr, key.get()), nullptr);
}

TEST_F(KeysTest, DecodePayloadObjectRemovesPayload) {
  Json jws(json_pack("{s:o,s:s}", "payload", jose_b64_enc_dump(Json(json_pack("{s:i}", "a", 1)).get()),
                     "signature", "x"));
  Json doc(otrp_decode_payload_object(jws.get()));
  ASSERT_TRUE(doc);
  EXPECT_EQ(json_integer_value(json_object_get(doc.get(), "a")), 1);
  // The payload is taken out of the given JWS, so the caller's object changes. Code that still
  // needs the encoded payload, such as otrp_root_verify, has to run first.
  EXPECT_EQ(json_object_get(jws.get(), "payload"), nullptr);
  Json bad(json_pack("{s:s}", "payload", pki::b64url("not json").c_str()));
  EXPECT_EQ(otrp_decode_payload_object(bad.get()), nullptr);
  // The member is removed even when its content turns out not to be JSON, so a failed call cannot
  // simply be repeated on the same object.
  EXPECT_EQ(json_object_get(bad.get(), "payload"), nullptr);
}

TEST_F(KeysTest, ObjectValues) {
  // The explicit length 3 keeps the NUL in the middle; built from the literal alone, the string
  // would end after "a".
  Json obj(json_pack("{s:s,s:s,s:i,s:s}", "text", "hello", "b64", pki::b64url(std::string("a\0b", 3)).c_str(),
                     "num", 4, "bad", "@@@"));
  uint8_t *buf = nullptr;
  uint32_t len = 0;
  // The last argument chooses the form: 0 copies the string as it stands, 1 decodes it from
  // base64url. In both cases the buffer belongs to the caller and is released with tz_free.
  ASSERT_EQ(otrp_get_object_value(obj.get(), "text", &buf, &len, 0), 0);
  EXPECT_EQ(len, 5u);
  EXPECT_STREQ(reinterpret_cast<char *>(buf), "hello");
  tz_free(buf);
  ASSERT_EQ(otrp_get_object_value(obj.get(), "b64", &buf, &len, 1), 0);
  EXPECT_EQ(len, 3u);
  // Reads four bytes although the length is 3, to check that a NUL follows the data and is not
  // counted in the length.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 4), std::string("a\0b\0", 4));
  tz_free(buf);
  EXPECT_EQ(otrp_get_object_value(obj.get(), "missing", &buf, &len, 0), -1);
  EXPECT_TRUE(logged("key object missing is NULL"));
  EXPECT_EQ(otrp_get_object_value(obj.get(), "num", &buf, &len, 0), -1);
  EXPECT_TRUE(logged("get string of key num fail"));
  // '@' is not in the base64url alphabet, so the member is found and is a string, but decoding
  // fails.
  EXPECT_EQ(otrp_get_object_value(obj.get(), "bad", &buf, &len, 1), -1);
  EXPECT_TRUE(logged("b64 dec fail"));
  Json with_payload(json_pack("{s:s}", "payload", pki::b64url("xyz").c_str()));
  ASSERT_EQ(otrp_decode_payload(with_payload.get(), &buf, &len), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), len), "xyz");
  tz_free(buf);
}

// Raw r || s signature over SHA-256 of data with a test key from the fixtures.
std::string factory_sign(const std::string &key_file, const std::string &data) {
  // Returns an empty text if the key cannot be parsed. The caller's check for 64 bytes stops the
  // test in that case.
  std::string pem = read_file(std::string(QUORLAN_SOURCE_DIR) + "/tests/fixtures/keys/" + key_file);
  BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY *k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!k) return "";
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  size_t n = 0;
  EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, k);
  // Without an output buffer this gives the largest size a DER signature can have. The second call
  // sets n to the real length, which may be smaller, and that is the length parsed below.
  EVP_DigestSign(ctx, nullptr, &n, reinterpret_cast<const unsigned char *>(data.data()), data.size());
  std::string der(n, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char *>(der.data()), &n,
                 reinterpret_cast<const unsigned char *>(data.data()), data.size());
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(k);
  const unsigned char *p = reinterpret_cast<const unsigned char *>(der.data());
  ECDSA_SIG *sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(n));
  std::string raw(64, '\0');
  // DER drops leading zero bytes, but the raw form needs r and s at fixed places. BN_bn2binpad
  // pads on the left, so an r of 31 bytes becomes one zero byte followed by those 31, and s still
  // starts at offset 32.
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char *>(raw.data()), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char *>(raw.data()) + 32, 32);
  ECDSA_SIG_free(sig);
  return raw;
}

TEST_F(KeysTest, RootVerifyCoversThePayloadCharacters) {
  std::string payload = pki::b64url("{\"rid\":\"1\",\"tid\":\"2\"}");
  // The signature is made over the base64url characters of the payload and not over the JSON they
  // stand for.
  std::string sig = factory_sign("root_verify_prod_DEV_TEST_ONLY.key.pem", payload);
  ASSERT_EQ(sig.size(), 64u);
  Json good(json_pack("{s:s,s:s}", "payload", payload.c_str(), "signature", pki::b64url(sig).c_str()));
  EXPECT_EQ(otrp_root_verify(good.get()), 0);
  // Same content, other characters: the sorted-with-blanks form.
  std::string other = pki::b64url("{\"rid\": \"1\", \"tid\": \"2\"}");
  Json reencoded(json_pack("{s:s,s:s}", "payload", other.c_str(), "signature", pki::b64url(sig).c_str()));
  // Both payloads decode to the same JSON object, but the blanks change the encoded characters, so
  // the signature no longer fits. Parsing and encoding a payload again before verification would
  // therefore break it.
  EXPECT_EQ(otrp_root_verify(reencoded.get()), -1);
  EXPECT_TRUE(logged("orvane root verify fail"));
  // The development key's signature does not verify in production.
  std::string dev_sig = factory_sign("root_verify_dev_TEST_ONLY.key.pem", payload);
  Json dev(json_pack("{s:s,s:s}", "payload", payload.c_str(), "signature", pki::b64url(dev_sig).c_str()));
  EXPECT_EQ(otrp_root_verify(dev.get()), -1);
  Json no_sig(json_pack("{s:s}", "payload", payload.c_str()));
  EXPECT_EQ(otrp_root_verify(no_sig.get()), -1);
  EXPECT_TRUE(logged("get signature value fail"));
  Json no_payload(json_pack("{s:s}", "signature", pki::b64url(sig).c_str()));
  EXPECT_EQ(otrp_root_verify(no_payload.get()), -1);
  EXPECT_TRUE(logged("get payload value fail"));
}

TEST_F(KeysTest, RootSignVerifiesWithTheDeviceRootKey) {
  const std::string data = "{\"fid\": \"f\", \"project\": \"p\"}";
  Json sig(otrp_root_sign(reinterpret_cast<const uint8_t *>(data.data()), static_cast<uint32_t>(data.size())));
  ASSERT_TRUE(json_is_string(sig.get()));
  size_t n = jose_b64_dec(sig.get(), nullptr, 0);
  // 32 bytes of r followed by 32 bytes of s.
  ASSERT_EQ(n, 64u);
  std::string raw(n, '\0');
  jose_b64_dec(sig.get(), raw.data(), n);

  std::string pem = host_root_pubkey_pem();
  BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY *pub = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(pub, nullptr);
  ECDSA_SIG *es = ECDSA_SIG_new();
  // ECDSA_SIG_set0 takes over the two numbers, so they are released together with the signature
  // object and must not be freed on their own.
  ECDSA_SIG_set0(es, BN_bin2bn(reinterpret_cast<const unsigned char *>(raw.data()), 32, nullptr),
                 BN_bin2bn(reinterpret_cast<const unsigned char *>(raw.data()) + 32, 32, nullptr));
  unsigned char *der = nullptr;
  // Starting from a null pointer, i2d_ECDSA_SIG allocates the buffer itself, which is why it is
  // released with OPENSSL_free below. The DER form is needed because EVP_DigestVerify does not
  // take raw r and s.
  int der_len = i2d_ECDSA_SIG(es, &der);
  ECDSA_SIG_free(es);
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, pub);
  EXPECT_EQ(EVP_DigestVerify(ctx, der, static_cast<size_t>(der_len),
                             reinterpret_cast<const unsigned char *>(data.data()), data.size()),
            1);
  EVP_MD_CTX_free(ctx);
  OPENSSL_free(der);
  EVP_PKEY_free(pub);
}

TEST_F(KeysTest, RootSignFailure) {
  // The second flag makes the root signing service fail, so the call has to return null and log,
  // not hand out an unsigned result.
  host_fault_services(false, true);
  const uint8_t data[] = "x";
  EXPECT_EQ(otrp_root_sign(data, 1), nullptr);
  EXPECT_TRUE(logged("sign payload by orvane root key fail"));
}

TEST_F(KeysTest, FactoryFiles) {
  EXPECT_EQ(otrp_get_fid(), nullptr);
  EXPECT_TRUE(logged("read file fid fail"));
  EXPECT_EQ(otrp_get_project(), nullptr);
  EXPECT_TRUE(logged("read file project fail"));
  // An empty or null value is refused before the file is touched, as the size of 0 checked below
  // confirms.
  EXPECT_EQ(otrp_set_fid("abc", 0), -1);
  EXPECT_EQ(otrp_set_fid(nullptr, 3), -1);
  EXPECT_EQ(fts_get_file_size("fid"), 0u);  // nothing written
  EXPECT_EQ(otrp_set_fid("factory-7", 9), 0);
  EXPECT_EQ(otrp_set_project("proj", 4), 0);
  // "factory-7" is stored as its 9 characters alone. The getter adds the terminator, so the text
  // read back can be used as a C string, and the caller releases it with tz_free.
  EXPECT_EQ(fts_get_file_size("fid"), 9u);  // no terminator stored
  char *fid = otrp_get_fid();
  char *project = otrp_get_project();
  ASSERT_NE(fid, nullptr);
  ASSERT_NE(project, nullptr);
  EXPECT_STREQ(fid, "factory-7");
  EXPECT_STREQ(project, "proj");
  tz_free(fid);
  tz_free(project);
}

// Gives the device a known serial with leading zeros and letters, so the comparison can be tried
// with a wrong length and a wrong letter case.
class CpuidTest : public KeysTest {
 protected:
  const char *device_serial() const override { return "00000000000000ff"; }
};

TEST_F(CpuidTest, ExactComparison) {
  EXPECT_EQ(otrp_verify_cpuid("00000000000000ff"), 1);
  EXPECT_TRUE(logged("cpuid compare success"));
  // One character too many must fail although the whole serial matches as a prefix. The cases
  // below try one character too few, upper case, an empty text and null.
  EXPECT_EQ(otrp_verify_cpuid("00000000000000ff0"), 0);
  EXPECT_TRUE(logged("compare cpuid fail ,get cpuid:00000000000000ff ,input cpuid: 00000000000000ff0"));
  EXPECT_EQ(otrp_verify_cpuid("00000000000000f"), 0);
  EXPECT_EQ(otrp_verify_cpuid("00000000000000FF"), 0);
  EXPECT_EQ(otrp_verify_cpuid(""), 0);
  EXPECT_EQ(otrp_verify_cpuid(nullptr), 0);
}

TEST_F(KeysTest, DeviceIdentifier) {
  // The identifier is derived from the TEE certificate, so there is none until a certificate has
  // been saved.
  EXPECT_EQ(otrp_get_did(), nullptr);
  pki::Cert c = pki::make_cert(pki::subject_cn("tee"), pki::key(0), nullptr);
  ASSERT_EQ(km_save_tee_crt(reinterpret_cast<const uint8_t *>(c.pem.c_str()), static_cast<uint32_t>(c.pem.size() + 1)),
            0);
  Json did(otrp_get_did());
  ASSERT_TRUE(json_is_string(did.get()));
  // Base64url without padding turns 32 bytes into 43 characters: ten groups of 3 bytes give 40,
  // and the 2 bytes left over give 3 more.
  EXPECT_EQ(json_string_length(did.get()), 43u);
  unsigned char digest[32];
  // The certificate was saved with its terminating NUL, but the digest covers the PEM text without
  // it. Hashing the stored length as it stands would give a different identifier.
  SHA256(reinterpret_cast<const unsigned char *>(c.pem.data()), c.pem.size(), digest);
  EXPECT_EQ(json_string_value(did.get()), pki::b64url(std::string(reinterpret_cast<char *>(digest), 32)));
}

}  // namespace
