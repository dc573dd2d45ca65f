// Fuzz target: raw command buffers on a provisioned device that holds a
// known nonce, so that seeds signed by the world's TAM are accepted as they
// stand and their mutations reach past the envelope now and then.
#include "cmd_input.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::start_device(true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::run_raw_command(data, size);
  return 0;
}
