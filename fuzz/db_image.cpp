// Fuzz target: the SD database image loader. The input is the content of
// "sd_data_base"; the TA loads it at start-up. A complete load is saved and
// loaded again: the second save must give the first one's bytes.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_world.h"
#include "platform/fts.h"
#include "store/db.h"

namespace {

std::string stored_image() {
  std::vector<uint8_t> buf(1 << 20);
  uint32_t len = static_cast<uint32_t>(buf.size());
  if (fts_read_file("sd_data_base", buf.data(), &len) != 0) return "";
  return std::string(reinterpret_cast<char *>(buf.data()), len);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::start_device(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0 || size > (1 << 19)) return 0;
  fts_set_root_path_to_data();
  if (fts_write_file("sd_data_base", data, static_cast<uint32_t>(size)) != 0) std::abort();
  dm_data_base_deinit();
  if (dm_data_base_init() == 0 && dm_update_data_base() == 0) {
    std::string first = stored_image();
    dm_data_base_deinit();
    if (dm_data_base_init() != 0 || dm_update_data_base() != 0) {
      std::fprintf(stderr, "a saved database does not load again\n");
      std::abort();
    }
    if (stored_image() != first) {
      std::fprintf(stderr, "a saved database loads into a different one\n");
      std::abort();
    }
  }
  dump_data_base();
  fuzz::restore_device();
  return 0;
}
