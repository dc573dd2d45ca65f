// The OTrP message dispatcher, and the answer to a message name it does not
// recognise, shared with the handlers that are not built into this TA.
#pragma once
#include <jansson.h>

#include "entry/otrp_err.h"

// Hands the message to the handler its name selects; that handler's outcome
// code, or the unrecognised-name answer's.
int OTrP_handle_message(const char *name, json_t *value, cmd_buffer *buf);

// Logs "Unrecognized message key" for name (or "NULL") and writes the code-28
// default error response into buf; 0 when a response was written, else 5.
int otrp_answer_unrecognised(const char *name, cmd_buffer *buf);
// The command buffer of the message being dispatched (null outside dispatch).
cmd_buffer *otrp_dispatch_buffer(void);
