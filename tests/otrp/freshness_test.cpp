// Freshness: nonces (64 lowercase hexadecimal characters kept in "nonce",
// exact match, each new one replacing the last), the device-state hash over
// the canonical text of {"dsi": document}, and the next-DSI flag.
#include <gtest/gtest.h>
#include <jansson.h>
extern "C" {
#include <jose/b64.h>
}
#include <openssl/sha.h>

#include <cctype>
#include <string>

#include "device_fixture.h"
#include "host/faults.h"
#include "otrp/otrp.h"
#include "platform/dev.h"
#include "platform/tz_log.h"
#include "platform/tz_mem.h"
#include "store/db.h"
#include "store/km.h"
#include "otrp_test_util.h"
#include "test_pki.h"

namespace {

using otrp_test::b64_sha256;
using otrp_test::log_cache;
using otrp_test::logged;
using pki::Json;

// Issues nonces and hands them back for checking, and compares hashes of JSON text written by hand
// with the hash otrp_verify_dsihash makes of the current device state. One nonce is stored at a
// time, so the order of generate and verify calls decides which is accepted. The hash tests need a
// TEE certificate stored first, because the document cannot be built without one. Their results
// are of three kinds: 0 for a match, above 0 for a digest that differs, and -1 when no comparison
// could be made. This helper writes the newlines of a PEM text as JSON does, the only escape such
// text needs.
std::string json_escape_newlines(const std::string &s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

class FreshnessTest : public otrp_test::OtrpStateTest {
 protected:
  // An ASSERT can only stand in a function returning void, so the PEM is handed on through
  // tee_crt_. The size counts the terminating zero, which is stored with the text.
  void provision_tee_crt() {
    tee_crt_ = pki::make_cert(pki::subject_cn("tee"), pki::key(0), nullptr).pem;
    ASSERT_EQ(km_save_tee_crt(reinterpret_cast<const uint8_t *>(tee_crt_.c_str()),
                              static_cast<uint32_t>(tee_crt_.size() + 1)),
              0);
  }
  // Wraps the text as the JSON string the verifier expects and passes its result on unchanged, so
  // tests can tell a mismatch from an error.
  int check_hash(const std::string &b64) {
    Json v(json_string(b64.c_str()));
    return otrp_verify_dsihash(v.get());
  }
  // Kept because the expected document has to contain the stored certificate character for
  // character.
  std::string tee_crt_;
};

TEST_F(FreshnessTest, NoncesAreFreshHexAndStored) {
  Json a(otrp_generate_nonce());
  Json b(otrp_generate_nonce());
  ASSERT_TRUE(json_is_string(a.get()));
  ASSERT_TRUE(json_is_string(b.get()));
  std::string na = json_string_value(a.get()), nb = json_string_value(b.get());
  EXPECT_EQ(na.size(), 64u);
  // The cast matters: std::isdigit is undefined for a negative char.
  for (char c : na) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f')) << na;
  EXPECT_NE(na, nb);
  uint8_t *buf = nullptr;
  uint32_t len = 0;
  // The load hands over a buffer that the caller frees with tz_free. It holds the second nonce,
  // since saving it replaced the first.
  ASSERT_EQ(km_load_nonce(&buf, &len), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), len), nb);  // 64 bytes, no terminator
  tz_free(buf);
  // Only the last nonce is accepted, and it stays accepted.
  EXPECT_EQ(otrp_verify_nonce(b.get()), 0);
  EXPECT_EQ(otrp_verify_nonce(b.get()), 0);
  EXPECT_EQ(otrp_verify_nonce(a.get()), -1);
  EXPECT_TRUE(logged("nonce not match"));
}

TEST_F(FreshnessTest, NonceMustMatchExactly) {
  Json n(otrp_generate_nonce());
  std::string text = json_string_value(n.get());
  std::string upper = text;
  for (char &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper == text) upper[0] = 'G';  // all digits: still a different text
  // The 63-character prefix and the 65-character extension agree with the nonce on every character
  // they share, so a comparison that stops at the shorter length would accept them.
  for (const std::string &bad : {text.substr(0, 63), std::string(), upper, text + "0"}) {
    Json v(json_string(bad.c_str()));
    EXPECT_EQ(otrp_verify_nonce(v.get()), -1) << bad;
  }
  Json number(json_integer(5));
  EXPECT_EQ(otrp_verify_nonce(number.get()), -1);
  EXPECT_TRUE(logged("get nonce from json fail"));
  EXPECT_EQ(otrp_verify_nonce(nullptr), -1);
  EXPECT_TRUE(logged("otrp_verify_nonce"));
  EXPECT_TRUE(logged("input fail"));
}

