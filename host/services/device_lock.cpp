// One device, one TA: every quorlan-host that writes a device holds DIR/lock
// (flock, exclusive) for as long as it has the device open, so a second one
// on the same device waits for the first to end instead of running its TA
// beside it. Readers that must see a still device (inspect) hold the same
// file shared, and only when it exists, so that looking never adds a file.
// The kernel drops the lock when its holder ends, however it ends.
#include "device_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {
constexpr double kDefaultWaitSeconds = 60;
constexpr double kMaxWaitSeconds = 7 * 24 * 3600.0;
constexpr std::chrono::milliseconds kPoll(20);

// QUORLAN_DEVICE_LOCK_WAIT: seconds (a decimal, 0 for no wait); false with
// a message when it is not one.
bool wait_seconds(double *out) {
  const char *w = std::getenv("QUORLAN_DEVICE_LOCK_WAIT");
  if (!w || !*w) {
    *out = kDefaultWaitSeconds;
    return true;
  }
  errno = 0;
  char *end = nullptr;
  double v = std::strtod(w, &end);
  if (errno != 0 || end == w || *end != '\0' || !std::isfinite(v) || v < 0 || v > kMaxWaitSeconds) {
    std::fprintf(stderr, "quorlan-host: QUORLAN_DEVICE_LOCK_WAIT must be a number of seconds from 0 to %.0f: %s\n",
                 kMaxWaitSeconds, w);
    return false;
  }
  *out = v;
  return true;
}

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Opens DIR/lock: made owner-only when missing if `create`; -1 with errno
// ENOENT when it is missing and not to be made. Anything but a regular file
// (a link, a FIFO, a directory) is refused.
int open_lock(const std::string &path, bool create) {
  int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (create ? O_RDWR | O_CREAT : O_RDONLY);
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}
}  // namespace

int host_lock_take(const std::string &dir, host_lock_mode mode, int *out) {
  *out = -1;
  if (mode == HOST_LOCK_NONE) return 0;
  double wait = 0;
  if (!wait_seconds(&wait)) return -1;
  const std::string path = dir + "/lock";
  const bool exclusive = mode == HOST_LOCK_EXCLUSIVE;
  int fd = open_lock(path, exclusive);
  if (fd < 0) {
    if (!exclusive && errno == ENOENT) return 0;  // never locked: nobody holds it
    std::fprintf(stderr, "quorlan-host: cannot open the lock %s: %s\n", path.c_str(),
                 errno == EINVAL ? "not a regular file" : std::strerror(errno));
    return -1;
  }
  const int op = (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  const double deadline = now_seconds() + wait;
  bool told = false;
  while (::flock(fd, op) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      std::fprintf(stderr, "quorlan-host: cannot lock %s: %s\n", path.c_str(), std::strerror(errno));
      ::close(fd);
      return -1;
    }
    if (now_seconds() >= deadline) {
      std::fprintf(stderr,
                   "quorlan-host: device %s is in use by another quorlan-host; gave up after %g s "
                   "(QUORLAN_DEVICE_LOCK_WAIT sets the wait)\n",
                   dir.c_str(), wait);
      ::close(fd);
      return -1;
    }
    if (!told) {
      std::fprintf(stderr, "quorlan-host: device %s is in use by another quorlan-host; waiting up to %g s\n",
                   dir.c_str(), wait);
      told = true;
    }
    std::this_thread::sleep_for(kPoll);
  }
  *out = fd;
  return 0;
}

void host_lock_release(int *fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}
