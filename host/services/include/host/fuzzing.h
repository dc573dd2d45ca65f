// Fast mode for fuzzing only: the file calls skip fsync, the platform log
// drops its lines (unless echoed to stderr), and RSA key generation hands out one key per size made on
// first use. It trades durability and key freshness for executions per second;
// nothing but the fuzz targets turns it on, never a test of durability.
#pragma once

void host_fuzz_fast_mode(bool on);
bool host_fuzz_fast(void);
