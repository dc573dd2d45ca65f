// The platform decryption of A128CBC-HS256 TA images against the JOSE
// library's: the same plaintext wherever it takes a JWE, and every JWE it
// leaves to the library (another form, or one that fails) handed back with
// the output cleared; a JWE the library refuses is never taken. Nothing is
// logged.
#include <gtest/gtest.h>
#include <jansson.h>
extern "C" {
#include <jose/b64.h>
#include <jose/io.h>
#include <jose/jwe.h>
}
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "device_fixture.h"
#include "host/fault_state.h"
#include "host/faults.h"
#include "host/ta_context.h"
#include "otrp/otrp.h"
#include "platform/raii.h"

namespace {

// Decrypts each JWE twice, with the platform's function through ours() and with the JOSE library
// through library(), and compares verdicts and plaintexts. library_jwe makes a good JWE under the
// fixed key below; tests use it as it is, change one member, or build one by hand where the
// library cannot produce the fault. The platform's function may leave to the library a JWE that
// the library can decrypt, but may not take one that the library refuses. In A128CBC-HS256 the
// first 16 bytes of the key are for the HMAC and the last 16 for AES.
const uint8_t kKey[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// The format "o" takes over the reference from jose_b64_enc, so releasing the returned object
// frees both. The length is not checked, which lets a test make a key that is too short.
JsonPtr cek_of(const uint8_t *key, size_t len) {
  return JsonPtr(json_pack("{s:s,s:o}", "kty", "oct", "k", jose_b64_enc(key, len)));
}

// A JWE of the kit's form made by the JOSE library.
JsonPtr library_jwe(const std::vector<uint8_t> &pt, const char *prot_text) {
  JsonPtr jwe(json_object());
  // Has to be in place before the encryption, which reads "enc" from it and covers its encoded
  // text with the tag.
  json_object_set_new(jwe.get(), "protected", json_loads(prot_text, 0, nullptr));
  JsonPtr cek = cek_of(kKey, sizeof kKey);
  EXPECT_TRUE(jose_jwe_enc_cek(nullptr, jwe.get(), cek.get(), pt.data(), pt.size()));
  // Only a filler of three zero bytes: the tests hand over the content key directly. The tag does
  // not cover this member, so adding it afterwards leaves the JWE good.
  json_object_set_new(jwe.get(), "encrypted_key", json_string("AAAA"));
  return jwe;
}

const char kProt[] = R"({"alg": "RSA-OAEP-256", "enc": "A128CBC-HS256"})";

// For a JWE that was taken, out holds just the plaintext; otherwise it holds all cap bytes, so a
// test can check that they were cleared.
struct Result {
  bool taken;
  std::vector<uint8_t> out;
};

Result ours(const json_t *jwe, const json_t *cek, size_t cap) {
  // The 0xa5 filling shows which bytes were never touched: a zero found later was written by the
  // call. The spare byte keeps the pointer usable even for a cap of 0.
  Result r{false, std::vector<uint8_t>(cap + 1, 0xa5)};
  size_t len = 0;
  r.taken = otrp_jwe_dec_a128cbc_hs256(jwe, cek, r.out.data(), cap, &len);
  if (r.taken)
    r.out.resize(len);
  else
    r.out.resize(cap);
  return r;
}

// The library's plaintext, or none, through its streaming decryption as the
// TA image took it before.
bool library(json_t *jwe, json_t *cek, std::vector<uint8_t> *pt) {
  json_t *ct = json_object_get(jwe, "ciphertext");
  // Without an output buffer the call only reports the decoded size. SIZE_MAX means failure and
  // has to be ruled out before cap + 1, which would wrap to 0.
  const size_t cap = jose_b64_dec(ct, nullptr, 0);
  if (!json_is_string(ct) || cap == SIZE_MAX) return false;
  std::vector<uint8_t> out(cap + 1);
  // Holds the room in the buffer going in, and the number of bytes written once the stream is
  // done.
  size_t len = cap + 1;
  // The chain is built from its end: text fed to b64 is decoded, passed to dec for decryption and
  // written by sink. Each stage is made only if the one after it exists, so testing b64 covers all
  // three.
  jose_io_auto_t *sink = jose_io_buffer(nullptr, out.data(), &len);
  jose_io_auto_t *dec = sink ? jose_jwe_dec_cek_io(nullptr, jwe, cek, sink) : nullptr;
  jose_io_auto_t *b64 = dec ? jose_b64_dec_io(dec) : nullptr;
  // The tag covers the whole ciphertext, so feeding alone proves nothing; the verdict stands only
  // after done. On failure *pt keeps what it had.
  if (!b64 || !b64->feed(b64, json_string_value(ct), json_string_length(ct)) || !b64->done(b64)) return false;
  out.resize(len);
  *pt = out;
  return true;
}

// The decoded ciphertext is always longer than the plaintext, as the padding adds 1 to 16 bytes:
// 15 bytes become 16, and 16 become 32. That makes it a sufficient buffer size.
size_t ct_len(const json_t *jwe) { return jose_b64_dec(json_object_get(jwe, "ciphertext"), nullptr, 0); }

class JweCbcTest : public DeviceFixture {};

// The form this system's own JWEs have: "alg" in the per-recipient header,
// "enc" alone in the protected one.
TEST_F(JweCbcTest, TheSystemsOwnFormIsTakenToo) {
  // 70001 is 4375 blocks and one byte, so the last block carries 15 bytes of padding.
  std::vector<uint8_t> pt(70001, 0x3c);
  JsonPtr jwe = library_jwe(pt, R"({"enc":"A128CBC-HS256"})");
  // Added after the encryption, which is possible because the tag covers the protected header and
  // not this one.
  json_object_set_new(jwe.get(), "header", json_pack("{s:s}", "alg", "RSA-OAEP-256"));
  JsonPtr cek = cek_of(kKey, sizeof kKey);
  std::vector<uint8_t> lib;
  ASSERT_TRUE(library(jwe.get(), cek.get(), &lib));
  Result r = ours(jwe.get(), cek.get(), ct_len(jwe.get()));
  ASSERT_TRUE(r.taken);
  EXPECT_EQ(r.out, pt);
  EXPECT_EQ(r.out, lib);
}

TEST_F(JweCbcTest, SamePlaintextAsTheLibrary) {
  // Sizes on both sides of a block boundary. 0, 16 and 40000 are whole numbers of blocks and gain
  // a full block of padding, while 15 gains a single byte and 100003 gains 13.
  for (size_t n : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{40000}, size_t{100003}}) {
    std::vector<uint8_t> pt(n);
    // The pattern repeats only after 256 bytes, so neighbouring blocks differ and a block that is
    // swapped or repeated would show.
    for (size_t i = 0; i < n; ++i) pt[i] = static_cast<uint8_t>(i * 7 + 3);
    for (const char *prot : {kProt, R"({"enc":"A128CBC-HS256"})"}) {
      JsonPtr jwe = library_jwe(pt, prot);
      JsonPtr cek = cek_of(kKey, sizeof kKey);
      std::vector<uint8_t> lib;
      ASSERT_TRUE(library(jwe.get(), cek.get(), &lib));
      // Set after the library has run, so that only lines from the platform's function are
      // counted.
      mark_log();
      Result r = ours(jwe.get(), cek.get(), ct_len(jwe.get()));
      ASSERT_TRUE(r.taken) << n << " " << prot;
      EXPECT_EQ(r.out, lib) << n;
      EXPECT_EQ(r.out, pt) << n;
      EXPECT_TRUE(new_log_lines().empty());
    }
  }
}

// Each change of a good JWE or key, with the library's verdict beside ours:
// where we take it, the library gives the same plaintext; where we do not,
// the output is cleared.
TEST_F(JweCbcTest, ChangedJwesAreLeftToTheLibraryOrRefusedAlike) {
  // 5000 bytes are padded to 5008, which is 6678 characters of base64url; the changes below work
  // on that text.
  std::vector<uint8_t> pt(5000, 0x42);
  struct Change {
    const char *what;
    void (*apply)(json_t *jwe, json_t *cek);
    bool library_takes;  // the library still decrypts the changed JWE
  };
  // No row is taken by the platform's function, not even those the library still decrypts: it
  // keeps to a narrow set of forms and leaves the rest. A row for a change that it does take would
  // fail the last check of the loop and belongs in another test.
  const Change changes[] = {
      {"ciphertext character", [](json_t *j, json_t *) {
         std::string s = json_string_value(json_object_get(j, "ciphertext"));
         // Choosing between two letters guarantees a real change whatever character stood there.
         s[100] = s[100] == 'A' ? 'B' : 'A';
         json_object_set_new(j, "ciphertext", json_string(s.c_str()));
       }, false},
      {"ciphertext padded", [](json_t *j, json_t *) {
         // JOSE writes base64url without padding, so "=" is not a valid character here.
         std::string s = json_string_value(json_object_get(j, "ciphertext"));
         json_object_set_new(j, "ciphertext", json_string((s + "==").c_str()));
       }, false},
      {"ciphertext cut by a block", [](json_t *j, json_t *) {
         std::string s = json_string_value(json_object_get(j, "ciphertext"));
         // 22 characters less leave 6656, which decode to 4992 bytes: exactly one block of 16
         // fewer. The length is still valid for CBC, so it takes the tag to notice the cut.
         json_object_set_new(j, "ciphertext", json_string(s.substr(0, s.size() - 22).c_str()));
       }, false},
      {"tag", [](json_t *j, json_t *) {
         std::string s = json_string_value(json_object_get(j, "tag"));
         // The first character holds the top 6 bits of the first byte, so the decoded tag surely
         // changes. The last of the 22 characters has 4 bits that belong to no byte.
         s[0] = s[0] == 'A' ? 'B' : 'A';
         json_object_set_new(j, "tag", json_string(s.c_str()));
       }, false},
      {"short tag", [](json_t *j, json_t *) {
         uint8_t t[15] = {0};
         json_object_set_new(j, "tag", jose_b64_enc(t, sizeof t));
       }, false},
      {"iv", [](json_t *j, json_t *) {
         // The right length with other content, so only the tag, which covers the IV, can tell.
         uint8_t iv[16] = {9};
         json_object_set_new(j, "iv", jose_b64_enc(iv, sizeof iv));
       }, false},
      {"short iv", [](json_t *j, json_t *) {
         uint8_t iv[12] = {0};
         json_object_set_new(j, "iv", jose_b64_enc(iv, sizeof iv));
       }, false},
      {"protected text", [](json_t *j, json_t *) {
         // The same members in another order. The tag is computed over the encoded text, not over
         // its meaning, so it no longer fits.
         const char p[] = R"({"enc": "A128CBC-HS256", "alg": "RSA-OAEP-256"})";
         json_object_set_new(j, "protected", jose_b64_enc(p, std::strlen(p)));
       }, false},
      {"aad member", [](json_t *j, json_t *) { json_object_set_new(j, "aad", json_string("eHl6")); }, false},
      {"header member", [](json_t *j, json_t *) {
         // Neither this member nor "unprotected" is covered by the tag, which is why the library
         // still decrypts.
         json_object_set_new(j, "header", json_pack("{s:s}", "kid", "x"));
       }, true},
      {"header beside a protected alg", [](json_t *j, json_t *) {
         json_object_set_new(j, "header", json_pack("{s:s}", "alg", "RSA-OAEP-256"));
       }, true},
      {"header with more than alg", [](json_t *j, json_t *) {
         json_object_set_new(j, "header", json_pack("{s:s,s:s}", "alg", "RSA-OAEP-256", "kid", "x"));
       }, true},
      {"header that is not an object", [](json_t *j, json_t *) {
         json_object_set_new(j, "header", json_string("RSA-OAEP-256"));
       }, true},
      {"unprotected member", [](json_t *j, json_t *) {
         json_object_set_new(j, "unprotected", json_pack("{s:s}", "kid", "x"));
       }, true},
      {"other key", [](json_t *, json_t *c) {
         uint8_t k[32];
         std::memcpy(k, kKey, 32);
         k[31] ^= 1;
         json_object_set_new(c, "k", jose_b64_enc(k, sizeof k));
       }, false},
      {"short key", [](json_t *, json_t *c) { json_object_set_new(c, "k", jose_b64_enc(kKey, 16)); }, false},
      {"key marked", [](json_t *, json_t *c) { json_object_set_new(c, "alg", json_string("A128CBC-HS256")); }, true},
      {"key for signing", [](json_t *, json_t *c) {
         // The bytes of the key are right, but a key whose operations list only signing may not be
         // used to decrypt.
         json_object_set_new(c, "key_ops", json_pack("[s]", "sign"));
       }, false},
  };
  for (const Change &ch : changes) {
    JsonPtr jwe = library_jwe(pt, kProt);
    JsonPtr cek = cek_of(kKey, sizeof kKey);
    // Measured before the change, so every row gets the same 5008 bytes of room whatever happens
    // to its ciphertext.
    const size_t cap = ct_len(jwe.get());
    ch.apply(jwe.get(), cek.get());
    std::vector<uint8_t> lib;
    const bool lib_ok = library(jwe.get(), cek.get(), &lib);
    EXPECT_EQ(lib_ok, ch.library_takes) << ch.what;
    mark_log();
    Result r = ours(jwe.get(), cek.get(), cap);
    // The agreement is needed in one direction only: what we take the library has to accept with
    // equal plaintext, while leaving a JWE says nothing about the library's verdict.
    if (r.taken) {
      EXPECT_TRUE(lib_ok) << ch.what;
      EXPECT_EQ(r.out, lib) << ch.what;
    } else {
      EXPECT_EQ(r.out, std::vector<uint8_t>(cap, 0)) << ch.what;
    }
    EXPECT_FALSE(r.taken) << ch.what << ": not the plain form, or refused";
    EXPECT_TRUE(new_log_lines().empty()) << ch.what;
  }
}

// A ciphertext whose tag is right but whose padding is not: refused quietly.
TEST_F(JweCbcTest, BadPaddingUnderAGoodTagIsRefused) {
  // This encoded text serves twice, as the start of the HMAC input and as the "protected" member,
  // and both have to be identical for the tag to fit.
  const std::string prot_b64 = [] {
    JsonPtr p(jose_b64_enc(kProt, std::strlen(kProt)));
    return std::string(json_string_value(p.get()));
  }();
  uint8_t iv[16] = {7}, plain[32], ct[32];
  std::memset(plain, 0x11, sizeof plain);
  // PKCS#7 padding bytes run from 1 to 16, so a final 0 is never valid.
  plain[31] = 0;  // a padding byte of 0
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  int l1 = 0, l2 = 0;
  ASSERT_EQ(EVP_EncryptInit_ex(c, EVP_aes_128_cbc(), nullptr, kKey + 16, iv), 1);
  // Otherwise OpenSSL would add a good padding block of its own, making 48 bytes where ct has room
  // for 32.
  EVP_CIPHER_CTX_set_padding(c, 0);
  ASSERT_EQ(EVP_EncryptUpdate(c, ct, &l1, plain, sizeof plain), 1);
  ASSERT_EQ(EVP_EncryptFinal_ex(c, ct + l1, &l2), 1);
  EVP_CIPHER_CTX_free(c);
  // The tag's input has a fixed order: encoded header, IV, ciphertext, then the header's length as
  // a 64-bit big-endian number.
  std::vector<uint8_t> mac_in(prot_b64.begin(), prot_b64.end());
  mac_in.insert(mac_in.end(), iv, iv + 16);
  mac_in.insert(mac_in.end(), ct, ct + 32);
  // Counted in bits, not bytes: the 47 characters of kProt encode to 63, which gives 504, so the
  // last two of the eight bytes are 0x01 and 0xf8.
  const uint64_t bits = prot_b64.size() * 8;
  for (int i = 0; i < 8; ++i) mac_in.push_back(static_cast<uint8_t>(bits >> (56 - 8 * i)));
  uint8_t mac[32];
  unsigned mac_len = 0;
  // HMAC-SHA-256 yields 32 bytes, of which the first 16 become the tag.
  HMAC(EVP_sha256(), kKey, 16, mac_in.data(), mac_in.size(), mac, &mac_len);
  JsonPtr jwe(json_pack("{s:s,s:o,s:o,s:o}", "protected", prot_b64.c_str(), "iv", jose_b64_enc(iv, 16),
                        "ciphertext", jose_b64_enc(ct, 32), "tag", jose_b64_enc(mac, 16)));
  JsonPtr cek = cek_of(kKey, sizeof kKey);
  std::vector<uint8_t> lib;
  EXPECT_FALSE(library(jwe.get(), cek.get(), &lib));
  plain[31] = 1;  // the same with a good padding byte, to show the tag is right
  mark_log();
  Result r = ours(jwe.get(), cek.get(), 32);
  EXPECT_FALSE(r.taken);
  EXPECT_EQ(r.out, std::vector<uint8_t>(32, 0));
  EXPECT_TRUE(new_log_lines().empty());
}

// Every allocation of the decryption failing in turn: the JWE is left to the
// library with the output cleared, and nothing is logged (the library's path
// that follows logs what it logs).
TEST_F(JweCbcTest, NoMemoryLeavesTheJweToTheLibraryWithoutALogLine) {
  if (!host_process_allocator_built()) GTEST_SKIP() << "the sanitizer build keeps its own allocator";
  std::vector<uint8_t> pt(3000, 0x61);
  JsonPtr jwe = library_jwe(pt, kProt);
  JsonPtr cek = cek_of(kKey, sizeof kKey);
  const size_t cap = ct_len(jwe.get());
  long failures = 0;
  // Fails the first allocation, then the second, and so on. The loop ends with the first round
  // whose fault is not reached, as every allocation has then had its turn.
  for (long n = 1;; ++n) {
    mark_log();
    std::vector<uint8_t> out(cap, 0xa5);
    size_t len = 0;
    bool taken;
    host_fault_alloc_fail_at(n);
    {
      host_ta_scope ta;
      taken = otrp_jwe_dec_a128cbc_hs256(jwe.get(), cek.get(), out.data(), cap, &len);
    }
    // The counter is 0 once the fault has fired. It has to be read before the reset, which would
    // wipe the answer.
    const bool reached = host_fault::alloc_fail_at == 0;
    host_faults_reset();
    EXPECT_TRUE(new_log_lines().empty()) << "allocation " << n;
    // A round without a fault has to succeed in full, which also shows that the earlier failures
    // left the JWE and key usable.
    if (!reached) {
      ASSERT_TRUE(taken);
      out.resize(len);
      EXPECT_EQ(out, pt);
      break;
    }
    // A fault that fires need not end in refusal, so a JWE taken despite it is no error here; only
    // refusals are counted and checked for a cleared output.
    if (!taken) {
      ++failures;
      EXPECT_EQ(out, std::vector<uint8_t>(cap, 0)) << "allocation " << n;
    }
  }
  // Without this the test would also pass if no fault ever led to a refusal.
  EXPECT_GT(failures, 0);
}

}  // namespace
