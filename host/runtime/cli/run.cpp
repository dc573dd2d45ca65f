// quorlan-host run (one command per request) and session (a conversation of
// one request per line on standard input).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "cli.h"
#include "host/faults.h"
#include "host/heap_scan.h"
#include "host/runtime.h"

namespace {
bool read_request(const std::string &src, std::string *out, std::string *error) {
  if (src == "-") {
    std::ostringstream ss;
    ss << std::cin.rdbuf();
    *out = ss.str();
    return true;
  }
  std::ifstream in(src, std::ios::binary);
  if (!in) {
    *error = "cannot read request file " + src;
    return false;
  }
  // In blocks (a request file can hold megabytes), not character by character.
  std::ostringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  if (in.bad()) {
    *error = "cannot read request file " + src;
    return false;
  }
  return true;
}

// One line of `in` without its line break (the last line may lack one);
// false at the end of the input. Read in blocks, not character by character:
// a line can carry a request of megabytes.
bool read_line(FILE *in, std::string *line) {
  char *buf = nullptr;
  size_t cap = 0;
  const ssize_t n = ::getline(&buf, &cap, in);
  if (n < 0) {
    std::free(buf);
    return false;
  }
  const size_t len = static_cast<size_t>(n) - (buf[n - 1] == '\n' ? 1 : 0);
  line->assign(buf, len);
  std::free(buf);
  return true;
}

bool write_file(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// QUORLAN_SCAN_FREED=FILE turns the freed-memory scan on: FILE receives the
// bytes of every block released without being zeroed, FILE.figures the
// scan's figures after each command.
const char *scan_path() {
  const char *p = std::getenv("QUORLAN_SCAN_FREED");
  return p && *p ? p : nullptr;
}

void note_scan() {
  if (const char *p = scan_path()) host_heap_scan_write_figures((std::string(p) + ".figures").c_str());
}

// The crash switches, for the crash-at-every-write tests (once the TA has
// started, so that only the commands' file changes count):
// QUORLAN_FAULT_FILE_OPS=FILE appends a line per call that changes a device
// file ("N OP PATH"); QUORLAN_FAULT_CRASH_AT=K ends the process at once,
// with status 86, before the Kth such call; with QUORLAN_FAULT_POWER_CUT=1
// as a power cut (what was not yet synced to disk is lost first).
bool arm_crash_switches() {
  const char *trace = std::getenv("QUORLAN_FAULT_FILE_OPS");
  int fd = -1;
  if (trace && *trace) {
    fd = ::open(trace, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
      std::fprintf(stderr, "quorlan-host: cannot open QUORLAN_FAULT_FILE_OPS file %s\n", trace);
      return false;
    }
  }
  host_fault_count_file_ops(fd);
  const char *at = std::getenv("QUORLAN_FAULT_CRASH_AT");
  if (at && *at) {
    long long k = 0;
    if (!parse_number(at, 0, 1LL << 40, &k)) {
      std::fprintf(stderr, "quorlan-host: QUORLAN_FAULT_CRASH_AT needs a count: %s\n", at);
      return false;
    }
    host_fault_crash_at(static_cast<long>(k));
  }
  const char *cut = std::getenv("QUORLAN_FAULT_POWER_CUT");
  host_fault_power_cut(cut && *cut && std::strcmp(cut, "0") != 0);
  return true;
}

// The record line of a command: status and length first, then its memory
// (heap_live: the platform-heap bytes the TA still holds after it).
void print_record(const host_result &r) {
  std::fprintf(stderr, "status=%d length=%u heap_peak=%zu buffer_heap_peak=%zu heap_live=%zu\n", r.status,
               r.length, r.heap_peak, r.buffer_heap_peak, r.heap_after);
  std::fflush(stderr);
}

// A line of `session --commands`: "N REQUEST", a command number, one space
// and the request's bytes ("N" alone for an empty request). False when the
// line does not start that way.
bool split_command(const std::string &line, uint32_t *id, std::string *request) {
  const size_t sp = line.find(' ');
  long long n = 0;
  if (!parse_number(line.substr(0, sp), INT32_MIN, UINT32_MAX, &n)) return false;
  *id = static_cast<uint32_t>(n);
  request->assign(sp == std::string::npos ? std::string() : line.substr(sp + 1));
  return true;
}

// The answers of commands 1 and 2 are TA binaries: under --commands they
// are written in hexadecimal, so that each stays one line.
void write_hex(const std::string &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
}
}  // namespace

bool start_ta(const std::string &dir) {
  if (!open_device(dir)) return false;
  if (const char *p = scan_path()) {
    if (host_heap_scan_start(p) != 0) {
      std::fprintf(stderr, "quorlan-host: cannot create the scan file %s\n", p);
      return false;
    }
  }
  std::string err;
  if (host_runtime_start(&err) != 0) {
    std::fprintf(stderr, "quorlan-host: cannot start the TA: %s\n", err.c_str());
    return false;
  }
  return arm_crash_switches();
}

int cmd_run(const std::vector<std::string> &args) {
  std::string dir, out_file;
  bool records = false;
  long long cmd_id = 0, length = 0, heap = 0;
  std::vector<std::string> sources;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string &a = args[i];
    bool takes_value = a == "--device" || a == "--cmd" || a == "--length" || a == "--heap" || a == "--out";
    if (takes_value && i + 1 >= args.size()) return usage_error(a + " needs a value");
    if (a == "--device") {
      dir = args[++i];
    } else if (a == "--cmd") {
      if (!parse_number(args[++i], INT32_MIN, UINT32_MAX, &cmd_id))
        return usage_error("--cmd needs a 32-bit number: " + args[i]);
    } else if (a == "--length") {
      if (!parse_number(args[++i], 0, UINT32_MAX, &length))
        return usage_error("--length needs a byte count below 2^32: " + args[i]);
    } else if (a == "--heap") {
      if (!parse_number(args[++i], 0, UINT32_MAX, &heap))
        return usage_error("--heap needs a byte count below 2^32: " + args[i]);
    } else if (a == "--out") {
      out_file = args[++i];
    } else if (a == "--records") {
      records = true;
    } else if (a.size() > 1 && a[0] == '-') {
      return usage_error("run: unknown option: " + a);
    } else {
      sources.push_back(a);
    }
  }
  if (dir.empty()) return usage_error("run: --device DIR is required");
  if (sources.empty()) sources.push_back("-");
  size_t stdin_uses = 0;
  for (const std::string &s : sources) stdin_uses += s == "-";
  if (stdin_uses > 1) return usage_error("run: standard input (-) can be given once");

