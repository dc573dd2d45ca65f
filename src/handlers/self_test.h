// The built-in tests behind "TestRequest" that belong to the handlers: the SD
// database test with its assertion counters.
#pragma once
#include <cstdint>

// Counts one assertion; a false condition is logged with the caller's line
// and counted as failed.
void test_assert(int condition, int line);
// Assertions evaluated and failed since start-up (never reset).
uint32_t test_assert_count(void);
uint32_t test_error_count(void);

// The SD database test on its fixture: the number of failed assertions since
// start-up (0: pass). The live database, in memory and in its files, is set
// aside while it runs and is the same afterwards.
int32_t dm_test(void);
