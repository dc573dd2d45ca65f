// The TEE's file calls on the host: the TA's absolute paths map under DIR/fs/
// of the current device, and no path may lead out of it (no "." or ".."
// component, no symbolic link on the way). Only descriptors opened here are
// accepted. Writes honour the fault switch that stops them short after a
// budget of bytes.
#include "qsee/qsee_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "host/device.h"
#include "host/fault_state.h"
#include "host/fuzzing.h"
#include "host/ta_context.h"

namespace {

int g_error = 0;
std::set<int> g_open_fds;

int fail(int err) {
  g_error = err;
  return -1;
}

// TA path -> host path under DIR/fs/; false (and the error number set) when
// the path is malformed, no device is open, or it would leave DIR/fs/.
bool map_path(const char *ta_path, std::string *host_path) {
  if (!ta_path || ta_path[0] != '/') {
    g_error = EINVAL;
    return false;
  }
  const std::string &dev = host_device_dir();
  if (dev.empty()) {
    g_error = ENODEV;
    return false;
  }
  std::string fs_root = dev + "/fs";
  std::string rel;
  std::string p(ta_path);
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string comp = p.substr(i, j - i);
    if (comp == "." || comp == "..") {
      g_error = EACCES;
      return false;
    }
    if (!comp.empty()) rel += "/" + comp;
    i = j + 1;
  }
  if (rel.empty() || rel.size() >= PATH_MAX) {
    g_error = rel.empty() ? EISDIR : ENAMETOOLONG;
    return false;
  }
  // The directory that will hold the file must lie inside DIR/fs/ once every
  // link on the way is resolved.
  std::string parent = fs_root + rel.substr(0, rel.rfind('/'));
  char real_parent[PATH_MAX], real_root[PATH_MAX];
  if (!::realpath(fs_root.c_str(), real_root)) {
    g_error = errno;
    return false;
  }
  if (!::realpath(parent.c_str(), real_parent)) {
    g_error = errno;
    return false;
  }
  std::string rp(real_parent), rr(real_root);
  if (rp != rr && rp.compare(0, rr.size() + 1, rr + "/") != 0) {
    g_error = EACCES;
    return false;
  }
  *host_path = rp + rel.substr(rel.rfind('/'));
  return true;
}

bool known_fd(int fd) {
  if (g_open_fds.count(fd)) return true;
  g_error = EBADF;
  return false;
}

