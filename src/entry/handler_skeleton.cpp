// The steps every enveloped OTrP message handler runs (identity, TBS request,
// freshness, content decryption and checks, the operation, the signed
// response or the default error response), driven by a message description.
#include "entry/handler_skeleton.h"

#include <cstdio>

#include "otrp/otrp.h"
#include "platform/json_text.h"
#include "platform/tz_log.h"

namespace {

const char *or_default(const char *text, const char *fallback) { return text ? text : fallback; }

struct Composer {
  const otrp_handler_desc *desc;
  const otrp_compose_texts &t;
  // The printed function names, "Compose" + the message name (on the
  // stack: composing an answer takes no memory for its log lines).
  char rsp_fn[96], tbs_fn[96], content_fn[96];

  explicit Composer(const otrp_handler_desc *d) : desc(d), t(d->texts) {
    snprintf(rsp_fn, sizeof rsp_fn, "Compose%s", d->response_name);
    snprintf(tbs_fn, sizeof tbs_fn, "Compose%s", d->tbs_response_name);
    snprintf(content_fn, sizeof content_fn, "%s", d->texts.content_fn ? d->texts.content_fn : tbs_fn);
  }

  void log(const char *fn, const char *text) { TZ_ERR_AS(fn, "%s", text); }

  // The response content: ComposeCommonContent(code) plus the handler's members.
  json_t *content(otrp_handler_ctx *ctx, int32_t code) {
    JsonPtr c(ComposeCommonContent(code));
    if (!c && t.content_common_fail) log(content_fn, t.content_common_fail);
    if (c && desc->add_content && desc->add_content(ctx, c.get(), code) != 0) c.reset();
    if (!c) {
      log(content_fn, or_default(t.content_fail, "compose content object fail"));
      if (t.tbs_content_fail) log(tbs_fn, t.tbs_content_fail);
    }
    return c.release();
  }

  // {tbs_response_name: common header + "content"}.
  json_t *tbs_response(otrp_handler_ctx *ctx, json_t *enc_jwk, int32_t code) {
    JsonPtr doc(json_object());
    if (!doc) {
      log(tbs_fn, or_default(t.tbs_init_fail, "init object fail"));
      return nullptr;
    }
    JsonPtr header(ComposeCommonResponse(ctx->tbs));
    if (!header) {
      log(tbs_fn, or_default(t.tbs_common_fail, "compose common response fail"));
      return nullptr;
    }
    if (json_object_set(doc.get(), desc->tbs_response_name, header.get()) != 0) {
      if (t.tbs_set_fail)
        log(tbs_fn, t.tbs_set_fail);
      else
        TZ_ERR_AS(tbs_fn, "set response to %s fail", desc->tbs_response_name);
      return nullptr;
    }
    JsonPtr plain(content(ctx, code));
    if (!plain) return nullptr;
    json_t *jwe = EncryptContent(plain.get(), enc_jwk);
    if (!jwe || json_object_set_new(header.get(), "content", jwe) != 0) {
      log(tbs_fn, or_default(t.tbs_set_jwe_fail, "set jwe to content fail"));
      return nullptr;
    }
    return doc.release();
  }

  // The response text: {response_name: JWS, "err-log" when code != 0}.
  char *response(otrp_handler_ctx *ctx, json_t *enc_jwk, int32_t code) {
    JsonPtr rsp(json_object());
    if (!rsp) {
      log(rsp_fn, or_default(t.rsp_init_fail, "init object fail"));
      return nullptr;
    }
    JsonPtr doc(tbs_response(ctx, enc_jwk, code));
    if (!doc) {
      log(rsp_fn, or_default(t.rsp_tbs_fail, "compose tbs response fail"));
      return nullptr;
    }
    json_t *jws = SignResponseMessage(doc.get());
    if (!jws) {
      log(rsp_fn, or_default(t.rsp_sign_fail, "sign tbs response fail"));
      return nullptr;
    }
    if (json_object_set_new(rsp.get(), desc->response_name, jws) != 0) {
      if (t.rsp_set_jws_fail)
        log(rsp_fn, t.rsp_set_jws_fail);
      else
        TZ_ERR_AS(rsp_fn, "set jws to %s fail", desc->response_name);
      return nullptr;
    }
    if (code != 0 && AddErrLog(rsp.get()) != 0) {
      if (t.rsp_errlog_fail)
        log(rsp_fn, t.rsp_errlog_fail);
      else
        TZ_ERR_AS(rsp_fn, "set response %s to err-log fail", rsp_fn);
    }
    return tz_json_dumps(rsp.get(), JSON_SORT_KEYS);
  }
};

}  // namespace

