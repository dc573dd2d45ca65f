// Command and floor measured in pairs: for every pair a fresh request is made
// (untimed), then the command through the runtime and its floor are timed one
// right after the other, in alternating order, so that a loaded machine slows
// both alike. Reported per case: the medians of command and floor and the
// median of the per-pair ratios, each floor step's median, and the TA's heap
// peaks. The results are kept for the table, the JSON file and the plot.
#pragma once
#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bench_floor.h"
#include "host/runtime.h"

namespace bench {

struct Command {
  // Untimed, once before the warm-up: brings the device into the state the
  // case measures (may be empty).
  std::function<bool()> setup;
  // The request of the next pair ("" when it cannot be made).
  std::function<std::string()> request;
  uint32_t id = 0;  // command id
  // "" when the answer is what the request asked for, otherwise what is wrong.
  std::function<std::string(const host_result &)> check;
  // After each delivery, untimed: puts the device back as the next pair needs it.
  std::function<bool()> after;
  // The floor, made after the first (warm-up) delivery so that its sizes can
  // be those of the real request and answer.
  std::function<Floor()> floor;
};

struct StepFigure {
  std::string what;
  double median_s = 0;
};

struct Result {
  std::string name;    // the command
  std::string series;  // "" or the scale series it belongs to
  long scale = 0;      // the database size of the series point
  int pairs = 0;
  double command_s = 0, floor_s = 0, ratio = 0;  // medians
  double ratio_q1 = 0, ratio_q3 = 0;              // quartiles of the per-pair ratios
  std::vector<StepFigure> steps;
  size_t heap_live = 0;           // accounted platform heap live before the command (the database, kept keys)
  size_t heap_peak = 0;           // accounted platform heap above what was live before, no heap region
  size_t heap_peak_region = 0;    // the same with a heap region of kRegion bytes
  size_t buffer_heap_peak = 0;    // bytes of that region used at most
  std::string error;
};

constexpr uint32_t kRegion = 1u << 20;  // heap region of the memory figure with a buffer heap

std::vector<Result> &results();

// Runs the pairs of one case inside a Google Benchmark loop (manual time: the
// command's time per pair) and records its Result.
void run_pairs(benchmark::State &state, const std::string &name, const std::string &series, long scale,
               const Command &c);

// Pairs per case: BENCH_PAIRS, else 5 with BENCH_QUICK set, else 21.
int pairs_per_case();
bool quick();

}  // namespace bench
