// Device directories: init lays a device out and refuses to make a second one
// in the same place; open accepts only a device; the platform log follows the
// open device.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "device_fixture.h"
#include "host/device.h"
#include "host/log.h"
#include "qsee/qsee_log.h"

namespace {
// Exercises creating, opening, switching and closing device directories, each test inside its own
// temporary root. A device must be laid out by host_device_init before host_device_open takes it,
// and at most one is open at a time, which host_device_dir reports. The log tests write through
// qsee_log and then read the files back from the device directories, so they show which device
// received each line.
bool is_dir(const std::string &p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

class DeviceDirs : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X's, so the template has to be a writable array.
    char tmpl[] = "/tmp/quorlan-devtest-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    // A test stopped by a fatal assertion may leave its device open, so it is closed before its
    // directory goes.
    host_device_close();
    remove_tree(root_);
  }
  std::string root_;
};

TEST_F(DeviceDirs, InitLaysOutTheDevice) {
  std::string dev = root_ + "/a/b/dev";  // parents are made as needed
  ASSERT_EQ(host_device_init(dev.c_str(), "0123456789abcdef"), 0);
  for (const char *sub : {"/fs", "/sfs", "/fs/data/vendor/otrp", "/fs/mnt/vendor/persist/data/otrp"})
    EXPECT_TRUE(is_dir(dev + sub)) << sub;
  EXPECT_NE(host_device_init(dev.c_str(), nullptr), 0) << "a device is there already";
}

TEST_F(DeviceDirs, InitRefusesBadInput) {
  EXPECT_NE(host_device_init(nullptr, nullptr), 0);
  EXPECT_NE(host_device_init("", nullptr), 0);
  // In turn: too short, a non-hex last digit, 17 digits and empty. An empty serial is an error,
  // while a null one is accepted by other tests here.
  for (const char *serial : {"0123", "0123456789abcdeg", "0123456789abcdef0", ""})
    EXPECT_NE(host_device_init((root_ + "/s").c_str(), serial), 0) << serial;
  EXPECT_FALSE(is_dir(root_ + "/s/fs")) << "nothing made for a bad serial";
  std::string file = root_ + "/file";
  FILE *f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_NE(host_device_init(file.c_str(), nullptr), 0);
}

TEST_F(DeviceDirs, OpenAcceptsOnlyADevice) {
  EXPECT_NE(host_device_open(root_.c_str()), 0);
  EXPECT_NE(host_device_open((root_ + "/missing").c_str()), 0);
  EXPECT_NE(host_device_open(nullptr), 0);
  EXPECT_EQ(host_device_dir(), "");
  std::string dev = root_ + "/dev";
  ASSERT_EQ(host_device_init(dev.c_str(), nullptr), 0);
  ASSERT_EQ(host_device_open(dev.c_str()), 0);
  char real[PATH_MAX];
  // The device directory is reported with links resolved, so the expected value must be resolved
  // as well.
  ASSERT_NE(realpath(dev.c_str(), real), nullptr);
  EXPECT_EQ(host_device_dir(), real);
  host_device_close();
  EXPECT_EQ(host_device_dir(), "");
}

TEST_F(DeviceDirs, PlatformLogFollowsTheOpenDevice) {
  std::string a = root_ + "/a", b = root_ + "/b";
  ASSERT_EQ(host_device_init(a.c_str(), nullptr), 0);
  ASSERT_EQ(host_device_init(b.c_str(), nullptr), 0);
  // 0x19 is 16 + 8 + 1, so priorities 1, 8 and 16 are written and 2 is dropped.
  qsee_log_set_mask(0x19);
  ASSERT_EQ(host_device_open(a.c_str()), 0);
  qsee_log(8, "to a %d", 1);
  qsee_log(2, "priority 2 is not enabled by 0x19");
  qsee_log(1, "two\nlines become one\n");
  // Opening b while a is still open moves the log over without a close in between.
  ASSERT_EQ(host_device_open(b.c_str()), 0);
  qsee_log(16, "to %s", "b");
  host_device_close();
  qsee_log(8, "no device: dropped");
  // The inner newline became a space, and the trailing one did not produce an empty line.
  EXPECT_EQ(read_file(a + "/qsee.log"), "to a 1\ntwo lines become one\n");
  EXPECT_EQ(read_file(b + "/qsee.log"), "to b\n");
  qsee_log_set_mask(0xffffffffu);
}

// The log is its owner's only whatever the umask, and capped with one
// predecessor: the newest lines are in qsee.log, the ones before in qsee.log.1.
TEST_F(DeviceDirs, PlatformLogIsOwnerOnlyAndCappedWithOnePredecessor) {
  std::string dev = root_ + "/dev";
  ASSERT_EQ(host_device_init(dev.c_str(), nullptr), 0);
  ASSERT_EQ(host_device_open(dev.c_str()), 0);
  // With no umask to help, the 0600 expected below can only come from the mode the log itself
  // sets.
  mode_t old_mask = umask(0);
  host_log_set_max_bytes(100);
  for (int i = 0; i < 25; ++i) qsee_log(8, "line %02d of twenty", i);  // 17 bytes each
  host_device_close();
  host_log_set_max_bytes(0);
  umask(old_mask);
  const std::string log = dev + "/qsee.log";
  // Five lines make 85 bytes: a sixth would pass 100.
  EXPECT_EQ(read_file(log), "line 20 of twenty\nline 21 of twenty\nline 22 of twenty\n"
                            "line 23 of twenty\nline 24 of twenty\n");
  EXPECT_EQ(read_file(log + ".1"), "line 15 of twenty\nline 16 of twenty\nline 17 of twenty\n"
                                   "line 18 of twenty\nline 19 of twenty\n");
  struct stat none;
  EXPECT_NE(stat((log + ".2").c_str(), &none), 0);
  for (const std::string &f : {log, log + ".1"}) {
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
}
}  // namespace
