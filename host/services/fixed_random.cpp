// The fixed random stream of the fault switches (host/faults.h): a SplitMix64
// sequence of the seed, installed as OpenSSL's random method so that key
// generation, padding and IVs draw from it, and read by the platform's random
// service. It allocates nothing, so that drawing from it never changes what
// the TA's heap sees. For tests only: it is predictable by design.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/rand.h>

#include <cstdint>
#include <cstring>

#include "host/fault_state.h"
#include "host/faults.h"

namespace {
uint64_t g_state = 0;

uint64_t next_word() {
  uint64_t z = (g_state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

int fixed_bytes(unsigned char *out, int n) {
  while (n > 0) {
    const uint64_t w = next_word();
    const int k = n < 8 ? n : 8;
    std::memcpy(out, &w, static_cast<size_t>(k));
    out += k;
    n -= k;
  }
  return 1;
}

int fixed_status() { return 1; }

const RAND_METHOD kFixed = {nullptr, fixed_bytes, nullptr, nullptr, fixed_bytes, fixed_status};
}  // namespace

void host_fault_fixed_random(uint64_t seed) {
  if (seed == 0 && host_fault::fixed_random == 0) return;
  host_fault::fixed_random = seed;
  g_state = seed;
  RAND_set_rand_method(seed ? &kFixed : nullptr);
}
