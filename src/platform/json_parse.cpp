// Parsing a request text without the JSON library's lexer, which reads a
// text one character at a time through a growing buffer: a megabyte string
// (a request's payload, a TA image's ciphertext) costs it tens of
// milliseconds and twice its size in memory. The parser here builds the same
// values through the library's own constructors, for the plain texts the TAM
// sends: strings of printable ASCII with the short escapes, integers of up to
// 18 digits, true, false, null, objects without repeated keys, arrays, not
// nested deeper than 64. Any other text, a valid one or not, and any
// allocation that fails, goes to the library's parser instead, so every text
// yields exactly the library's result (or none, when memory ran out under
// the library's parser: see tz_json_library_loadb).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/json_text.h"

namespace {

constexpr int kMaxDepth = 64;

// True when every byte of [p, end) is printable ASCII (0x20 to 0x7f) other
// than a backslash. Eight bytes at a time: a byte below 0x20 borrows into its
// top bit when 0x20 is taken from it, a backslash becomes zero when xored
// with one, and bytes from 0x80 up have their top bit set already.
bool plain_run(const char *p, const char *end) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  uint64_t bad = 0;
  for (; end - p >= 8; p += 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    const uint64_t bs = w ^ (kOnes * '\\');
    bad |= w | ((w - kOnes * 0x20) & ~w) | ((bs - kOnes) & ~bs);
  }
  if (bad & kHigh) return false;
  for (; p != end; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c >= 0x80 || c == '\\') return false;
  }
  return true;
}

class Parser {
 public:
  Parser(const char *text, size_t len) : p_(text), end_(text + len) {}

  // The value of the whole text, or null where the library must decide.
  json_t *document(bool any) {
    skip_blanks();
    if (!any && (p_ == end_ || (*p_ != '{' && *p_ != '['))) return nullptr;
    json_t *v = value(0);
    if (!v) return nullptr;
    skip_blanks();
    if (p_ != end_) {
      json_decref(v);
      return nullptr;
    }
    return v;
  }

 private:
  const char *p_;
  const char *end_;
  char *scratch_ = nullptr;  // unescaped text of a string with escapes

  void skip_blanks() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool take(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  json_t *value(int depth) {
    if (p_ == end_) return nullptr;
    switch (*p_) {
      case '{': return depth < kMaxDepth ? object(depth + 1) : nullptr;
      case '[': return depth < kMaxDepth ? array(depth + 1) : nullptr;
      case '"': return string();
      case 't': return word("true", 4) ? json_true() : nullptr;
      case 'f': return word("false", 5) ? json_false() : nullptr;
      case 'n': return word("null", 4) ? json_null() : nullptr;
      default: return number();
    }
  }

  bool word(const char *w, size_t n) {
    if (static_cast<size_t>(end_ - p_) < n || std::memcmp(p_, w, n) != 0) return false;
    p_ += n;
    return true;
  }

  // '-'? ('0' | [1-9][0-9]{0,17}) with no fraction or exponent after it.
  json_t *number() {
    bool negative = take('-');
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return nullptr;
    json_int_t v = 0;
    int digits = 0;
    if (*p_ == '0') {
      ++p_;
      if (negative) return nullptr;  // "-0": left to the library
    } else {
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
        if (++digits > 18) return nullptr;
        v = v * 10 + (*p_ - '0');
        ++p_;
      }
    }
    if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E' || (*p_ >= '0' && *p_ <= '9'))) return nullptr;
    return json_integer(negative ? -v : v);
  }

  // The text of a string at p_ (its opening quote) into *out/*len; the text
  // points into the request or, with escapes, into scratch_.
  bool string_text(const char **out, size_t *len) {
    ++p_;
    const char *q = static_cast<const char *>(std::memchr(p_, '"', static_cast<size_t>(end_ - p_)));
    if (!q) return false;
    // Printable ASCII without a backslash up to the first quote, the common
    // case, checked eight bytes at a time.
    if (plain_run(p_, q)) {
      *out = p_;
      *len = static_cast<size_t>(q - p_);
      p_ = q + 1;
      return true;
    }
    return escaped_text(out, len);
  }

