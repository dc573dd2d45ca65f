// The quick JSON parse against the JSON library's: for every text, the same
// value (same types, members in the same order, same strings) or, like the
// library, none. A table of valid and invalid texts, the texts the TA gets
// with every byte of them replaced in turn, and a long string.
#include <gtest/gtest.h>

#include <jansson.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/json_text.h"
#include "platform/raii.h"

namespace {

// The value as text: types, member order and contents all show in it.
std::string shown(json_t *v) {
  if (!v) return "<none>";
  char *t = json_dumps(v, JSON_ENCODE_ANY);
  std::string s = t ? t : "<undumpable>";
  std::free(t);
  json_decref(v);
  return s;
}

void expect_same(const std::string &text) {
  for (size_t flags : {size_t{0}, size_t{JSON_DECODE_ANY}}) {
    const std::string lib = shown(json_loadb(text.data(), text.size(), flags, nullptr));
    ASSERT_EQ(shown(tz_json_loadb(text.data(), text.size(), flags)), lib) << "text " << text << " flags " << flags;
    if (text.find('\0') == std::string::npos) {
      ASSERT_EQ(shown(tz_json_loads(text.c_str(), flags)), shown(json_loads(text.c_str(), flags, nullptr)))
          << "text " << text << " flags " << flags;
    }
  }
}

const std::vector<std::string> &table() {
  static const std::vector<std::string> texts = {
      // plain texts, the quick parse's own
      "{}", "[]", " { } ", "\t\r\n[\n]\n", R"({"a": "b"})", R"({"a":1,"b":[true,false,null],"c":{}})",
      R"([0, -1, 123456789012345678, -123456789012345678, "x"])", R"({"k": "esc \" \\ \/ \b \f \n \r \t end"})",
      R"({"first": 1, "second": 2, "third": 3})", R"({"z": 1, "a": 2})", R"([[[[[[1]]]]]])", R"({"":""})",
      R"({"del": "a)" "\x7f" R"(b"})",
      // texts the library alone decides: valid ones
      R"({"a": 1.5})", R"({"a": 1e3})", R"({"a": 1E3})", R"({"a": -0})", R"({"a": 1234567890123456789})",
      R"({"a": 9223372036854775807})", R"({"u": "\u00e9"})", R"({"u": "\ud83d\ude00"})",
      "{\"utf\": \"\xc3\xa9\"}", R"({"a": 1, "a": 2})", R"({"a": {"b": 1}, "a": 3})", R"("bare")", "1", "true",
      "null", "-5", "0",
      // and invalid ones
      "", " ", "{", "}", "[", "{]", "[}", R"({"a"})", R"({"a":})", R"({"a":1,})", "[1,]", "[,1]", R"({a:1})",
      R"({'a':1})", R"({"a":01})", R"({"a":-})", R"({"a":1.})", R"({"a":.5})", R"({"a":+1})", R"({"a":1e})",
      R"({"a": tru})", R"({"a": truex})", R"({"a": true1})", R"({"a": nul})", R"({"a": NULL})",
      R"({"a": "x"} x)", R"({"a": "x"}{})", "[1 2]", R"({"a" 1})", R"({"a": "\x"})", R"({"a": "\u00"})",
      R"({"a": "\u0000"})", R"({"\u0000": 1})", R"({"a": "\ud83d"})", "{\"a\": \"tab\there\"}",
      "{\"a\": \"nl\nhere\"}", "{\"bad\": \"\xc3\"}", "{\"bad\": \"\xff\"}", "\xef\xbb\xbf{}", R"({"a": "open)",
      R"({"a": "x\)", R"({"a": 99999999999999999999})", R"(["\)", R"([1e999])",
      std::string("{\"a\": \"x\0y\"}", 12), std::string("{}\0", 3), std::string("[1]\0 ", 5),
  };
  return texts;
}

TEST(JsonParse, TableOfTextsAsTheLibraryParsesThem) {
  for (const std::string &t : table()) expect_same(t);
}

TEST(JsonParse, DeepNesting) {
  for (int depth : {63, 64, 65, 200, 3000}) {
    expect_same(std::string(depth, '[') + std::string(depth, ']'));
    std::string obj;
    for (int i = 0; i < depth; ++i) obj += "{\"k\":";
    obj += "1" + std::string(depth, '}');
    expect_same(obj);
  }
}

// A request of the TAM's shape, then each byte of it replaced by each of a
// set of characters that matter to a JSON text.
TEST(JsonParse, EveryByteOfARequestReplaced) {
  const std::string request =
      R"({"InstallTARequest": {"payload": "eyJhIjoxfQ", "protected": "eyJhbGciOiJSUzI1NiJ9", )"
      R"("header": {"x5c": ["MIIB", "MIIC"], "n": -42}, "signature": "c2ln", "ext_info": )"
      R"({"ta_bin_mode": "NESTED", "list": [1, true, null, false, 0], "e": "a\nb"}}})";
  expect_same(request);
  const std::string swaps = std::string("\"\\{}[]:,. 0-1eEtfnu\x7f\x80\xff\t\n", 24) + std::string(1, '\0');
  for (size_t at = 0; at < request.size(); ++at) {
    for (char c : swaps) {
      std::string t = request;
      t[at] = c;
      expect_same(t);
    }
    expect_same(request.substr(0, at));
    expect_same(request.substr(0, at) + request.substr(at + 1));
  }
}

TEST(JsonParse, MegabyteStrings) {
  std::string big(1 << 20, 'A');
  for (size_t i = 0; i < big.size(); i += 77) big[i] = "-_09az"[i % 6];
  expect_same("{\"payload\": \"" + big + "\", \"after\": [1, 2]}");
  expect_same("{\"payload\": \"" + big + "\\n\", \"after\": [1, 2]}");
  expect_same("{\"payload\": \"" + big + "\x01\", \"after\": [1, 2]}");
  expect_same("{\"payload\": \"" + big);
}

}  // namespace
