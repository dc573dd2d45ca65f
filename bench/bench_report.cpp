// The benchmark's report: the table on standard output and the JSON file
// (machine, settings, and per case the medians, the ratio, every floor step
// and the heap peaks) that bench/plot.py draws.
#include "bench_report.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "bench_pairs.h"
#include "host/heap.h"

namespace bench {
namespace {

// The value of the first line that starts with key, or "" when there is none or the file cannot be
// read.
std::string first_line_with(const char *path, const char *key) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, std::strlen(key), key) == 0) {
      size_t colon = line.find(':');
      // Skips the colon and the space after it: "model name : X" gives "X". A line without a colon
      // is returned whole.
      return colon == std::string::npos ? line : line.substr(colon + 2);
    }
  return "";
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  // The first three fields of /proc/loadavg are the averages over 1, 5 and 15 minutes.
  return a + " " + b + " " + c;
}

std::string json_text(const std::string &s) {
  std::string out = "\"";
  for (char ch : s) {
    if (ch == '"' || ch == '\\') {
      out += '\\';
      // Quotes and backslashes would end or alter the JSON string, so each gets a backslash in
      // front.
      out += ch;
    } else if (static_cast<unsigned char>(ch) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", ch);
      out += buf;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

std::string num(double v) {
  char buf[32];
  // Six significant digits: 0.0123456789 is written as 0.0123457.
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

// Set by report_start and read by both the table and the JSON file, so it must be taken before the
// first case runs.
std::string g_load_before;

// The same command at size 0 of a series row's series (null when none).
const Result *empty_of(const Result &r) {
  // Rows outside a series and failed rows have nothing to compare with.
  if (r.series.empty() || r.pairs == 0) return nullptr;
  // The tests for positive figures keep the divisions below from dividing by 0. A row at size 0
  // finds itself, so it shows 1.00; if a filter left size 0 out, there is no match.
  for (const Result &e : results())
    if (e.series == r.series && e.name == r.name && e.scale == 0 && e.pairs > 0 && e.command_s > 0 && e.ratio > 0)
      return &e;
  return nullptr;
}

// A series row against size 0: its ratio to the yardstick over the ratio at
// size 0 (load drift cancelled), and the plain quotient of the medians.
double vs_empty(const Result &r) {
  // A ratio of 3.0 at size 1000 against 2.0 at size 0 gives 1.5. The result 0 stands for no
  // comparison.
  const Result *e = empty_of(r);
  return e ? r.ratio / e->ratio : 0;
}
double vs_empty_raw(const Result &r) {
  const Result *e = empty_of(r);
  return e ? r.command_s / e->command_s : 0;
}

}  // namespace

std::string machine_text() {
  struct utsname u;
  uname(&u);
  return first_line_with("/proc/cpuinfo", "model name") + ", " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) +
         " CPUs, " + u.sysname + " " + u.release;
}

void report_start() { g_load_before = load_average(); }

void print_table(FILE *out) {
  std::fprintf(out, "\n== quorlan-bench: %s\n", machine_text().c_str());
  // The second load average is read here, so the table has to be printed after the cases have run.
  // The pair count is the setting, not a count of what each case completed.
  std::fprintf(out, "   load average before %s, after %s; %d pairs per case\n", g_load_before.c_str(),
               load_average().c_str(), pairs_per_case());
  std::fprintf(out, "%-46s %10s %9s %7s %13s %7s %10s %10s %10s\n", "command", "command ms", "floor ms", "ratio",
               "ratio IQR", "x empty", "heap peak", "w/ region", "buf. heap");
  for (const Result &r : results()) {
    std::string name = r.series.empty() ? r.name : r.name + " [" + r.series + "=" + std::to_string(r.scale) + "]";
    // A case that gave up or broke off has no medians, so its row carries the reason instead of
    // figures.
    if (r.pairs == 0) {
      std::fprintf(out, "%-46s failed: %s\n", name.c_str(), r.error.c_str());
      continue;
    }
    // The dash stays where a figure has no meaning: no floor time for ratio and IQR, no size 0 row
    // for the comparison. The JSON file has 0 in those places.
    char ratio[16] = "-", iqr[32] = "-", empty[16] = "-";
    if (r.floor_s > 0) std::snprintf(ratio, sizeof ratio, "%.2f", r.ratio);
    if (r.floor_s > 0) std::snprintf(iqr, sizeof iqr, "%.2f-%.2f", r.ratio_q1, r.ratio_q3);
    if (vs_empty(r) > 0) std::snprintf(empty, sizeof empty, "%.2f", vs_empty(r));
    // Times are kept in seconds and shown in milliseconds.
    std::fprintf(out, "%-46s %10.3f %9.3f %7s %13s %7s %10zu %10zu %10zu\n", name.c_str(), r.command_s * 1e3,
                 r.floor_s * 1e3, ratio, iqr, empty, r.heap_peak, r.heap_peak_region, r.buffer_heap_peak);
    // Reached with an error only when the pairs succeeded but the extra delivery with a heap
    // region did not, so its two columns show 0.
    if (!r.error.empty()) std::fprintf(out, "%-46s note: %s\n", "", r.error.c_str());
  }
  std::fprintf(out, "ratio: median of per-pair command/floor, IQR: their middle half (in a series the floor is the yardstick: the "
                    "floor of its size 0); x empty: ratio / ratio at size 0;\nheap peak: the TA's accounted platform heap above what was live "
                    "before the command (limit %zu bytes); w/ region: the same with a heap region of %u bytes, "
                    "whose use is the buffer heap column\n",
               host_heap_limit(), kRegion);
}

bool write_json(const std::string &path) {
  // The whole text is built in memory first, so the file is opened only once the report is
  // complete.
  std::ostringstream o;
  o << "{\n  \"machine\": " << json_text(machine_text()) << ",\n  \"load_before\": " << json_text(g_load_before)
    << ",\n  \"load_after\": " << json_text(load_average()) << ",\n  \"pairs\": " << pairs_per_case()
    << ",\n  \"heap_limit\": " << host_heap_limit() << ",\n  \"heap_region\": " << kRegion
    << ",\n  \"results\": [";
  bool first = true;
  for (const Result &r : results()) {
    // The comma goes before every entry but the first, because JSON allows none after the last.
    // Failed cases are written too, with pairs 0 and their error.
    o << (first ? "\n" : ",\n") << "    {\"name\": " << json_text(r.name) << ", \"series\": " << json_text(r.series)
      << ", \"scale\": " << r.scale << ", \"pairs\": " << r.pairs << ", \"command_ms\": " << num(r.command_s * 1e3)
      << ", \"floor_ms\": " << num(r.floor_s * 1e3) << ", \"ratio\": " << num(r.ratio) << ", \"ratio_q1\": " << num(r.ratio_q1)
      << ", \"ratio_q3\": " << num(r.ratio_q3) << ", \"vs_empty\": " << num(vs_empty(r))
      << ", \"vs_empty_raw\": " << num(vs_empty_raw(r))
      << ", \"heap_live\": " << r.heap_live << ", \"heap_peak\": " << r.heap_peak << ", \"heap_peak_region\": " << r.heap_peak_region
      << ", \"buffer_heap_peak\": " << r.buffer_heap_peak << ", \"error\": " << json_text(r.error)
      << ",\n     \"floor_steps\": [";
    for (size_t i = 0; i < r.steps.size(); ++i)
      o << (i ? ", " : "") << "{\"what\": " << json_text(r.steps[i].what)
        << ", \"ms\": " << num(r.steps[i].median_s * 1e3) << "}";
    o << "]}";
    first = false;
  }
  o << "\n  ]\n}\n";
  std::ofstream out(path, std::ios::trunc);
  out << o.str();
  // False when the file could not be opened, for example because its directory does not exist;
  // main then exits with 1.
  return static_cast<bool>(out);
}

}  // namespace bench