  bool escaped_text(const char **out, size_t *len) {
    const char *r = p_;
    while (r != end_ && *r != '"') {
      if (*r == '\\' && ++r == end_) return false;
      ++r;
    }
    if (r == end_) return false;
    std::free(scratch_);
    scratch_ = static_cast<char *>(std::malloc(static_cast<size_t>(r - p_) + 1));
    if (!scratch_) return false;
    size_t n = 0;
    while (p_ != r) {
      const unsigned char c = static_cast<unsigned char>(*p_++);
      if (c < 0x20 || c >= 0x80) return false;
      if (c != '\\') {
        scratch_[n++] = static_cast<char>(c);
        continue;
      }
      switch (*p_++) {
        case '"': scratch_[n++] = '"'; break;
        case '\\': scratch_[n++] = '\\'; break;
        case '/': scratch_[n++] = '/'; break;
        case 'b': scratch_[n++] = '\b'; break;
        case 'f': scratch_[n++] = '\f'; break;
        case 'n': scratch_[n++] = '\n'; break;
        case 'r': scratch_[n++] = '\r'; break;
        case 't': scratch_[n++] = '\t'; break;
        default: return false;  // \u and anything else: the library's
      }
    }
    ++p_;  // the closing quote
    *out = scratch_;
    *len = n;
    return true;
  }

  json_t *string() {
    const char *text;
    size_t len;
    if (!string_text(&text, &len)) return nullptr;
    return json_stringn_nocheck(text, len);
  }

  json_t *object(int depth) {
    ++p_;
    json_t *obj = json_object();
    if (!obj) return nullptr;
    skip_blanks();
    if (take('}')) return obj;
    for (;;) {
      const char *key;
      size_t key_len;
      if (p_ == end_ || *p_ != '"' || !string_text(&key, &key_len)) break;
      // Object keys are C strings: a copy with its terminator.
      char *k = static_cast<char *>(std::malloc(key_len + 1));
      if (!k) break;
      std::memcpy(k, key, key_len);
      k[key_len] = '\0';
      skip_blanks();
      json_t *v = take(':') ? (skip_blanks(), value(depth)) : nullptr;
      bool ok = v != nullptr;
      if (ok && json_object_get(obj, k)) {  // a repeated key: the library's
        json_decref(v);
        ok = false;
      }
      // json_object_set_new_nocheck releases the value when it fails.
      if (ok) ok = json_object_set_new_nocheck(obj, k, v) == 0;
      std::free(k);
      if (!ok) break;
      skip_blanks();
      if (take('}')) return obj;
      if (!take(',')) break;
      skip_blanks();
    }
    json_decref(obj);
    return nullptr;
  }

  json_t *array(int depth) {
    ++p_;
    json_t *arr = json_array();
    if (!arr) return nullptr;
    skip_blanks();
    if (take(']')) return arr;
    for (;;) {
      json_t *v = value(depth);
      if (!v || json_array_append_new(arr, v) != 0) break;
      skip_blanks();
      if (take(']')) return arr;
      if (!take(',')) break;
      skip_blanks();
    }
    json_decref(arr);
    return nullptr;
  }

 public:
  ~Parser() { std::free(scratch_); }
};

}  // namespace

json_t *tz_json_loadb(const char *text, size_t len, size_t flags) {
  if (!text) return nullptr;
  if ((flags & ~static_cast<size_t>(JSON_DECODE_ANY)) == 0) {
    Parser parser(text, len);
    if (json_t *v = parser.document((flags & JSON_DECODE_ANY) != 0)) return v;
  }
  return tz_json_library_loadb(text, len, flags);
}

json_t *tz_json_loads(const char *text, size_t flags) {
  if (!text) return nullptr;
  if ((flags & ~static_cast<size_t>(JSON_DECODE_ANY)) == 0) {
    Parser parser(text, std::strlen(text));
    if (json_t *v = parser.document((flags & JSON_DECODE_ANY) != 0)) return v;
  }
  return tz_json_library_loadb(text, std::strlen(text), flags);
}
