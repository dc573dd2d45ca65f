// Logging: pieces of 64 characters in the platform log, the log cache and its
// wrap rule, and the text utilities.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device_fixture.h"
#include "host/faults.h"
#include "platform/tz_log.h"
#include "platform/tz_mem.h"

namespace {
// Copies the dump into a string and releases it with tz_free, since the caller owns what
// tz_dump_log_cache returns. A null dump fails the test but still yields "", so the comparison
// that follows can run.
std::string cache_text() {
  char *c = tz_dump_log_cache();
  EXPECT_NE(c, nullptr);
  std::string s = c ? c : "";
  tz_free(c);
  return s;
}

// The letters repeat every 26 characters, which does not divide 64, so neighbouring pieces start
// at different letters and a lost or swapped piece shows in a comparison.
std::string pattern(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
  return s;
}

class Log : public DeviceFixture {
 protected:
  void SetUp() override {
    // The base fixture goes first. Clearing the cache and setting the mark afterwards leaves out
    // whatever its setup logged.
    DeviceFixture::SetUp();
    tz_clear_log_cache();
    mark_log();
  }
};

TEST_F(Log, DumpBeforeAnythingIsLoggedIsEmpty) { EXPECT_EQ(cache_text(), ""); }

// Both calls cut the platform log at 64 characters but fill the cache differently: tz_log stores
// each piece as its own line, tz_print the whole text with one newline. For 130 characters both
// log 64, 64 and 2, while the cache gets three newlines from tz_log and one from tz_print. An
// empty text still makes one empty line, and exactly 64 leaves no empty piece behind.
TEST_F(Log, TzLogAndTzPrintCutLongTextIntoPieces) {
  struct Case {
    size_t len;
    bool print;                   // tz_print instead of tz_log
    std::vector<size_t> pieces;   // lengths of the platform log lines
    size_t cache_lines;
  };
  const Case cases[] = {
      {0, false, {0}, 1},
      {63, false, {63}, 1},
      {64, false, {64}, 1},
      {65, false, {64, 1}, 2},
      {130, false, {64, 64, 2}, 3},
      {63, true, {63}, 1},
      {64, true, {64}, 1},
      {130, true, {64, 64, 2}, 1},
  };
  for (const Case &c : cases) {
    tz_clear_log_cache();
    mark_log();
    std::string text = pattern(c.len);
    if (c.print) {
      tz_print("%s", text.c_str());
    } else {
      EXPECT_EQ(tz_log(2, "%s", text.c_str()), 0);
    }
    std::vector<std::string> lines = new_log_lines();
    ASSERT_EQ(lines.size(), c.pieces.size()) << c.len << (c.print ? " print" : " log");
    std::string joined;
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].size(), c.pieces[i]) << c.len << " piece " << i;
      joined += lines[i];
    }
    EXPECT_EQ(joined, text);
    std::string cached = cache_text();
    size_t newlines = 0;
    // The pattern holds no newline, so each one counted here was added by the logger.
    for (char ch : cached) newlines += ch == '\n';
    EXPECT_EQ(newlines, c.cache_lines) << c.len;
    std::string without;
    for (char ch : cached)
      if (ch != '\n') without += ch;
    EXPECT_EQ(without, text);
  }
}

TEST_F(Log, ErrorLinesCarryFunctionAndLine) {
  // The expected number is that of the very next line, so TZ_ERR must stay directly below.
  // TestBody is the method gtest generates for the body of a test.
  int line = __LINE__ + 1;
  TZ_ERR("something %s", "failed");
  std::string want = "[ERR]TestBody:" + std::to_string(line) + " something failed";
  ASSERT_EQ(new_log_lines().size(), 1u);
  EXPECT_EQ(new_log_lines()[0], want);
  EXPECT_EQ(cache_text(), want + "\n");
}

TEST_F(Log, TextLongerThanTheLineBufferIsCut) {
  std::string text = pattern(5000);
  tz_log(2, "%s", text.c_str());
  std::vector<std::string> lines = new_log_lines();
  ASSERT_EQ(lines.size(), 32u);  // 2046 characters: 31 pieces of 64 and one of 62
  EXPECT_EQ(lines.back().size(), 62u);
  std::string cached = cache_text();
  // The 32 pieces with a newline each come to 2078 bytes, so the ring has already dropped the
  // oldest 32.
  EXPECT_EQ(cached.size(), 2046u);
  EXPECT_EQ(cached.back(), '\n');

  tz_clear_log_cache();
  mark_log();
  tz_print("%s", text.c_str());
  EXPECT_EQ(new_log_lines().size(), 32u);
  cached = cache_text();
  EXPECT_EQ(cached.size(), 2046u);
  // The ring kept the newest 2046 bytes of the 2047 (2046 characters + newline).
  EXPECT_EQ(cached, text.substr(1, 2045) + "\n");
}

TEST_F(Log, RingWrapsAfter2046Bytes) {
  // 2046 bytes do not wrap.
  std::string a = pattern(1022), b = pattern(1022);
  // Each call appends a newline, so the two texts take 1023 bytes each and fill the 2046 exactly.
  tz_add_to_cache(a.c_str());
  tz_add_to_cache(b.c_str());
  EXPECT_EQ(cache_text(), a + "\n" + b + "\n");
  // One more byte wraps: the dump is then always the newest 2046 bytes.
  tz_add_to_cache("");
  // This string keeps the whole history without a limit; the expected dump is its last 2046 bytes.
  // Here it is 2047 long, so just the first 'a' is gone.
  std::string all = a + "\n" + b + "\n" + "\n";
  EXPECT_EQ(cache_text(), all.substr(all.size() - 2046));
  std::string more = "newest text";
  tz_add_to_cache(more.c_str());
  all += more + "\n";
  std::string dump = cache_text();
  EXPECT_EQ(dump.size(), 2046u);
  EXPECT_EQ(dump, all.substr(all.size() - 2046));
  // The lengths vary between 0 and 299, so the wrap falls at changing places inside the texts.
  for (int i = 0; i < 50; ++i) {
    std::string t = pattern(static_cast<size_t>(i * 37 % 300));
    tz_add_to_cache(t.c_str());
    all += t + "\n";
    ASSERT_EQ(cache_text(), all.substr(all.size() - 2046)) << i;
  }
}

