// JSON texts through a buffer of the exact size: the serialisation is
// measured first and then written into the buffer, where appending cannot
// fail, so a key is never dropped; any other failure of the library fails
// the call. Reads are refused when one of the library's allocations failed
// on the way: the library's allocator counts the failures, and lends the
// parser a reserve meanwhile (see below).
#include "platform/json_text.h"

extern "C" {
#include <jose/b64.h>
}

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/raii.h"

namespace {
uint64_t g_failed_allocations = 0;

// The parser of the JSON library goes wrong when the buffer it collects a
// token's characters in cannot grow: it drops the character, and when that
// is a string's closing quote it copies on past the end of its buffers. So
// while one of the readers below runs, an allocation the heap refuses is
// taken from this reserve instead (the read then completes, and is refused
// afterwards); the reserve is cleared when the outermost read ends, by which
// time every block of it has been released.
constexpr size_t kReserveBytes = 64 * 1024;
alignas(16) unsigned char g_reserve[kReserveBytes];
size_t g_reserve_used = 0;
int g_reads = 0;  // readers running

bool in_reserve(const void *p) {
  auto *q = static_cast<const unsigned char *>(p);
  return q >= g_reserve && q < g_reserve + kReserveBytes;
}

void *counting_malloc(size_t n) {
  void *p = std::malloc(n);
  if (p) return p;
  ++g_failed_allocations;
  const size_t need = (n + 15) & ~static_cast<size_t>(15);
  if (g_reads == 0 || need < n || need > kReserveBytes - g_reserve_used) return nullptr;
  p = g_reserve + g_reserve_used;
  g_reserve_used += need;
  return p;
}

void counting_free(void *p) {
  if (!in_reserve(p)) std::free(p);
}

// Runs a read; its result, or null (and the result released) when memory ran
// out during it.
template <typename Read>
json_t *guarded(Read read) {
  const uint64_t before = g_failed_allocations;
  ++g_reads;
  json_t *out = read();
  if (out && g_failed_allocations != before) {
    json_decref(out);
    out = nullptr;
  }
  if (--g_reads == 0 && g_reserve_used != 0) {
    secure_zero(g_reserve, g_reserve_used);
    g_reserve_used = 0;
  }
  return out;
}
}  // namespace

void tz_json_count_failures(void) { json_set_alloc_funcs(counting_malloc, counting_free); }

json_t *tz_json_library_loadb(const char *text, size_t len, size_t flags) {
  return guarded([&] { return json_loadb(text, len, flags, nullptr); });
}

json_t *tz_b64_dec_load(const json_t *b64) {
  return guarded([&] { return jose_b64_dec_load(b64); });
}

char *tz_json_dumps(const json_t *json, size_t flags) {
  if (!json) return nullptr;
  const size_t n = json_dumpb(json, nullptr, 0, flags);
  if (n == 0) return nullptr;
  char *out = static_cast<char *>(std::malloc(n + 1));
  if (!out) return nullptr;
  if (json_dumpb(json, out, n, flags) != n) {
    std::free(out);
    return nullptr;
  }
  out[n] = '\0';
  return out;
}

json_t *tz_b64_enc_dump(const json_t *json) {
  char *text = tz_json_dumps(json, JSON_SORT_KEYS | JSON_COMPACT);
  if (!text) return nullptr;
  json_t *out = jose_b64_enc(text, std::strlen(text));
  std::free(text);
  return out;
}
