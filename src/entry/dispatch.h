// The answer to a message name the dispatcher does not recognise, shared with
// the handlers that are not built into this TA.
#pragma once
#include "entry/otrp_err.h"

// Logs "Unrecognized message key" for name (or "NULL") and writes the code-28
// default error response into buf; 0 when a response was written, else 5.
int otrp_answer_unrecognised(const char *name, cmd_buffer *buf);
// The command buffer of the message being dispatched (null outside dispatch).
cmd_buffer *otrp_dispatch_buffer(void);
