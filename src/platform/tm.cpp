// Time service: calendar arithmetic in the fixed zone UTC+8, the calibrated
// trusted time kept in "basetime" (uptime at calibration plus the calibrated
// local date and time), and the platform clock against which certificate
// validity is judged.
#include <cstring>

#include "platform/fts.h"
#include "platform/tm.h"
#include "platform/tz_log.h"
#include "platform/tz_mem.h"
#include "qsee/qsee_heap.h"
#include "qsee/qsee_time.h"

namespace {

const int64_t time_difference = 28800;
// Seconds from 0001-01-01 to 1970-01-01.
const int64_t kEpochFromYearOne = 62135596800LL;
// The latest instant the calendar handles: 9999-12-31 23:59:59 local time.
const int64_t kLastSecond = 253402300799LL - time_difference;
const char kBaseTime[] = "basetime";
const uint32_t kBaseTimeLen = 64;

const int kCumDays[2][12] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335},
};
const int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

int month_days(int32_t year, int32_t mon) { return kMonthDays[mon] + (mon == 1 && leap(year) ? 1 : 0); }

// The calendar fields of a record (years since 1900): in range and a real date
// of the years 1970 to 9999.
bool fields_valid(int32_t year1900, int32_t mon, int32_t mday, int32_t hour, int32_t min, int32_t sec) {
  if (year1900 < 70 || year1900 > 9999 - 1900) return false;
  if (mon < 0 || mon > 11) return false;
  if (mday < 1 || mday > month_days(year1900 + 1900, mon)) return false;
  return hour >= 0 && hour <= 23 && min >= 0 && min <= 59 && sec >= 0 && sec <= 60;
}

