// Fuzz target: raw command buffers on a device fresh from the factory line,
// before any key was provisioned.
#include "cmd_input.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::start_device(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::run_raw_command(data, size);
  return 0;
}
