// One handler per OTrP message; each writes its response into the command
// buffer and returns its outcome code.
#pragma once
#include <jansson.h>
#include "entry/otrp_err.h"

// Gives message dispatch one common call shape, a parsed message value plus the buffer to answer
// in; several of these have weak fallbacks that answer as for an unrecognised name unless a real
// definition is linked.
int OTrPHandleGetDeviceStateRequest(json_t *msg, cmd_buffer *buf);
int OTrPHandleCreateSDRequest(json_t *msg, cmd_buffer *buf);
int OTrPHandleUpdateSDRequest(json_t *msg, cmd_buffer *buf);
int OTrPHandleDeleteSDRequest(json_t *msg, cmd_buffer *buf);
int OTrPHandleInstallTARequest(json_t *msg, cmd_buffer *buf);
int OTrPHandleUpdateTARequest(json_t *msg, cmd_buffer *buf);
int OTrPHandleDeleteTARequest(json_t *msg, cmd_buffer *buf);
int OTrPHandleGetTAInformationRequest(json_t *msg, cmd_buffer *buf);
int GetTAVersionRequest(json_t *msg, cmd_buffer *buf);
int OTrPHandleUpdateRootCaRequest(json_t *msg, cmd_buffer *buf);
// Must run before key insert, because it makes the session key that the insert content is
// encrypted to.
int OTrPHandleTEEKeyPrepareRequest(json_t *msg, cmd_buffer *buf);
// A composed receipt deletes the session key even when storing failed, so a retry needs a new key
// prepare first.
int OTrPHandleInsertTEEKeyRequest(json_t *msg, cmd_buffer *buf);
int OTrPHandleCalibrateSafetyTimeRequest(json_t *msg, cmd_buffer *buf);
// Ignores msg; a negative key status returns ERR_GENERAL_ERROR, so a failed check is not mistaken
// for a missing key.
int OTrPHandleCheckTEEKeyRequest(json_t *msg, cmd_buffer *buf);
int test_handle_message(json_t *msg, cmd_buffer *buf);
// A null or non-object message gives ERR_REQUEST_INVALID, a failed token check ERR_GENERAL_ERROR.
int VerifyAuthTokenRequest(json_t *msg, cmd_buffer *buf);
int otrp_factory_reset(void);
