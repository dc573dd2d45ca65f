// The table-driven base64url decoder against the JOSE library's own: the
// same result, and the same bytes in the output (on failure too), for a
// table of texts with every kind of invalid one, for every one- and
// two-character text, for every byte at every place of a group, and for
// long texts with a fault at chosen places.
#include <gtest/gtest.h>

#include <jansson.h>
extern "C" {
#include <jose/b64.h>
}

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/b64.h"
#include "platform/raii.h"

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

struct Outcome {
  size_t result;
  std::vector<uint8_t> out;
};

// Both decoders into outputs prefilled alike, with capacity `cap` (the
// decoded length when cap is SIZE_MAX).
void expect_same(const std::string &text, size_t cap = SIZE_MAX) {
  const size_t need = jose_b64_dec_buf(text.data(), text.size(), nullptr, 0);
  ASSERT_EQ(tz_b64_dec_buf(text.data(), text.size(), nullptr, 0), need) << text;
  if (cap == SIZE_MAX) cap = need == SIZE_MAX ? text.size() : need;
  Outcome lib{0, std::vector<uint8_t>(cap + 8, 0xa5)};
  Outcome ours{0, std::vector<uint8_t>(cap + 8, 0xa5)};
  lib.result = jose_b64_dec_buf(text.data(), text.size(), lib.out.data(), cap);
  ours.result = tz_b64_dec_buf(text.data(), text.size(), ours.out.data(), cap);
  ASSERT_EQ(ours.result, lib.result) << "text \"" << text << "\" cap " << cap;
  ASSERT_EQ(ours.out, lib.out) << "text \"" << text << "\" cap " << cap;
}

TEST(Base64Url, TableOfTextsAsTheLibraryDecodesThem) {
  const std::vector<std::string> texts = {
      "", "A", "AA", "AB", "AAA", "AAB", "AAE", "AAAA", "AAAAA", "Zm9v", "Zm9vYg", "Zm9vYmE",
      "Zm9vYmFy", "_-_-", "____", "-___",
      // padding, in every place it could stand
      "Zg==", "Zm8=", "Zm9vYg==", "Zm9vYmE=", "=", "==", "A===", "Zm9v=",
      // the standard alphabet's characters
      "+/+/", "Zm+v", "ab/c",
      // blanks and line breaks
      "Zm9v Yg", " Zm9v", "Zm9v\n", "Zm9v\r\nYmFy", "Zm\t9v",
      // other punctuation and bytes beyond ASCII
      "Zm9v.", "Zm.v", "Zm9v*", "Zm9\x80", "\xffZm9", "Zm9v\xc3\xa9",
      // a NUL inside the text, at each place of a group
      std::string("\0AAA", 4), std::string("A\0AA", 4), std::string("AA\0A", 4), std::string("AAA\0", 4),
      std::string("AAAA\0A", 6), std::string("AAAAA\0", 6),
      // low bits left over in a last partial group
      "AAAB", "AAC", "AAD", "AF", "AP", "AQ", "Zm9vYh", "Zm9vYmF",
  };
  for (const std::string &t : texts) expect_same(t);
}

TEST(Base64Url, ShortOutputIsRefusedBeforeAnythingIsWritten) {
  for (const std::string t : {"Zm9vYmFy", "Zm9vYg", "Zm9vYmE", "AA"}) {
    const size_t need = tz_b64_dec_buf(t.data(), t.size(), nullptr, 0);
    expect_same(t, need - 1);
    expect_same(t, 0);
    expect_same(t, need);
    expect_same(t, need + 1);
  }
}

TEST(Base64Url, EveryTextOfOneAndTwoCharacters) {
  for (int a = 0; a < 256; ++a) {
    expect_same(std::string(1, static_cast<char>(a)));
    for (int b = 0; b < 256; ++b) expect_same(std::string{static_cast<char>(a), static_cast<char>(b)});
  }
}

TEST(Base64Url, EveryByteAtEveryPlaceOfAGroup) {
  const std::string base = "Zm9vYmFyYmF6cXV4";  // four whole groups
  for (size_t at = 0; at < base.size(); ++at) {
    for (int v = 0; v < 256; ++v) {
      std::string t = base;
      t[at] = static_cast<char>(v);
      expect_same(t);
      expect_same(t.substr(0, 14));  // ending in a partial group of two
      expect_same(t.substr(0, 15));  // and of three
    }
  }
}

TEST(Base64Url, LongTextsWithAFaultAtChosenPlaces) {
  std::mt19937 rng(7);
  std::string text(200003, 'A');
  for (char &c : text) c = kAlphabet[rng() % 64];
  text.back() = 'A';  // a last partial group of three whose low bits are zero
  expect_same(text);
  for (size_t at : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{4}, size_t{4095}, size_t{100001},
                    text.size() - 2, text.size() - 1}) {
    for (char bad : {'=', '+', '/', '\0', ' ', '\x80'}) {
      std::string t = text;
      t[at] = bad;
      expect_same(t);
    }
  }
}

TEST(Base64Url, JsonValuesAsTheLibraryTakesThem) {
  JsonPtr s(json_string("Zm9vYmFy"));
  JsonPtr nul(json_stringn("Zm9v\0mFy", 8));
  JsonPtr num(json_integer(4));
  uint8_t a[16], b[16];
  EXPECT_EQ(tz_b64_dec(s.get(), nullptr, 0), jose_b64_dec(s.get(), nullptr, 0));
  EXPECT_EQ(tz_b64_dec(s.get(), a, sizeof a), 6u);
  EXPECT_EQ(jose_b64_dec(s.get(), b, sizeof b), 6u);
  EXPECT_EQ(std::memcmp(a, "foobar", 6), 0);
  EXPECT_EQ(tz_b64_dec(nul.get(), a, sizeof a), jose_b64_dec(nul.get(), b, sizeof b));
  EXPECT_EQ(tz_b64_dec(num.get(), nullptr, 0), SIZE_MAX);
  EXPECT_EQ(jose_b64_dec(num.get(), nullptr, 0), SIZE_MAX);
  EXPECT_EQ(tz_b64_dec(nullptr, nullptr, 0), SIZE_MAX);
}

}  // namespace
