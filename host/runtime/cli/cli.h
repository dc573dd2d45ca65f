// quorlan-host: the sub-commands and the small helpers they share.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// EXIT_NETWORK: a peer or the network ended the work (connect, serve).
enum { EXIT_OK = 0, EXIT_DEVICE = 1, EXIT_USAGE = 2, EXIT_NETWORK = 3 };

int cmd_init(const std::vector<std::string> &args);
int cmd_run(const std::vector<std::string> &args);
int cmd_session(const std::vector<std::string> &args);
int cmd_reboot(const std::vector<std::string> &args);
int cmd_root_pubkey(const std::vector<std::string> &args);
int cmd_connect(const std::vector<std::string> &args);
int cmd_serve(const std::vector<std::string> &args);
int cmd_inspect(const std::vector<std::string> &args);

// Prints "quorlan-host: <text>" on stderr and returns EXIT_USAGE.
int usage_error(const std::string &text);
// Parses a decimal or 0x-prefixed number in [min, max]; false otherwise.
bool parse_number(const std::string &s, long long min, long long max, long long *out);
// Opens DIR as the device; prints the error and returns false when it is not one.
bool open_device(const std::string &dir);
// Opens DIR and starts the TA on it; prints the error and returns false otherwise.
bool start_ta(const std::string &dir);
