// Time service: calendar values, leap years, the local-time conversion both
// ways, calibration into "basetime" with the elapsed whole seconds, and the
// platform clock with its failure.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <thread>

#include "host/faults.h"
#include "platform/tm.h"
#include "platform_test_util.h"

namespace {

// Checks the conversion between calendar fields and seconds since 1970, then the calibrated clock
// built on it. Local time is a fixed eight hours (28800 s) ahead of UTC, months run from 0, and
// records hold the year less 1900, which make_tm subtracts. The device tests go through the file
// "basetime": tm_callibrate_time stores the fields with the current uptime, and tm_get_time turns
// them back into seconds and adds the uptime elapsed since. Some tests rewrite that file or set
// host faults, which they clear again before ending.
qsee_tm make_tm(int year, int mon, int mday, int hour, int min, int sec) {
  qsee_tm t = {};
  t.tm_year = year - 1900;
  t.tm_mon = mon;
  t.tm_mday = mday;
  t.tm_hour = hour;
  t.tm_min = min;
  t.tm_sec = sec;
  return t;
}

TEST(TmCalendar, Leap) {
  // Centuries are leap years only when 400 divides them: 2000 is, 1900 and 2100 are not.
  struct { int year, leap; } cases[] = {{2000, 1}, {2024, 1}, {1900, 0}, {2100, 0}, {2023, 0}, {1996, 1}};
  for (auto c : cases) EXPECT_EQ(leap(c.year), c.leap) << c.year;
}

TEST(TmCalendar, GetDay) {
  EXPECT_EQ(get_day(1), 0);
  EXPECT_EQ(get_day(2), 365);
  // Days from the start of year 1 to the start of 1970: 1969 * 365 = 718685, plus 477 leap days
  // (492 - 19 + 4).
  EXPECT_EQ(get_day(1970), 719162);
}

TEST(TmCalendar, Mymktime) {
  // The arguments are local time, so 08:00 on the first day gives 0 and midnight gives -28800. The
  // last row is 2^31, one past what a signed 32-bit value can hold.
  struct { int y, mo, d, h, mi, s; int64_t expect; } cases[] = {
      {1970, 0, 1, 8, 0, 0, 0},
      {1970, 0, 1, 0, 0, 0, -28800},
      {2013, 2, 14, 13, 14, 0, 1363238040},
      {2000, 1, 29, 8, 0, 0, 951782400},     // 2000-02-29 00:00 UTC
      {2024, 11, 31, 23, 59, 59, 1735660799},  // 2024-12-31 15:59:59 UTC
      {2038, 0, 19, 11, 14, 8, 2147483648LL},
  };
  for (auto c : cases) EXPECT_EQ(mymktime(c.y, c.mo, c.d, c.h, c.mi, c.s), c.expect) << c.y << "-" << c.mo;
}

TEST(TmCalendar, MymktimeAgreesWithTheCLibraryAcrossYears) {
  for (int year = 1970; year <= 2400; year += 7) {
    for (int mon = 0; mon < 12; ++mon) {
      struct tm t = {};
      t.tm_year = year - 1900;
      t.tm_mon = mon;
      t.tm_mday = 28;
      // 05:00 UTC is 13:00 local, the hour passed to mymktime below. Day 28 exists in every month,
      // so no date rolls over.
      t.tm_hour = 5;
      int64_t utc = static_cast<int64_t>(timegm(&t));
      EXPECT_EQ(mymktime(year, mon, 28, 13, 0, 0), utc) << year << "-" << mon;
    }
  }
}

TEST(TmCalendar, MymktimeNeverIndexesOutsideTheMonthTable) {
  // A month outside 0-11 carries into the year.
  EXPECT_EQ(mymktime(2012, 14, 14, 13, 14, 0), mymktime(2013, 2, 14, 13, 14, 0));
  // Counting back from month 0 of 2014, -1 is December 2013 and -10 is March 2013, index 2.
  EXPECT_EQ(mymktime(2014, -10, 14, 13, 14, 0), mymktime(2013, 2, 14, 13, 14, 0));
}

TEST(TmCalendar, MylocaltimeValues) {
  struct { int64_t t; int year, mon, mday, hour, min, sec, wday; } cases[] = {
      {0, 70, 0, 1, 8, 0, 0, 4},  // a Thursday
      // Anything before 1970-01-01 00:00:00 local is that instant.
      {-28800, 70, 0, 1, 0, 0, 0, 4},
      {-28801, 70, 0, 1, 0, 0, 0, 4},
      {-1000000000, 70, 0, 1, 0, 0, 0, 4},
      {1363238040, 113, 2, 14, 13, 14, 0, 4},
  };
  for (auto c : cases) {
    qsee_tm t;
    ASSERT_NE(mylocaltime_r(c.t, &t), nullptr) << c.t;
    EXPECT_EQ(t.tm_year, c.year) << c.t;
    EXPECT_EQ(t.tm_mon, c.mon) << c.t;
    EXPECT_EQ(t.tm_mday, c.mday) << c.t;
    EXPECT_EQ(t.tm_hour, c.hour) << c.t;
    EXPECT_EQ(t.tm_min, c.min) << c.t;
    EXPECT_EQ(t.tm_sec, c.sec) << c.t;
    EXPECT_EQ(t.tm_wday, c.wday) << c.t;
    EXPECT_EQ(t.tm_isdst, 0) << c.t;
  }
  EXPECT_EQ(mylocaltime_r(0, nullptr), nullptr);
}

TEST(TmCalendar, RoundTripKeepsEveryRecord) {
  // The rows sit on both edges of a leap day and of a year end, and on March 1 of 2100, a year
  // without a February 29. The first local midnight of 1970 is the earliest instant that can
  // survive the trip, since earlier ones are clamped to it.
  struct { int y, mo, d, h, mi, s; } cases[] = {
      {2024, 1, 29, 0, 0, 0}, {2024, 1, 29, 23, 59, 59}, {2000, 1, 29, 12, 0, 0}, {2023, 11, 31, 23, 59, 59},
      {2024, 11, 31, 0, 0, 0}, {1970, 0, 1, 0, 0, 0}, {2100, 2, 1, 7, 8, 9}, {9999, 11, 31, 23, 59, 59},
  };
  for (auto c : cases) {
    int64_t t = mymktime(c.y, c.mo, c.d, c.h, c.mi, c.s);
    qsee_tm r;
    ASSERT_NE(mylocaltime_r(t, &r), nullptr);
    EXPECT_EQ(r.tm_year + 1900, c.y);
    EXPECT_EQ(r.tm_mon, c.mo);
    EXPECT_EQ(r.tm_mday, c.d);
    EXPECT_EQ(r.tm_hour, c.h);
    EXPECT_EQ(r.tm_min, c.mi);
    EXPECT_EQ(r.tm_sec, c.s);
    EXPECT_EQ(mymktime(r.tm_year + 1900, r.tm_mon, r.tm_mday, r.tm_hour, r.tm_min, r.tm_sec), t);
  }
}

TEST(TmCalendar, WeekdaysMatchTheCLibrary) {
  // A step of 37 days moves the weekday by two, and the extra 3601 seconds shift the time of day,
  // so the samples do not stay on one weekday or hour.
  for (int64_t t = 0; t < 4000000000LL; t += 86400 * 37 + 3601) {
    qsee_tm r;
    mylocaltime_r(t, &r);
    // Adding the eight hours first makes gmtime_r, which knows only UTC, produce the local fields.
    time_t local = static_cast<time_t>(t + 28800);
    struct tm g;
    gmtime_r(&local, &g);
    ASSERT_EQ(r.tm_wday, g.tm_wday) << t;
    ASSERT_EQ(r.tm_yday, g.tm_yday) << t;
    ASSERT_EQ(r.tm_mday, g.tm_mday) << t;
  }
}

TEST(TmCalendar, SelfTest) { EXPECT_EQ(time_utils_test(), 0); }

class TmDevice : public PlatformDevice {};

TEST_F(TmDevice, CalibrationWritesTheTimeBase) {
  qsee_tm t = make_tm(2024, 1, 29, 10, 20, 30);
  ASSERT_EQ(tm_callibrate_time(&t), 0);
  // The buffer is larger than the record, so a record longer than 64 bytes would show up in len.
  uint8_t buf[128];
  uint32_t len = sizeof buf;
  ASSERT_EQ(fts_read_file("basetime", buf, &len), 0);
  ASSERT_EQ(len, 64u);
  // The order in the file is seconds, minutes, hours, day, month, year less 1900 (2024 gives 124),
  // as 32-bit little-endian values from offset 8.
  const int32_t fields[6] = {30, 20, 10, 29, 1, 124};
  for (int i = 0; i < 6; ++i) {
    int32_t v = static_cast<int32_t>(buf[8 + 4 * i] | buf[9 + 4 * i] << 8 | buf[10 + 4 * i] << 16 |
                                     static_cast<uint32_t>(buf[11 + 4 * i]) << 24);
    EXPECT_EQ(v, fields[i]) << i;
  }
  uint64_t stored = 0;
  // Bytes 0 to 7 hold the uptime with the lowest byte first, so the loop runs from byte 7 down.
  for (int i = 7; i >= 0; --i) stored = (stored << 8) | buf[i];
  EXPECT_LE(stored, tz_get_uptime());
  for (int i = 32; i < 64; ++i) EXPECT_EQ(buf[i], 0) << i;
}

TEST_F(TmDevice, CalibratedTimePlusElapsedWholeSeconds) {
  qsee_tm t = make_tm(2024, 1, 29, 10, 20, 30);
  const int64_t base = mymktime(2024, 1, 29, 10, 20, 30);
  uint64_t before = tz_get_uptime();
  ASSERT_EQ(tm_callibrate_time(&t), 0);
  int64_t now = tm_get_time();
  uint64_t after = tz_get_uptime();
  EXPECT_GE(now, base);
  // The two uptime readings enclose both calls, so their difference in milliseconds bounds the
  // elapsed time; one more second is allowed as slack.
  EXPECT_LE(now, base + static_cast<int64_t>((after - before) / 1000) + 1);
  // Elapsed milliseconds count in whole seconds only.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  int64_t later = tm_get_time();
  EXPECT_GE(later, base + 1);
  EXPECT_LE(later, base + 2);
}

TEST_F(TmDevice, StoredUptimeDecidesTheElapsedSeconds) {
  // A base whose uptime lies 999 ms in the past adds nothing (or one second
  // when a millisecond passes before the read).
  qsee_tm t = make_tm(2013, 2, 14, 13, 14, 0);
  ASSERT_EQ(tm_callibrate_time(&t), 0);
  uint8_t buf[64];
  uint32_t len = sizeof buf;
  ASSERT_EQ(fts_read_file("basetime", buf, &len), 0);
  uint64_t up = tz_get_uptime();
  // The subtraction below is unsigned and would wrap for an uptime under 999. With 400 ms the
  // sleep is 610 ms, which leaves stored at about 11.
  if (up < 1000) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1000 - up + 10));
    up = tz_get_uptime();
  }
  uint64_t stored = up - 999;
  // Only the uptime bytes are replaced; the calendar fields stay as the calibration wrote them.
  for (int i = 0; i < 8; ++i) buf[i] = static_cast<uint8_t>(stored >> (8 * i));
  ASSERT_EQ(fts_write_file("basetime", buf, 64), 0);
  int64_t got = tm_get_time();
  EXPECT_GE(got, 1363238040);
  EXPECT_LE(got, 1363238040 + 1);
  // A base from after the current uptime (the device restarted) is unavailable.
  stored = tz_get_uptime() + 100000;
  for (int i = 0; i < 8; ++i) buf[i] = static_cast<uint8_t>(stored >> (8 * i));
  ASSERT_EQ(fts_write_file("basetime", buf, 64), 0);
  EXPECT_EQ(tm_get_time(), 0);
}