// One text alone overruns the ring: 3001 bytes with the newline, of which those from offset 955 on
// remain. The short text added next checks that the write position is still right after that.
TEST_F(Log, CacheOfATextLongerThanTheRingKeepsItsEnd) {
  std::string t = pattern(3000);
  tz_add_to_cache(t.c_str());
  std::string all = t + "\n";
  EXPECT_EQ(cache_text(), all.substr(all.size() - 2046));
  tz_add_to_cache("x");
  all += "x\n";
  EXPECT_EQ(cache_text(), all.substr(all.size() - 2046));
}

// The complaint goes to the platform log only; the cache stays empty.
TEST_F(Log, NullTextIsReported) {
  tz_add_to_cache(nullptr);
  ASSERT_EQ(new_log_lines().size(), 1u);
  EXPECT_EQ(new_log_lines()[0], "log is Null");
  EXPECT_EQ(cache_text(), "");
}

// Runs of newlines give no empty lines, and the 200 characters stay in one piece, unlike with
// tz_log and tz_print.
TEST_F(Log, RawPrintSplitsAtNewlinesAndSkipsTheCache) {
  std::string long_line = pattern(200);
  tz_raw_print("one\n\n\ntwo\n%s\n", long_line.c_str());
  std::vector<std::string> want = {"one", "two", long_line};
  EXPECT_EQ(new_log_lines(), want);
  EXPECT_EQ(cache_text(), "");
}

TEST_F(Log, BinToStrReportsAllocationFailure) {
  host_fault_alloc_fail_at(1);
  const uint8_t b[] = {1};
  EXPECT_EQ(bin_to_str(b, 1), nullptr);
  // The source line number stands between the two parts, so they are checked separately.
  EXPECT_TRUE(logged_since_mark("[ERR]bin_to_str:"));
  EXPECT_TRUE(logged_since_mark(" malloc failed"));
}

// Each byte becomes two lowercase digits with the leading zero kept, so 1 gives "01". Empty input
// gives an allocated empty string, not null, which is released like the others.
TEST(TextUtils, BinToStr) {
  struct Case { std::vector<uint8_t> in; const char *out; };
  const Case cases[] = {{{171, 1}, "ab01"}, {{}, ""}, {{0, 255, 16}, "00ff10"}};
  for (const Case &c : cases) {
    char *s = bin_to_str(c.in.data(), static_cast<uint32_t>(c.in.size()));
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, c.out);
    tz_free(s);
  }
}

// Flag 0 reads the first byte as the highest, 1 * 256 + 2 = 258; flag 1 reads it as the lowest, 2
// * 256 + 1 = 513. A count of zero or below gives 0. Of five bytes, flag 0 keeps the last four and
// flag 1 the first four.
TEST(TextUtils, BytesToInt) {
  struct Case { std::vector<uint8_t> in; int32_t n; int flag; uint32_t out; };
  const Case cases[] = {
      {{1, 2}, 2, 0, 258},
      {{1, 2}, 2, 1, 513},
      {{1, 2}, 0, 0, 0},
      {{1, 2}, -3, 0, 0},
      {{1, 2, 3, 4, 5}, 5, 0, 0x02030405u},
      {{1, 2, 3, 4, 5}, 5, 1, 0x04030201u},
      {{0xff, 0xff, 0xff, 0xff}, 4, 0, 0xffffffffu},
  };
  for (const Case &c : cases) EXPECT_EQ(bytes_to_int(c.in.data(), c.n, c.flag), c.out);
}

// Reverses the first n bytes in place and leaves the rest: "abcde" with 3 becomes "cbade".
TEST(TextUtils, RevertStr) {
  struct Case { std::string in; uint32_t n; std::string out; };
  const Case cases[] = {{"abcd", 4, "dcba"}, {"abcde", 5, "edcba"}, {"abcde", 3, "cbade"},
                        {"a", 1, "a"}, {"ab", 0, "ab"}};
  for (const Case &c : cases) {
    std::string s = c.in;
    revert_str(reinterpret_cast<uint8_t *>(&s[0]), c.n);
    EXPECT_EQ(s, c.out);
  }
}

TEST(TextUtils, MyStrdup) {
  EXPECT_EQ(my_strdup(nullptr), nullptr);
  char *s = my_strdup("quorlan");
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "quorlan");
  tz_free(s);
  host_fault_alloc_fail_at(1);
  EXPECT_EQ(my_strdup("x"), nullptr);
  // This test has no fixture to clear the fault, so it is disarmed here before other tests
  // allocate.
  host_fault_alloc_fail_at(0);
}
}  // namespace

namespace {
// The result is the SHA-256 digest as 64 lowercase hex digits in a block the caller releases with
// tz_free. Empty input is hashed like any other and gives the digest of zero bytes, not null.
TEST(TextUtils, ConvertToHash256Str) {
  struct Case { std::string in; const char *hex; };
  const Case cases[] = {
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
  };
  for (const Case &c : cases) {
    char *s = convert_to_hash256_str(reinterpret_cast<const uint8_t *>(c.in.data()),
                                     static_cast<uint32_t>(c.in.size()));
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, c.hex);
    tz_free(s);
  }
}
}  // namespace
