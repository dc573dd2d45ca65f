// Authorisation tokens: how a compact token is split into the flattened JWS
// form, its claims, and which tokens verify with the built-in token key.
#include <gtest/gtest.h>
#include <jansson.h>

#include <string>

#include "auth_token_util.h"
#include "otrp/otrp.h"
#include "otrp_test_util.h"

namespace {

using otrp_test::keys_of;
using pki::Json;

// Takes tokens through jwt_decode, which gives a JSON object with up to three members, and hands
// that object to at_verify or jwt_verify for the signature and to jwt_decode_payload for the
// claims. The steps are independent: splitting judges neither signature nor content, and claims
// can be read from an object that was never verified. Given no key, at_verify uses the built-in
// token key, while jwt_verify fails.
class AuthTokenTest : public otrp_test::OtrpStateTest {
 protected:
  // The format "i" reads a C int, and 2000000000 still fits one of 32 bits (at most 2147483647).
  static std::string valid_token() {
    Json claims(json_pack("{s:s, s:s, s:i}", "cpuid", "c-1", "sub", "app", "exp", 2000000000));
    return token_test::token(claims.get());
  }
  // A token that does not decode counts as not verifying, and at_verify is then not called.
  static bool verifies(const std::string &token) {
    Json decoded(jwt_decode(token.c_str()));
    return decoded && at_verify(decoded.get(), nullptr);
  }
  // The marker keeps a member that is missing or no string apart from one holding an empty string.
  static std::string member(json_t *obj, const char *name) {
    const char *s = json_string_value(json_object_get(obj, name));
    return s ? s : "<none>";
  }
};

// Empty segments are skipped, not stored, so later ones move up: in "A..C" the C becomes the
// payload and there is no signature.
TEST_F(AuthTokenTest, DecodeKeepsTheFirstThreeNonEmptySegmentsInOrder) {
  struct Case {
    const char *token;
    const char *keys;
    const char *protected_, *payload, *signature;
  };
  const Case cases[] = {
      {"A.B.C", "protected,payload,signature", "A", "B", "C"},
      {"A..C", "protected,payload", "A", "C", "<none>"},
      {"..A.B...C..", "protected,payload,signature", "A", "B", "C"},
      {"A.B.C.D", "protected,payload,signature", "A", "B", "C"},
      {"A.B", "protected,payload", "A", "B", "<none>"},
      {"", "", "<none>", "<none>", "<none>"},
      {"...", "", "<none>", "<none>", "<none>"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.token);
    Json d(jwt_decode(c.token));
    // Even a token without any segment gives an object, an empty one; null is kept for input that
    // cannot be read.
    ASSERT_TRUE(json_is_object(d.get()));
    EXPECT_EQ(keys_of(d.get()), c.keys);
    EXPECT_EQ(member(d.get(), "protected"), c.protected_);
    EXPECT_EQ(member(d.get(), "payload"), c.payload);
    EXPECT_EQ(member(d.get(), "signature"), c.signature);
  }
  EXPECT_EQ(jwt_decode(nullptr), nullptr);
  // A segment that is no UTF-8 cannot become a JSON string.
  EXPECT_EQ(jwt_decode("A.\xff\xfe.C"), nullptr);
  // A segment past the third is not looked at.
  Json d(jwt_decode("A.B.C.\xff"));
  EXPECT_EQ(keys_of(d.get()), "protected,payload,signature");
}

TEST_F(AuthTokenTest, ValidTokenVerifiesAndGivesItsClaims) {
  const std::string token = valid_token();
  Json decoded(jwt_decode(token.c_str()));
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(at_verify(decoded.get(), nullptr));
  Json claims(jwt_decode_payload(decoded.get()));
  ASSERT_TRUE(json_is_object(claims.get()));
  EXPECT_EQ(member(claims.get(), "cpuid"), "c-1");
  EXPECT_EQ(member(claims.get(), "sub"), "app");
  EXPECT_EQ(json_integer_value(json_object_get(claims.get(), "exp")), 2000000000);
  EXPECT_EQ(otrp_test::log_cache(), "");
}

TEST_F(AuthTokenTest, OnlyTheTokenKeysUnchangedSignatureVerifies) {
  const std::string good = valid_token();
  // Cuts at the two dots: for "hh.bb.ss" d1 is 2 and d2 is 5, so the body is the 2 characters from
  // position 3.
  const size_t d1 = good.find('.'), d2 = good.find('.', d1 + 1);
  const std::string head = good.substr(0, d1), body = good.substr(d1 + 1, d2 - d1 - 1), sig = good.substr(d2 + 1);
  Json other_claims(json_pack("{s:s, s:s, s:i}", "cpuid", "c-2", "sub", "app", "exp", 2000000000));
  // Well-formed claims that differ only in "cpuid", so nothing but the old signature can give the
  // change away.
  const std::string changed_body = token_test::b64(otrp_test::dumps(other_claims.get(), JSON_COMPACT));
  Json claims(json_pack("{s:s}", "cpuid", "c-1"));
  struct Case {
    const char *name;
    std::string token;
    bool verifies;
  };
  // A leading dot and a fourth segment vanish in the split, which leaves the signed parts as they
  // were. An empty payload segment vanishes too, but then the signature lands in "payload" and
  // none is left to check. The cut signature lacks 4 characters, which is 3 bytes.
  const Case cases[] = {
      {"as signed", good, true},
      {"leading dot", "." + good, true},
      {"a fourth segment", good + ".extra", true},
      {"another key", token_test::token(claims.get(), pki::key(0)), false},
      {"changed claims", head + "." + changed_body + "." + sig, false},
      {"empty payload segment", head + ".." + sig, false},
      {"no signature", head + "." + body, false},
      {"signature cut", head + "." + body + "." + sig.substr(0, sig.size() - 4), false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verifies(c.token), c.verifies);
  }
  Json decoded(jwt_decode(good.c_str()));
  EXPECT_FALSE(jwt_verify(decoded.get(), nullptr));
  Json other(otrp_test::public_jwk(pki::key(0), "RS256"));
  EXPECT_FALSE(jwt_verify(decoded.get(), other.get()));
  Json own(otrp_test::public_jwk(token_test::token_key(), "RS256"));
  EXPECT_TRUE(jwt_verify(decoded.get(), own.get()));
  EXPECT_TRUE(at_verify(decoded.get(), own.get()));
  // A key that is passed in replaces the built-in one; otherwise this token would verify here.
  EXPECT_FALSE(at_verify(decoded.get(), other.get()));
}

TEST_F(AuthTokenTest, ClaimsNeedBase64urlJsonInThePayload) {
  struct Case {
    const char *name;
    std::string payload;
  };
  // Each payload fails at a different stage: characters outside the alphabet, the "+" and "/" that
  // base64url writes as "-" and "_", a single character whose 6 bits make no whole byte, and text
  // that decodes but does not parse.
  const Case cases[] = {
      {"not base64url", "!!!!"},
      {"plain base64 characters", "ab+/"},
      {"empty after decoding", "A"},
      {"not JSON", token_test::b64("not json")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Json d(json_pack("{s:s, s:s, s:s}", "protected", "e30", "payload", c.payload.c_str(), "signature", "AA"));
    EXPECT_EQ(jwt_decode_payload(d.get()), nullptr);
  }
  Json array(json_pack("{s:s}", "payload", token_test::b64("[1]").c_str()));
  // Any JSON in the payload comes back, here an array from an object with no signature at all, so
  // a caller that needs an object has to check the type.
  Json claims(jwt_decode_payload(array.get()));
  EXPECT_TRUE(json_is_array(claims.get()));

  tz_clear_log_cache();
  Json none(jwt_decode("onlyone"));
  // A token of one segment has only "protected"; with that removed the object is empty and the
  // payload lookup itself fails.
  json_object_del(none.get(), "protected");
  EXPECT_EQ(jwt_decode_payload(none.get()), nullptr);
  EXPECT_TRUE(otrp_test::logged("[ERR]jwt_decode_payload:"));
  EXPECT_TRUE(otrp_test::logged("get payload object fail"));
}

}  // namespace
