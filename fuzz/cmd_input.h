// The raw command targets' input: one byte choosing the command id, one the
// buffer layout (stated length and heap region), then the buffer's bytes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_world.h"

namespace fuzz {

inline void run_raw_command(const uint8_t *data, size_t size) {
  if (size < 2) return;
  // Command ids 0 to 3 and one the TA does not know.
  static const uint32_t kIds[8] = {0, 0, 0, 0, 1, 2, 3, 7};
  const uint32_t id = kIds[data[0] & 7];
  const uint8_t layout = data[1];
  std::string request(reinterpret_cast<const char *>(data + 2), size - 2);
  // Stated length: none, the request's own (with or without its NUL), or
  // shorter than the request; heap region: none or a few sizes.
  uint32_t length = 0;
  switch (layout & 3) {
    case 1: length = static_cast<uint32_t>(request.size()); break;
    case 2: length = static_cast<uint32_t>(request.size() + 1); break;
    case 3: length = static_cast<uint32_t>(request.size() / 2); break;
  }
  static const uint32_t kHeaps[4] = {0, 0, 64 * 1024, 1024 * 1024};
  const uint32_t heap = kHeaps[(layout >> 2) & 3];
  const bool terminate = (layout & 0x30) != 0x30;  // unterminated: the rarer case, it is slow
  deliver(request, id, length, heap, terminate);
  restore_device();
}

}  // namespace fuzz
