// Test helpers of the platform tests: a device fixture that also selects the
// data root and empties the log cache, and the log cache's text.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "device_fixture.h"
#include "platform/fts.h"
#include "platform/tz_log.h"
#include "platform/tz_mem.h"

inline std::string log_cache() {
  char *text = tz_dump_log_cache();
  std::string s = text ? text : "";
  tz_free(text);
  return s;
}

class PlatformDevice : public DeviceFixture {
 protected:
  void SetUp() override {
    DeviceFixture::SetUp();
    fts_set_root_path_to_data();
    tz_clear_log_cache();
  }
  void TearDown() override {
    fts_set_root_path_to_data();
    DeviceFixture::TearDown();
  }
  bool logged(const std::string &text) const { return log_cache().find(text) != std::string::npos; }
  std::string data_file(const std::string &name) const { return fs_path(std::string(FTS_DATA_ROOT) + "/" + name); }
  std::string persist_file(const std::string &name) const {
    return fs_path(std::string(FTS_PERSIST_ROOT) + "/" + name);
  }
};

inline std::string bytes(const std::vector<uint8_t> &v) { return std::string(v.begin(), v.end()); }
