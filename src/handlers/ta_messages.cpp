// The TA messages: "InstallTARequest", "UpdateTARequest" and
// "DeleteTARequest". Each fills in the shared handler steps with its names,
// its content checks, its TA operation (standard or nested mode for install
// and update) and the log texts of its response composition.
#include <jansson.h>

#include "entry/envelope.h"
#include "entry/handler_skeleton.h"
#include "entry/otrp_err.h"
#include "handlers/handlers.h"
#include "otrp/otrp.h"
#include "platform/tz_log.h"

namespace {

// These names do double duty: each is the handler_name of its descriptor and the name under which
// a failed TA operation is logged, so both stay in step when one is changed here.
const char kInstallHandler[] = "OTrPHandleInstallTARequest";
const char kUpdateHandler[] = "OTrPHandleUpdateTARequest";
const char kDeleteHandler[] = "OTrPHandleDeleteTARequest";

// Install and update check the common members, and "spcert" only when the
// content has one.
int32_t verify_ta_content(const char *printed, json_t *content) {
  // The common members are checked first, so content that fails both checks answers
  // ERR_REQUEST_INVALID and its "spcert" is not looked at.
  if (VerifyCommonContent(content) != 0) {
    TZ_ERR_AS(printed, "verify content fail");
    return ERR_REQUEST_INVALID;
  }
  // json_object_get gives null only for an absent member. Content without "spcert" passes, while
  // one holding a JSON null is still handed to otrp_verify_spcert. The pointer is borrowed and
  // must not be released here.
  if (json_object_get(content, "spcert") && otrp_verify_spcert(content) != 0) {
    TZ_ERR_AS(printed, "verify spcert fail");
    return ERR_SPCERT_INVALID;
  }
  return OTRP_SUCCESS;
}

// Adapters to the signature a descriptor's verify step takes; they differ only in the name their
// failures are logged under.
int32_t verify_install(otrp_handler_ctx *ctx) { return verify_ta_content("VerifyInstallTAContent", ctx->content); }
int32_t verify_update(otrp_handler_ctx *ctx) { return verify_ta_content("VerifyUpdateTAContent", ctx->content); }

// The operation of the request's mode; any failure answers `code`.
struct ta_operation {
  const char *handler;
  // Both operation pointers have the same type, so the compiler would accept them swapped. The
  // nested one receives the whole request, the standard one the TBS part.
  int (*nested)(json_t *request, json_t *content);
  const char *nested_fail;
  int (*standard)(json_t *tbs, json_t *content);
  const char *standard_fail;
  int32_t code;
};

int32_t run_operation(const ta_operation &op, otrp_handler_ctx *ctx) {
  // Only a mode of exactly 1 selects the nested operation; 0, 2 or a negative value all take the
  // standard one.
  const bool nested = otrp_get_ta_bin_mode(ctx->request) == 1;
  const int rc = nested ? op.nested(ctx->request, ctx->content) : op.standard(ctx->tbs, ctx->content);
  if (rc == 0) return OTRP_SUCCESS;
  TZ_ERR_AS(op.handler, "%s", nested ? op.nested_fail : op.standard_fail);
  // The operation's own result is dropped here. If it returns -5, for example, an install answers
  // ERR_TA_INVALID and an update ERR_GENERAL_ERROR, in either mode.
  return op.code;
}

// Initialised by position, so the order must follow the fields of ta_operation: name, nested pair,
// standard pair, code.
const ta_operation kInstallOp{kInstallHandler, otrp_install_ta_v2, "install nested ta bin fail",
                              otrp_install_ta, "install standard ta bin fail", ERR_TA_INVALID};
const ta_operation kUpdateOp{kUpdateHandler, otrp_update_ta_v2, "update nested ta bin fail",
                             otrp_update_ta, "update standard ta bin fail", ERR_GENERAL_ERROR};

int32_t install(otrp_handler_ctx *ctx) { return run_operation(kInstallOp, ctx); }
int32_t update(otrp_handler_ctx *ctx) { return run_operation(kUpdateOp, ctx); }

// Deletion has no nested or standard variant: the content alone decides what is removed, and the
// binary mode is not read.
int32_t delete_ta(otrp_handler_ctx *ctx) {
  if (otrp_delete_ta(ctx->content) == 0) return OTRP_SUCCESS;
  TZ_ERR_AS(kDeleteHandler, "delete ta fail");
  return ERR_GENERAL_ERROR;
}

// What the three messages share: their names, the code of a missing TBS
// request, and a response content of ComposeCommonContent alone, whose
// failure is logged under the message's own content step.
otrp_handler_desc ta_desc(const char *handler, const char *tbs, const char *tbs_response, const char *response,
                          const char *content_fn) {
  // Default-initialised, so a member that neither this function nor its caller assigns holds only
  // what otrp_handler_desc itself provides. The pointers passed in are stored, not copied, and
  // must outlive the descriptor; string literals and the static names above do.
  otrp_handler_desc d;
  d.handler_name = handler;
  d.tbs_name = tbs;
  d.tbs_response_name = tbs_response;
  d.response_name = response;
  d.code_no_tbs = ERR_COMPOSE_MESSAGE_ERROR;
  d.texts.content_fn = content_fn;
  d.texts.content_fail = "compose common content fail";
  return d;
}

otrp_handler_desc install_desc() {
  otrp_handler_desc d = ta_desc(kInstallHandler, "InstallTATBSRequest", "InstallTATBSResponse",
                                "InstallTAResponse", "ComposeInstallTAContentObject");
  // Missing content counts as an invalid request for install and update, whereas delete answers
  // ERR_COMPOSE_MESSAGE_ERROR, the same code as for a missing TBS request.
  d.code_no_content = ERR_REQUEST_INVALID;
  d.verify = verify_install;
  d.verify_fail_text = "verify install ta content fail";
  d.operate = install;
  d.texts.tbs_init_fail = "init objece fail";
  d.texts.tbs_content_fail = "compsoe install ta content object fail";
  d.texts.tbs_set_jwe_fail = "set jwe to contetn fail";
  d.texts.rsp_tbs_fail = "compose install ta tbs response fail";
  return d;
}

otrp_handler_desc update_desc() {
  otrp_handler_desc d = ta_desc(kUpdateHandler, "UpdateTATBSRequest", "UpdateTATBSResponse", "UpdateTAResponse",
                                "ComposeUpdateTAContentObject");
  d.code_no_content = ERR_REQUEST_INVALID;
  d.decrypt_fail_text = "get jwk from crt fail ";
  d.verify = verify_update;
  d.verify_fail_text = "verify install ta content fail";
  d.operate = update;
  d.texts.tbs_common_fail = "compose common response";
  d.texts.tbs_set_fail = "set response UpdateTATBSResponse fail";
  d.texts.tbs_content_fail = "compose update ta content object fail";
  d.texts.tbs_set_jwe_fail = "set we to content fail";
  d.texts.rsp_tbs_fail = "compose update ta tbs response fail";
  d.texts.rsp_sign_fail = "sign response fail";
  return d;
}

otrp_handler_desc delete_desc() {
  otrp_handler_desc d = ta_desc(kDeleteHandler, "DeleteTATBSRequest", "DeleteTATBSResponse", "DeleteTAResponse",
                                "ComposeDeleteTAContentObject");
  d.code_no_content = ERR_COMPOSE_MESSAGE_ERROR;
  d.decrypt_fail_text = "Decrypt content fail";
  d.verify_fail_text = "verify delete ta content fail";  // after VerifyCommonContent alone
  // No verify function is assigned for delete, so there is no "spcert" check of the kind install
  // and update make.
  d.operate = delete_ta;
  d.texts.tbs_content_fail = "compose delete ta content object fail";
  d.texts.rsp_tbs_fail = "compose delete ta tbs response fail";
  d.texts.rsp_sign_fail = "sign response fail";
  return d;
}

// Filled in once by function calls during static initialisation and constant afterwards, so every
// request of a kind shares one descriptor and per-request state has to live in the handler
// context.
const otrp_handler_desc kInstallTA = install_desc();
const otrp_handler_desc kUpdateTA = update_desc();
const otrp_handler_desc kDeleteTA = delete_desc();

}  // namespace

// The three entry points differ only in the descriptor they pass; the result of otrp_run_handler
// is returned unchanged.
int OTrPHandleInstallTARequest(json_t *msg, cmd_buffer *buf) {
  return otrp_run_handler(&kInstallTA, msg, buf, nullptr);
}

int OTrPHandleUpdateTARequest(json_t *msg, cmd_buffer *buf) {
  return otrp_run_handler(&kUpdateTA, msg, buf, nullptr);
}

int OTrPHandleDeleteTARequest(json_t *msg, cmd_buffer *buf) {
  return otrp_run_handler(&kDeleteTA, msg, buf, nullptr);
}