void put_le(uint8_t *p, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t get_le(const uint8_t *p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

int32_t get_i32(const uint8_t *p) { return static_cast<int32_t>(static_cast<uint32_t>(get_le(p, 4))); }

}  // namespace

int leap(int32_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0 ? 1 : 0; }

int64_t get_day(int32_t year) {
  int64_t y = static_cast<int64_t>(year) - 1;
  return 365 * y + y / 4 - y / 100 + y / 400;
}

int64_t mymktime(int32_t year, int32_t mon, int32_t day, int32_t hour, int32_t min, int32_t sec) {
  // A month outside 0-11 carries into the year, so that the table is never
  // indexed outside its rows.
  int64_t y = year + mon / 12;
  int32_t m = mon % 12;
  if (m < 0) {
    m += 12;
    --y;
  }
  int32_t yy = static_cast<int32_t>(y);
  int64_t days = get_day(yy) + kCumDays[leap(yy)][m] + day - 1;
  return days * 86400 + static_cast<int64_t>(hour) * 3600 + static_cast<int64_t>(min) * 60 + sec -
         time_difference - kEpochFromYearOne;
}

qsee_tm *mylocaltime_r(int64_t t, qsee_tm *out) {
  if (!out) return nullptr;
  if (t < -time_difference) t = -time_difference;
  if (t > kLastSecond) t = kLastSecond;
  int64_t local = t + time_difference;
  int64_t days = local / 86400;
  int64_t rem = local % 86400;
  std::memset(out, 0, sizeof *out);
  out->tm_hour = static_cast<int32_t>(rem / 3600);
  out->tm_min = static_cast<int32_t>(rem % 3600 / 60);
  out->tm_sec = static_cast<int32_t>(rem % 60);
  out->tm_wday = static_cast<int32_t>((days + 4) % 7);
  int32_t year = 1970;
  for (;;) {
    int64_t in_year = 365 + leap(year);
    if (days < in_year) break;
    days -= in_year;
    ++year;
  }
  out->tm_yday = static_cast<int32_t>(days);
  int32_t mon = 0;
  while (mon < 11 && days >= month_days(year, mon)) {
    days -= month_days(year, mon);
    ++mon;
  }
  out->tm_year = year - 1900;
  out->tm_mon = mon;
  out->tm_mday = static_cast<int32_t>(days) + 1;
  out->tm_isdst = 0;
  out->tm_gmtoff = time_difference;
  out->tm_zone = nullptr;
  return out;
}

uint64_t tz_get_uptime(void) { return qsee_get_uptime(); }

int tm_callibrate_time(const qsee_tm *tm) {
  if (!tm) return -1;
  if (!fields_valid(tm->tm_year, tm->tm_mon, tm->tm_mday, tm->tm_hour, tm->tm_min, tm->tm_sec)) {
    TZ_ERR("time field out of range");
    return -1;
  }
  // The uptime, then the calibrated local date and time; the rest of the
  // record is stored as zeros.
  uint8_t base[kBaseTimeLen] = {};
  put_le(base, tz_get_uptime(), 8);
  const int32_t fields[6] = {tm->tm_sec, tm->tm_min, tm->tm_hour, tm->tm_mday, tm->tm_mon, tm->tm_year};
  for (int i = 0; i < 6; ++i) put_le(base + 8 + 4 * i, static_cast<uint32_t>(fields[i]), 4);
  // One whole-file replacement: a calibration cut short by a crash leaves the
  // previous time base, never an empty or half-written one.
  return fts_write_file(kBaseTime, base, sizeof base) == 0 ? 0 : -1;
}

int64_t tm_get_time(void) {
  uint8_t *buf = static_cast<uint8_t *>(tz_malloc(kBaseTimeLen));
  if (!buf) {
    TZ_ERR("malloc faied");
    return 0;
  }
  uint32_t len = kBaseTimeLen;
  if (fts_read_file(kBaseTime, buf, &len) != 0 || len < kBaseTimeLen) {
    TZ_ERR("fts read file  %s failed", kBaseTime);
    tz_free(buf);
    return 0;
  }
  uint64_t stored_uptime = get_le(buf, 8);
  int32_t sec = get_i32(buf + 8), min = get_i32(buf + 12), hour = get_i32(buf + 16);
  int32_t mday = get_i32(buf + 20), mon = get_i32(buf + 24), year = get_i32(buf + 28);
  tz_free(buf);
  if (!fields_valid(year, mon, mday, hour, min, sec)) {
    TZ_ERR("illegal time base");
    return 0;
  }
  uint64_t now = tz_get_uptime();
  if (now < stored_uptime) {
    // The device restarted since the calibration: the base no longer holds.
    TZ_ERR("time base older than the device start");
    return 0;
  }
  return mymktime(year + 1900, mon, mday, hour, min, sec) + static_cast<int64_t>((now - stored_uptime) / 1000);
}

int tz_time_getsystime(qsee_tm *out) {
  if (!out || time_getsystime(out) != 0) {
    TZ_ERR("get system time from qsee api failed");
    return -1;
  }
  return 0;
}

int tm_show_current_time(void) {
  qsee_tm t;
  if (tz_time_getsystime(&t) != 0) return tz_log(2, "[ERR]%s:%d get system time failed", __func__, __LINE__);
  return 0;
}

int time_utils_test(void) {
  qsee_tm t;
  if (!mylocaltime_r(1363266840 - time_difference, &t)) return -1;
  if (t.tm_year != 113 || t.tm_mon != 2 || t.tm_hour != 13 || t.tm_min != 14 || t.tm_sec != 0) return -1;
  return time_difference == 28800 ? 0 : -1;
}

int64_t tm_trusted_now(void) {
  qsee_tm t;
  // The failure is logged here once; the certificate check that asked
  // reports the missing current time itself.
  if (tz_time_getsystime(&t) != 0) return -1;
  if (!fields_valid(t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec)) {
    TZ_ERR("system time out of range");
    return -1;
  }
  // The platform clock gives UTC; the calendar reads its fields as UTC+8.
  return mymktime(t.tm_year + 1900, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec) + time_difference;
}
