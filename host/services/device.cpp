// A simulated device is a directory: init lays it out (normal-world file tree,
// secure file system, secrets), open makes it the current device of every
// host service, close forgets it.
#include "host/device.h"

#include <sys/stat.h>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "device_lock.h"
#include "host/log.h"
#include "qsee/qsee_log.h"

// The device secrets live in secrets.cpp; a build without it still makes
// and opens devices (weak references, checked before use).
int host_secrets_create(const char *dir, const char *serial_hex16) __attribute__((weak));
int host_secrets_load(const char *dir) __attribute__((weak));
void host_secrets_unload(void) __attribute__((weak));

namespace {
std::string g_dir;
bool g_readonly = false;
int g_lock_fd = -1;  // DIR/lock while the device is open (device_lock.cpp)
int open_device(const char *dir, host_lock_mode lock);

bool is_dir(const std::string &p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string &p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// mkdir -p
bool make_dirs(const std::string &path) {
  std::string cur;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    cur = path.substr(0, j);
    if (!cur.empty() && !is_dir(cur)) {
      if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    i = j + 1;
  }
  return is_dir(path);
}

bool holds_device(const std::string &dir) {
  return exists(dir + "/fs") || exists(dir + "/sfs") || exists(dir + "/secrets");
}

bool valid_serial(const char *s) {
  if (std::strlen(s) != 16) return false;
  for (const char *p = s; *p; ++p)
    if (!std::isxdigit(static_cast<unsigned char>(*p))) return false;
  return true;
}
}  // namespace

int host_device_init(const char *dir, const char *serial_hex16) {
  if (!dir || !*dir) {
    std::fprintf(stderr, "init: no device directory given\n");
    return -1;
  }
  if (serial_hex16 && !valid_serial(serial_hex16)) {
    std::fprintf(stderr, "init: serial must be 16 hexadecimal digits: %s\n", serial_hex16);
    return -1;
  }
  std::string d(dir);
  if (exists(d) && !is_dir(d)) {
    std::fprintf(stderr, "init: %s exists and is not a directory\n", dir);
    return -1;
  }
  if (holds_device(d)) {
    std::fprintf(stderr, "init: %s already holds a device\n", dir);
    return -1;
  }
  if (!make_dirs(d)) {
    std::fprintf(stderr, "init: cannot create %s: %s\n", dir, std::strerror(errno));
    return -1;
  }
  // Two inits of one directory: the second waits for the first, then finds
  // its device there.
  struct Lock {
    int fd = -1;
    ~Lock() { host_lock_release(&fd); }
  } lock;
  if (host_lock_take(d, HOST_LOCK_EXCLUSIVE, &lock.fd) != 0) return -1;
  if (holds_device(d)) {
    std::fprintf(stderr, "init: %s already holds a device\n", dir);
    return -1;
  }
  // The two file-store directories exist on every device, as on a real one.
  const char *dirs[] = {"/fs", "/sfs", "/fs/data/vendor/otrp", "/fs/mnt/vendor/persist/data/otrp"};
  for (const char *sub : dirs) {
    if (!make_dirs(d + sub)) {
      std::fprintf(stderr, "init: cannot create %s%s: %s\n", dir, sub, std::strerror(errno));
      return -1;
    }
  }
  if (host_secrets_create && host_secrets_create(dir, serial_hex16) != 0) {
    std::fprintf(stderr, "init: cannot create the device secrets in %s\n", dir);
    return -1;
  }
  if (host_boot_start(dir) != 0) {
    std::fprintf(stderr, "init: cannot record the boot of %s: %s\n", dir, std::strerror(errno));
    return -1;
  }
  return 0;
}

int host_device_open(const char *dir) {
  if (!g_dir.empty()) host_device_close();
  g_readonly = false;
  return open_device(dir, HOST_LOCK_EXCLUSIVE);
}

int host_device_open_readonly(const char *dir, host_lock_mode lock) {
  if (!g_dir.empty()) host_device_close();
  g_readonly = true;
  int rc = open_device(dir, lock == HOST_LOCK_EXCLUSIVE ? HOST_LOCK_SHARED : lock);
  if (rc != 0) g_readonly = false;
  return rc;
}

bool host_device_readonly(void) { return g_readonly; }

namespace {
int open_device(const char *dir, host_lock_mode lock) {
  if (!dir || !*dir) return HOST_DEVICE_NOT_A_DEVICE;
  char real[PATH_MAX];
  if (!::realpath(dir, real)) return HOST_DEVICE_NOT_A_DEVICE;
  std::string d(real);
  if (!is_dir(d + "/fs") || !is_dir(d + "/sfs")) return HOST_DEVICE_NOT_A_DEVICE;
  // The lock first: nothing of the device is read or written while another
  // quorlan-host has it.
  if (host_lock_take(d, lock, &g_lock_fd) != 0) return HOST_DEVICE_LOCKED;
  if ((host_secrets_load && host_secrets_load(real) != 0) || host_boot_load(real) != 0) {
    if (host_secrets_unload) host_secrets_unload();
    host_lock_release(&g_lock_fd);
    return HOST_DEVICE_NOT_A_DEVICE;
  }
  g_dir = d;
  return 0;
}
}  // namespace

void host_device_close(void) {
  if (host_secrets_unload) host_secrets_unload();
  host_boot_unload();
  host_log_close();
  host_lock_release(&g_lock_fd);
  g_dir.clear();
  g_readonly = false;
}

const std::string &host_device_dir(void) { return g_dir; }
