// The platform log: qsee_log appends one line per text logged at an enabled
// priority to <device>/qsee.log (and to stderr when echoing is on).
#include "qsee/qsee_log.h"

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
std::string g_file_path;

bool echo_on() {
  if (g_echo < 0) {
    const char *e = std::getenv("QSEE_LOG_STDERR");
    g_echo = (e && *e && std::strcmp(e, "0") != 0) ? 1 : 0;
  }
  return g_echo == 1;
}

FILE *log_file() {
  if (host_fuzz_fast()) return nullptr;  // millions of commands would fill the disk
  const std::string &dir = host_device_dir();
  if (dir.empty() || host_device_readonly()) return nullptr;
  std::string path = dir + "/qsee.log";
  if (g_file && path == g_file_path) return g_file;
  host_log_close();
  g_file = std::fopen(path.c_str(), "a");
  if (g_file) g_file_path = path;
  return g_file;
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
  int n = std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  // One text is one line: trailing line breaks are dropped, inner ones
  // would split it and become blanks.
  size_t len = std::strlen(line);
  while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) line[--len] = '\0';
  for (char *p = line; *p; ++p)
    if (*p == '\n' || *p == '\r') *p = ' ';
  ++g_lines;
  if (FILE *f = log_file()) {
    std::fputs(line, f);
    std::fputc('\n', f);
    std::fflush(f);
  }
  if (echo_on()) std::fprintf(stderr, "%s\n", line);
}

uint32_t host_log_mask(void) { return g_mask; }
void host_log_set_echo(bool on) { g_echo = on ? 1 : 0; }
unsigned long host_log_line_count(void) { return g_lines; }
void host_log_close(void) {
  if (g_file) std::fclose(g_file);
  g_file = nullptr;
  g_file_path.clear();
}
