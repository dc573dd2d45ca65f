// Logging: tz_log, tz_print and tz_raw_print format a text and hand it to the
// platform log (in pieces of 64 characters for the first two), and the log
// cache: a 2047-byte ring of the latest logged text that error responses carry
// to the remote side as "err-log".
#include "platform/tz_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/tz_mem.h"
#include "qsee/qsee_log.h"

namespace {
constexpr int kLineBuf = 2048;
constexpr int kPiece = 64;
constexpr int32_t kRing = 2047;
constexpr uint32_t kLogPrio = 8;

char *g_ring = nullptr;
int32_t g_pos = 0;     // write position
int32_t g_marker = 0;  // oldest byte once the ring has wrapped; 0 before

// Formats into line, leaving room for the newline the cache appends and the
// terminator; longer text is cut. Returns the text length.
int format_line(char (&line)[kLineBuf], const char *fmt, va_list ap) {
  std::memset(line, 0, sizeof line);
  if (!fmt) return 0;
  int n = std::vsnprintf(line, sizeof line - 1, fmt, ap);
  if (n < 0) {
    line[0] = '\0';
    return 0;
  }
  return static_cast<int>(std::strlen(line));
}

// Hands the first n characters of text to the platform log in pieces of 64,
// caching every piece when cache_pieces is set.
void print_pieces(const char *text, int n, bool cache_pieces) {
  for (int off = 0; off < n; off += kPiece) {
    char piece[kPiece + 2] = {0};
    int len = n - off < kPiece ? n - off : kPiece;
    std::memcpy(piece, text + off, static_cast<size_t>(len));
    if (cache_pieces) tz_add_to_cache(piece);
    qsee_log(kLogPrio, "%s", piece);
  }
}
}  // namespace

namespace {
// Formats a text, caches it (a short one whole; a long one whole once, or
// piece by piece when cache_pieces is set) and prints it in pieces of 64.
void emit(bool cache_pieces, const char *fmt, va_list ap) {
  char line[kLineBuf];
  int len = format_line(line, fmt, ap);
  if (len < kPiece) {
    tz_add_to_cache(line);
    qsee_log(kLogPrio, "%s", line);
    return;
  }
  if (!cache_pieces) tz_add_to_cache(line);
  print_pieces(line, len, cache_pieces);
}
}  // namespace

int tz_log(int level, const char *fmt, ...) {
  (void)level;
  va_list ap;
  va_start(ap, fmt);
  emit(true, fmt, ap);
  va_end(ap);
  return 0;
}

int tz_print(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  emit(false, fmt, ap);
  va_end(ap);
  return 0;
}

int tz_raw_print(const char *fmt, ...) {
  char line[kLineBuf];
  va_list ap;
  va_start(ap, fmt);
  format_line(line, fmt, ap);
  va_end(ap);
  char *save = nullptr;
  for (char *tok = strtok_r(line, "\n", &save); tok; tok = strtok_r(nullptr, "\n", &save))
    qsee_log(kLogPrio, "%s", tok);
  return 0;
}

void tz_add_to_cache(const char *text) {
  if (!text) {
    tz_raw_print("log is Null");
    return;
  }
  if (!g_ring) {
    g_ring = static_cast<char *>(tz_calloc(kRing, 1));
    if (!g_ring) {
      tz_raw_print("mallco failed");
      return;
    }
  }
  // The text and its newline; of a text longer than the ring only the end is kept.
  size_t tlen = std::strlen(text);
  size_t total = tlen + 1;
  const char *src = text;
  if (total > static_cast<size_t>(kRing)) {
    src += total - kRing;
    tlen -= total - kRing;
    total = kRing;
  }
  int32_t n = static_cast<int32_t>(total);
  auto copy_out = [&](int32_t from, char *dst, int32_t count) {
    // Byte i of the cached text is src[i], and its last byte the newline.
    for (int32_t i = 0; i < count; ++i) {
      size_t k = static_cast<size_t>(from + i);
      dst[i] = k < tlen ? src[k] : '\n';
    }
  };
  int32_t e = g_pos + n;
  if (e <= kRing - 1) {
    copy_out(0, g_ring + g_pos, n);
    g_pos = e;
    if (g_marker != 0) g_marker = e + 1;
  } else {
    int32_t first = kRing - g_pos;
    copy_out(0, g_ring + g_pos, first);
    copy_out(first, g_ring, e - kRing);
    g_pos = e - kRing;
    g_marker = e - (kRing - 1);
  }
}

char *tz_dump_log_cache(void) {
  int32_t size = (g_marker - g_pos == 1) ? kRing : g_pos;
  char *out = static_cast<char *>(tz_calloc(static_cast<size_t>(size) + 1, 1));
  if (!out) return nullptr;
  if (!g_ring) return out;
  if (g_marker != 0) {
    int32_t tail = kRing - g_marker;
    std::memcpy(out, g_ring + g_marker, static_cast<size_t>(tail));
    std::memcpy(out + tail, g_ring, static_cast<size_t>(g_pos));
  } else {
    std::memcpy(out, g_ring, static_cast<size_t>(g_pos));
  }
  return out;
}

void tz_clear_log_cache(void) {
  if (g_ring) std::memset(g_ring, 0, kRing);
  g_pos = 0;
  g_marker = 0;
}
