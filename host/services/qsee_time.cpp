// Clocks of the host platform: the system time from the host's clock (UTC) and
// the uptime since the open device's boot (since the process started when no
// device is open). The clock fault switch makes the system time unreadable.
#include "qsee/qsee_time.h"

#include <chrono>
#include <cstring>
#include <ctime>

#include "host/device.h"
#include "host/fault_state.h"
#include "host/ta_context.h"

namespace {
const std::chrono::steady_clock::time_point g_start = std::chrono::steady_clock::now();
}

int time_getsystime(qsee_tm *out) {
  HOST_SERVICE;
  if (!out) return 1;
  if (host_fault::clock_fail) return 2;
  struct timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return 3;
  struct tm t;
  if (!gmtime_r(&ts.tv_sec, &t)) return 3;
  std::memset(out, 0, sizeof *out);
  out->tm_sec = t.tm_sec;
  out->tm_min = t.tm_min;
  out->tm_hour = t.tm_hour;
  out->tm_mday = t.tm_mday;
  out->tm_mon = t.tm_mon;
  out->tm_year = t.tm_year;
  out->tm_wday = t.tm_wday;
  out->tm_yday = t.tm_yday;
  out->tm_isdst = 0;
  out->tm_gmtoff = 0;
  out->tm_zone = "UTC";
  return 0;
}

uint64_t qsee_get_uptime(void) {
  HOST_SERVICE;
  uint64_t since_boot = 0;
  if (host_boot_uptime_ms(&since_boot) == 0) return since_boot;
  auto d = std::chrono::steady_clock::now() - g_start;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}
