// The device's boot: init records it in DIR/boot, the uptime counts from it
// across closing and opening the device again, a new boot starts the uptime
// from zero, and a device without a record (laid out by an older build) gets
// one when it is opened.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "device_fixture.h"
#include "host/device.h"
#include "qsee/qsee_time.h"

namespace {

// Checks that the uptime comes from the boot record kept in the device directory and not from the
// moment the device was opened. The cases leave, replace, delete or spoil that record, open the
// device again and compare qsee_get_uptime with the time they slept. The record has to be changed
// before host_device_open, which is where it is read.
void sleep_ms(long ms) {
  // tv_nsec must stay below one second, so 300 ms becomes 0 s and 300000000 ns.
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

void write_text(const std::string &path, const std::string &text) {
  FILE *f = std::fopen(path.c_str(), "w");
  // A fatal assertion returns from this helper only, so the calling test goes on after it.
  ASSERT_NE(f, nullptr);
  std::fputs(text.c_str(), f);
  std::fclose(f);
}

class BootClock : public DeviceFixture {};

TEST_F(BootClock, InitRecordsTheBootInMilliseconds) {
  std::string text = read_file(device_dir() + "/boot");
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  unsigned long long boot = std::stoull(text);
  unsigned long long now = static_cast<unsigned long long>(std::time(nullptr)) * 1000ULL;
  // time() drops the fraction of a second: a boot at 10.9 s is recorded as 10900 while now is
  // 10000, hence the extra 1000.
  EXPECT_LE(boot, now + 1000);
  EXPECT_GE(boot + 120000, now) << "recorded within the last two minutes";
}

TEST_F(BootClock, UptimeGoesOnAcrossOpens) {
  sleep_ms(300);
  host_device_close();
  ASSERT_EQ(host_device_open(device_dir().c_str()), 0);
  EXPECT_GE(qsee_get_uptime(), 300u) << "the uptime counts from init, not from this open";
  EXPECT_LT(qsee_get_uptime(), 60000u);
}

TEST_F(BootClock, ANewBootStartsFromZero) {
  sleep_ms(300);
  ASSERT_GE(qsee_get_uptime(), 300u);
  std::string before = read_file(device_dir() + "/boot");
  ASSERT_EQ(host_boot_start(device_dir().c_str()), 0);
  // The old boot is already at least 300 ms old, so a smaller value can only come from a new
  // start.
  EXPECT_LT(qsee_get_uptime(), 300u);
  EXPECT_NE(read_file(device_dir() + "/boot"), before);
  host_device_close();
  ASSERT_EQ(host_device_open(device_dir().c_str()), 0);
  EXPECT_LT(qsee_get_uptime(), 300u) << "the new boot is what open reads";
}

TEST_F(BootClock, ARecordInTheFutureReadsAsZero) {
  host_device_close();
  // One hour ahead: a plain unsigned subtraction would wrap to a huge uptime where 0 is expected.
  unsigned long long later = (static_cast<unsigned long long>(std::time(nullptr)) + 3600) * 1000ULL;
  write_text(device_dir() + "/boot", std::to_string(later) + "\n");
  ASSERT_EQ(host_device_open(device_dir().c_str()), 0);
  EXPECT_EQ(qsee_get_uptime(), 0u);
}

TEST_F(BootClock, AMissingRecordStartsABootAndABadOneRefusesTheDevice) {
  host_device_close();
  ASSERT_EQ(::unlink((device_dir() + "/boot").c_str()), 0);
  ASSERT_EQ(host_device_open(device_dir().c_str()), 0);
  EXPECT_FALSE(read_file(device_dir() + "/boot").empty());
  EXPECT_LT(qsee_get_uptime(), 60000u);
  host_device_close();
  // Only digits are accepted. The C library's number parsing would take "-5" and " 7", so these
  // two show that the check is stricter than that.
  for (const char *bad : {"", "12x\n", "-\n", "-5\n", " 7\n"}) {
    write_text(device_dir() + "/boot", bad);
    EXPECT_NE(host_device_open(device_dir().c_str()), 0) << '"' << bad << '"';
  }
  write_text(device_dir() + "/boot", "1\n");
  ASSERT_EQ(host_device_open(device_dir().c_str()), 0);
}

}  // namespace
