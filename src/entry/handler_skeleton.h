// The steps every enveloped OTrP message handler runs, as one piece that the
// handlers fill in with a description of their message:
//
//   1  the message value must be an object                 -> 7
//   2  signer JWK from "x5c"[0] (GetJwkFromRequest)        -> 7
//   3  response encryption JWK (signer JWK for RSA-OAEP-256)
//   4  VerifyRequestIdentity                               -> 7 or 10
//   5  DecodeTBSRequest(tbs_name)                          -> desc.code_no_tbs
//   6  VerifyRequest (nextdsi, dsihash, nonce)             -> 10, 13 or 25
//   7  DecryptContent                                      -> desc.code_no_content
//   8  content checks: desc.verify (or VerifyCommonContent) -> its code
//   9  desc.operate, only while the code is 0              -> its code
//   10 signed response: {response_name: JWS({tbs_response_name:
//        {"ver","rid","tid","content": JWE(ComposeCommonContent(code) +
//        desc.add_content)}}), "err-log" when code != 0}
//   11 without a text: ComposeDefaulErrResponse(TBS request if step 5 got
//        it, code with 0 replaced by 24)
//   12 write the text into the command buffer; return the code (24 in place
//        of 0 when only the default error response could be written).
//
// Steps 1 to 7 end in the unsigned default error response; from step 8 on the
// answer is the signed response (so every such answer issues a new nonce).
//
// How a handler uses it (example: a create-SD handler):
//
//   static int32_t verify_create(otrp_handler_ctx *ctx) {
//     if (VerifyCommonContent(ctx->content) != 0) {
//       TZ_ERR_AS("VerifyCreateSDRequest", "verify content fail");
//       return ERR_REQUEST_INVALID;
//     }
//     ... further checks of ctx->content, each returning its code ...
//     return OTRP_SUCCESS;
//   }
//   static int32_t create(otrp_handler_ctx *ctx) {
//     if (otrp_create_sd(ctx->content) != 0) { TZ_ERR("create sd fail"); return ERR_GENERAL_ERROR; }
//     return OTRP_SUCCESS;
//   }
//   static int add_members(otrp_handler_ctx *ctx, json_t *content, int32_t code) {
//     ... json_object_set_new(content, "sdid", ...) ...; return 0 (or -1 on failure)
//   }
//   static const otrp_handler_desc kCreateSD = {
//     .handler_name = "OTrPHandleCreateSDRequest",
//     .tbs_name = "CreateSDTBSRequest",
//     .tbs_response_name = "CreateSDTBSResponse",
//     .response_name = "CreateSDResponse",
//     .code_no_tbs = ERR_COMPOSE_MESSAGE_ERROR,
//     .code_no_content = ERR_GENERAL_ERROR,
//     .verify = verify_create,
//     .verify_fail_text = "verify content fail",
//     .operate = create,
//     .add_content = add_members,
//     .texts = { .content_fn = "ComposeCreateSDTBSResponse",
//                .content_fail = "Compose CreateSD Content Object fail", ... },
//     .args_invalid_fn = "ComposeCreateSDResponse",
//   };
//   int OTrPHandleCreateSDRequest(json_t *msg, cmd_buffer *buf) {
//     return otrp_run_handler(&kCreateSD, msg, buf, nullptr);
//   }
//
// Every member has a default, so designated initialisers (in declaration
// order) may leave any of them out; a member left null/0 takes the default
// named in its comment.
#pragma once
#include <jansson.h>
#include <cstdint>

#include "entry/envelope.h"
#include "entry/otrp_err.h"
#include "platform/raii.h"

// What the handler's callbacks see. All members are borrowed: the skeleton
// owns them and releases them when the handler ends.
struct otrp_handler_ctx {
  json_t *request = nullptr;   // the message value; from step 5 on without "payload"
  json_t *tbs = nullptr;       // the TBS request object (step 5 on)
  json_t *content = nullptr;   // the decrypted request content (step 7 on)
  void *user = nullptr;        // the handler's own data (otrp_run_handler's last argument)
};

