// The host's TA runtime: manifest check, start-up, and delivery of commands
// through the request and response records and the command buffer.
#include "host/runtime.h"

#include <openssl/err.h>

#include <cstring>
#include <new>

#include "entry/cmd.h"
#include "host/device.h"
#include "host/heap.h"
#include "host/heap_scan.h"
#include "host/log.h"
#include "host/ta_context.h"
#include "platform/tz_mem.h"
#include "qsee/qsee_heap.h"

namespace {
bool g_started = false;

// The JOSE library calls OpenSSL inside the TA and leaves the thread's
// OpenSSL error queue filled when an operation fails; the queue's entries
// were allocated on the TA's heap. They go when the TA returns, so that a
// failed operation leaves nothing behind on the heap.
void drop_library_errors() { ERR_clear_error(); }

void put_u32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put_u64(uint8_t *p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get_u32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

bool check_manifest(std::string *error) {
  auto fail = [&](const std::string &why) {
    if (error) *error = "TA manifest: " + why;
    return false;
  };
  if (TA_APP_NAME[0] == '\0') return fail("TA_APP_NAME is empty");
  if (std::strstr(TA_METADATA, (std::string("n=") + TA_APP_NAME + ";").c_str()) == nullptr)
    return fail("TA_METADATA does not name the TA");
  if (ta_heapSize == 0) return fail("ta_heapSize is 0");
  if (ta_stackSize == 0) return fail("ta_stackSize is 0");
  if (ta_acceptBufSize < CMD_REQ_LEN) return fail("ta_acceptBufSize cannot hold a request record");
  if (TA_CUSTOM_PROPERTIES_NUM != 0) return fail("custom properties are not supported");
  if (ta_minExecTimeout == 0 || ta_minWaitTimeout == 0) return fail("timeouts must not be 0");
  return true;
}
}  // namespace

int host_runtime_start(std::string *error) {
  if (g_started) return 0;
  if (host_device_dir().empty()) {
    if (error) *error = "no device is open";
    return -1;
  }
  if (!check_manifest(error)) return -1;
  host_heap_set_limit(ta_heapSize);
  host_log_hold();
  {
    host_ta_scope ta;
    tz_app_startup();
    drop_library_errors();
  }
  host_log_release();
  g_started = true;
  return 0;
}

bool host_runtime_started(void) { return g_started; }

void host_runtime_stop(void) {
  if (!g_started) return;
  {
    host_ta_scope ta;
    tz_app_shutdown();
  }
  g_started = false;
}

int host_runtime_deliver(const host_command &cmd, host_result *out, std::string *error) {
  if (!out) return -1;
  if (!g_started) {
    if (error) *error = "the TA has not been started";
    return -1;
  }
  const uint32_t area = cmd.length > CMD_MIN_DATA_AREA ? cmd.length : CMD_MIN_DATA_AREA;
  if (cmd.request.size() > area) {
    if (error)
      *error = "request of " + std::to_string(cmd.request.size()) + " bytes does not fit the " +
               std::to_string(area) + "-byte data area (raise --length)";
    return -1;
  }
  // The platform registers the data area and the heap region as one 32-bit
  // length; a larger region cannot be laid out (and is never allocated).
  if (static_cast<uint64_t>(area) + cmd.heap > UINT32_MAX) {
    if (error)
      *error = "data area of " + std::to_string(area) + " bytes and heap region of " +
               std::to_string(cmd.heap) + " bytes exceed the platform's 32-bit buffer length";
    return -1;
  }
  host_result r;
  // The caller's earlier buffer is reused when it is large enough: no new
  // pages to map and clear for every command of a long run.
  r.buffer = std::move(out->buffer);
  try {
    r.buffer.assign(static_cast<size_t>(area) + cmd.heap, 0);
  } catch (const std::bad_alloc &) {
    if (error) *error = "cannot allocate a command buffer of " + std::to_string(area) + " + " +
                        std::to_string(cmd.heap) + " bytes";
    return -1;
  }
  std::memcpy(r.buffer.data(), cmd.request.data(), cmd.request.size());
  if (!cmd.terminate && cmd.request.size() < area) {
    // No NUL anywhere in the data area: fill the rest with blanks.
    std::memset(r.buffer.data() + cmd.request.size(), ' ', area - cmd.request.size());
  }
  r.data_area = area;

  uint8_t req[CMD_REQ_LEN] = {0};
  put_u32(req, cmd.id);
  put_u64(req + 8, cmd.null_buffer ? 0 : reinterpret_cast<uintptr_t>(r.buffer.data()));
  put_u32(req + 16, cmd.length);
  put_u32(req + 20, cmd.heap);
  r.rsp_record = cmd.rsp_init;
  uint8_t *region = cmd.heap ? r.buffer.data() + area : nullptr;
  host_heap_reset_peak();
  r.heap_before = host_heap_live_bytes();
  host_set_buffer_heap_region(region, cmd.heap);
  host_log_hold();
  {
    host_ta_scope ta;
    tz_app_cmd_handler(req, cmd.req_record_len, r.rsp_record.data(), cmd.rsp_record_len);
    drop_library_errors();
  }
  host_log_release();
  host_set_buffer_heap_region(nullptr, 0);
  r.heap_peak = host_heap_peak_bytes();
  r.heap_after = host_heap_live_bytes();
  if (region) {
    r.buffer_heap_peak = heap_peak_bytes();
    r.buffer_heap_left = heap_used_bytes();
    host_scan_region(region, cmd.heap);
  }

  r.length = get_u32(r.rsp_record.data() + 4);
  r.status = static_cast<int32_t>(get_u32(r.rsp_record.data() + 8));
  size_t shown = r.length < area ? r.length : area;
  r.response.assign(reinterpret_cast<const char *>(r.buffer.data()), shown);
  *out = std::move(r);
  return 0;
}