TEST_F(TmDevice, MissingOrShortOrIllegalBaseIsUnavailable) {
  EXPECT_EQ(tm_get_time(), 0);
  EXPECT_TRUE(logged("fts read file  basetime failed"));
  uint8_t buf[64] = {};
  ASSERT_EQ(fts_write_file("basetime", buf, 63), 0);
  EXPECT_EQ(tm_get_time(), 0);
  // Offset 24 is the month, 20 the day and 28 the year. Day 1 and year 2024 are valid, so the
  // month alone makes this full-length record illegal.
  buf[24] = 12;  // month 12 does not exist
  buf[20] = 1;
  buf[28] = 124;
  ASSERT_EQ(fts_write_file("basetime", buf, 64), 0);
  EXPECT_EQ(tm_get_time(), 0);
}

TEST_F(TmDevice, CalibrationRefusesFieldsOutOfRange) {
  // Each row breaks a single field; {2023, 1, 29} is February 29 in a year that has none.
  struct { int y, mo, d, h, mi, s; } cases[] = {
      {2024, 12, 1, 0, 0, 0}, {2024, -1, 1, 0, 0, 0}, {2023, 1, 29, 0, 0, 0}, {2024, 0, 0, 0, 0, 0},
      {2024, 0, 32, 0, 0, 0}, {2024, 0, 1, 24, 0, 0}, {2024, 0, 1, 0, 60, 0}, {2024, 0, 1, 0, 0, 61},
      {1969, 0, 1, 0, 0, 0},
  };
  for (auto c : cases) {
    qsee_tm t = make_tm(c.y, c.mo, c.d, c.h, c.mi, c.s);
    EXPECT_EQ(tm_callibrate_time(&t), -1) << c.y << "-" << c.mo << "-" << c.d;
  }
  EXPECT_EQ(tm_callibrate_time(nullptr), -1);
  // A refused calibration must not leave a file behind, not even a partial one.
  EXPECT_EQ(fts_get_file_size("basetime"), 0u);
}

