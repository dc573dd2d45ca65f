// Fault injection switches (see host/faults.h); tests turn them on, the
// services that honour them read host/fault_state.h.
#include "host/faults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "host/device.h"
#include "host/fault_state.h"

namespace host_fault {
long alloc_fail_at = 0;
int shared_register_rc = 0;
int shared_secure_read_rc = 0;
int shared_nosecure_read_rc = 0;
int shared_deregister_rc = 0;
long write_budget = -1;
bool clock_fail = false;
bool serial_fail = false;
bool root_sign_fail = false;
uint64_t fixed_random = 0;
}  // namespace host_fault

void host_faults_reset(void) {
  host_fault::alloc_fail_at = 0;
  host_fault_shared_buf(0, 0, 0, 0);
  host_fault::write_budget = -1;
  host_fault::clock_fail = false;
  host_fault::serial_fail = false;
  host_fault::root_sign_fail = false;
  host_fault_crash_at(0);
  host_fault_fixed_random(0);
}

void host_fault_alloc_fail_at(long nth) { host_fault::alloc_fail_at = nth; }

void host_fault_shared_buf(int register_rc, int secure_read_rc, int nosecure_read_rc, int deregister_rc) {
  host_fault::shared_register_rc = register_rc;
  host_fault::shared_secure_read_rc = secure_read_rc;
  host_fault::shared_nosecure_read_rc = nosecure_read_rc;
  host_fault::shared_deregister_rc = deregister_rc;
}

void host_fault_write_budget(long bytes) { host_fault::write_budget = bytes; }
void host_fault_clock(bool fail) { host_fault::clock_fail = fail; }
void host_fault_services(bool serial_fail, bool root_sign_fail) {
  host_fault::serial_fail = serial_fail;
  host_fault::root_sign_fail = root_sign_fail;
}

namespace {
long g_crash_at = 0;
long g_file_ops = 0;
int g_trace_fd = -1;
bool g_power_cut = false;

// The power-cut journal: what a power cut at this moment would take back.
// Data written to a file since its last fsync (the file's content as of
// then), and the names a directory gained, lost or had replaced since its
// last directory sync (how to put each back). Paths are beneath the device.
struct Content {
  bool existed = false;
  std::string bytes;
};
struct NameChange {
  std::string dir;
  enum Kind { created, renamed, removed } kind;
  std::string path, from;  // renamed: from -> path
  Content before;          // what path held before the change
};
std::map<std::string, Content> g_unsynced_data;
std::vector<NameChange> g_unsynced_names;

std::string device_path(const std::string &rel) { return host_device_dir() + "/" + rel; }

std::string dir_of(const std::string &rel) {
  size_t cut = rel.rfind('/');
  return cut == std::string::npos ? std::string() : rel.substr(0, cut);
}

Content read_content(const std::string &rel) {
  Content c;
  int fd = ::open(device_path(rel).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return c;
  c.existed = true;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) c.bytes.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return c;
}

void put_content(const std::string &rel, const Content &c) {
  const std::string path = device_path(rel);
  if (!c.existed) {
    ::unlink(path.c_str());
    return;
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  for (size_t done = 0; done < c.bytes.size();) {
    ssize_t w = ::write(fd, c.bytes.data() + done, c.bytes.size() - done);
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  ::close(fd);
}

bool exists(const std::string &rel) {
  struct stat st;
  return ::lstat(device_path(rel).c_str(), &st) == 0;
}

// Notes what the call about to be made changes, for a power cut later.
void journal(const char *op, const std::string &path, const char *from) {
  const std::string o(op);
  if (o == "open" || o == "write") {
    if (o == "open" && !exists(path)) {
      g_unsynced_names.push_back({dir_of(path), NameChange::created, path, "", Content()});
      g_unsynced_data.emplace(path, Content{true, std::string()});
    } else if (!g_unsynced_data.count(path)) {
      g_unsynced_data.emplace(path, read_content(path));
    }
  } else if (o == "fsync") {
    g_unsynced_data.erase(path);
  } else if (o == "dirsync") {
    std::vector<NameChange> keep;
    for (NameChange &c : g_unsynced_names)
      if (c.dir != path) keep.push_back(std::move(c));
    g_unsynced_names.swap(keep);
  } else if (o == "rename" && from && exists(from)) {
    g_unsynced_names.push_back({dir_of(path), NameChange::renamed, path, from, read_content(path)});
    auto it = g_unsynced_data.find(from);
    if (it != g_unsynced_data.end()) {
      g_unsynced_data[path] = it->second;
      g_unsynced_data.erase(it);
    }
  } else if (o == "unlink" && exists(path)) {
    g_unsynced_names.push_back({dir_of(path), NameChange::removed, path, "", read_content(path)});
    g_unsynced_data.erase(path);
  }
}

// A power cut: unsynced data goes back to what was synced, then every name
// change no directory sync made durable is undone, the latest first.
void cut_power() {
  for (const auto &d : g_unsynced_data) put_content(d.first, d.second);
  for (auto it = g_unsynced_names.rbegin(); it != g_unsynced_names.rend(); ++it) {
    switch (it->kind) {
      case NameChange::created: ::unlink(device_path(it->path).c_str()); break;
      case NameChange::renamed:
        (void)::rename(device_path(it->path).c_str(), device_path(it->from).c_str());
        put_content(it->path, it->before);
        break;
      case NameChange::removed: put_content(it->path, it->before); break;
    }
  }
}

// Appends one line to the trace with plain write calls: nothing is buffered,
// so the lines written before a crash are all there.
void trace(long n, const char *op, const char *path, bool crash) {
  if (g_trace_fd < 0) return;
  char line[512];
  int len = std::snprintf(line, sizeof line, "%ld %s %s%s\n", n, op, path ? path : "", crash ? " crash" : "");
  if (len <= 0) return;
  if (static_cast<size_t>(len) >= sizeof line) len = sizeof line - 1;
  for (int done = 0; done < len;) {
    ssize_t w = ::write(g_trace_fd, line + done, static_cast<size_t>(len - done));
    if (w <= 0) break;
    done += static_cast<int>(w);
  }
}
}  // namespace

void host_fault_crash_at(long k) { g_crash_at = k > 0 ? g_file_ops + k : 0; }

void host_fault_count_file_ops(int trace_fd) {
  g_file_ops = 0;
  g_trace_fd = trace_fd;
}

long host_fault_file_ops(void) { return g_file_ops; }

void host_fault_power_cut(bool on) {
  g_power_cut = on;
  g_unsynced_data.clear();
  g_unsynced_names.clear();
}

void host_fault_answered(void) {
  if (g_crash_at != 0 && g_power_cut && g_file_ops + 1 == g_crash_at) {
    trace(g_file_ops + 1, "answered", "", true);
    cut_power();
    ::_exit(HOST_CRASH_EXIT_STATUS);
  }
}

void host_fault::file_op(const char *op, const char *path, const char *from) {
  const long n = ++g_file_ops;
  if (g_crash_at != 0 && n == g_crash_at) {
    trace(n, op, path, true);
    if (g_power_cut) cut_power();
    ::_exit(HOST_CRASH_EXIT_STATUS);
  }
  trace(n, op, path, false);
  if (g_power_cut && g_crash_at != 0 && path) journal(op, path, from);
}
