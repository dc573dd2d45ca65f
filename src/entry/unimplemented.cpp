// Handlers of messages whose implementation is not part of this build: each
// answers exactly like an unrecognised message name. The real handlers, in
// their own sources, take precedence (these definitions are weak).
#include "entry/dispatch.h"
#include "handlers/handlers.h"

#define QUORLAN_UNBUILT_HANDLER(fn, message)                       \
  __attribute__((weak)) int fn(json_t *msg, cmd_buffer *buf) {     \
    (void)msg;                                                     \
    return otrp_answer_unrecognised(message, buf);                 \
  }

QUORLAN_UNBUILT_HANDLER(OTrPHandleGetDeviceStateRequest, "GetDeviceTEEStateRequest")
QUORLAN_UNBUILT_HANDLER(OTrPHandleCreateSDRequest, "CreateSDRequest")
QUORLAN_UNBUILT_HANDLER(OTrPHandleUpdateSDRequest, "UpdateeSDRequest")
QUORLAN_UNBUILT_HANDLER(OTrPHandleDeleteSDRequest, "DeleteSDRequest")
QUORLAN_UNBUILT_HANDLER(OTrPHandleTEEKeyPrepareRequest, "TEEKeyPrepareRequest")
QUORLAN_UNBUILT_HANDLER(OTrPHandleInsertTEEKeyRequest, "InsertTEEKeyRequest")
QUORLAN_UNBUILT_HANDLER(OTrPHandleCheckTEEKeyRequest, "CheckTEEKeyRequest")