// fsync of the directory that holds a path, so that a rename survives a crash.
void sync_parent_dir(const std::string &host_path) {
  if (host_fuzz_fast()) return;
  std::string dir = host_path.substr(0, host_path.rfind('/'));
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace

namespace qsee_fs {

int open(const char *path, int flags, uint32_t mode) {
  HOST_SERVICE;
  (void)mode;  // files are created for their owner only, whatever was asked
  const int known = 0x3 | QSEE_O_CREAT | QSEE_O_EXCL | QSEE_O_TRUNC | QSEE_O_APPEND;
  if ((flags & ~known) != 0 || (flags & 0x3) == 0x3) return fail(EINVAL);
  // A device open for looking only: nothing is made or cut, and what asks for
  // writing gets a descriptor that cannot write.
  const bool readonly = host_device_readonly();
  if (readonly && (flags & (QSEE_O_CREAT | QSEE_O_TRUNC | QSEE_O_APPEND)) != 0) return fail(EROFS);
  std::string hp;
  if (!map_path(path, &hp)) return -1;
  int hflags = O_CLOEXEC | O_NOFOLLOW;
  switch (flags & 0x3) {
    case QSEE_O_RDONLY: hflags |= O_RDONLY; break;
    case QSEE_O_WRONLY: hflags |= O_WRONLY; break;
    default: hflags |= O_RDWR; break;
  }
  if (readonly) hflags = (hflags & ~(O_WRONLY | O_RDWR)) | O_RDONLY;
  if (flags & QSEE_O_CREAT) hflags |= O_CREAT;
  if (flags & QSEE_O_EXCL) hflags |= O_EXCL;
  if (flags & QSEE_O_TRUNC) hflags |= O_TRUNC;
  if (flags & QSEE_O_APPEND) hflags |= O_APPEND;
  int fd = ::open(hp.c_str(), hflags, 0600);
  if (fd < 0) return fail(errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return fail(e);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(S_ISDIR(st.st_mode) ? EISDIR : EACCES);
  }
  g_open_fds.insert(fd);
  g_error = 0;
  return fd;
}

int creat(const char *path, uint32_t mode) {
  HOST_SERVICE;
  return open(path, QSEE_O_WRONLY | QSEE_O_CREAT | QSEE_O_TRUNC, mode);
}

int32_t read(int fd, void *buf, uint32_t count) {
  HOST_SERVICE;
  if (!known_fd(fd)) return -1;
  if (!buf && count) return fail(EFAULT);
  if (count > INT32_MAX) count = INT32_MAX;
  uint8_t *p = static_cast<uint8_t *>(buf);
  uint32_t done = 0;
  while (done < count) {
    ssize_t n = ::read(fd, p + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return done ? static_cast<int32_t>(done) : fail(errno);
    if (n == 0) break;
    done += static_cast<uint32_t>(n);
  }
  return static_cast<int32_t>(done);
}

int32_t write(int fd, const void *buf, uint32_t count) {
  HOST_SERVICE;
  if (!known_fd(fd)) return -1;
  if (host_device_readonly()) return fail(EROFS);
  if (!buf && count) return fail(EFAULT);
  if (count > INT32_MAX) count = INT32_MAX;
  uint32_t allowed = count;
  if (host_fault::write_budget >= 0) {
    if (host_fault::write_budget == 0 && count > 0) return fail(ENOSPC);
    if (static_cast<long>(allowed) > host_fault::write_budget)
      allowed = static_cast<uint32_t>(host_fault::write_budget);
  }
  const uint8_t *p = static_cast<const uint8_t *>(buf);
  uint32_t done = 0;
  while (done < allowed) {
    ssize_t n = ::write(fd, p + done, allowed - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (done == 0) return fail(n < 0 ? errno : EIO);
      break;
    }
    done += static_cast<uint32_t>(n);
  }
  if (host_fault::write_budget >= 0) host_fault::write_budget -= done;
  if (done < count) g_error = ENOSPC;
  return static_cast<int32_t>(done);
}

int64_t lseek(int fd, int64_t offset, int whence) {
  HOST_SERVICE;
  if (!known_fd(fd)) return -1;
  int w = whence == QSEE_SEEK_SET ? SEEK_SET : whence == QSEE_SEEK_CUR ? SEEK_CUR
        : whence == QSEE_SEEK_END ? SEEK_END : -1;
  if (w < 0) return fail(EINVAL);
  off_t r = ::lseek(fd, static_cast<off_t>(offset), w);
  if (r < 0) return fail(errno);
  return static_cast<int64_t>(r);
}

int fstat(int fd, file_stat *st) {
  HOST_SERVICE;
  if (!known_fd(fd)) return -1;
  if (!st) return fail(EFAULT);
  struct stat s;
  if (::fstat(fd, &s) != 0) return fail(errno);
  st->st_size = static_cast<uint64_t>(s.st_size);
  st->st_mode = static_cast<uint32_t>(s.st_mode & 07777);
  return 0;
}

int fsync(int fd) {
  HOST_SERVICE;
  if (!known_fd(fd)) return -1;
  if (!host_fuzz_fast() && ::fsync(fd) != 0) return fail(errno);
  return 0;
}

int close(int fd) {
  HOST_SERVICE;
  if (!known_fd(fd)) return -1;
  g_open_fds.erase(fd);
  if (::close(fd) != 0) return fail(errno);
  return 0;
}

int unlink(const char *path) {
  HOST_SERVICE;
  if (host_device_readonly()) return fail(EROFS);
  std::string hp;
  if (!map_path(path, &hp)) return -1;
  struct stat st;
  if (::lstat(hp.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return fail(EISDIR);
  if (::unlink(hp.c_str()) != 0) return fail(errno);
  return 0;
}

int rename(const char *from_path, const char *to_path) {
  HOST_SERVICE;
  if (host_device_readonly()) return fail(EROFS);
  std::string from, to;
  if (!map_path(from_path, &from) || !map_path(to_path, &to)) return -1;
  struct stat st;
  if (::lstat(from.c_str(), &st) != 0) return fail(errno);
  if (!S_ISREG(st.st_mode)) return fail(EACCES);
  if (::lstat(to.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return fail(EISDIR);
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(errno);
  sync_parent_dir(to);
  return 0;
}

int get_error_number(void) { return g_error; }

}  // namespace qsee_fs
