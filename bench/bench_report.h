// The benchmark's report: table, JSON file, and the machine it ran on.
#pragma once
#include <cstdio>
#include <string>

namespace bench {

std::string machine_text();
// Notes the load average before the cases run.
void report_start();
void print_table(FILE *out);
bool write_json(const std::string &path);

}  // namespace bench
