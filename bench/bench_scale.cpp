// The scale series: none yet.
#include "bench_commands.h"

namespace bench {
std::vector<Case> scale_cases() { return {}; }
}  // namespace bench