TEST_F(TmDevice, CalibrationFailsWhenTheFileCannotBeWritten) {
  qsee_tm t = make_tm(2024, 1, 29, 10, 20, 30);
  host_fault_write_budget(30);
  // A failed EXPECT does not leave the test, so the budget is still reset on the next line.
  EXPECT_EQ(tm_callibrate_time(&t), -1);
  host_fault_write_budget(-1);
}

TEST_F(TmDevice, InterruptedCalibrationKeepsThePreviousBase) {
  qsee_tm first = make_tm(2024, 1, 29, 10, 20, 30);
  ASSERT_EQ(tm_callibrate_time(&first), 0);
  uint8_t before[64];
  uint32_t before_len = sizeof before;
  ASSERT_EQ(fts_read_file("basetime", before, &before_len), 0);
  // A second calibration stopped at every byte of its record: the first base
  // stays whole, never an empty file.
  qsee_tm second = make_tm(2025, 6, 1, 8, 0, 0);
  // The 64 bytes of the record plus 52 more make 116, so the largest budget tried, 115, is one
  // byte short and each of these calibrations has to fail.
  for (long budget = 0; budget < 52 + 64; ++budget) {
    host_fault_write_budget(budget);
    EXPECT_EQ(tm_callibrate_time(&second), -1) << budget;
    host_fault_write_budget(-1);
    uint8_t now[64];
    uint32_t len = sizeof now;
    ASSERT_EQ(fts_read_file("basetime", now, &len), 0) << budget;
    ASSERT_EQ(len, 64u) << budget;
    EXPECT_EQ(0, std::memcmp(now, before, 64)) << budget;
  }
}

