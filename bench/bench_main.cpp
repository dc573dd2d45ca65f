// Benchmark driver: every benchmark runs on one fresh simulated device.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/device.h"

int main(int argc, char **argv) {
  char tmpl[] = "/tmp/quorlan-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string dir = std::string(tmpl) + "/dev";
  if (host_device_init(dir.c_str(), "0123456789abcdef") != 0 || host_device_open(dir.c_str()) != 0) {
    std::fprintf(stderr, "quorlan-bench: cannot make a device in %s\n", dir.c_str());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  host_device_close();
  std::string rm = "rm -rf '" + std::string(tmpl) + "'";
  return std::system(rm.c_str()) == 0 ? 0 : 1;
}
