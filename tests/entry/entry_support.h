// Shared by the entry tests: a fresh device with the TA started on it, and
// one-call delivery of a command through the runtime.
#pragma once
#include <string>

#include "device_fixture.h"
#include "host/runtime.h"
#include "platform/tz_log.h"
#include "platform/tz_mem.h"

class EntryTest : public DeviceFixture {
 protected:
  void SetUp() override {
    DeviceFixture::SetUp();
    std::string err;
    ASSERT_EQ(host_runtime_start(&err), 0) << err;
    mark_log();
  }
  host_result deliver(const host_command &cmd) {
    host_result r;
    std::string err;
    EXPECT_EQ(host_runtime_deliver(cmd, &r, &err), 0) << err;
    return r;
  }
  host_result send(const std::string &request, uint32_t id = 0, uint32_t length = 0, uint32_t heap = 0) {
    host_command c;
    c.request = request;
    c.id = id;
    c.length = length;
    c.heap = heap;
    return deliver(c);
  }
  static std::string cache_text() {
    char *c = tz_dump_log_cache();
    std::string s = c ? c : "";
    tz_free(c);
    return s;
  }
};
