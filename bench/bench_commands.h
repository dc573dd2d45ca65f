// The benchmark's cases: each command with its floor (bench_commands.cpp
// lists every floor), and the scale series (bench_scale.cpp).
#pragma once
#include <string>
#include <vector>

#include "bench_pairs.h"

namespace bench {

struct Case {
  std::string name;
  std::string series;  // "" or the scale series
  long scale = 0;
  Command command;
};

// The directories the floor's durable writes go to (beside the device, on
// the same file system).
bool make_floor_dirs();

// The commands on the device as world_start leaves it.
std::vector<Case> command_cases();
// The scale series: each case first brings the device to its size.
std::vector<Case> scale_cases();

// The commands of the series, on whatever device the case set up.
Command device_state_command();
Command create_sd_command(const char *spid);
Command install_command(const char *spid, const char *sdid, size_t size, bool nested);
// The TA is installed once, by an InstallTARequest or (through_store) by the
// store's dm_install_ta, which writes the same binary file.
Command load_command(const char *spid, const char *sdid, const char *taid, size_t size, bool through_store);

}  // namespace bench