TEST_F(TmDevice, SystemTimeAndTrustedNow) {
  qsee_tm t;
  ASSERT_EQ(tz_time_getsystime(&t), 0);
  int64_t host_now = static_cast<int64_t>(::time(nullptr));
  int64_t now = tm_trusted_now();
  EXPECT_GE(now, host_now - 2);
  EXPECT_LE(now, host_now + 2);
  // The record holds UTC but mymktime reads it as local time and comes out 28800 too low, so that
  // is added back.
  int64_t from_record = mymktime(t.tm_year + 1900, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec) + 28800;
  EXPECT_LE(now - from_record, 1);  // the platform record is UTC
  EXPECT_GE(now - from_record, 0);
  EXPECT_EQ(tm_show_current_time(), 0);
}

size_t count_of(const std::string &text, const std::string &part) {
  size_t n = 0;
  // The search resumes one character after the last match, so overlapping matches count too: "aa"
  // is found twice in "aaa".
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST_F(TmDevice, UnreadableClockFails) {
  host_fault_clock(true);
  qsee_tm t;
  EXPECT_EQ(tz_time_getsystime(&t), -1);
  EXPECT_TRUE(logged("get system time from qsee api failed"));
  // Without this the lines logged by the direct call above would be counted along with those of
  // tm_trusted_now.
  tz_clear_log_cache();
  EXPECT_EQ(tm_trusted_now(), -1);
  // Logged once, where the platform call failed.
  EXPECT_EQ(count_of(log_cache(), "\n"), 1u) << log_cache();
  EXPECT_EQ(count_of(log_cache(), "[ERR]tz_time_getsystime:"), 1u) << log_cache();
  tm_show_current_time();  // answers what logging the failure answered
  EXPECT_TRUE(logged("get system time failed"));
  // The fault is lifted before the last check, which shows that a failed read does not stick.
  host_fault_clock(false);
  EXPECT_GT(tm_trusted_now(), 0);
}

}  // namespace
