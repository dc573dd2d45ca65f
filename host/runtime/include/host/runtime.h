// The TA runtime of the host platform: checks the TA's manifest, starts the
// TA once, and delivers commands the way the platform does: a 24-byte request
// record, a 12-byte response record (both little-endian) and a command buffer
// whose data area is max(stated length, 2 MiB), followed by the heap region
// when one is asked for. Used by quorlan-host and by the tests.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

struct host_command {
  uint32_t id = 0;          // command id (0 JSON message, 1/2 TA binary, 3 nothing)
  uint32_t length = 0;      // buffer length stated in the request record
  uint32_t heap = 0;        // heap-region length (0: none)
  std::string request;      // bytes placed at the start of the data area
  bool terminate = true;    // put a NUL behind the request when the data area has room
  bool null_buffer = false; // send buffer address 0
  // What the response record holds before the TA writes it.
  std::array<uint8_t, 12> rsp_init{};
  // Record lengths passed to the entry point (the records themselves are full size).
  uint32_t req_record_len = 24;
  uint32_t rsp_record_len = 12;
};

struct host_result {
  int32_t status = 0;                 // response record: status
  uint32_t length = 0;                // response record: response length
  std::string response;               // the first `length` bytes of the buffer
  std::array<uint8_t, 12> rsp_record{};
  std::vector<uint8_t> buffer;        // data area and heap region after the command
  uint32_t data_area = 0;             // length of the data area
  // Memory of the command: the TA's platform heap (bytes live before and
  // after, the peak in between) and its buffer heap (bytes of the region
  // used at most, headers included, and still used at the end; 0 without
  // a heap region).
  size_t heap_before = 0, heap_peak = 0, heap_after = 0;
  size_t buffer_heap_peak = 0, buffer_heap_left = 0;
};

// Checks the manifest and calls tz_app_startup (once per process). The device
// must be open (host_device_open). 0, or -1 with the reason in *error.
int host_runtime_start(std::string *error);
bool host_runtime_started(void);
// Calls tz_app_shutdown when the TA was started, as the platform does when
// it unloads the TA; a later host_runtime_start starts it again.
void host_runtime_stop(void);
// Delivers one command. 0, or -1 with the reason in *error when it could not
// be delivered (not started, request larger than the data area, no memory).
int host_runtime_deliver(const host_command &cmd, host_result *out, std::string *error);
