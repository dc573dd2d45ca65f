// The token message: a token of this device signed with the token key is
// answered with its claims, "status" first; every other token, and every
// malformed message, with the default error response.
#include <gtest/gtest.h>
#include <jansson.h>

#include <string>

#include "auth_token_util.h"
#include "handler_test_util.h"
#include "handlers/handlers.h"

namespace {

using pki::Json;

// The handler reports through three channels that the tests compare: its return code, the answer
// in the buffer and the log. run() produces all three for one message; text(), error_code() and
// log() then read what that last run left.
class TokenMessageTest : public handler_test::HandlerTest {
 protected:
  std::string text() const { return reinterpret_cast<const char *>(mem_.data()); }
  // Log and buffer are wiped before the call, so a line or answer left by an earlier run cannot
  // satisfy the checks on this one.
  int run(json_t *msg) {
    tz_clear_log_cache();
    scrub_buffer();
    return VerifyAuthTokenRequest(msg, &buf_);
  }
  static Json message(const std::string &token) { return Json(json_pack("{s:s}", "token", token.c_str())); }
  std::string error_code() const {
    Json a = answer();
    return json_string_value(json_object_get(json_object_get(a.get(), "status"), "error-code"))
               ? json_string_value(json_object_get(json_object_get(a.get(), "status"), "error-code"))
               : "<none>";
  }
};

TEST_F(TokenMessageTest, ValidTokenIsAnsweredWithItsClaimsStatusFirst) {
  const std::string cpuid = token_test::cpuid();
  ASSERT_FALSE(cpuid.empty());
  Json claims(json_pack("{s:s, s:s, s:i}", "sub", "app", "cpuid", cpuid.c_str(), "exp", 7));
  Json msg = message(token_test::token(claims.get()));
  EXPECT_EQ(run(msg.get()), 0);
  // Members keep their order, inside the claims too.
  EXPECT_EQ(text(), "{\"status\": {\"result\": \"pass\"}, \"payload\": {\"sub\": \"app\", \"cpuid\": \"" + cpuid +
                        "\", \"exp\": 7}}");
}

TEST_F(TokenMessageTest, EveryOtherTokenGetsTheGeneralError) {
  const std::string cpuid = token_test::cpuid();
  Json mine(json_pack("{s:s}", "cpuid", cpuid.c_str()));
  // One more character makes the claim differ from this device's cpuid while it stays a string.
  Json other_device(json_pack("{s:s}", "cpuid", (cpuid + "0").c_str()));
  Json no_cpuid(json_pack("{s:s}", "sub", "app"));
  Json number_cpuid(json_pack("{s:i}", "cpuid", 5));
  const std::string good = token_test::token(mine.get());
  // The dots delimit the segments: in "h.p.s" d1 is 1 and d2 is 3, so head is "h" and sig is "s".
  const size_t d1 = good.find('.'), d2 = good.find('.', d1 + 1);
  const std::string head = good.substr(0, d1), sig = good.substr(d2 + 1);
  const std::string other_body = token_test::b64(otrp_test::dumps(other_device.get(), JSON_COMPACT));
  struct Case {
    const char *name;
    std::string token;
    const char *line;
  };
  // The three cpuid cases are signed like the valid token, so they pass verification and fail at
  // the claim. The others must already fail at verification, which the expected log line tells
  // apart, since all return the same code.
  const Case cases[] = {
      {"another key", token_test::token(mine.get(), pki::key(0)), "verify token fail"},
      {"changed claims", head + "." + other_body + "." + sig, "verify token fail"},
      {"another device", token_test::token(other_device.get()), "verify cpuid fail"},
      {"no cpuid", token_test::token(no_cpuid.get()), "get cpuid from payload fail"},
      {"cpuid not a string", token_test::token(number_cpuid.get()), "get cpuid from payload fail"},
      {"an empty segment", head + ".." + sig, "verify token fail"},
      {"payload not base64url", head + ".!!!." + sig, "verify token fail"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Json msg = message(c.token);
    EXPECT_EQ(run(msg.get()), ERR_GENERAL_ERROR);
    EXPECT_EQ(error_code(), "ERR_GENERAL_ERROR");
    EXPECT_NE(log().find("[ERR]VerifyAuthTokenRequest:"), std::string::npos) << log();
    EXPECT_NE(log().find(c.line), std::string::npos) << log();
  }
  // A fourth segment changes nothing.
  Json msg = message(good + ".x");
  EXPECT_EQ(run(msg.get()), 0);
}

TEST_F(TokenMessageTest, MalformedMessages) {
  // The member is present but an integer, which is refused like a bad token, not like a malformed
  // request.
  Json no_token(json_pack("{s:i}", "token", 1));
  EXPECT_EQ(run(no_token.get()), ERR_GENERAL_ERROR);
  EXPECT_NE(log().find("get get token fail"), std::string::npos);
  EXPECT_EQ(error_code(), "ERR_GENERAL_ERROR");

  Json not_object(json_string("x"));
  EXPECT_EQ(run(not_object.get()), ERR_REQUEST_INVALID);
  EXPECT_NE(log().find("request is not json object"), std::string::npos);
  EXPECT_EQ(error_code(), "ERR_REQUEST_INVALID");

  // Even without a message an error answer is written, as run() scrubbed the buffer beforehand.
  EXPECT_EQ(run(nullptr), ERR_REQUEST_INVALID);
  EXPECT_EQ(error_code(), "ERR_REQUEST_INVALID");
  Json msg = message("a.b.c");
  // Called directly because run() always passes a buffer; with none, only the return code can be
  // checked.
  EXPECT_EQ(VerifyAuthTokenRequest(msg.get(), nullptr), ERR_REQUEST_INVALID);
}

}  // namespace
