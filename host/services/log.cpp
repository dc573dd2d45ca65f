// The platform log: qsee_log appends one line per text logged at an enabled
// priority to <device>/qsee.log (and to stderr when echoing is on). The file
// is its owner's only. It is capped: when a line would take it beyond the
// cap, it becomes qsee.log.1 (replacing the one before) and a new qsee.log
// begins. The cap is QSEE_LOG_MAX_BYTES from the environment (default 64 MiB)
// or host_log_set_max_bytes.
#include "qsee/qsee_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/device.h"
#include "host/fuzzing.h"
#include "host/log.h"
#include "host/ta_context.h"

namespace {
uint32_t g_mask = 0xffffffffu;  // everything until the TA sets its mask
int g_echo = -1;                // -1: not decided yet (read the environment)
unsigned long g_lines = 0;
FILE *g_file = nullptr;
bool g_held = false;  // lines wait in the file's buffer until host_log_release
std::string g_file_path;
uint64_t g_file_size = 0;
uint64_t g_max_bytes = 0;  // 0: not decided yet (read the environment)
constexpr uint64_t kDefaultMaxBytes = 64ull << 20;

uint64_t max_bytes() {
  if (g_max_bytes == 0) {
    const char *e = std::getenv("QSEE_LOG_MAX_BYTES");
    char *end = nullptr;
    unsigned long long v = e && *e ? std::strtoull(e, &end, 10) : 0;
    g_max_bytes = (v > 0 && end && *end == '\0') ? v : kDefaultMaxBytes;
  }
  return g_max_bytes;
}

// Opens (or creates, owner-only) the log for appending.
FILE *open_log(const std::string &path, uint64_t *size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return nullptr;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  (void)::fchmod(fd, 0600);
  FILE *f = ::fdopen(fd, "a");
  if (!f) {
    ::close(fd);
    return nullptr;
  }
  // A command's dump of a large request is thousands of lines: written in
  // large pieces while the log is held.
  static char buffer[1 << 16];  // one log file is open at a time
  (void)std::setvbuf(f, buffer, _IOFBF, sizeof buffer);
  *size = static_cast<uint64_t>(st.st_size);
  return f;
}

bool echo_on() {
  if (g_echo < 0) {
    const char *e = std::getenv("QSEE_LOG_STDERR");
    g_echo = (e && *e && std::strcmp(e, "0") != 0) ? 1 : 0;
  }
  return g_echo == 1;
}

FILE *log_file() {
  // While a command runs the device stays the same: the open file is its log.
  if (g_held && g_file) return g_file;
  if (host_fuzz_fast()) return nullptr;  // millions of commands would fill the disk
  const std::string &dir = host_device_dir();
  if (dir.empty() || host_device_readonly()) return nullptr;
  // The open file is the device's log: its path is the device directory and
  // "/qsee.log" (compared in place, without making the path for every line).
  static const std::string kName = "/qsee.log";
  if (g_file && g_file_path.size() == dir.size() + kName.size() && g_file_path.compare(0, dir.size(), dir) == 0)
    return g_file;
  std::string path = dir + kName;
  host_log_close();
  g_file = open_log(path, &g_file_size);
  if (g_file) g_file_path = path;
  return g_file;
}

// Before a line of n bytes: when it would take the file beyond the cap, the
// file becomes the predecessor and a new one begins.
void make_room(size_t n) {
  if (!g_file || g_file_size == 0 || g_file_size + n <= max_bytes()) return;
  std::string path = g_file_path;
  host_log_close();
  if (std::rename(path.c_str(), (path + ".1").c_str()) != 0) {
    // Without a predecessor the file is started again rather than let grow.
    (void)::truncate(path.c_str(), 0);
  }
  g_file = open_log(path, &g_file_size);
  if (g_file) g_file_path = path;
}
// The text of one line, as vsnprintf gives it, and its length up to the
// first NUL in *len. The dumps of the command entry log " %s" for every 64
// characters of a request: that format is copied without going through the
// formatter.
int format_line(char *line, size_t cap, size_t *len, const char *fmt, va_list ap) {
  if (fmt[0] == ' ' && fmt[1] == '%' && fmt[2] == 's' && fmt[3] == '\0') {
    const char *text = va_arg(ap, const char *);
    if (!text) text = "(null)";
    const size_t n = strnlen(text, cap - 2);
    line[0] = ' ';
    std::memcpy(line + 1, text, n);
    line[n + 1] = '\0';
    *len = n + 1;
    return static_cast<int>(n + 1);
  }
  const int n = std::vsnprintf(line, cap, fmt, ap);
  *len = n < 0 ? 0 : std::strlen(line);
  return n;
}
}  // namespace

extern "C" void qsee_log_set_mask(uint32_t mask) { g_mask = mask; }

extern "C" void qsee_log(uint32_t priority, const char *fmt, ...) {
  HOST_SERVICE;
  if ((priority & g_mask) == 0 || !fmt) return;
  if (host_fuzz_fast() && !echo_on()) return;  // no file to write to, nobody to show it
  char line[4096];
  va_list ap;
  va_start(ap, fmt);
  size_t len = 0;
  int n = format_line(line, sizeof line, &len, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  // One text is one line: trailing line breaks are dropped, inner ones
  // would split it and become blanks.
  while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) line[--len] = '\0';
  if (std::memchr(line, '\n', len) || std::memchr(line, '\r', len)) {
    for (char *p = line; *p; ++p)
      if (*p == '\n' || *p == '\r') *p = ' ';
  }
  ++g_lines;
  if (log_file()) {
    make_room(len + 1);
    if (FILE *f = g_file) {
      // The text and its line break in one call (one lock of the file).
      line[len] = '\n';
      std::fwrite(line, 1, len + 1, f);
      line[len] = '\0';
      if (!g_held) std::fflush(f);
      g_file_size += len + 1;
    }
  }
  if (echo_on()) std::fprintf(stderr, "%s\n", line);
}

uint32_t host_log_mask(void) { return g_mask; }
void host_log_set_echo(bool on) { g_echo = on ? 1 : 0; }
unsigned long host_log_line_count(void) { return g_lines; }
void host_log_hold(void) { g_held = true; }
void host_log_release(void) {
  g_held = false;
  if (g_file) std::fflush(g_file);
}
void host_log_close(void) {
  if (g_file) std::fclose(g_file);
  g_file = nullptr;
  g_file_path.clear();
  g_file_size = 0;
}
void host_log_set_max_bytes(uint64_t bytes) { g_max_bytes = bytes; }
