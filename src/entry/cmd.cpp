// The TA's boundary with the platform runtime: manifest values, start-up, and
// the command entry point that registers the command buffer, installs the
// buffer heap when asked, logs request and response, runs the command and
// saves the security-domain database after it.
#include "entry/cmd.h"

#include <jansson.h>

#include <cstring>

#include "entry/dispatch.h"
#include "otrp/otrp.h"
#include "platform/json_text.h"
#include "platform/raii.h"
#include "platform/tm.h"
#include "platform/tz_crypto.h"
#include "platform/tz_log.h"
#include "platform/tz_mem.h"
#include "qsee/qsee_log.h"
#include "qsee/qsee_shared_buffer.h"
#include "store/anchor.h"
#include "store/db.h"
#include "store/ta_bin.h"

extern "C" {
const char TA_APP_NAME[] = "quorlan";
const char ta_version[] = "1.0";
const char ta_description[] = "None";
const uint32_t ta_acceptBufSize = 4096;
const uint32_t ta_stackSize = 65536;
const uint32_t ta_heapSize = 4194304;
const uint32_t ta_cryptoSelfTest = 0;
const uint32_t ta_multiSession = 1;
const uint32_t ta_filesNoPersist = 0;
const uint32_t TA_MAX_STORAGE_FILES = 60;
const uint32_t ta_minExecTimeout = 800;
const uint32_t ta_minWaitTimeout = 50;
const uint32_t TA_CUSTOM_PROPERTIES_NUM = 0;
const char TA_METADATA[] = "B=true;m=x;n=quorlan;p=8:c47728cf3e4081,61,84:1001,b4,10a:9024,157:db104e,45726f6c";
}

namespace {
constexpr uint32_t kLogPrio = 8;
constexpr size_t kZeroOnError = 1024;

uint32_t get_u32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint64_t get_u64(const uint8_t *p) {
  return static_cast<uint64_t>(get_u32(p)) | static_cast<uint64_t>(get_u32(p + 4)) << 32;
}
void put_u32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Writes the status field of a response record.
void set_status(uint8_t *rsp, int32_t status) { put_u32(rsp + 8, static_cast<uint32_t>(status)); }

// Logs a text of length len in pieces of at most 64 characters.
void dump_text(const uint8_t *text, size_t len) {
  if (len < 64) {
    qsee_log(kLogPrio, " %s", reinterpret_cast<const char *>(text));
    return;
  }
  for (size_t off = 0; off < len; off += 64) {
    char piece[65];
    std::memset(piece, 0, sizeof piece);
    size_t n = len - off < 64 ? len - off : 64;
    std::memcpy(piece, text + off, n);
    qsee_log(kLogPrio, " %s", piece);
  }
}

void dump(const char *title, const uint8_t *buf, uint32_t area) {
  size_t len = strnlen(reinterpret_cast<const char *>(buf), area);
  qsee_log(kLogPrio, " %s: %d", title, static_cast<int>(len));
  dump_text(buf, len);
}

void install_buffer_heap(uint8_t *start, uint32_t len) {
  heap_init(start, len);
  mem_set_malloc_func(heap_malloc);
  mem_set_calloc_func(heap_calloc);
  mem_set_realloc_func(heap_realloc);
  mem_set_free_func(heap_free);
  mem_set_alloc_mode(1);
}

// Command 0: the buffer holds one JSON object whose first member is the message.
int32_t handle_message(uint8_t *buf, uint32_t area, uint32_t *rsp_len) {
  JsonPtr root;
  // The text must end inside the data area; a text without its NUL is refused.
  if (std::memchr(buf, 0, area)) {
    root.reset(tz_json_loads(reinterpret_cast<const char *>(buf), 0));
  }
  if (!root || !json_is_object(root.get())) {
    TZ_ERR_AS("handle_message", "request is not json format!!!");
    std::memset(buf, 0, area < kZeroOnError ? area : kZeroOnError);
    *rsp_len = 0;
    return -1;
  }
  void *it = json_object_iter(root.get());
  const char *name = it ? json_object_iter_key(it) : nullptr;
  json_t *value = name ? json_object_get(root.get(), name) : nullptr;
  cmd_buffer cb{buf, area};
  OTrP_handle_message(name, value, &cb);
  *rsp_len = static_cast<uint32_t>(strnlen(reinterpret_cast<const char *>(buf), area));
  return 0;
}

// The database could not be saved after a command. What the command changed
// in memory is dropped (the database is loaded again from its file), and an
// OTrP message that was answered is answered with the general error instead,
// since its answer may report a change that is not on disk. Commands 1 to 3
// change nothing in the database; their answers stand.
void answer_unsaved(int32_t cmd_id, uint8_t *buf, uint32_t area, uint32_t *rsp_len) {
  dm_data_base_deinit();
  dm_data_base_init();
  if (cmd_id != 0 || *rsp_len == 0) {
    TZ_ERR_AS("tz_app_cmd_handler", "save data base failed, changes dropped");
    return;
  }
  TZ_ERR_AS("tz_app_cmd_handler", "save data base failed, changes dropped, response replaced");
  cmd_buffer cb{buf, area};
  otrp_write_response(&cb, ComposeDefaulErrResponse(nullptr, ERR_GENERAL_ERROR));
  *rsp_len = static_cast<uint32_t>(strnlen(reinterpret_cast<const char *>(buf), area));
}
}  // namespace

