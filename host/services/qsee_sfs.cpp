// The secure file system of the host platform: the directory DIR/sfs/ of the
// current device, flat (plain file names only). Listing, removal, whole-file
// reads and replacements (written beside the file, synced, then renamed over
// it; writes count against the fault switches' write budget, and every call
// that changes a file goes through the crash switch first).
#include "qsee/qsee_sfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/device.h"
#include "host/fault_state.h"
#include "host/fuzzing.h"
#include "host/ta_context.h"

namespace {
// Accepts a single path component, so that joining it to DIR/sfs/ stays in that directory. The
// length bound also matters to the listing, which copies the name into a fixed entry.
bool plain_name(const char *name) {
  if (!name || !*name) return false;
  if (!std::strcmp(name, ".") || !std::strcmp(name, "..")) return false;
  return std::strchr(name, '/') == nullptr && std::strlen(name) < QSEE_SFS_NAME_MAX;
}
}  // namespace

// Returns 1 for a null argument, 2 without a device, 3 when the directory cannot be opened and 4
// when memory runs out. The caller hands the list back to qsee_sfs_clean_file_list.
int qsee_sfs_get_file_list(qsee_sfs_file_entry **list, uint32_t *count) {
  HOST_SERVICE;
  if (!list || !count) return 1;
  *list = nullptr;
  *count = 0;
  const std::string &dev = host_device_dir();
  if (dev.empty()) return 2;
  std::string dir = dev + "/sfs";
  DIR *d = ::opendir(dir.c_str());
  if (!d) return 3;
  std::vector<qsee_sfs_file_entry> entries;
  while (struct dirent *e = ::readdir(d)) {
    // Names that do not fit an entry cannot be named back to the service.
    if (!plain_name(e->d_name)) continue;
    struct stat st;
    std::string path = dir + "/" + e->d_name;
    // lstat does not follow links, so a symbolic link is left out of the list, as is a file that
    // vanished since readdir.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    qsee_sfs_file_entry entry;
    // The memcpy below leaves out the terminating zero; this clearing supplies it.
    std::memset(&entry, 0, sizeof entry);
    std::memcpy(entry.name, e->d_name, std::strlen(e->d_name));
    entry.size = static_cast<uint64_t>(st.st_size);
    entries.push_back(entry);
  }
  ::closedir(d);
  // readdir gives no fixed order; sorting by bytes makes the listing repeatable.
  std::sort(entries.begin(), entries.end(), [](const qsee_sfs_file_entry &a, const qsee_sfs_file_entry &b) {
    return std::strcmp(a.name, b.name) < 0;
  });
  // An empty directory is a success with a null list and a count of 0.
  if (entries.empty()) return 0;
  // The array must come from the malloc family because qsee_sfs_clean_file_list releases it with
  // free.
  auto *out = static_cast<qsee_sfs_file_entry *>(std::calloc(entries.size(), sizeof(qsee_sfs_file_entry)));
  if (!out) return 4;
  std::memcpy(out, entries.data(), entries.size() * sizeof(qsee_sfs_file_entry));
  *list = out;
  *count = static_cast<uint32_t>(entries.size());
  return 0;
}

// Returns 2 without a device or name, and 1 for every other failure, a missing file included.
int qsee_sfs_rm(const char *name) {
  HOST_SERVICE;
  const std::string &dev = host_device_dir();
  if (dev.empty() || !name) return 2;
  if (host_device_readonly()) return 1;
  // The secure file system is flat; an empty name names nothing.
  if (!plain_name(name)) return 1;
  std::string path = dev + "/sfs/" + name;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return 1;
  host_fault::file_op("unlink", (std::string("sfs/") + name).c_str());
  return ::unlink(path.c_str()) == 0 ? 0 : 1;
}

void qsee_sfs_clean_file_list(qsee_sfs_file_entry *list) { std::free(list); }

// Returns 1 when the file does not exist, 2 for bad arguments or no device, 3 when it cannot be
// read and 4 when it is larger than cap. On failure past the argument check, *len is 0.
int qsee_sfs_read(const char *name, uint8_t *buf, uint32_t cap, uint32_t *len) {
  HOST_SERVICE;
  const std::string &dev = host_device_dir();
  if (dev.empty() || !plain_name(name) || (!buf && cap) || !len) return 2;
  *len = 0;
  int fd = ::open((dev + "/sfs/" + name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno == ENOENT ? 1 : 3;
  struct stat st;
  int rc = 0;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    rc = 3;
  } else if (static_cast<uint64_t>(st.st_size) > cap) {
    rc = 4;
  } else {
    // The size was checked against the 32-bit cap above, so the cast loses nothing.
    uint32_t want = static_cast<uint32_t>(st.st_size), done = 0;
    while (done < want) {
      ssize_t n = ::read(fd, buf + done, want - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<uint32_t>(n);
    }
    // A file that shrank after fstat ends the loop early and counts as unreadable, not as a
    // shorter file.
    if (done != want) rc = 3;
    else *len = done;
  }
  ::close(fd);
  return rc;
}

// The order matters: the data is synced before the rename, so that the name does not come to stand
// for data not yet on disk, and the directory is synced after it. Until the rename the old content
// stays in place.
int qsee_sfs_write(const char *name, const uint8_t *data, uint32_t len) {
  HOST_SERVICE;
  const std::string &dev = host_device_dir();
  if (dev.empty() || !plain_name(name) || (!data && len)) return 2;
  if (host_device_readonly()) return 3;
  const std::string path = dev + "/sfs/" + name, fresh = path + ".new";
  const std::string shown = std::string("sfs/") + name, shown_fresh = shown + ".new";
  host_fault::file_op("open", shown_fresh.c_str());
  // O_TRUNC lets a ".new" file left by an interrupted call be reused.
  int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return 3;
  // A write budget that runs out stops the write short, like a crash there.
  uint32_t allowed = len;
  // A negative budget means no limit. With a budget of 100 and len 300, 100 bytes are written, the
  // budget drops to 0, the short count makes ok false, and the call removes the ".new" file and
  // returns 4 with the old file untouched.
  if (host_fault::write_budget >= 0 && static_cast<long>(allowed) > host_fault::write_budget)
    allowed = static_cast<uint32_t>(host_fault::write_budget);
  uint32_t done = 0;
  host_fault::file_op("write", shown_fresh.c_str());
  while (done < allowed) {
    ssize_t n = ::write(fd, data + done, allowed - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<uint32_t>(n);
  }
  if (host_fault::write_budget >= 0) host_fault::write_budget -= done;
  bool ok = done == len;
  if (ok) {
    // The crash switch is told of the sync even when fast fuzzing skips it, so the sequence of
    // reported steps stays the same.
    host_fault::file_op("fsync", shown_fresh.c_str());
    ok = host_fuzz_fast() || ::fsync(fd) == 0;
  }
  ::close(fd);
  if (ok) {
    host_fault::file_op("rename", shown.c_str(), shown_fresh.c_str());
    ok = ::rename(fresh.c_str(), path.c_str()) == 0;
  }
  if (!ok) {
    host_fault::file_op("unlink", shown_fresh.c_str());
    ::unlink(fresh.c_str());
    return 4;
  }
  host_fault::file_op("dirsync", "sfs");
  // The rename has already taken effect here, so a failed directory sync does not turn the result
  // into an error.
  if (!host_fuzz_fast()) {
    int dfd = ::open((dev + "/sfs").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      (void)::fsync(dfd);
      ::close(dfd);
    }
  }
  return 0;
}
