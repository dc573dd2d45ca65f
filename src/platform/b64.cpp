// base64url decoding through a table: four characters at a time while they
// are all in the alphabet, and character by character (the JOSE library's
// own steps) from the first group that is not, so that the result and the
// bytes written before a failure are the library's.
#include "platform/b64.h"

namespace {

constexpr uint8_t kBad = 0xff;

struct Table {
  uint8_t v[256];
  constexpr Table() : v() {
    for (int i = 0; i < 256; ++i) v[i] = kBad;
    const char map[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    for (int i = 0; i < 64; ++i) v[static_cast<uint8_t>(map[i])] = static_cast<uint8_t>(i);
  }
};
constexpr Table kTable;

// From `io` (a group boundary) to the end, one character at a time.
size_t dec_slow(const uint8_t *e, size_t il, size_t io, uint8_t *d, size_t oo) {
  uint8_t rem = 0;
  for (; io < il; ++io) {
    const uint8_t v = kTable.v[e[io]];
    if (v == kBad) return SIZE_MAX;
    switch (io % 4) {
      case 0:
        rem = static_cast<uint8_t>(v << 2);
        break;
      case 1:
        d[oo++] = static_cast<uint8_t>(rem | (v >> 4));
        rem = static_cast<uint8_t>(v << 4);
        break;
      case 2:
        d[oo++] = static_cast<uint8_t>(rem | (v >> 2));
        rem = static_cast<uint8_t>(v << 6);
        break;
      default:
        d[oo++] = static_cast<uint8_t>(rem | v);
        rem = 0;
        break;
    }
  }
  return rem != 0 ? SIZE_MAX : oo;
}

}  // namespace

size_t tz_b64_dec_len(size_t len) {
  switch (len % 4) {
    case 0: return len / 4 * 3;
    case 2: return len / 4 * 3 + 1;
    case 3: return len / 4 * 3 + 2;
    default: return SIZE_MAX;
  }
}

size_t tz_b64_dec_buf(const char *in, size_t len, uint8_t *out, size_t cap) {
  if (len == SIZE_MAX) return SIZE_MAX;
  const size_t need = tz_b64_dec_len(len);
  if (!out) return need;
  if (need == SIZE_MAX || cap < need) return SIZE_MAX;
  const uint8_t *e = reinterpret_cast<const uint8_t *>(in);
  const size_t groups = len / 4;
  size_t g = 0;
  for (; g < groups; ++g) {
    const uint8_t *p = e + 4 * g;
    const uint32_t a = kTable.v[p[0]], b = kTable.v[p[1]], c = kTable.v[p[2]], d = kTable.v[p[3]];
    if ((a | b | c | d) & 0x80) break;  // kBad, or a value beyond 63: neither in the alphabet
    const uint32_t x = a << 18 | b << 12 | c << 6 | d;
    uint8_t *o = out + 3 * g;
    o[0] = static_cast<uint8_t>(x >> 16);
    o[1] = static_cast<uint8_t>(x >> 8);
    o[2] = static_cast<uint8_t>(x);
  }
  return dec_slow(e, len, 4 * g, out, 3 * g);
}

size_t tz_b64_dec(const json_t *json, uint8_t *out, size_t cap) {
  if (!json_is_string(json)) return SIZE_MAX;
  return tz_b64_dec_buf(json_string_value(json), json_string_length(json), out, cap);
}
