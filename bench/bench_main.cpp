// quorlan-bench: every command of the TA through the runtime against its
// floor, in pairs, on one provisioned device with the TA kept running; then
// the scale series. Prints Google Benchmark's lines and the table, and
// writes the JSON file (default: results.json beside the program, or the
// path of --out=FILE). BENCH_QUICK=1 makes fewer pairs and leaves out the
// largest devices; --benchmark_filter=REGEX picks cases as usual.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bench_commands.h"
#include "bench_report.h"
#include "bench_world.h"

namespace {

std::string out_path(int *argc, char **argv) {
  std::string out;
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    if (std::strncmp(argv[i], "--out=", 6) == 0)
      out = argv[i] + 6;
    else
      argv[kept++] = argv[i];
  }
  *argc = kept;
  if (!out.empty()) return out;
  std::string self = argv[0];
  size_t slash = self.rfind('/');
  return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/results.json";
}

void register_cases(const std::vector<bench::Case> &cases) {
  const int pairs = bench::pairs_per_case();
  for (const bench::Case &c : cases) {
    std::string name = c.series.empty() ? c.name : c.name + "/" + c.series + "/" + std::to_string(c.scale);
    benchmark::RegisterBenchmark(name.c_str(),
                                 [c](benchmark::State &st) { bench::run_pairs(st, c.name, c.series, c.scale, c.command); })
        ->UseManualTime()
        ->Iterations(pairs)
        ->Unit(benchmark::kMillisecond);
  }
}

}  // namespace

int main(int argc, char **argv) {
  const std::string out = out_path(&argc, argv);
  benchmark::Initialize(&argc, argv);
  if (!bench::world_start() || !bench::make_floor_dirs()) {
    bench::world_stop();
    return 1;
  }
  bench::report_start();
  register_cases(bench::command_cases());
  register_cases(bench::scale_cases());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bench::print_table(stdout);
  bool ok = bench::write_json(out);
  if (ok) std::printf("results: %s\n", out.c_str());
  bench::world_stop();
  return ok ? 0 : 1;
}
