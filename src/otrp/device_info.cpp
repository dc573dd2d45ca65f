// Factory identifier files "fid" and "project", the CPU-identifier comparison
// of authorisation tokens and the device identifier sent in responses.
#include <jansson.h>
extern "C" {
#include <jose/b64.h>
}
#include <cstdint>
#include <cstring>

#include "otrp/otrp.h"
#include "platform/dev.h"
#include "platform/fts.h"
#include "platform/tz_log.h"
#include "platform/tz_mem.h"
#include "store/km.h"

namespace {

int write_whole(const char *name, const char *text, uint32_t len) {
  if (!text || len == 0) return -1;
  return fts_write_file(name, reinterpret_cast<const uint8_t *>(text), len);
}

// The file's content as new zero-terminated text; null (logged under the
// caller's name) when it is missing or cannot be read.
char *read_whole(const char *caller, const char *name) {
  uint32_t size = fts_get_file_size(name);
  if (size == UINT32_MAX) {
    TZ_ERR_AS(caller, "malloc fail");
    return nullptr;
  }
  char *text = static_cast<char *>(tz_calloc(1, static_cast<size_t>(size) + 1));
  if (!text) {
    TZ_ERR_AS(caller, "malloc fail");
    return nullptr;
  }
  uint32_t len = size;
  if (size == 0 || fts_read_file(name, reinterpret_cast<uint8_t *>(text), &len) != 0) {
    TZ_ERR_AS(caller, "read file %s fail", name);
    tz_free(text);
    return nullptr;
  }
  text[len < size ? len : size] = '\0';
  return text;
}

}  // namespace

int otrp_set_fid(const char *text, uint32_t len) { return write_whole("fid", text, len); }

int otrp_set_project(const char *text, uint32_t len) { return write_whole("project", text, len); }

char *otrp_get_fid(void) { return read_whole(__func__, "fid"); }

char *otrp_get_project(void) { return read_whole(__func__, "project"); }

int otrp_verify_cpuid(const char *text) {
  char cpuid[32] = {0};
  uint32_t len = 0;
  if (dev_get_cpuid(cpuid, &len) != 0 || len >= sizeof(cpuid)) {
    TZ_ERR("get cpuid fail");
    return 0;
  }
  cpuid[len] = '\0';
  const char *given = text ? text : "";
  if (text && std::strlen(text) == len && std::memcmp(text, cpuid, len) == 0) {
    TZ_ERR("cpuid compare success");
    return 1;
  }
  TZ_ERR("compare cpuid fail ,get cpuid:%s ,input cpuid: %s", cpuid, given);
  return 0;
}

json_t *otrp_get_did(void) {
  uint8_t did[32] = {0};
  if (km_get_tee_did(did) != 0) return nullptr;
  return jose_b64_enc(did, sizeof(did));
}