TEST_F(FreshnessTest, NoNonceIssuedYet) {
  Json v(json_string(std::string(64, 'a').c_str()));
  // The text has the right length and alphabet, so the failure comes from loading the stored
  // nonce, not from comparing.
  EXPECT_EQ(otrp_verify_nonce(v.get()), -1);
  EXPECT_TRUE(logged("load last nonce fail"));
}

TEST_F(FreshnessTest, NonceThatCannotBeSaved) {
  // With no bytes left to write the save fails, and the nonce is withheld: handed out unsaved, it
  // could not be verified later.
  host_fault_write_budget(0);
  EXPECT_EQ(otrp_generate_nonce(), nullptr);
  EXPECT_TRUE(logged("save nonce fail"));
}

TEST_F(FreshnessTest, DsiHashOverCanonicalText) {
  provision_tee_crt();
  // The canonical text written out by hand: keys sorted, ", " and ": ".
  const std::string canonical = "{\"dsi\": {\"tee\": {\"cacert\": [], \"cert\": \"" + json_escape_newlines(tee_crt_) +
                                "\", \"name\": \"QSEE\", \"sdlist\": [], \"teeaiklist\": [], \"teever\": \"tz5.0\"}}}";
  // Sorting puts "cacert" before "cert" and "teeaiklist" before "teever"; one misplaced member
  // would change the whole hash.
  EXPECT_EQ(check_hash(b64_sha256(canonical)), 0);

  // The same document in other forms does not match.
  const std::string compact = "{\"dsi\":{\"tee\":{\"cacert\":[],\"cert\":\"" + json_escape_newlines(tee_crt_) +
                              "\",\"name\":\"QSEE\",\"sdlist\":[],\"teeaiklist\":[],\"teever\":\"tz5.0\"}}}";
  // Above 0 rules out both a match and an error, so the comparison did take place.
  EXPECT_GT(check_hash(b64_sha256(compact)), 0);
  const std::string unsorted = "{\"dsi\": {\"tee\": {\"name\": \"QSEE\", \"teever\": \"tz5.0\", \"cert\": \"" +
                               json_escape_newlines(tee_crt_) +
                               "\", \"cacert\": [], \"sdlist\": [], \"teeaiklist\": []}}}";
  EXPECT_GT(check_hash(b64_sha256(unsorted)), 0);
  // Digest lengths other than 32.
  unsigned char d[32];
  SHA256(reinterpret_cast<const unsigned char *>(canonical.data()), canonical.size(), d);
  std::string digest(reinterpret_cast<char *>(d), 32);
  // The 31 bytes are a true prefix of the digest and the 33 begin with all of it, so the length
  // has to count as well as the bytes.
  EXPECT_GT(check_hash(pki::b64url(digest.substr(0, 31))), 0);
  EXPECT_GT(check_hash(pki::b64url(digest + "x")), 0);
  EXPECT_FALSE(logged("b64 dec fail"));

  // The document depends on the current TAM: its SDs change the hash.
  ASSERT_EQ(dm_creatSD("sd1", "sp1", "tam.a"), 0);
  // The new SD is in the database, but without a TAM identifier "sdlist" stays empty and the text
  // is unchanged.
  EXPECT_EQ(check_hash(b64_sha256(canonical)), 0);  // no TAM identifier yet
  otrp_set_tamid(my_strdup("tam.a"));
  // Now "sdlist" holds sd1, so the hash of the empty document no longer matches.
  EXPECT_GT(check_hash(b64_sha256(canonical)), 0);
}

TEST_F(FreshnessTest, DsiHashErrors) {
  EXPECT_EQ(otrp_verify_dsihash(nullptr), -1);
  EXPECT_TRUE(logged("input error"));
  // A well-formed 32-byte digest, so the missing certificate is the only thing left to fail.
  Json any(json_string(pki::b64url(std::string(32, 'x')).c_str()));
  EXPECT_EQ(otrp_verify_dsihash(any.get()), -1);  // no TEE certificate
  EXPECT_TRUE(logged("set tee cert fail"));
  EXPECT_TRUE(logged("get dsi fail"));
  // From here the document can be built, and the errors below come from the argument alone: a
  // number, then characters outside base64url.
  provision_tee_crt();
  Json number(json_integer(3));
  EXPECT_EQ(otrp_verify_dsihash(number.get()), -1);
  Json bad(json_string("@@@@"));
  EXPECT_EQ(otrp_verify_dsihash(bad.get()), -1);
  EXPECT_TRUE(logged("b64 dec fail"));
}

TEST_F(FreshnessTest, NextDsiFlag) {
  EXPECT_EQ(otrp_get_nextdsi(), 0);
  otrp_set_nextdsi(1);
  EXPECT_EQ(otrp_get_nextdsi(), 1);
  otrp_set_nextdsi(7);  // stores what it is given
  EXPECT_EQ(otrp_get_nextdsi(), 7);
}

}  // namespace
