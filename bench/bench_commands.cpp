// Whole commands through the runtime: what one command costs end to end
// (dispatch, response, database save) and the platform heap it needs.
#include <benchmark/benchmark.h>

#include <string>

#include "host/heap.h"
#include "host/runtime.h"
#include "qsee/qsee_heap.h"

namespace {

bool start() {
  std::string error;
  return host_runtime_start(&error) == 0;
}

void run_command(benchmark::State &state, const host_command &cmd) {
  if (!start()) {
    state.SkipWithError("runtime did not start");
    return;
  }
  host_result r;
  std::string error;
  host_heap_reset_peak();
  const size_t base = host_heap_live_bytes();
  for (auto _ : state) {
    if (host_runtime_deliver(cmd, &r, &error) != 0) state.SkipWithError(error.c_str());
  }
  state.counters["heap_peak_bytes"] = double(host_heap_peak_bytes() - base);
  state.counters["heap_live_after"] = double(host_heap_live_bytes() - base);
}

void BM_UnknownMessage(benchmark::State &state) {
  host_command cmd;
  cmd.request = "{\"NoSuchRequest\": {}}";
  run_command(state, cmd);
}
BENCHMARK(BM_UnknownMessage)->Unit(benchmark::kMicrosecond);

void BM_NoOperation(benchmark::State &state) {
  host_command cmd;
  cmd.id = 3;
  run_command(state, cmd);
}
BENCHMARK(BM_NoOperation)->Unit(benchmark::kMicrosecond);

void BM_NotJson(benchmark::State &state) {
  host_command cmd;
  cmd.request = std::string(100000, 'x');
  run_command(state, cmd);
}
BENCHMARK(BM_NotJson)->Unit(benchmark::kMicrosecond);

void BM_UnknownMessageWithHeap(benchmark::State &state) {
  host_command cmd;
  cmd.request = "{\"NoSuchRequest\": {}}";
  cmd.heap = 1 << 20;
  run_command(state, cmd);
}
BENCHMARK(BM_UnknownMessageWithHeap)->Unit(benchmark::kMicrosecond);

}  // namespace