int32_t otrp_open_envelope(const char *printed, json_t *msg, const char *tbs_name,
                           int32_t code_no_tbs, otrp_envelope_in *in, cmd_buffer *scratch) {
  in->request = msg;
  if (!msg) {
    TZ_ERR_AS(printed, "args is invalid.");
    return ERR_REQUEST_INVALID;
  }
  if (!json_is_object(msg)) {
    TZ_ERR_AS(printed, "request is not json object");
    return ERR_REQUEST_INVALID;
  }
  in->signer_jwk.reset(GetJwkFromRequest(msg));
  if (!in->signer_jwk) {
    TZ_ERR_AS(printed, "get jwk from crt fail ");
    return ERR_REQUEST_INVALID;
  }
  in->enc_jwk.reset(otrp_copy_to_jwk(in->signer_jwk.get(), "RSA-OAEP-256"));
  int32_t code = VerifyRequestIdentity(msg, in->signer_jwk.get());
  if (code != 0) {
    TZ_ERR_AS(printed, "request identity is invalid");
    return code;
  }
  in->tbs.reset(DecodeTBSRequestIn(msg, tbs_name, scratch));
  if (!in->tbs) {
    TZ_ERR_AS(printed, "get tbs request fail");
    return code_no_tbs;
  }
  return OTRP_SUCCESS;
}

int otrp_run_handler(const otrp_handler_desc *desc, json_t *msg, cmd_buffer *buf, void *user) {
  const char *name = desc->handler_name ? desc->handler_name : "otrp_run_handler";
  otrp_envelope_in in;
  otrp_handler_ctx ctx;
  ctx.user = user;
  ctx.request = msg;
  JsonPtr content;

  // Steps 1 to 7: any failure is answered with the default error response.
  int32_t code = otrp_open_envelope(name, msg, desc->tbs_name, desc->code_no_tbs, &in, buf);
  ctx.tbs = in.tbs.get();
  if (code == 0) {
    code = VerifyRequest(ctx.tbs);
    if (code != 0) TZ_ERR_AS(name, "request is invalid");
  }
  if (code == 0) {
    content.reset(DecryptContent(ctx.tbs));
    if (!content) {
      TZ_ERR_AS(name, "%s", or_default(desc->decrypt_fail_text, "decrypt content fail"));
      code = desc->code_no_content;
    }
  }

  LibcPtr<char> text;
  // Without the key to encrypt the answer to (memory ran out copying it) no
  // signed response can be made: the request is not carried out, since its
  // outcome could never be reported.
  if (content && !in.enc_jwk) {
    content.reset();
    if (code == 0) code = ERR_COMPOSE_MESSAGE_ERROR;
  }
  if (content) {
    // Steps 8 and 9: the content checks and the operation.
    ctx.content = content.get();
    code = desc->verify ? desc->verify(&ctx) : VerifyCommonContent(ctx.content);
    if (code != 0) {
      if (desc->verify_fail_text) TZ_ERR_AS(name, "%s", desc->verify_fail_text);
    } else if (desc->operate) {
      code = desc->operate(&ctx);
    }
    // Step 10: the signed response.
    Composer composer(desc);
    text.reset(composer.response(&ctx, in.enc_jwk.get(), code));
  } else if (desc->args_invalid_fn) {
    TZ_ERR_AS(desc->args_invalid_fn, "args is invalid.");
  }

  // Step 11: without a text, the default error response.
  bool signed_answer = static_cast<bool>(text);
  if (!text) text.reset(ComposeDefaulErrResponse(in.tbs.get(), code == 0 ? ERR_COMPOSE_MESSAGE_ERROR : code));
  otrp_write_response(buf, text.release());
  if (!signed_answer && code == 0) return ERR_COMPOSE_MESSAGE_ERROR;
  return code;
}
