// Fuzz target: the TA image check: the ELF offset finder that locates the
// signed region and the signature check over it with the world's SP
// certificate; then the digest check with the image's first 32 bytes.
#include <string>

#include "fuzz_world.h"
#include "store/ta_bin.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::start_device(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const std::string crt = fuzz::world_text("sp.crt.pem");
  const uint32_t len = static_cast<uint32_t>(size);
  verify_ta(data, len, reinterpret_cast<const uint8_t *>(crt.c_str()), static_cast<uint32_t>(crt.size() + 1));
  verify_hash(data, len, data, len < 32 ? len : 32);
  fuzz::check_heap();
  return 0;
}
