// Platform-layer costs: the buffer heap against the platform allocator, the
// encrypted file store's whole-file writes and reads, and RSA-OAEP key wraps.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "platform/platform.h"

namespace {

// Each round fills 64 blocks, frees the even ones, refills those gaps with other sizes and frees
// everything from the last block back, so the allocator meets holes as well as fresh space.
void BM_BufferHeapMixed(benchmark::State &state) {
  std::vector<uint8_t> region(8u << 20);
  void *blocks[64];
  for (auto _ : state) {
    // Starts each round from a fresh heap; this set-up is inside the timed loop.
    heap_init(region.data(), region.size());
    // Sizes run from 16 bytes to 39096 (i = 40) and wrap at i = 41 to 73. All 64 add up to about 1
    // MB, well inside the 8 MiB region.
    for (int i = 0; i < 64; ++i) blocks[i] = heap_malloc(16 + (i * 977) % 40000);
    for (int i = 0; i < 64; i += 2) heap_free(blocks[i]);
    for (int i = 0; i < 64; i += 2) blocks[i] = heap_malloc(8 + (i * 131) % 20000);
    for (int i = 63; i >= 0; --i) heap_free(blocks[i]);
  }
  state.SetItemsProcessed(state.iterations() * 128);
}
BENCHMARK(BM_BufferHeapMixed);

void BM_PlatformAllocMixed(benchmark::State &state) {
  void *blocks[64];
  for (auto _ : state) {
    // The same sizes and order as in BM_BufferHeapMixed, so the two can be compared; change both
    // together.
    for (int i = 0; i < 64; ++i) blocks[i] = tz_malloc(16 + (i * 977) % 40000);
    for (int i = 0; i < 64; i += 2) tz_free(blocks[i]);
    for (int i = 0; i < 64; i += 2) blocks[i] = tz_malloc(8 + (i * 131) % 20000);
    for (int i = 63; i >= 0; --i) tz_free(blocks[i]);
  }
  state.SetItemsProcessed(state.iterations() * 128);
}
BENCHMARK(BM_PlatformAllocMixed);

void BM_FileStoreWriteRead(benchmark::State &state) {
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  std::vector<uint8_t> data(n, 0x5a), back(n);
  fts_set_root_path_to_data();
  for (auto _ : state) {
    if (fts_write_file("bench_file", data.data(), n) != 0) state.SkipWithError("write failed");
    // The length goes in as the buffer's capacity and comes back as the bytes read, so it is set
    // anew every round.
    uint32_t len = n;
    if (fts_read_file("bench_file", back.data(), &len) != 0 || len != n) state.SkipWithError("read failed");
  }
  fts_delete_file("bench_file");
  // Twice n, since each round writes the data and reads it back.
  state.SetBytesProcessed(state.iterations() * int64_t(n) * 2);
}
BENCHMARK(BM_FileStoreWriteRead)->Arg(4 << 10)->Arg(256 << 10)->Arg(2 << 20);

void BM_RsaOaepWrapUnwrap(benchmark::State &state) {
  mbedtls_pk_context *pk = generate_rsa();
  tz_rsa_key *key = pk ? tz_rsa_from_mbedtls(pk) : nullptr;
  if (!key) {
    state.SkipWithError("no RSA key");
    tz_pk_free(pk);
    return;
  }
  uint8_t cek[32], wrapped[256], back[256];
  std::memset(cek, 7, sizeof cek);
  qsee_rsa_oaep_params params{};
  params.hashidx = TZ_RSA_HASH_SHA256;
  for (auto _ : state) {
    // Both lengths are capacities on entry and results on return; wl then tells the decryption how
    // much to read.
    uint32_t wl = sizeof wrapped, bl = sizeof back;
    if (tz_rsa_encrypt(key, TZ_RSA_PAD_OAEP, &params, cek, sizeof cek, wrapped, &wl) != 0 ||
        tz_rsa_decrypt(key, TZ_RSA_PAD_OAEP, &params, wrapped, wl, back, &bl) != 0)
      state.SkipWithError("OAEP failed");
  }
  // The key was made from pk, so it is released before pk.
  tz_rsa_key_free(key);
  tz_pk_free(pk);
}
BENCHMARK(BM_RsaOaepWrapUnwrap)->Unit(benchmark::kMicrosecond);

}  // namespace
