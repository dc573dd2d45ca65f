// The security-domain messages: "CreateSDRequest", "UpdateeSDRequest" and
// "DeleteSDRequest". Each fills in the shared handler steps with its names,
// its content checks, its SD operation and the members it adds to the
// response content.
#include <jansson.h>

#include <cstddef>

#include "entry/envelope.h"
#include "entry/handler_skeleton.h"
#include "entry/otrp_err.h"
#include "handlers/handlers.h"
#include "otrp/otrp.h"
#include "platform/raii.h"
#include "platform/tz_log.h"

namespace {

const char kCreateHandler[] = "OTrPHandleCreateSDRequest";
const char kUpdateHandler[] = "OTrPHandleUpdateSDRequest";
const char kDeleteHandler[] = "OTrPHandleDeleteSDRequest";

// Adds the SP's public AIK as "spaik" when the SP has one. 0, or -1 when it
// could not be added.
int add_spaik(json_t *request_content, json_t *response_content) {
  TzPtr<char> aik(otrp_get_teeaik(request_content));
  if (!aik) return 0;
  return json_object_set_new(response_content, "spaik", json_string(aik.get())) == 0 ? 0 : -1;
}

// One check of a request's content: when `failed` says so, `text` is logged under
// the message's check name and the request ends with `code`.
struct content_check {
  bool (*failed)(json_t *content);
  const char *text;
  int32_t code;
};

template <size_t N>
int32_t run_checks(const char *printed, const content_check (&checks)[N], json_t *content) {
  for (const content_check &c : checks) {
    if (c.failed(content)) {
      TZ_ERR_AS(printed, "%s", c.text);
      return c.code;
    }
  }
  return OTRP_SUCCESS;
}

bool common_content_fails(json_t *content) { return VerifyCommonContent(content) != 0; }

// The SD operation: any failure of it is a general error, logged under
// the handler.
int32_t general_error_unless_done(int rc, const char *handler, const char *text) {
  if (rc == 0) return OTRP_SUCCESS;
  TZ_ERR_AS(handler, "%s", text);
  return ERR_GENERAL_ERROR;
}

// -- create -------------------------------------------------------------------

const content_check kCreateChecks[] = {
    {common_content_fails, "verify content fail", ERR_REQUEST_INVALID},
    {[](json_t *c) { return otrp_verify_spcert(c) != 0; }, "verify spcert fail", ERR_SPCERT_INVALID},
    {[](json_t *c) { return otrp_verify_sd_not_exist(c) == 0; }, "sd is already exist",
     ERR_SD_ALREADY_EXIST},
};

int32_t verify_create(otrp_handler_ctx *ctx) {
  return run_checks("VerifyCreateSDRequest", kCreateChecks, ctx->content);
}

int32_t create_sd(otrp_handler_ctx *ctx) {
  return general_error_unless_done(otrp_create_sd(ctx->content), kCreateHandler, "create sd fail");
}

int add_create_members(otrp_handler_ctx *ctx, json_t *content, int32_t) {
  if (const char *sdid = otrp_get_sdid(ctx->content)) {
    if (json_object_set_new(content, "sdid", json_string(sdid)) != 0) return -1;
  }
  return add_spaik(ctx->content, content);
}

// -- update -------------------------------------------------------------------

// The update changes an SD that exists under the TAM: an unknown one is
// refused before anything is touched.
const content_check kUpdateChecks[] = {
    {common_content_fails, "verify content fail", ERR_REQUEST_INVALID},
    {[](json_t *c) { return otrp_verify_sd_not_exist(c) != 0; }, "sd is not exist", ERR_SD_NOT_FOUND},
};

int32_t verify_update(otrp_handler_ctx *ctx) {
  return run_checks("VerifyUpdateSDContent", kUpdateChecks, ctx->content);
}

int32_t update_sd(otrp_handler_ctx *ctx) {
  return general_error_unless_done(otrp_update_sd(ctx->content), kUpdateHandler, "update sd fail");
}

int add_update_members(otrp_handler_ctx *ctx, json_t *content, int32_t) {
  return add_spaik(ctx->content, content);
}

// -- delete -------------------------------------------------------------------

int32_t verify_delete(otrp_handler_ctx *ctx) {
  return common_content_fails(ctx->content) ? ERR_REQUEST_INVALID : OTRP_SUCCESS;
}

int32_t delete_sd(otrp_handler_ctx *ctx) {
  const int rc = otrp_delete_sd(ctx->content);
  // An SD that still holds TAs, without "deletetas" true, is reported as such.
  const int32_t code = general_error_unless_done(rc, kDeleteHandler, "delete sd fail");
  return rc == ERR_SD_NOT_EMPTY ? ERR_SD_NOT_EMPTY : code;
}

// -- descriptions ------------------------------------------------------------

using verify_fn = int32_t (*)(otrp_handler_ctx *);
using operate_fn = int32_t (*)(otrp_handler_ctx *);
using add_content_fn = int (*)(otrp_handler_ctx *, json_t *, int32_t);

// What the three messages fill in alike: content that does not decrypt is a
// general error, and failed content checks log "verify content fail" under the
// handler. Composition lines a message does not set are the shared steps' own
// ("init object fail", "compose common response fail", "set response to
// <TBS response name> fail", "set jwe to content fail", "sign tbs response
// fail", "set jws to <response name> fail", "set response Compose<response
// name> to err-log fail"), which are the lines these messages print.
otrp_handler_desc sd_desc(const char *handler, const char *tbs, const char *tbs_response,
                          const char *response, int32_t code_no_tbs, verify_fn verify,
                          operate_fn operate, add_content_fn add_content) {
  otrp_handler_desc d;
  d.handler_name = handler;
  d.tbs_name = tbs;
  d.tbs_response_name = tbs_response;
  d.response_name = response;
  d.code_no_tbs = code_no_tbs;
  d.code_no_content = ERR_GENERAL_ERROR;
  d.verify = verify;
  d.verify_fail_text = "verify content fail";
  d.operate = operate;
  d.add_content = add_content;
  return d;
}

otrp_handler_desc create_desc() {
  otrp_handler_desc d = sd_desc(kCreateHandler, "CreateSDTBSRequest", "CreateSDTBSResponse",
                                "CreateSDResponse", ERR_COMPOSE_MESSAGE_ERROR, verify_create,
                                create_sd, add_create_members);
  d.texts.content_fail = "Compose CreateSD Content Object fail";
  d.texts.tbs_common_fail = "init response fail";
  d.texts.rsp_tbs_fail = "compose create sd tbs responce fail";
  d.args_invalid_fn = "ComposeCreateSDResponse";
  return d;
}

otrp_handler_desc update_desc() {
  otrp_handler_desc d = sd_desc(kUpdateHandler, "UpdateSDTBSRequest", "UpdateSDTBSResponse",
                                "UpdateSDResponse", ERR_GENERAL_ERROR, verify_update, update_sd,
                                add_update_members);
  d.texts.content_fail = "compose update sd content object fail";
  d.texts.rsp_tbs_fail = "compose uopdate sd tbs response fail";
  return d;
}

otrp_handler_desc delete_desc() {
  otrp_handler_desc d = sd_desc(kDeleteHandler, "DeleteSDTBSRequest", "DeleteSDTBSResponse",
                                "DeleteSDResponse", ERR_COMPOSE_MESSAGE_ERROR, verify_delete,
                                delete_sd, nullptr);
  d.texts.content_fn = "ComposeDeleteSDContentObject";
  d.texts.content_common_fail = "compose common content fail";
  d.texts.content_fail = "compose delete sd content object fail";
  d.texts.rsp_tbs_fail = "compose delete sd tbs resposne fail";
  d.texts.rsp_sign_fail = "sign tbs reposne fail";
  return d;
}

const otrp_handler_desc kCreateSD = create_desc();
const otrp_handler_desc kUpdateSD = update_desc();
const otrp_handler_desc kDeleteSD = delete_desc();

}  // namespace

int OTrPHandleCreateSDRequest(json_t *msg, cmd_buffer *buf) {
  return otrp_run_handler(&kCreateSD, msg, buf, nullptr);
}

int OTrPHandleUpdateSDRequest(json_t *msg, cmd_buffer *buf) {
  return otrp_run_handler(&kUpdateSD, msg, buf, nullptr);
}

int OTrPHandleDeleteSDRequest(json_t *msg, cmd_buffer *buf) {
  return otrp_run_handler(&kDeleteSD, msg, buf, nullptr);
}
