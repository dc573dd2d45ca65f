// quorlan-host init, reboot and root-pubkey.
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "cli.h"
#include "host/device.h"

// Provided with the device secrets; absent in a build without them.
std::string host_root_pubkey_pem(void) __attribute__((weak));

// Validates the arguments, then leaves the work to host_device_init. An existing device is not
// looked for here.
int cmd_init(const std::vector<std::string> &args) {
  std::string dir, serial;
  // Kept apart from the text so that an empty --serial value is refused for its length and not
  // taken as "no serial given".
  bool have_serial = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string &a = args[i];
    if ((a == "--device" || a == "--serial") && i + 1 >= args.size())
      return usage_error(a + " needs a value");
    if (a == "--device") {
      dir = args[++i];
    } else if (a == "--serial") {
      serial = args[++i];
      have_serial = true;
    } else {
      return usage_error("init: unexpected argument: " + a);
    }
  }
  if (dir.empty()) return usage_error("init: --device DIR is required");
  if (have_serial) {
    bool ok = serial.size() == 16;
    // The cast matters: isxdigit is undefined for the negative values a plain char can hold.
    for (char c : serial) ok = ok && std::isxdigit(static_cast<unsigned char>(c));
    if (!ok) return usage_error("init: --serial needs 16 hexadecimal digits: " + serial);
  }
  // A null serial tells host_device_init that the user chose none.
  if (host_device_init(dir.c_str(), have_serial ? serial.c_str() : nullptr) != 0) return EXIT_DEVICE;
  std::printf("device created in %s\n", dir.c_str());
  return EXIT_OK;
}

// Writes the PEM text to stdout and errors to stderr, so the output can be redirected to a file. A
// trailing --device without a value is reported as an unexpected argument.
int cmd_root_pubkey(const std::vector<std::string> &args) {
  std::string dir;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--device" && i + 1 < args.size()) {
      dir = args[++i];
    } else {
      return usage_error("root-pubkey: unexpected argument: " + args[i]);
    }
  }
  if (dir.empty()) return usage_error("root-pubkey: --device DIR is required");
  // The root key is made at init and never changes, so it is read without
  // waiting for a quorlan-host that has the device open (the factory asks
  // for it in the middle of its provisioning session).
  int rc = host_device_open_readonly(dir.c_str(), HOST_LOCK_NONE);
  if (rc != 0) {
    std::fprintf(stderr, "quorlan-host: cannot open device %s (make one with: quorlan-host init --device %s)\n",
                 dir.c_str(), dir.c_str());
    return EXIT_DEVICE;
  }
  // The function is a weak symbol, so its address is null when no definition is linked in, and
  // calling it then would crash. That case becomes an empty string and shares the "no root key"
  // error below.
  std::string pem = host_root_pubkey_pem ? host_root_pubkey_pem() : std::string();
  if (pem.empty()) {
    std::fprintf(stderr, "quorlan-host: device %s has no root key\n", dir.c_str());
    return EXIT_DEVICE;
  }
  std::fputs(pem.c_str(), stdout);
  // back() needs a non-empty string, which the check above ensures.
  if (pem.back() != '\n') std::fputc('\n', stdout);
  return EXIT_OK;
}

// Records a new boot on an existing device; no TA is started. open_device must succeed first,
// because host_device_dir() then supplies the directory passed to host_boot_start.
int cmd_reboot(const std::vector<std::string> &args) {
  std::string dir;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--device" && i + 1 < args.size()) {
      dir = args[++i];
    } else {
      return usage_error("reboot: unexpected argument: " + args[i]);
    }
  }
  if (dir.empty()) return usage_error("reboot: --device DIR is required");
  if (!open_device(dir)) return EXIT_DEVICE;
  if (host_boot_start(host_device_dir().c_str()) != 0) {
    std::fprintf(stderr, "quorlan-host: cannot record the new boot of %s\n", dir.c_str());
    return EXIT_DEVICE;
  }
  std::printf("device %s restarted\n", dir.c_str());
  return EXIT_OK;
}