int prepare_tee_share_men(void *addr, uint32_t len) {
  if (!addr || len == 0) {
    TZ_ERR_AS("prepare_tee_share_men", "invalid parameters");
    return -1;
  }
  int r = qsee_register_shared_buffer(addr, len);
  if (r != 0) {
    TZ_ERR_AS("prepare_tee_share_men", "register shared buffer error: %d", r);
    return -1;
  }
  r = qsee_prepare_shared_buf_for_secure_read(addr, len);
  if (r != 0) {
    TZ_ERR_AS("prepare_tee_share_men", "prepare shared buf for secure read error: %d", r);
    qsee_deregister_shared_buffer(addr);
    return -1;
  }
  return 0;
}

int prepare_ree_share_men(void *addr, uint32_t len) {
  int r = qsee_prepare_shared_buf_for_nosecure_read(addr, len);
  if (r != 0) {
    TZ_ERR_AS("prepare_ree_share_men", "prepare for non secure read failed, ret = %d", r);
    return -1;
  }
  r = qsee_deregister_shared_buffer(addr);
  if (r != 0) {
    TZ_ERR_AS("prepare_ree_share_men", "dereqister share mem failed, ret = %d", r);
    return -1;
  }
  return 0;
}

namespace {
void startup() {
  qsee_log_set_mask(0x19);
  tz_seed_json();
  tz_json_count_failures();
  // The rollback anchor before the files it covers are used.
  anc_startup();
  dm_data_base_init();
  // The JOSE algorithm modules (jwk, rsa, rsaes, rsassa, oct, aescbc) register
  // themselves when libjose is loaded; the library offers no call for it.
}
}  // namespace

// No exception leaves the TA: each step that uses a container turns a failed
// allocation into its own failure result, and this is the last guard.
extern "C" void tz_app_startup(void) {
  try {
    startup();
  } catch (...) {
    TZ_ERR_AS("tz_app_startup", "start-up failed: out of memory");
  }
}

extern "C" void tz_app_shutdown(void) {
  try {
    otrp_release_caches();
  } catch (...) {
    TZ_ERR_AS("tz_app_shutdown", "shutdown failed");
  }
}

namespace {
void run_command(void *req_rec, uint32_t req_len, void *rsp_rec, uint32_t rsp_len) {
  uint32_t rsp_length = 0;
  tm_show_current_time();

  auto *req = static_cast<const uint8_t *>(req_rec);
  auto *rsp = static_cast<uint8_t *>(rsp_rec);
  // Records too short to hold their fields are neither read nor written
  // beyond their ends.
  if (!req || req_len < CMD_REQ_LEN || !rsp || rsp_len < CMD_RSP_LEN) {
    TZ_ERR_AS("tz_app_cmd_handler", "invalid parameters");
    if (rsp && rsp_len >= CMD_RSP_LEN) set_status(rsp, -1);
    return;
  }
  const int32_t cmd_id = static_cast<int32_t>(get_u32(req));
  uint8_t *buf = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(get_u64(req + 8)));
  const uint32_t buf_len = get_u32(req + 16);
  const uint32_t heap_len = get_u32(req + 20);

  if (!buf) {
    TZ_ERR_AS("tz_app_cmd_handler", "invalid parameters");
    set_status(rsp, -1);
    return;
  }
  const uint32_t area = buf_len > CMD_MIN_DATA_AREA ? buf_len : CMD_MIN_DATA_AREA;
  // The registered length is a 32-bit sum: a heap length that would wrap it
  // around cannot describe a real region.
  if (heap_len > UINT32_MAX - area) {
    TZ_ERR_AS("tz_app_cmd_handler", "invalid parameters");
    set_status(rsp, -1);
    return;
  }
  if (prepare_tee_share_men(buf, area + heap_len) != 0) {
    set_status(rsp, 0);
    return;
  }

  if (heap_len != 0) {
    install_buffer_heap(buf + area, heap_len);
  } else if (mem_get_alloc_mode() == 1) {
    // The previous command's region is no longer the TA's.
    mem_use_platform_allocator();
  }

  dump("recevice:", buf, area);

  int32_t status = 0;
  switch (cmd_id) {
    case 0:
      status = handle_message(buf, area, &rsp_length);
      break;
    case 1:
    case 2:
      if (!std::memchr(buf, 0, area)) {
        TZ_ERR_AS("tz_app_cmd_handler", "invalid parameters");
        status = -1;
      } else {
        status = handle_load_ta_request(buf, area, &rsp_length);
      }
      break;
    case 3:
      break;
    default:
      TZ_ERR_AS("tz_app_cmd_handler", "Unknown cmd");
      break;
  }

  // The database goes to its file before the answer leaves: an answer never
  // reports state that is not on disk.
  if (dm_update_data_base() != 0) answer_unsaved(cmd_id, buf, area, &rsp_length);

  dump("rsp:", buf, area);
  put_u32(rsp + 4, rsp_length);
  set_status(rsp, status);
  prepare_ree_share_men(buf, area);

  dump_data_base();
  dump_file_list();
}
}  // namespace

extern "C" void tz_app_cmd_handler(void *req_rec, uint32_t req_len, void *rsp_rec, uint32_t rsp_len) {
  try {
    run_command(req_rec, req_len, rsp_rec, rsp_len);
  } catch (...) {
    TZ_ERR_AS("tz_app_cmd_handler", "command failed: out of memory");
    if (rsp_rec && rsp_len >= CMD_RSP_LEN) {
      put_u32(static_cast<uint8_t *>(rsp_rec) + 4, 0);
      set_status(static_cast<uint8_t *>(rsp_rec), -1);
    }
  }
}
