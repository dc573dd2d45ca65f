// quorlan-host: makes simulated devices, delivers commands to the TA running
// on one (from files, a conversation on standard input, or HTTP) and shows
// what a device holds.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "cli.h"
#include "host/device.h"
#include "host/runtime.h"
#include "host/ta_context.h"

namespace {
const char kUsage[] =
    "usage: quorlan-host init --device DIR [--serial HEX16]\n"
    "       quorlan-host run --device DIR [--cmd N] [--length BYTES] [--heap BYTES]\n"
    "                        [--records] [--out FILE] [REQUEST ...]\n"
    "       quorlan-host session --device DIR [--records] [--heap BYTES] [--commands]\n"
    "       quorlan-host reboot --device DIR\n"
    "       quorlan-host root-pubkey --device DIR\n"
    "       quorlan-host connect --device DIR --tam URL [--heap BYTES] [--timeout S]\n"
    "                            [--verbose] [--cacert FILE]\n"
    "       quorlan-host serve --device DIR --listen HOST:PORT [--heap BYTES] [--verbose]\n"
    "       quorlan-host features\n";
}  // namespace

int usage_error(const std::string &text) {
  std::fprintf(stderr, "quorlan-host: %s\n", text.c_str());
  return EXIT_USAGE;
}

bool parse_number(const std::string &s, long long min, long long max, long long *out) {
  if (s.empty()) return false;
  errno = 0;
  char *end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 0);
  if (errno != 0 || end == s.c_str() || *end != '\0' || v < min || v > max) return false;
  *out = v;
  return true;
}

bool open_device(const std::string &dir) {
  int rc = host_device_open(dir.c_str());
  if (rc == HOST_DEVICE_LOCKED) return false;  // the lock said why
  if (rc != 0) {
    std::fprintf(stderr, "quorlan-host: cannot open device %s (make one with: quorlan-host init --device %s)\n",
                 dir.c_str(), dir.c_str());
    return false;
  }
  return true;
}

int main(int argc, char **argv) {
  try {
    if (argc < 2) {
      std::fputs(kUsage, stderr);
      return EXIT_USAGE;
    }
    std::string sub = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
    if (sub == "-h" || sub == "--help" || sub == "help") {
      std::fputs(kUsage, stdout);
      return EXIT_OK;
    }
    int rc;
    if (sub == "init") {
      rc = cmd_init(args);
    } else if (sub == "run") {
      rc = cmd_run(args);
    } else if (sub == "session") {
      rc = cmd_session(args);
    } else if (sub == "reboot") {
      rc = cmd_reboot(args);
    } else if (sub == "features") {
      // What this build can show: "process-allocator" when every allocation
      // of the TA is counted (not in the sanitizer build).
      if (!args.empty()) return usage_error("features takes no arguments");
      if (host_process_allocator_built()) std::puts("process-allocator");
      rc = EXIT_OK;
    } else if (sub == "root-pubkey") {
      rc = cmd_root_pubkey(args);
    } else if (sub == "connect") {
      rc = cmd_connect(args);
    } else if (sub == "serve") {
      rc = cmd_serve(args);
    } else if (sub == "inspect") {
      rc = cmd_inspect(args);

    } else {
      std::fputs(kUsage, stderr);
      return usage_error("unknown command: " + sub);
    }
    // The TA's shutdown (it zeroes what it kept between commands) while the
    // device is still open.
    host_runtime_stop();
    host_device_close();
    return rc;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "quorlan-host: %s\n", e.what());
    return EXIT_DEVICE;
  }
}
