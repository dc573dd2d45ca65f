// Keeps the bytes of a database file that could not be loaded completely: a
// raw copy (record header, tag and encrypted content as they are) beside
// "sd_data_base", under a name no save writes, so that nothing of it is lost
// whatever later happens to the file itself.
#include <cstdio>
#include <cstring>

#include "platform/fts.h"
#include "platform/raii.h"
#include "platform/tz_log.h"
#include "platform/tz_mem.h"
#include "store/db_internal.h"

namespace {

constexpr int kMaxCopies = 10;

// A whole file as it lies beneath the store's root.
struct RawFile {
  uint8_t *bytes = nullptr;
  uint32_t len = 0;
  bool present = false;
  ~RawFile() { tz_free(bytes); }
};

// false on any failure (present tells a missing file from an unreadable one).
bool read_raw(const char *name, RawFile *out) {
  int rc = fts_read_raw(name, &out->bytes, &out->len);
  out->present = rc != 1;
  return rc == 0;
}

}  // namespace

bool db_file_missing(void) { return fts_file_exists(DB_FILE_NAME) == 0; }

int db_keep_unloaded_copy(char *kept, uint32_t cap) {
  RawFile src;
  if (!read_raw(DB_FILE_NAME, &src)) {
    TZ_ERR("read %s failed", DB_FILE_NAME);
    return -1;
  }
  if (src.len == 0) return 1;  // an empty file holds nothing to lose
  char name[64];
  for (int i = 0; i < kMaxCopies; ++i) {
    if (i == 0) snprintf(name, sizeof name, "%s.unloaded", DB_FILE_NAME);
    else snprintf(name, sizeof name, "%s.unloaded.%d", DB_FILE_NAME, i);
    RawFile old;
    bool readable = read_raw(name, &old);
    if (old.present) {
      // A copy of the same bytes is kept already; a different one stays as it is.
      if (readable && old.len == src.len && std::memcmp(old.bytes, src.bytes, src.len) == 0) {
        snprintf(kept, cap, "%s", name);
        return 0;
      }
      continue;
    }
    if (fts_write_raw(name, src.bytes, src.len) != 0) {
      TZ_ERR("write file %s failed", name);
      return -1;
    }
    snprintf(kept, cap, "%s", name);
    return 0;
  }
  TZ_ERR("no free name for a copy of %s", DB_FILE_NAME);
  return -1;
}