  // Every request is read before the first command, so that a missing file
  // stops the run before anything was delivered.
  std::vector<std::string> requests;
  for (const std::string &s : sources) {
    std::string body, err;
    if (!read_request(s, &body, &err)) return usage_error(err);
    requests.push_back(std::move(body));
  }

  if (!start_ta(dir)) return EXIT_DEVICE;
  for (size_t i = 0; i < requests.size(); ++i) {
    host_command cmd;
    cmd.id = static_cast<uint32_t>(cmd_id);
    cmd.length = static_cast<uint32_t>(length);
    cmd.heap = static_cast<uint32_t>(heap);
    cmd.request = std::move(requests[i]);
    host_result r;
    std::string err;
    if (host_runtime_deliver(cmd, &r, &err) != 0) {
      std::fflush(stdout);
      return usage_error(err);
    }
    note_scan();
    if (records) print_record(r);
    bool last = i + 1 == requests.size();
    if (last && !out_file.empty()) {
      if (!write_file(out_file, r.response)) {
        std::fprintf(stderr, "quorlan-host: cannot write %s\n", out_file.c_str());
        return EXIT_DEVICE;
      }
    } else {
      std::fwrite(r.response.data(), 1, r.response.size(), stdout);
      std::fputc('\n', stdout);
    }
    std::fflush(stdout);
    host_fault_answered();
  }
  return EXIT_OK;
}

int cmd_session(const std::vector<std::string> &args) {
  std::string dir;
  bool records = false, commands = false;
  long long heap = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string &a = args[i];
    if ((a == "--device" || a == "--heap") && i + 1 >= args.size()) return usage_error(a + " needs a value");
    if (a == "--device") {
      dir = args[++i];
    } else if (a == "--heap") {
      if (!parse_number(args[++i], 0, UINT32_MAX, &heap))
        return usage_error("--heap needs a byte count below 2^32: " + args[i]);
    } else if (a == "--records") {
      records = true;
    } else if (a == "--commands") {
      commands = true;
    } else {
      return usage_error("session: unexpected argument: " + a);
    }
  }
  if (dir.empty()) return usage_error("session: --device DIR is required");
  if (!start_ta(dir)) return EXIT_DEVICE;
  for (std::string line; read_line(stdin, &line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    host_command cmd;
    cmd.heap = static_cast<uint32_t>(heap);
    if (!commands) {
      cmd.request = std::move(line);
    } else if (!split_command(line, &cmd.id, &cmd.request)) {
      std::fprintf(stderr, "quorlan-host: session: a line must start with a command number and a space\n");
      std::fputc('\n', stdout);
      std::fflush(stdout);
      continue;
    }
    host_result r;
    std::string err;
    if (host_runtime_deliver(cmd, &r, &err) != 0) {
      // Keep the conversation in step: an empty answer for this line.
      std::fprintf(stderr, "quorlan-host: %s\n", err.c_str());
      std::fputc('\n', stdout);
      std::fflush(stdout);
      continue;
    }
    note_scan();
    if (records) print_record(r);
    if (commands && (cmd.id == 1 || cmd.id == 2))
      write_hex(r.response);
    else
      std::fwrite(r.response.data(), 1, r.response.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    host_fault_answered();
  }
  return EXIT_OK;
}
