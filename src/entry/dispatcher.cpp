// The OTrP message dispatcher: the message name (the request's first member)
// selects the handler by exact comparison, in table order.
#include <cstring>

#include "entry/dispatch.h"
#include "entry/otrp_err.h"
#include "handlers/handlers.h"
#include "platform/tz_log.h"

namespace {
using handler_fn = int (*)(json_t *msg, cmd_buffer *buf);

// Finds the handler for a message name in a fixed table and returns that handler's own code. While
// the handler runs, the command buffer is also held in a file-wide pointer, so code it calls can
// fetch the buffer without being passed it. A null or unmatched name goes to the shared
// unrecognised-name answer instead. Factory reset needs neither message nor buffer, so it is
// wrapped to fit the table's signature.
int factory_reset(json_t *, cmd_buffer *) { return otrp_factory_reset(); }

struct dispatch_entry {
  const char *name;
  handler_fn handler;
};

// Names are compared byte for byte, so changing a spelling here stops requests that use it from
// being matched.
const dispatch_entry kMessages[] = {
    {"GetDeviceTEEStateRequest", OTrPHandleGetDeviceStateRequest},
    {"CreateSDRequest", OTrPHandleCreateSDRequest},
    {"UpdateeSDRequest", OTrPHandleUpdateSDRequest},
    {"DeleteSDRequest", OTrPHandleDeleteSDRequest},
    {"InstallTARequest", OTrPHandleInstallTARequest},
    {"UpdateTARequest", OTrPHandleUpdateTARequest},
    {"DeleteTARequest", OTrPHandleDeleteTARequest},
    {"GetTAInformationRequest", OTrPHandleGetTAInformationRequest},
    {"GetTAVersonRequest", GetTAVersionRequest},
    {"UpdateRootCaRequest", OTrPHandleUpdateRootCaRequest},
    {"TEEKeyPrepareRequest", OTrPHandleTEEKeyPrepareRequest},
    {"InsertTEEKeyRequest", OTrPHandleInsertTEEKeyRequest},
    {"CalibrateSafetyTimeRequest", OTrPHandleCalibrateSafetyTimeRequest},
    {"CheckTEEKeyRequest", OTrPHandleCheckTEEKeyRequest},
    {"TestRequest", test_handle_message},
    {"VerifyAuthTokenRequest", VerifyAuthTokenRequest},
    {"FactoryResetRequest", factory_reset},
};

cmd_buffer *g_dispatch_buf = nullptr;
}  // namespace

int otrp_answer_unrecognised(const char *name, cmd_buffer *buf) {
  TZ_ERR_AS("OTrP_handle_message", "Unrecognized message key: %s ", name ? name : "NULL");
  if (!buf) return ERR_GENERAL_ERROR;
  char *text = ComposeDefaulErrResponse(nullptr, ERROR_UNKNOW_REQUEST);
  // Noted before the pointer is handed over, so the result does not depend on text afterwards.
  bool have_text = text != nullptr;
  otrp_write_response(buf, text);  // an empty text when none could be built
  return have_text ? 0 : ERR_GENERAL_ERROR;
}

cmd_buffer *otrp_dispatch_buffer(void) { return g_dispatch_buf; }

int OTrP_handle_message(const char *name, json_t *value, cmd_buffer *buf) {
  if (name) {
    for (const dispatch_entry &m : kMessages) {
      if (std::strcmp(name, m.name) != 0) continue;
      // The previous value is put back rather than null, so a nested dispatch leaves the outer
      // message's buffer in place.
      cmd_buffer *outer = g_dispatch_buf;
      g_dispatch_buf = buf;
      int rc = m.handler(value, buf);
      g_dispatch_buf = outer;
      return rc;
    }
  }
  return otrp_answer_unrecognised(name, buf);
}
