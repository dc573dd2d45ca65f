// Shared helpers of the store tests: a device with an empty database, plain
// and raw views of store files, image building blocks and a text form of the
// in-memory database tree.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "device_fixture.h"
#include "platform/fts.h"
#include "platform/sfs.h"
#include "qsee/qsee_sfs.h"
#include "platform/tz_log.h"
#include "platform/tz_mem.h"
#include "store/db.h"

namespace store_test {

// The 48-byte name field of s.
inline std::string name48(const std::string &s) {
  std::string f = s;
  f.resize(48, '\0');
  return f;
}

inline std::string name65(const std::string &s) {
  std::string f = s;
  f.resize(65, '\0');
  return f;
}

inline std::string le32(int32_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  std::string b(4, '\0');
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((u >> (8 * i)) & 0xFF);
  return b;
}

inline std::string bytes(const char *p, size_t n) { return std::string(p, n); }

// Plain content of a store file of the current root; "<none>" when it cannot
// be read (missing, empty or damaged).
inline std::string plain(const std::string &name) {
  uint32_t size = fts_get_file_size(name.c_str());
  if (size == 0) return "<none>";
  std::string buf(size, '\0');
  uint32_t len = size;
  if (fts_read_file(name.c_str(), reinterpret_cast<uint8_t *>(&buf[0]), &len) != 0) return "<none>";
  buf.resize(len);
  return buf;
}

// Writes the content as the TA's own file. For the nonce and the database the
// rollback anchor goes too, so that the next load takes the file as it is (as
// on a device made before the anchor existed).
inline int put_plain(const std::string &name, const std::string &content) {
  int rc = fts_write_file(name.c_str(), reinterpret_cast<const uint8_t *>(content.data()),
                          static_cast<uint32_t>(content.size()));
  if (name == "sd_data_base" || name == "nonce") qsee_sfs_rm(SFS_ANCHOR_NAME);
  return rc;
}

// The log cache since it was last cleared.
// Lines longer than 64 characters are cached in pieces of 64, each ended by a
// newline; the pieces are joined again here.
inline std::string log_cache() {
  char *text = tz_dump_log_cache();
  std::string s = text ? text : "";
  tz_free(text);
  std::string out;
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    if (nl == std::string::npos) nl = s.size();
    out += s.substr(start, nl - start);
    if (nl - start != 64 && nl < s.size()) out += '\n';
    start = nl + 1;
  }
  return out;
}

// Text form of the in-memory database: every record with its counts, in list order.
inline std::string tree() {
  std::string out;
  for (tam_record *t = dm_get_tam_list(); t; t = t->next) {
    out += "T " + std::string(t->name) + " #" + std::to_string(t->sp_count) + "\n";
    for (sp_record *s = t->sp_list; s; s = s->next) {
      out += " S " + std::string(s->name) + " aik=" + s->aik_name + " #" +
             std::to_string(s->sd_count) + "\n";
      for (sd_record *d = s->sd_list; d; d = d->next) {
        out += "  D " + std::string(d->name) + " #" + std::to_string(d->spcert_count) + "/" +
               std::to_string(d->ta_count) + (d->owner == s ? "" : " BAD-OWNER") + "\n";
        for (spcert_record *c = d->spcert_list; c; c = c->next)
          out += "   C " + std::string(c->name) + "\n";
        for (ta_record *a = d->ta_list; a; a = a->next)
          out += "   A " + std::string(a->name) + " v" + std::to_string(a->version) + "\n";
      }
    }
  }
  return out;
}

}  // namespace store_test

// A fresh device whose database is empty and whose store root is the data root.
class StoreFixture : public DeviceFixture {
 protected:
  void SetUp() override {
    DeviceFixture::SetUp();
    fts_set_root_path_to_data();
    dm_data_base_deinit();
    dm_data_base_init();  // no file yet: clears any hold left by an earlier test
    tz_clear_log_cache();
  }
  void TearDown() override {
    dm_data_base_deinit();
    fts_set_root_path_to_data();
    DeviceFixture::TearDown();
  }
  std::string raw(const std::string &name) const {
    return read_file(fs_path(std::string(FTS_DATA_ROOT) + "/" + name));
  }
  std::string raw_persist(const std::string &name) const {
    return read_file(fs_path(std::string(FTS_PERSIST_ROOT) + "/" + name));
  }
  bool raw_exists(const std::string &name) const {
    FILE *f = fopen(fs_path(std::string(FTS_DATA_ROOT) + "/" + name).c_str(), "rb");
    if (f) fclose(f);
    return f != nullptr;
  }
};
