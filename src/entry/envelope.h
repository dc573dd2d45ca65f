// The request envelope (signed TBS request, encrypted content, freshness) and
// the response envelope (encrypted content, TEE-signed TBS response), with the
// handler skeleton that every enveloped message follows.
#pragma once
#include <jansson.h>
#include <cstdint>
#include "entry/otrp_err.h"

json_t *GetJwkFromRequest(json_t *request);
int VerifyRequestIdentity(json_t *request, json_t *jwk);
// Removes "payload" from the request; returns a new reference to the TBS
// request object (json_decref it), or null.
json_t *DecodeTBSRequest(json_t *request, const char *tbs_name);
// The same, decoding through the command buffer: its content (the request
// text, already parsed) is overwritten with the decoded payload text, which
// the normal world sent in the first place, so that a large request is not
// held in the heap once more. The response is written over it afterwards.
json_t *DecodeTBSRequestIn(json_t *request, const char *tbs_name, cmd_buffer *scratch);
int VerifyRequest(json_t *tbs);
json_t *DecryptContent(json_t *tbs);
int VerifyCommonContent(json_t *content);
json_t *ComposeCommonContent(int32_t code);
json_t *EncryptContent(json_t *content, json_t *jwk);
// EncryptContent wraps the content key with RSA-OAEP-256 for the given JWK.
// Every json_t * result above is a new value of the caller's.
json_t *SignResponseMessage(json_t *tbs_response);
json_t *SignMessage(const char *text, json_t *tee_jwk);
