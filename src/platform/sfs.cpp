// Secure file system wrappers: the listing hook, the reset that keeps the
// time base, root CA, TEE certificate and key, factory identifier and
// rollback anchor files, whole-file reads and writes of secure files, and two
// small queries on the encrypted file store.
#include <cstring>

#include "platform/fts.h"
#include "platform/sfs.h"
#include "platform/tz_log.h"
#include "qsee/qsee_sfs.h"

namespace {
// The reset keeps every file whose name begins with one of these (each
// compared over its own length, so a longer name that begins with one is
// kept too). A file that must survive the reset gets its prefix here.
const char *const kKeptPrefixes[] = {
    "basetime", "Orvane TAM CA1", "tee_crt", "tee_priv_key", "fid", SFS_ANCHOR_NAME,
};

bool kept(const char *name) {
  for (const char *prefix : kKeptPrefixes)
    if (std::strncmp(name, prefix, std::strlen(prefix)) == 0) return true;
  return false;
}
}  // namespace

void sfs_dump_file_list(void) {
  qsee_sfs_file_entry *list = nullptr;
  uint32_t count = 0;
  if (qsee_sfs_get_file_list(&list, &count) != 0) {
    TZ_ERR("get file list failed");
    return;
  }
  qsee_sfs_clean_file_list(list);
}

int sfs_reset_file(void) {
  qsee_sfs_file_entry *list = nullptr;
  uint32_t count = 0;
  int rc = qsee_sfs_get_file_list(&list, &count);
  if (rc != 0) {
    TZ_ERR("Getting File List Failed %d status", rc);
    return -1;
  }
  for (uint32_t i = 0; list && i < count; ++i) {
    // The name is zero-terminated within its entry; never read past it.
    char name[sizeof list[i].name + 1];
    std::memcpy(name, list[i].name, sizeof list[i].name);
    name[sizeof list[i].name] = '\0';
    if (!kept(name)) qsee_sfs_rm(name);
  }
  qsee_sfs_clean_file_list(list);
  return 0;
}

int get_file_size(const char *path, uint32_t *size) {
  if (!size) {
    TZ_ERR("null size");
    return -1;
  }
  *size = fts_get_file_size(path);
  return 0;
}

int is_file_exist(const char *path) {
  int fd = fts_open(path, FTS_O_RDONLY);
  if (fd < 0) {
    TZ_ERR("open file %s failed", path ? path : "(null)");
    return 0;
  }
  fts_close(fd);
  return 1;
}

int sfs_read_file(const char *name, uint8_t *buf, uint32_t cap, uint32_t *len) {
  int rc = qsee_sfs_read(name, buf, cap, len);
  if (rc == 0 || rc == 1) return rc;
  TZ_ERR("read secure file %s failed %d", name ? name : "(null)", rc);
  return -1;
}

int sfs_write_file(const char *name, const uint8_t *data, uint32_t len) {
  int rc = qsee_sfs_write(name, data, len);
  if (rc == 0) return 0;
  TZ_ERR("write secure file %s failed %d", name ? name : "(null)", rc);
  return -1;
}
