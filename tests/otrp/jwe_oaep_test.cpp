// RSA-OAEP-256 JWEs over the platform RSA: the shape of what we make, round
// trips, refusals (wrong key, key marked for another use, tampering), the
// JOSE library's own algorithms through the same entry points, and
// interoperability with python3-jwcrypto in both directions.
#include <gtest/gtest.h>
#include <jansson.h>
extern "C" {
#include <jose/b64.h>
#include <jose/jwe.h>
}

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "device_fixture.h"
#include "otrp/otrp.h"
#include "platform/tz_mem.h"
#include "test_pki.h"

namespace {

using pki::Json;

// Starts from the full JWK and deletes the six private RSA members, so the caller gets a key that
// can encrypt but not decrypt. The result is a new reference that the caller has to release, which
// the tests do by wrapping it in Json.
json_t *public_jwk(EVP_PKEY *k) {
  json_t *jwk = pki::jwk_of(k);
  for (const char *m : {"d", "p", "q", "dp", "dq", "qi"}) json_object_del(jwk, m);
  return jwk;
}

// Folds a failed decryption into the text "<fail>", so one string comparison can test success and
// refusal alike. The text is copied by length before the buffer goes back through tz_free, so NUL
// bytes inside a plaintext would survive.
std::string decrypt_text(json_t *jwe, json_t *jwk) {
  size_t len = 0;
  uint8_t *pt = otrp_jwe_decrypt_oaep256(jwe, jwk, &len);
  if (!pt) return "<fail>";
  std::string s(reinterpret_cast<char *>(pt), len);
  EXPECT_EQ(pt[len], 0);  // zero-terminated one past the end
  tz_free(pt);
  return s;
}

// The "protected" member is base64url text holding JSON, so it has to be decoded and parsed before
// "enc" can be read. Returns a new reference, or null when decoding fails.
json_t *protected_of(json_t *jwe) { return jose_b64_dec_load(json_object_get(jwe, "protected")); }

class JweOaepTest : public DeviceFixture {};

TEST_F(JweOaepTest, MakesTheFlattenedShape) {
  Json pub(public_jwk(pki::key(0)));
  const std::string text = "{\"a\": 1}";
  Json jwe(otrp_jwe_encrypt_oaep256(pub.get(), reinterpret_cast<const uint8_t *>(text.data()), text.size()));
  ASSERT_TRUE(jwe);
  Json header(json_pack("{s:s}", "alg", "RSA-OAEP-256"));
  EXPECT_TRUE(json_equal(json_object_get(jwe.get(), "header"), header.get()));
  // With no output buffer jose_b64_dec just reports the decoded length. An RSA ciphertext is as
  // long as the modulus, so 256 bytes corresponds to a 2048-bit key.
  EXPECT_EQ(jose_b64_dec(json_object_get(jwe.get(), "encrypted_key"), nullptr, 0), 256u);
  Json prot(protected_of(jwe.get()));
  EXPECT_STREQ(json_string_value(json_object_get(prot.get(), "enc")), "A128CBC-HS256");
  for (const char *m : {"iv", "ciphertext", "tag"}) EXPECT_TRUE(json_is_string(json_object_get(jwe.get(), m))) << m;
  // Members in the order the JOSE library gives its own RSA1_5 JWEs.
  auto keys_of = [](json_t *obj) {
    // Joins the member names in iteration order, which in jansson is insertion order, with a blank
    // after each name. That trailing blank is why the prefix compared below ends in one.
    std::string out;
    const char *key;
    json_t *v;
    json_object_foreach(obj, key, v) { out += std::string(key) + " "; }
    return out;
  };
  Json lib(json_object());
  Json rcp(json_pack("{s:{s:s}}", "header", "alg", "RSA1_5"));
  // The library fills the empty object in place, taking the algorithm from the recipient template.
  // It must succeed, since an incomplete object would make the order comparison meaningless.
  ASSERT_TRUE(jose_jwe_enc(nullptr, lib.get(), rcp.get(), pub.get(), text.data(), text.size()));
  EXPECT_EQ(keys_of(jwe.get()), keys_of(lib.get()));
  // rfind with position 0 matches at the very start or not at all, so this is a prefix test. It
  // pins the leading members even if the library's own order were to change.
  EXPECT_EQ(keys_of(jwe.get()).rfind("header encrypted_key protected iv ", 0), 0u) << keys_of(jwe.get());
  Json priv(pki::jwk_of(pki::key(0)));
  EXPECT_EQ(decrypt_text(jwe.get(), priv.get()), text);
}

TEST_F(JweOaepTest, RoundTripsAndRefusals) {
  Json pub(public_jwk(pki::key(0)));
  Json priv(pki::jwk_of(pki::key(0)));
  Json other(pki::jwk_of(pki::key(1)));
  // (An empty plaintext is refused by the JOSE library's content encryption.)
  for (size_t len : {1u, 15u, 16u, 17u, 5000u}) {
    std::string text(len, 'x');
    for (size_t i = 0; i < len; ++i) text[i] = static_cast<char>('a' + i % 26);
    Json jwe(otrp_jwe_encrypt_oaep256(pub.get(), reinterpret_cast<const uint8_t *>(text.data()), len));
    ASSERT_TRUE(jwe) << len;
    EXPECT_EQ(decrypt_text(jwe.get(), priv.get()), text) << len;
    EXPECT_EQ(decrypt_text(jwe.get(), other.get()), "<fail>");
    EXPECT_EQ(decrypt_text(jwe.get(), pub.get()), "<fail>");  // no private half
  }
  const std::string text = "secret";
  // The key-marking and tampering checks below share this one JWE, so a refusal there comes from
  // the changed key or member and not from a different message.
  Json jwe(otrp_jwe_encrypt_oaep256(pub.get(), reinterpret_cast<const uint8_t *>(text.data()), text.size()));
  // Keys marked for another use are refused.
  Json signing(otrp_copy_to_jwk(priv.get(), "RS256"));
  EXPECT_EQ(decrypt_text(jwe.get(), signing.get()), "<fail>");
  Json rsa15(otrp_copy_to_jwk(priv.get(), "RSA1_5"));
  // A key marked RSA1_5 gets the same "key_ops" as one marked RSA-OAEP-256, so here it is the
  // "alg" member alone that must cause the refusal.
  EXPECT_EQ(decrypt_text(jwe.get(), rsa15.get()), "<fail>");
  Json marked(otrp_copy_to_jwk(priv.get(), "RSA-OAEP-256"));
  EXPECT_EQ(decrypt_text(jwe.get(), marked.get()), text);
  Json pub_signing(otrp_copy_to_jwk(pub.get(), "RS256"));
  // The use of the key is checked when encrypting too: a public key marked for signatures yields
  // null instead of a JWE.
  EXPECT_EQ(otrp_jwe_encrypt_oaep256(pub_signing.get(), reinterpret_cast<const uint8_t *>("x"), 1), nullptr);

  // Tampering with any part fails.
  for (const char *m : {"encrypted_key", "iv", "ciphertext", "tag", "protected"}) {
    // Works on a deep copy so that each round damages exactly one member and the others stay
    // valid.
    Json copy(json_deep_copy(jwe.get()));
    std::string v = json_string_value(json_object_get(copy.get(), m));
    // Replaces the third character by a different one that is still in the base64url alphabet: 'A'
    // becomes 'B', and everything else becomes 'A'. A character near the front is used because the
    // last one can carry unused bits, where a change might not alter the decoded bytes.
    v[2] = v[2] == 'A' ? 'B' : 'A';
    json_object_set_new(copy.get(), m, json_string(v.c_str()));
    EXPECT_EQ(decrypt_text(copy.get(), priv.get()), "<fail>") << m;
  }
}

TEST_F(JweOaepTest, GenericEntryPointsDispatchByAlgorithm) {
  Json pub(public_jwk(pki::key(0)));
  Json priv(pki::jwk_of(pki::key(0)));
  for (const char *alg : {"RSA-OAEP-256", "RSA1_5"}) {
    Json jwe(json_object());
    Json rcp(json_pack("{s:{s:s}}", "header", "alg", alg));
    const std::string text = std::string("{\"alg\": \"") + alg + "\"}";
    ASSERT_TRUE(otrp_jwe_enc(jwe.get(), rcp.get(), pub.get(), text.data(), text.size())) << alg;
    EXPECT_STREQ(json_string_value(json_object_get(json_object_get(jwe.get(), "header"), "alg")), alg);
    // Preset to a wrong value, so the comparison below passes only if the call really stores the
    // length.
    size_t len = 12345;
    void *pt = otrp_jwe_dec(jwe.get(), priv.get(), &len);
    ASSERT_NE(pt, nullptr) << alg;
    EXPECT_EQ(std::string(static_cast<char *>(pt), len), text);
    // This entry point hands out memory for std::free, unlike otrp_jwe_decrypt_oaep256, whose
    // result goes to tz_free. The two must not be mixed.
    std::free(pt);
    // otrp_decrypt_jwe also parses the plaintext, which is why the test text is a JSON object
    // naming its own algorithm.
    Json content(otrp_decrypt_jwe(jwe.get(), priv.get()));
    EXPECT_STREQ(json_string_value(json_object_get(content.get(), "alg")), alg);
  }
  // The JOSE library alone cannot do RSA-OAEP-256 on this system.
  Json jwe(json_object());
  Json rcp(json_pack("{s:{s:s}}", "header", "alg", "RSA-OAEP-256"));
  EXPECT_FALSE(jose_jwe_enc(nullptr, jwe.get(), rcp.get(), pub.get(), "x", 1));
}

// ---- jwcrypto ----

class JwcryptoTest : public DeviceFixture {
 protected:
  std::string write(const std::string &name, const std::string &data) {
    std::string path = device_dir() + "/" + name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is passed to the peer. Writing the same name again replaces the earlier
    // content.
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }
  std::string write_json(const std::string &name, json_t *v) {
    char *text = json_dumps(v, JSON_SORT_KEYS);
    std::string path = write(name, text);
    std::free(text);
    return path;
  }
  // Runs the jwcrypto peer; its stdout, or "<fail>" when it exits non-zero.
  std::string peer(const std::string &args) {
    // The arguments are joined into one shell command without quoting, so the paths and values
    // passed here must not contain blanks or shell characters.
    std::string cmd = "/usr/bin/python3 " + std::string(QUORLAN_SOURCE_DIR) + "/tests/otrp/jwcrypto_jwe.py " + args;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return "<fail>";
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // pclose gives the wait status, which is 0 only for a normal exit with code 0. Output already
    // read from a failing peer is dropped.
    return pclose(p) == 0 ? out : "<fail>";
  }
};

// One set of arguments for the peer's "encrypt" command, passed in the order of the fields after
// the key and plaintext files.
struct PeerCase {
  const char *alg;
  const char *enc;
  const char *place;
};

TEST_F(JwcryptoTest, JwcryptoJwesDecrypt) {
  Json priv(pki::jwk_of(pki::key(0)));
  Json pub(public_jwk(pki::key(0)));
  std::string key_file = write_json("pub.jwk", pub.get());
  // The text holds the six-character JSON escape for U+00E9, not the letter itself. After parsing,
  // the value must be the two UTF-8 bytes C3 A9 checked at the end of the loop.
  const std::string text = "{\"did\": \"abc\", \"tsmid\": \"tam.example\", \"x\": \"\\u00e9\"}";
  std::string pt_file = write("pt", text);
  const PeerCase cases[] = {{"RSA-OAEP-256", "A128CBC-HS256", "protected"},
                            {"RSA-OAEP-256", "A128CBC-HS256", "header"},
                            {"RSA-OAEP-256", "A256CBC-HS512", "protected"},
                            {"RSA-OAEP-256", "A256GCM", "protected"},
                            {"RSA1_5", "A128CBC-HS256", "header"}};
  for (const PeerCase &c : cases) {
    std::string out = peer("encrypt " + key_file + " " + pt_file + " " + c.alg + " " + c.enc + " " + c.place);
    ASSERT_NE(out, "<fail>") << c.alg << " " << c.enc;
    Json jwe(json_loads(out.c_str(), 0, nullptr));
    ASSERT_TRUE(jwe) << out;
    EXPECT_STREQ(otrp_get_alg_from_jwe(jwe.get()), c.alg);
    // The key is marked with the algorithm read from the message itself, because a key marked for
    // the other algorithm would be refused.
    Json key(otrp_copy_to_jwk(priv.get(), otrp_get_alg_from_jwe(jwe.get())));
    Json content(otrp_decrypt_jwe(jwe.get(), key.get()));
    ASSERT_TRUE(content) << c.alg << " " << c.enc << " " << c.place;
    EXPECT_STREQ(json_string_value(json_object_get(content.get(), "tsmid")), "tam.example");
    EXPECT_STREQ(json_string_value(json_object_get(content.get(), "x")), "\xc3\xa9");
  }
}

TEST_F(JwcryptoTest, OurJwesDecryptInJwcrypto) {
  Json priv(pki::jwk_of(pki::key(1)));
  Json pub(public_jwk(pki::key(1)));
  std::string key_file = write_json("priv.jwk", priv.get());
  // The second text is not JSON, since encryption takes plain bytes. The peer's output is compared
  // exactly, so it may not add a newline.
  for (const std::string &text : {std::string("{\"dsi\": {}, \"nextnonce\": \"00ff\"}"), std::string(3000, 'q')}) {
    Json jwe(json_object());
    Json rcp(json_pack("{s:{s:s}}", "header", "alg", "RSA-OAEP-256"));
    ASSERT_TRUE(otrp_jwe_enc(jwe.get(), rcp.get(), pub.get(), text.data(), text.size()));
    std::string jwe_file = write_json("jwe.json", jwe.get());
    EXPECT_EQ(peer("decrypt " + key_file + " " + jwe_file), text);
  }
  // A 4096-bit key: still A128CBC-HS256 below 960 bytes of modulus.
  EVP_PKEY *big = EVP_RSA_gen(4096);
  Json big_priv(pki::jwk_of(big));
  Json big_pub(public_jwk(big));
  // The JWKs hold their own encoded copies of the numbers, so the key can be freed before they are
  // used.
  EVP_PKEY_free(big);
  Json jwe(otrp_jwe_encrypt_oaep256(big_pub.get(), reinterpret_cast<const uint8_t *>("hello"), 5));
  ASSERT_TRUE(jwe);
  Json prot(protected_of(jwe.get()));
  // 4096 bits are 512 bytes of modulus, which is under the 960-byte limit, so the content
  // encryption stays the same as for the smaller keys.
  EXPECT_STREQ(json_string_value(json_object_get(prot.get(), "enc")), "A128CBC-HS256");
  // The two files are written while the arguments are built, in no fixed order. They have
  // different names, so neither overwrites the other, and both exist before the peer starts.
  EXPECT_EQ(peer("decrypt " + write_json("big.jwk", big_priv.get()) + " " + write_json("big.jwe", jwe.get())),
            "hello");
}

}  // namespace
