// Host secure file system (DIR/sfs/: listing in 72-byte entries, removal of
// plain names only) and clocks (UTC system time, uptime, the clock fault).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "device_fixture.h"
#include "host/faults.h"
#include "qsee/qsee_sfs.h"
#include "qsee/qsee_time.h"

namespace {

// Checks the secure file system calls against files placed directly in the sfs directory, and the
// clock calls against the host's own clock. The listing is allocated by the callee and has to go
// back through qsee_sfs_clean_file_list. Time is checked by bracketing or by differences, so the
// tests don't depend on the date or on the speed of the machine.
class HostSfs : public DeviceFixture {
 protected:
  void put(const std::string &name, const std::string &content = "x") {
    std::ofstream(device_dir() + "/sfs/" + name) << content;
  }
};

TEST_F(HostSfs, ListsRegularFilesInNameOrder) {
  put("b", "12345");
  put("a");
  put(std::string(63, 'n'));
  // 63 characters and the terminator still fit, 64 don't; such a file is left out of the list
  // without making the call fail.
  put(std::string(64, 'l'));  // does not fit an entry
  std::filesystem::create_directory(device_dir() + "/sfs/dir");
  qsee_sfs_file_entry *list = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(qsee_sfs_get_file_list(&list, &count), 0);
  ASSERT_EQ(count, 3u);
  EXPECT_STREQ(list[0].name, "a");
  EXPECT_STREQ(list[1].name, "b");
  EXPECT_EQ(list[1].size, 5u);
  EXPECT_EQ(std::string(list[2].name), std::string(63, 'n'));
  EXPECT_EQ(reinterpret_cast<char *>(&list[1]) - reinterpret_cast<char *>(&list[0]), 72);
  qsee_sfs_clean_file_list(list);
}

TEST_F(HostSfs, RemovesPlainNamesOnly) {
  put("a");
  std::ofstream(device_dir() + "/outside") << "keep";
  // "../outside" names a file that exists, so its refusal is not just a failed lookup; the
  // contents are checked at the end.
  for (const char *bad : {"", ".", "..", "../outside", "x/y"}) EXPECT_NE(qsee_sfs_rm(bad), 0) << bad;
  EXPECT_NE(qsee_sfs_rm(nullptr), 0);
  EXPECT_NE(qsee_sfs_rm("missing"), 0);
  EXPECT_EQ(qsee_sfs_rm("a"), 0);
  struct stat st;
  EXPECT_NE(::stat((device_dir() + "/sfs/a").c_str(), &st), 0);
  EXPECT_EQ(read_file(device_dir() + "/outside"), "keep");
}

TEST_F(HostSfs, EmptyAndMissing) {
  qsee_sfs_file_entry *list = nullptr;
  // Starting at 9 shows that the call itself stores the zero.
  uint32_t count = 9;
  EXPECT_EQ(qsee_sfs_get_file_list(&list, &count), 0);
  EXPECT_EQ(count, 0u);
  qsee_sfs_clean_file_list(list);
  std::filesystem::remove_all(device_dir() + "/sfs");
  // A missing directory is an error, unlike an empty one.
  EXPECT_NE(qsee_sfs_get_file_list(&list, &count), 0);
  EXPECT_EQ(qsee_sfs_get_file_list(nullptr, &count), 1);
}

class HostTime : public DeviceFixture {};

TEST_F(HostTime, SystemTimeIsUtcFromTheHostClock) {
  qsee_tm t;
  time_t before = ::time(nullptr);
  ASSERT_EQ(time_getsystime(&t), 0);
  time_t after = ::time(nullptr);
  struct tm g = {};
  g.tm_year = t.tm_year;
  g.tm_mon = t.tm_mon;
  g.tm_mday = t.tm_mday;
  g.tm_hour = t.tm_hour;
  g.tm_min = t.tm_min;
  g.tm_sec = t.tm_sec;
  // timegm reads the fields as UTC, so a local time would land outside the bracket wherever the
  // zone has an offset.
  time_t back = timegm(&g);
  EXPECT_GE(back, before);
  EXPECT_LE(back, after);
  EXPECT_EQ(t.tm_gmtoff, 0);
  host_fault_clock(true);
  EXPECT_NE(time_getsystime(&t), 0);
  // The fault stays until cleared; it is lifted first so that the next failure is due to the null
  // pointer alone.
  host_fault_clock(false);
  EXPECT_NE(time_getsystime(nullptr), 0);
}

TEST_F(HostTime, UptimeCountsMillisecondsForward) {
  uint64_t a = qsee_get_uptime();
  struct timespec ts = {0, 20 * 1000 * 1000};
  nanosleep(&ts, nullptr);
  uint64_t b = qsee_get_uptime();
  // Counting in seconds would give a difference of about 0, and nanoseconds about 20 million,
  // beyond the upper bound.
  EXPECT_GE(b - a, 20u);
  EXPECT_LT(b - a, 60000u);
}

}  // namespace
