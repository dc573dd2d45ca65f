// The query and maintenance messages where the TA's own view shows more than
// its answers do: the calibrated time as a later run of the same boot reads
// it (and as a restarted device reads it), and the TA information of TAs that
// the store's own operations installed.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "handler_test_util.h"
#include "host/device.h"
#include "platform/tm.h"
#include "store/db.h"

namespace {

using handler_test::HandlerTest;

void sleep_ms(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

class QueryMessagesTest : public HandlerTest {};

TEST_F(QueryMessagesTest, CalibrationReadsAsMidnightPlusTheUptimeOfTheSameBoot) {
  sleep_ms(200);  // calibrated well after the boot, so that a new boot reads as one
  host_result r = send(
      R"({"CalibrateSafetyTimeRequest": {"year": 2026, "month": 0, "day": 1, "hour": 0, "minute": 0, "second": 0}})");
  ASSERT_EQ(r.response, R"({"CalibrateSafetyTimeResponse": {"status": "pass"}})");
  const int64_t midnight = 1767196800;  // 2026-01-01 00:00:00 at UTC+8
  ASSERT_EQ(mymktime(2026, 0, 1, 0, 0, 0), midnight);

  // A later run: the device is opened again, and its uptime has gone on.
  host_device_close();
  sleep_ms(1100);
  ASSERT_EQ(host_device_open(device_dir().c_str()), 0);
  int64_t now = tm_get_time();
  EXPECT_GE(now, midnight + 1);
  EXPECT_LE(now, midnight + 5);

  // After a new boot the stored base lies ahead of the uptime: unavailable.
  ASSERT_EQ(host_boot_start(device_dir().c_str()), 0);
  tz_clear_log_cache();
  EXPECT_EQ(tm_get_time(), 0);
  EXPECT_TRUE(otrp_test::logged("time base older than the device start"));
}

TEST_F(QueryMessagesTest, TaInformationFindsTasInstalledInAnySdOfTheSp) {
  static const uint8_t kImage[] = {1, 2, 3, 4};
  ASSERT_EQ(dm_creatSD("sd_1", "sp", "tam_1"), 0);
  ASSERT_EQ(dm_creatSD("sd_2", "sp", "tam_1"), 0);
  ASSERT_EQ(dm_install_ta(kImage, sizeof kImage, "ta_2", 1, "sd_2", "sp", "tam_1"), 0);
  ASSERT_EQ(dm_creatSD("sd_3", "sp_b", "tam_2"), 0);
  ASSERT_EQ(dm_install_ta(kImage, sizeof kImage, "ta_3", 1, "sd_3", "sp_b", "tam_2"), 0);
  struct Case {
    const char *request, *response;
  } cases[] = {
      {R"({"GetTAInformationRequest": {"ver": "1.0", "taid": "ta_2", "spid": "sp"}})",
       R"({"GetTAInformationResponse": {"sdid": "sd_2", "spid": "sp", "taid": "ta_2", "ver": "1.0"}})"},
      {R"({"GetTAInformationRequest": {"ver": "1.0", "taid": "ta_3", "spid": "sp_b"}})",
       R"({"GetTAInformationResponse": {"sdid": "sd_3", "spid": "sp_b", "taid": "ta_3", "ver": "1.0"}})"},
      {R"({"GetTAInformationRequest": {"ver": "1.0", "taid": "ta_3", "spid": "sp"}})",
       R"({"GetTAInformationResponse": {"spid": "sp", "taid": "ta_3", "ver": "1.0"}})"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.request);
    tz_clear_log_cache();
    host_result r = send(c.request);
    EXPECT_EQ(r.response, c.response);
    EXPECT_TRUE(otrp_test::logged("[ERR]dm_get_sdid:"));
    EXPECT_TRUE(otrp_test::logged(" enter"));
  }
}

}  // namespace
