// The simulated device's boot: DIR/boot holds the host's wall-clock time, in
// milliseconds since 1970, at which the device last started. init and reboot
// write it, open reads it, and the device's uptime counts from it, so that it
// goes on across every run and session of the same boot, as a real device's
// uptime does across the commands it serves.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "host/device.h"

namespace {
bool g_have_boot = false;
uint64_t g_boot_ms = 0;

std::string boot_path(const char *dir) { return std::string(dir) + "/boot"; }

uint64_t wall_ms() {
  struct timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// Replaces DIR/boot through a new file renamed over it.
bool write_boot(const char *dir, uint64_t ms) {
  std::string path = boot_path(dir), tmp = path + ".new";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  char text[32];
  int n = std::snprintf(text, sizeof text, "%" PRIu64 "\n", ms);
  bool ok = n > 0 && ::write(fd, text, static_cast<size_t>(n)) == n && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = ::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

// 1 read, 0 no file, -1 a file that does not hold a boot time.
int read_boot(const char *dir, uint64_t *ms) {
  int fd = ::open(boot_path(dir).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? 0 : -1;
  char text[32] = {};
  ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return -1;
  if (text[0] < '0' || text[0] > '9') return -1;
  char *end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || (*end != '\n' && *end != '\0')) return -1;
  *ms = v;
  return 1;
}
}  // namespace

int host_boot_start(const char *dir) {
  uint64_t now = wall_ms();
  if (!write_boot(dir, now)) return -1;
  g_boot_ms = now;
  g_have_boot = true;
  return 0;
}

int host_boot_load(const char *dir) {
  uint64_t ms = 0;
  int rc = read_boot(dir, &ms);
  if (rc < 0) return -1;
  // A device laid out before it had a boot record starts its boot now (only
  // in memory when the device is open for looking only).
  if (rc == 0 && host_device_readonly()) {
    g_boot_ms = wall_ms();
    g_have_boot = true;
    return 0;
  }
  if (rc == 0) return host_boot_start(dir);
  g_boot_ms = ms;
  g_have_boot = true;
  return 0;
}

void host_boot_unload(void) { g_have_boot = false; }

int host_boot_uptime_ms(uint64_t *ms) {
  if (!g_have_boot) return -1;
  uint64_t now = wall_ms();
  // The host clock set back behind the boot: no time has passed.
  *ms = now > g_boot_ms ? now - g_boot_ms : 0;
  return 0;
}
