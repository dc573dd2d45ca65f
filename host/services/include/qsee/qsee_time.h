// Clocks of the TEE: the platform's system time as a broken-down record, and
// the uptime in milliseconds.
#pragma once
#include <cstdint>

// Broken-down time record, 56 bytes: nine 32-bit fields, padding, the offset
// from UTC in seconds and a reference to the zone name.
struct qsee_tm {
  int32_t tm_sec;    // 0-60
  int32_t tm_min;    // 0-59
  int32_t tm_hour;   // 0-23
  int32_t tm_mday;   // 1-31
  int32_t tm_mon;    // 0-11, 0 = January
  int32_t tm_year;   // years since 1900
  int32_t tm_wday;   // 0 = Sunday
  int32_t tm_yday;   // 0-365
  int32_t tm_isdst;
  int32_t tm_pad;
  int64_t tm_gmtoff;
  const char *tm_zone;
};
static_assert(sizeof(qsee_tm) == 56, "the broken-down time record is 56 bytes");

// Fills the record with the current time in UTC; 0, or non-zero when the
// clock cannot be read.
int time_getsystime(qsee_tm *out);
// Milliseconds since the device started.
uint64_t qsee_get_uptime(void);
