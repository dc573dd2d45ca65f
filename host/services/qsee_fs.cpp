// The TEE's file calls on the host: the TA's absolute paths map under DIR/fs/
// of the current device, and no path may lead out of it (no "." or ".."
// component, no symbolic link on the way). Every path is resolved beneath
// DIR/fs/ by the kernel at the moment it is used (openat2 with
// RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS), so that a directory swapped for a
// link in between cannot lead out. Only regular files are opened, and
// without waiting on them (a FIFO is refused, not waited for). Only
// descriptors opened here are accepted. Writes honour the fault switch that
// stops them short after a budget of bytes, and every call that changes a
// file (an open that creates or truncates, write, fsync, rename and the
// directory sync after it, unlink) goes through the crash switch first.
#include "qsee/qsee_fs.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "host/device.h"
#include "host/fault_state.h"
#include "host/fuzzing.h"
#include "host/ta_context.h"

namespace {

int g_error = 0;
// Every descriptor opened here, with its path beneath the device ("fs/...").
std::map<int, std::string> g_open_fds;

int fail(int err) {
  g_error = err;
  return -1;
}

// TA path -> its components beneath DIR/fs/ ("data/vendor/otrp/x"); false
// (and the error number set) when the path is malformed or no device is open.
bool map_path(const char *ta_path, std::string *rel_path) {
  if (!ta_path || ta_path[0] != '/') {
    g_error = EINVAL;
    return false;
  }
  if (host_device_dir().empty()) {
    g_error = ENODEV;
    return false;
  }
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
    if (!comp.empty()) rel += (rel.empty() ? "" : "/") + comp;
    i = j + 1;
  }
  if (rel.empty() || rel.size() >= PATH_MAX) {
    g_error = rel.empty() ? EISDIR : ENAMETOOLONG;
    return false;
  }
  *rel_path = rel;
  return true;
}

// Opens rel beneath DIR/fs/ with no symbolic link (nor "..") anywhere on the
// way; a descriptor, or -1 with errno set.
int open_beneath(const std::string &rel, int flags, mode_t mode) {
  std::string root = host_device_dir() + "/fs";
  int rootfd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (rootfd < 0) return -1;
  struct open_how how = {};
  how.flags = static_cast<uint64_t>(flags) | O_CLOEXEC;
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, rootfd, rel.c_str(), &how, sizeof how);
  int e = errno;
  ::close(rootfd);
  errno = e;
  return static_cast<int>(fd);
}

// The directory holding rel, opened beneath DIR/fs/ like any path, and the
// last component; -1 with the error number set when it cannot be opened.
int open_parent(const std::string &rel, std::string *leaf) {
  size_t cut = rel.rfind('/');
  *leaf = cut == std::string::npos ? rel : rel.substr(cut + 1);
  std::string dir = cut == std::string::npos ? "." : rel.substr(0, cut);
  int dfd = open_beneath(dir, O_RDONLY | O_DIRECTORY, 0);
  if (dfd < 0) fail(errno);
  return dfd;
}

bool known_fd(int fd) {
  if (g_open_fds.count(fd)) return true;
  g_error = EBADF;
  return false;
}

// fsync of a directory, so that a rename in it survives a crash.
void sync_dir(int dfd, const std::string &rel) {
  size_t cut = rel.rfind('/');
  host_fault::file_op("dirsync", ("fs/" + (cut == std::string::npos ? std::string() : rel.substr(0, cut))).c_str());
  if (host_fuzz_fast()) return;
  (void)::fsync(dfd);
}

// Renames from_leaf over to_leaf (from, to: their paths beneath DIR/fs/) and syncs
// the directory that holds the new name.
int rename_in_place(int from_dir, const std::string &from_leaf, int to_dir, const std::string &to_leaf,
                    const std::string &from, const std::string &to) {
  host_fault::file_op("rename", ("fs/" + to).c_str(), ("fs/" + from).c_str());
  if (::renameat(from_dir, from_leaf.c_str(), to_dir, to_leaf.c_str()) != 0) return fail(errno);
  sync_dir(to_dir, to);
  return 0;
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
  std::string rel;
  if (!map_path(path, &rel)) return -1;
  // Not blocking: opening a FIFO for reading would wait for a writer.
  int hflags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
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
  if (flags & (QSEE_O_CREAT | QSEE_O_TRUNC)) host_fault::file_op("open", ("fs/" + rel).c_str());
  int fd = open_beneath(rel, hflags, 0600);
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
  // A regular file: reads and writes may wait again.
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    int e = errno;
    ::close(fd);
    return fail(e);
  }
  g_open_fds[fd] = "fs/" + rel;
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
  host_fault::file_op("write", g_open_fds[fd].c_str());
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
  host_fault::file_op("fsync", g_open_fds[fd].c_str());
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
  std::string rel, leaf;
  if (!map_path(path, &rel)) return -1;
  int dfd = open_parent(rel, &leaf);
  if (dfd < 0) return -1;
  struct stat st;
  int rc = 0;
  if (::fstatat(dfd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
    rc = fail(EISDIR);
  } else {
    host_fault::file_op("unlink", ("fs/" + rel).c_str());
    if (::unlinkat(dfd, leaf.c_str(), 0) != 0) rc = fail(errno);
  }
  ::close(dfd);
  return rc;
}

int rename(const char *from_path, const char *to_path) {
  HOST_SERVICE;
  if (host_device_readonly()) return fail(EROFS);
  std::string from, to, from_leaf, to_leaf;
  if (!map_path(from_path, &from) || !map_path(to_path, &to)) return -1;
  int from_dir = open_parent(from, &from_leaf);
  if (from_dir < 0) return -1;
  int to_dir = open_parent(to, &to_leaf);
  if (to_dir < 0) {
    ::close(from_dir);
    return -1;
  }
  struct stat st;
  int rc = 0;
  if (::fstatat(from_dir, from_leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    rc = fail(errno);
  else if (!S_ISREG(st.st_mode))
    rc = fail(EACCES);
  else if (::fstatat(to_dir, to_leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode))
    rc = fail(EISDIR);
  else
    rc = rename_in_place(from_dir, from_leaf, to_dir, to_leaf, from, to);
  ::close(from_dir);
  ::close(to_dir);
  return rc;
}

int get_error_number(void) { return g_error; }

}  // namespace qsee_fs
