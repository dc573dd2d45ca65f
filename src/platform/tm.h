// Trusted time: UTC+8 calendar arithmetic, calibration into "basetime" and the
// calibrated clock that judges certificate validity.
#pragma once
#include <cstdint>
#include "qsee/qsee_time.h"

int leap(int32_t year);
int64_t get_day(int32_t year);
int64_t mymktime(int32_t year, int32_t mon, int32_t day, int32_t hour, int32_t min, int32_t sec);
qsee_tm *mylocaltime_r(int64_t t, qsee_tm *out);
uint64_t tz_get_uptime(void);
int tm_callibrate_time(const qsee_tm *tm);
int64_t tm_get_time(void);
int tz_time_getsystime(qsee_tm *out);
int tm_show_current_time(void);
int time_utils_test(void);
// Current time in seconds since 1970 UTC from the trusted clock; -1 when it
// cannot be read (every certificate check then fails).
int64_t tm_trusted_now(void);