// Log texts of the composition (step 10). Each is printed with "[ERR]%s:%d "
// in front; a null member takes the generic text given in its comment.
struct otrp_compose_texts {
  // Printed under content_fn (null: "Compose" + TBS response name).
  const char *content_fn = nullptr;
  const char *content_common_fail = nullptr;  // ComposeCommonContent gave nothing (null: no extra line)
  const char *content_fail = nullptr;         // content not made, handler's members included
                                    //   (null: "compose content object fail")
  // Printed under "Compose" + TBS response name.
  const char *tbs_init_fail = nullptr;        // TBS response document (null: "init object fail")
  const char *tbs_common_fail = nullptr;      // ComposeCommonResponse (null: "compose common response fail")
  const char *tbs_set_fail = nullptr;         // header into the document (null: "set response to <TBS response name> fail")
  const char *tbs_content_fail = nullptr;     // content not made, logged after content_fail (null: no extra line)
  const char *tbs_set_jwe_fail = nullptr;     // EncryptContent / "content" (null: "set jwe to content fail")
  // Printed under "Compose" + response name.
  const char *rsp_init_fail = nullptr;        // response object (null: "init object fail")
  const char *rsp_tbs_fail = nullptr;         // TBS response not built (null: "compose tbs response fail")
  const char *rsp_sign_fail = nullptr;        // SignResponseMessage (null: "sign tbs response fail")
  const char *rsp_set_jws_fail = nullptr;     // JWS into the response (null: "set jws to <response name> fail")
  const char *rsp_errlog_fail = nullptr;      // AddErrLog; the response is still written
                                    //   (null: "set response Compose<response name> to err-log fail")
};

struct otrp_handler_desc {
  const char *handler_name = nullptr;        // printed name of the skeleton's own lines (steps 1-9)
  const char *tbs_name = nullptr;            // e.g. "CreateSDTBSRequest"
  const char *tbs_response_name = nullptr;   // e.g. "CreateSDTBSResponse"
  const char *response_name = nullptr;       // e.g. "CreateSDResponse"
  int32_t code_no_tbs = 0;             // step 5 failure code
  int32_t code_no_content = 0;         // step 7 failure code
  const char *decrypt_fail_text = nullptr;   // step 7 line (null: "decrypt content fail")

  // Step 8. Returns 0 or the outcome code, logging its own lines. Null: the
  // skeleton runs VerifyCommonContent alone (7 when it fails).
  int32_t (*verify)(otrp_handler_ctx *ctx) = nullptr;
  // Logged under handler_name after a failed step 8 (null: nothing more).
  const char *verify_fail_text = nullptr;

  // Step 9, run only while the code is 0. Returns 0 or the outcome code,
  // logging its own lines. Null: nothing to do.
  int32_t (*operate)(otrp_handler_ctx *ctx) = nullptr;

  // Step 10: adds the handler's members to the response content composed by
  // ComposeCommonContent(code); called for failed requests too. 0 or -1 (the
  // skeleton then logs texts.content_fail and answers with the default error
  // response). Null: ComposeCommonContent alone.
  int (*add_content)(otrp_handler_ctx *ctx, json_t *content, int32_t code) = nullptr;

  otrp_compose_texts texts{};

  // When set, "[ERR]%s:%d args is invalid." is logged under this name before
  // the default error response of a failure in steps 1-7 or of a missing
  // response encryption JWK.
  const char *args_invalid_fn = nullptr;
};

// Runs steps 1 to 12 for one message. Returns the outcome code.
int otrp_run_handler(const otrp_handler_desc *desc, json_t *msg, cmd_buffer *buf, void *user);

// Steps 1 to 5 on their own, for handlers with a reduced envelope (the device
// state message, the root CA update): their results, owned here.
struct otrp_envelope_in {
  json_t *request = nullptr;   // borrowed message value
  JsonPtr signer_jwk;          // RS256
  JsonPtr enc_jwk;             // RSA-OAEP-256, may be empty
  JsonPtr tbs;                 // TBS request object (a reference of its own)
};
// 0 when the TBS request was read; otherwise the failing step's code (7, the
// identity code 7/10, or code_no_tbs), every failure logged under `printed`.
// With a command buffer, the TBS request is decoded through it
// (DecodeTBSRequestIn).
int32_t otrp_open_envelope(const char *printed, json_t *msg, const char *tbs_name,
                           int32_t code_no_tbs, otrp_envelope_in *in, cmd_buffer *scratch = nullptr);
