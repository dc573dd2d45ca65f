// Small text utilities shared by the whole TA: hexadecimal rendering, byte
// order, string duplication and the diagnostic hooks.
#include <cstdio>
#include <cstring>

#include "platform/tz_log.h"
#include "platform/tz_mem.h"

char *bin_to_str(const uint8_t *bytes, uint32_t len) {
  static const char kHex[] = "0123456789abcdef";
  size_t n = 2 * static_cast<size_t>(len) + 1;
  char *out = static_cast<char *>(tz_malloc(n));
  if (!out) {
    TZ_ERR("malloc failed");
    return nullptr;
  }
  std::memset(out, 0, n);
  for (uint32_t i = 0; i < len && bytes; ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 0x0f];
  }
  return out;
}

void revert_str(uint8_t *buf, uint32_t len) {
  if (!buf || len < 2) return;
  for (uint32_t i = 0; i < len / 2; ++i) {
    uint8_t t = buf[i];
    buf[i] = buf[len - 1 - i];
    buf[len - 1 - i] = t;
  }
}

uint32_t bytes_to_int(const uint8_t *bytes, int32_t count, int order) {
  if (!bytes || count < 1) return 0;
  uint32_t v = 0;
  for (int32_t i = 0; i < count; ++i) {
    uint8_t b = order == 0 ? bytes[i] : bytes[count - 1 - i];
    v = (v << 8) | b;
  }
  return v;
}

char *my_strdup(const char *text) {
  if (!text) return nullptr;
  size_t n = std::strlen(text) + 1;
  char *out = static_cast<char *>(tz_malloc(n));
  if (!out) return nullptr;
  std::memcpy(out, text, n);
  return out;
}

// Renders the bytes 16 to a line as "%02X "; kept as a hook for debugging and
// emits nothing.
void dump_to_hex(const char *title, const uint8_t *bytes, uint32_t len) {
  (void)title;
  if (!bytes) return;
  char line[16 * 3 + 1];
  size_t pos = 0;
  for (uint32_t i = 0; i < len; ++i) {
    std::snprintf(line + pos, sizeof line - pos, "%02X ", bytes[i]);
    pos += 3;
    if (pos == 16 * 3 || i + 1 == len) pos = 0;
  }
}

// Diagnostic hook run after every command; lists nothing.
void dump_file_list(void) {}
