// The dispatcher and the shared responses: names of codes, unrecognised
// message names, the default error response, the common response header,
// "err-log" and the writing of a response into the command buffer.
#include <gtest/gtest.h>

#include <jansson.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "entry/dispatch.h"
#include "entry_support.h"
#include "host/faults.h"

namespace {
// Takes ownership of a malloc'ed text and frees it. A null pointer turns into "<null>", so a
// missing response shows up as a failed comparison instead of a crash.
std::string take(char *s) {
  std::string r = s ? s : "<null>";
  free(s);
  return r;
}

// Returns a new reference that the caller must json_decref, or null if the text is not a JSON
// object or array.
json_t *parse(const std::string &s) {
  json_error_t e;
  return json_loads(s.c_str(), 0, &e);
}

TEST(OtrpStrerror, Names) {
  struct Case { uint32_t code; const char *name; };
  // 29 is the table's own last entry, while 30 and 4294967295 lie beyond it. All three give the
  // same name, so a caller may pass any 32-bit value without a range check.
  const Case cases[] = {
      {0, "OTRP_SUCCESS"}, {1, "ERR_AGENT_TEE_FAIL"}, {5, "ERR_GENERAL_ERROR"},
      {7, "ERR_REQUEST_INVALID"}, {10, "ERR_TAM_NOT_TRUSTED"}, {13, "ERR_DEV_STATE_MISMATCH"},
      {24, "ERR_COMPOSE_MESSAGE_ERROR"}, {27, "ERR_TA_VERSION_LOW"}, {28, "ERROR_UNKNOW_REQUEST"},
      {29, "OTRP_ERROR_MAX"}, {30, "OTRP_ERROR_MAX"}, {4294967295u, "OTRP_ERROR_MAX"},
  };
  for (const Case &c : cases) EXPECT_STREQ(otrp_strerror(c.code), c.name) << c.code;
}

TEST(OtrpStrerror, TableEntryIHasCodeI) {
  // The table is indexed by the code itself, so an entry put in the wrong place would shift the
  // names of all that follow. The loop covers the 30 entries, 0 to 29.
  for (uint32_t i = 0; i < 30; ++i) {
    EXPECT_EQ(err_table[i].code, i);
    EXPECT_STREQ(otrp_strerror(i), err_table[i].name);
  }
  EXPECT_STREQ(err_table[14].name, "ERR_SD_ALREADY_EXIST");
  EXPECT_STREQ(err_table[22].name, "ERR_TEE_RESOURCE_FULL");
}

class Dispatch : public EntryTest {
 protected:
  void SetUp() override {
    EntryTest::SetUp();
    // Starting the TA may log lines, and these tests compare "err-log" as exact text, so the cache
    // has to start empty.
    tz_clear_log_cache();
  }
};

TEST_F(Dispatch, DefaultErrorResponseText) {
  tz_log(2, "first line");
  EXPECT_EQ(take(ComposeDefaulErrResponse(nullptr, 7)),
            "{\"err-log\": \"first line\\n\", \"status\": {\"error-code\": \"ERR_REQUEST_INVALID\", "
            "\"error-message\": \"ERR_REQUEST_INVALID\", \"result\": \"fail\"}}");
  // Code 0 leaves "err-log" out although the cache still holds a line, while "result" reads "fail"
  // whatever the code is.
  EXPECT_EQ(take(ComposeDefaulErrResponse(nullptr, 0)),
            "{\"status\": {\"error-code\": \"OTRP_SUCCESS\", \"error-message\": \"OTRP_SUCCESS\", "
            "\"result\": \"fail\"}}");
  // -1 becomes 4294967295 as an unsigned code and gets the name for values outside the table. The
  // expected position is the length of the text before "error-code", so this also proves that the
  // cached line is present again: composing a response does not use up the cache.
  EXPECT_EQ(take(ComposeDefaulErrResponse(nullptr, -1)).find("\"error-code\": \"OTRP_ERROR_MAX\""),
            std::string(
                "{\"err-log\": \"first line\\n\", \"status\": {")
                .size());
}

TEST_F(Dispatch, DefaultErrorResponseWithTbsRequest) {
  struct Case { const char *tbs; const char *header; };
  // A "rid" that is missing or not a string drops "tid" as well, whereas a bad "tid" drops only
  // itself. "ver" appears whenever a TBS request is passed, even an empty one. Code 0 keeps
  // "err-log" out of the expected text.
  const Case cases[] = {
      {"{\"rid\": \"r1\", \"tid\": \"t1\"}", "\"rid\": \"r1\", \"status\": {"},
      {"{\"rid\": 5, \"tid\": \"t1\"}", "\"status\": {"},
      {"{\"tid\": \"t1\"}", "\"status\": {"},
      {"{\"rid\": \"r1\", \"tid\": 3}", "\"rid\": \"r1\", \"status\": {"},
      {"{}", "\"status\": {"},
  };
  for (const Case &c : cases) {
    json_t *tbs = parse(c.tbs);
    ASSERT_NE(tbs, nullptr);
    std::string text = take(ComposeDefaulErrResponse(tbs, 0));
    json_decref(tbs);
    std::string want = std::string("{") + c.header +
                       "\"error-code\": \"OTRP_SUCCESS\", \"error-message\": \"OTRP_SUCCESS\", "
                       "\"result\": \"fail\"}";
    // Only the first row has both identifiers as strings. The members are written in sorted order,
    // so "tid" and "ver" come after "status".
    bool tid = std::string(c.tbs) == "{\"rid\": \"r1\", \"tid\": \"t1\"}";
    want += tid ? ", \"tid\": \"t1\"" : "";
    want += ", \"ver\": \"2.0\"}";
    EXPECT_EQ(text, want) << c.tbs;
  }
}

TEST_F(Dispatch, CommonResponseHeader) {
  json_t *tbs = parse("{\"rid\": \"abc\", \"tid\": \"xyz\", \"ver\": \"1.0\"}");
  json_t *h = ComposeCommonResponse(tbs);
  ASSERT_NE(h, nullptr);
  // "ver" is set to "2.0" and not copied from the request's "1.0". The flag 0x80 is jansson's
  // JSON_SORT_KEYS, which makes the text comparable.
  EXPECT_EQ(take(json_dumps(h, 0x80)), "{\"rid\": \"abc\", \"tid\": \"xyz\", \"ver\": \"2.0\"}");
  json_decref(h);
  json_decref(tbs);
}

TEST_F(Dispatch, ErrLogReplacesAnExistingMember) {
  tz_log(2, "latest");
  json_t *rsp = parse("{\"err-log\": \"old\", \"a\": 1}");
  EXPECT_EQ(AddErrLog(rsp), 0);
  EXPECT_STREQ(json_string_value(json_object_get(rsp, "err-log")), "latest\n");
  json_decref(rsp);
  EXPECT_EQ(AddErrLog(nullptr), -1);
}

TEST_F(Dispatch, ErrLogWithBytesThatAreNotUtf8) {
  // 0xff cannot occur in UTF-8, and the first 0xc3 opens a two-byte sequence that a space cuts
  // off; each becomes one '?'. The complete pair c3 a9 is kept. jansson rejects strings that are
  // not valid UTF-8, so without the replacement the response could not carry the log.
  tz_log(2, "bad \xff byte, cut \xc3 and good \xc3\xa9");
  std::string text = take(ComposeDefaulErrResponse(nullptr, 5));
  json_t *j = parse(text);
  ASSERT_NE(j, nullptr) << text;
  EXPECT_STREQ(json_string_value(json_object_get(j, "err-log")), "bad ? byte, cut ? and good \xc3\xa9\n");
  json_decref(j);
}

TEST_F(Dispatch, ErrLogFailureGivesNoResponse) {
  mark_log();
  host_fault_alloc_fail_at(1);  // the copy of the log cache
  EXPECT_EQ(ComposeDefaulErrResponse(nullptr, 7), nullptr);
  host_faults_reset();
  EXPECT_TRUE(logged_since_mark("[ERR]ComposeDefaulErrResponse:"));
  EXPECT_TRUE(logged_since_mark(" set err-log fail"));
}

TEST_F(Dispatch, UnrecognisedNames) {
  // These differ from handled names by spelling, letter case, a trailing space or a digit, and one
  // is empty. Each must get a complete answer and return 0, because the answer was delivered even
  // though the message was not understood.
  const char *names[] = {"UpdateSDRequest", "GetTAVersionRequest", "createsdrequest", "CreateSDRequest ",
                         "TestRequest2", "", "GetDeviceStateRequest"};
  for (const char *name : names) {
    std::vector<uint8_t> mem(4096, 'q');
    // The last byte is the only NUL beforehand, so reading the area as a string stays in bounds
    // even if no answer is written.
    mem.back() = 0;
    cmd_buffer buf{mem.data(), static_cast<uint32_t>(mem.size())};
    mark_log();
    EXPECT_EQ(OTrP_handle_message(name, nullptr, &buf), 0) << name;
    std::string rsp(reinterpret_cast<char *>(mem.data()));
    json_t *j = parse(rsp);
    ASSERT_NE(j, nullptr) << rsp;
    json_t *status = json_object_get(j, "status");
    EXPECT_STREQ(json_string_value(json_object_get(status, "error-code")), "ERROR_UNKNOW_REQUEST");
    EXPECT_STREQ(json_string_value(json_object_get(status, "error-message")), "ERROR_UNKNOW_REQUEST");
    EXPECT_STREQ(json_string_value(json_object_get(status, "result")), "fail");
    std::string err_log = json_string_value(json_object_get(j, "err-log"));
    json_decref(j);
    // Lines of 64 characters or more are logged and cached in pieces of 64.
    std::string line = std::string(" Unrecognized message key: ") + name + " ";
    // A name long enough to push the line past 64 characters is broken up, so the pieces are
    // joined before the search, both for the cached text and for the log lines.
    std::string unbroken, logged;
    for (char ch : err_log)
      if (ch != '\n') unbroken += ch;
    for (const std::string &l : new_log_lines()) logged += l;
    EXPECT_NE(unbroken.find("[ERR]OTrP_handle_message:"), std::string::npos) << err_log;
    EXPECT_NE(unbroken.find(line), std::string::npos) << err_log;
    EXPECT_EQ(err_log.back(), '\n');
    EXPECT_NE(logged.find("[ERR]OTrP_handle_message:"), std::string::npos) << name;
    EXPECT_NE(logged.find(line), std::string::npos) << name;
  }
}

// Names of the table whose handlers are part of this build reach them (no
// "Unrecognized" line, an answer other than code 28); every near miss of
// such a name is unrecognised: the comparison is exact and whole.
TEST_F(Dispatch, NamesReachTheirHandlersByExactComparison) {
  const char *built[] = {"GetDeviceTEEStateRequest", "CreateSDRequest", "UpdateeSDRequest",
                         "DeleteSDRequest", "TEEKeyPrepareRequest", "InsertTEEKeyRequest",
                         "CheckTEEKeyRequest"};
  // Sends one name with a null message and returns true if it was logged as unrecognised. The area
  // is zeroed for each call, so a handler that writes nothing leaves an empty text, which the loop
  // below would notice.
  auto answer = [&](const std::string &name, std::string *rsp) {
    std::vector<uint8_t> mem(1 << 16, 0);
    cmd_buffer buf{mem.data(), static_cast<uint32_t>(mem.size())};
    mark_log();
    OTrP_handle_message(name.c_str(), nullptr, &buf);
    *rsp = reinterpret_cast<char *>(mem.data());
    return logged_joined_since_mark("Unrecognized message key: ");
  };
  for (const char *name : built) {
    std::string rsp;
    EXPECT_FALSE(answer(name, &rsp)) << name;
    EXPECT_FALSE(rsp.empty()) << name;
    EXPECT_EQ(rsp.find("ERROR_UNKNOW_REQUEST"), std::string::npos) << name << ": " << rsp;
    std::string lower(name), upper(name);
    for (char &ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    for (char &ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // For CreateSDRequest these are createsdrequest, CREATESDREQUEST, the name with a space behind
    // or in front, CreateSDReques and CreateSDRequests. The last two would pass a comparison
    // limited to the shorter length.
    const std::string misses[] = {lower, upper, std::string(name) + " ", " " + std::string(name),
                                  std::string(name).substr(0, std::strlen(name) - 1), std::string(name) + "s"};
    for (const std::string &miss : misses) {
      EXPECT_TRUE(answer(miss, &rsp)) << "'" << miss << "'";
      EXPECT_TRUE(logged_joined_since_mark("Unrecognized message key: " + miss + " ")) << "'" << miss << "'";
      EXPECT_NE(rsp.find("\"error-code\": \"ERROR_UNKNOW_REQUEST\""), std::string::npos) << miss;
    }
  }
}

TEST_F(Dispatch, AbsentNameWithoutABuffer) {
  // With no buffer there is nowhere to put an answer, so the general error code 5 is returned
  // instead of the 0 given for an answered unknown name.
  EXPECT_EQ(OTrP_handle_message(nullptr, nullptr, nullptr), 5);
  EXPECT_TRUE(logged_since_mark(" Unrecognized message key: NULL "));
}

TEST_F(Dispatch, WritingAResponseKeepsTheRestOfTheRequest) {
  std::string req(100, 'r');
  std::vector<uint8_t> mem(2048, 0);
  std::memcpy(mem.data(), req.data(), req.size());
  cmd_buffer buf{mem.data(), static_cast<uint32_t>(mem.size())};
  // The text is handed over as a heap copy, which the test does not free afterwards.
  otrp_write_response(&buf, strdup("0123456789"));
  EXPECT_EQ(std::string(reinterpret_cast<char *>(mem.data())), "0123456789");
  EXPECT_EQ(mem[10], 0);
  // Ten characters and a NUL take bytes 0 to 10, so the request survives from byte 11 on: 100 - 11
  // = 89 characters. A writer that cleared the whole area first would fail here.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(mem.data()) + 11, 89), req.substr(11));
  EXPECT_EQ(mem[100], 0);
}

TEST_F(Dispatch, AResponseThatDoesNotFitIsReplaced) {
  struct Case { size_t area; size_t text; bool fallback; };
  const Case cases[] = {
      {4096, 4095, false},  // fits with its NUL
      {4096, 4096, true},   // one byte short: the code-24 response instead
      {4096, 10000, true},
      {40, 100, false},     // not even the code-24 response fits: an empty text
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> mem(c.area, 'z');
    cmd_buffer buf{mem.data(), static_cast<uint32_t>(mem.size())};
    std::string text(c.text, 'a');
    mark_log();
    otrp_write_response(&buf, strdup(text.c_str()));
    // strnlen stops at the end of the area, so a missing NUL is reported by the next line instead
    // of being read past.
    size_t n = strnlen(reinterpret_cast<char *>(mem.data()), mem.size());
    ASSERT_LT(n, mem.size()) << "always NUL-terminated";
    std::string got(reinterpret_cast<char *>(mem.data()), n);
    // The NUL needs a byte of its own, so a text fits only if it is strictly shorter than the
    // area: 4095 characters fit into 4096 bytes, 4096 do not.
    if (c.text < c.area) {
      EXPECT_EQ(got, text);
    } else if (c.fallback) {
      EXPECT_NE(got.find("\"error-code\": \"ERR_COMPOSE_MESSAGE_ERROR\""), std::string::npos) << got;
      EXPECT_TRUE(logged_since_mark("[ERR]otrp_write_response:"));
    } else {
      EXPECT_EQ(got, "");
    }
  }
}

TEST_F(Dispatch, NullTextLeavesAnEmptyText) {
  std::vector<uint8_t> mem(64, 'z');
  cmd_buffer buf{mem.data(), 64};
  otrp_write_response(&buf, nullptr);
  EXPECT_EQ(mem[0], 0);
  // Only the terminating byte is written; the rest of the area keeps its old content.
  EXPECT_EQ(mem[1], 'z');
}
}  // namespace

namespace {
class DispatchNoMemory : public EntryTest {};

TEST_F(DispatchNoMemory, UnrecognisedNameWithoutMemoryLeavesAnEmptyText) {
  tz_log(2, "the log cache exists");
  std::vector<uint8_t> mem(256, 'q');
  cmd_buffer buf{mem.data(), static_cast<uint32_t>(mem.size())};
  host_fault_alloc_fail_at(1);  // the copy of the log cache for "err-log"
  // The same kind of name returns 0 when memory is available. Here no answer can be composed, so
  // the caller gets code 5 and the text is cut to nothing rather than left as old bytes.
  EXPECT_EQ(OTrP_handle_message("Nope", nullptr, &buf), 5);
  host_faults_reset();
  EXPECT_EQ(mem[0], 0);
  EXPECT_EQ(mem[1], 'q');
  EXPECT_TRUE(logged_since_mark(" set err-log fail"));
}
}  // namespace
