// The OTrP envelope: reading and checking a TAM's signed request (signer key,
// signature, certificate chain, TBS request, freshness, encrypted content and
// its common checks) and building the device's answer (response content,
// content encrypted to the TAM's key, TBS response signed with the TEE key).
#include "entry/envelope.h"

#include <jansson.h>
extern "C" {
#include <jose/b64.h>
#include <jose/jws.h>
}
#include <cstring>

#include "otrp/otrp.h"
#include "platform/json_text.h"
#include "platform/raii.h"
#include "platform/tz_log.h"

// Supplies the steps that turn a signed, encrypted request into plain content, and plain content
// into a signed answer. Inbound, the signer's key comes from the request header, the signature and
// certificate chain are checked, the TBS request is decoded, its freshness values are compared and
// its content is decrypted with a TEE key. Outbound, the common members are composed, encrypted to
// the key the caller passes, and the TBS response is signed. VerifyRequest and
// ComposeCommonContent are linked by the nextdsi flag, so the first must run before the second for
// a requested dsi to appear.
json_t *GetJwkFromRequest(json_t *request) {
  json_t *header = json_object_get(request, "header");
  if (!header) {
    TZ_ERR("header is NULL !!!");
    return nullptr;
  }
  JsonPtr signer(otrp_get_signer_jwk(header));
  if (!signer) {
    TZ_ERR("get jwk from crt fail ");
    return nullptr;
  }
  json_t *marked = otrp_copy_to_jwk(signer.get(), "RS256");
  if (!marked) TZ_ERR("get jwk from crt fail ");
  return marked;
}

int VerifyRequestIdentity(json_t *request, json_t *jwk) {
  // The signature only shows that the holder of jwk signed the request, and that key comes from
  // the request itself. The chain check then decides whether the signer's certificate is accepted,
  // so neither check is enough alone.
  if (!otrp_verify_jws(request, jwk)) {
    TZ_ERR("varify siganature fail");
    return ERR_REQUEST_INVALID;
  }
  if (otrp_verify_tam_crt_chain(request) != 0) {
    TZ_ERR("verfy certificate fail");
    return ERR_TAM_NOT_TRUSTED;
  }
  return OTRP_SUCCESS;
}

json_t *DecodeTBSRequest(json_t *request, const char *tbs_name) {
  return DecodeTBSRequestIn(request, tbs_name, nullptr);
}

// A payload without a member called tbs_name also gives null, with no log line here, because
// json_incref passes null through.
json_t *DecodeTBSRequestIn(json_t *request, const char *tbs_name, cmd_buffer *scratch) {
  if (!tbs_name) {
    TZ_ERR_AS("DecodeTBSRequest", "args is invalid.");
    return nullptr;
  }
  JsonPtr doc(scratch && scratch->data ? otrp_decode_payload_object_in(request, scratch->data, scratch->size)
                                       : otrp_decode_payload_object(request));
  if (!doc) {
    TZ_ERR_AS("DecodeTBSRequest", "decode payload fail");
    return nullptr;
  }
  // A reference of the caller's own keeps the TBS request alive after the
  // decoded document is gone.
  return json_incref(json_object_get(doc.get(), tbs_name));
}

int VerifyRequest(json_t *tbs) {
  json_t *nextdsi = json_object_get(tbs, "nextdsi");
  if (!nextdsi) {
    TZ_ERR("nextdsi is null");
    return ERR_TAM_NOT_TRUSTED;
  }
  // The member must be present, but only a JSON true sets the flag; another value passes without
  // touching it.
  if (json_is_true(nextdsi)) otrp_set_nextdsi(1);
  // Checked before the nonce, so a request with both values wrong is answered with
  // ERR_DEV_STATE_MISMATCH.
  if (otrp_verify_dsihash(json_object_get(tbs, "dsihash")) != 0) {
    TZ_ERR("verify dsi fail");
    return ERR_DEV_STATE_MISMATCH;
  }
  if (otrp_verify_nonce(json_object_get(tbs, "nonce")) != 0) {
    TZ_ERR("verify nonce fail");
    return ERR_NONCE_MISMATCH;
  }
  return OTRP_SUCCESS;
}

json_t *DecryptContent(json_t *tbs) {
  json_t *jwe = json_object_get(tbs, "content");
  if (!jwe) {
    TZ_ERR("jwe is NULL");
    return nullptr;
  }
  // The key is fetched for the algorithm the JWE itself names, and JwkPtr releases it on return.
  JwkPtr key(otrp_get_tee_jwek(otrp_get_alg_from_jwe(jwe)));
  if (!key) {
    TZ_ERR("get tee jwek fail");
    return nullptr;
  }
  json_t *content = otrp_decrypt_jwe(jwe, key.get());
  if (!content) TZ_ERR("jwe is NULL");
  return content;
}

int VerifyCommonContent(json_t *content) {
  if (otrp_verify_did(content) != 0) {
    TZ_ERR("verify did fail");
    return ERR_REQUEST_INVALID;
  }
  if (otrp_verify_tsmid(content) != 0) {
    TZ_ERR("tsm id is not match the TAM certificate's TSM ID attribute");
    return ERR_REQUEST_INVALID;
  }
  return OTRP_SUCCESS;
}

// Builds the members in one owned object, so a failure at any step drops the partial content and
// returns null. Code 0 gives status "pass" and no reason; a non-zero code gives "fail" with the
// text of otrp_strerror.
json_t *ComposeCommonContent(int32_t code) {
  JsonPtr content(json_object());
  if (!content) {
    TZ_ERR("init content fail");
    return nullptr;
  }
  // When json_string fails it returns null, which json_object_set_new refuses, so one test covers
  // both failures.
  if (json_object_set_new(content.get(), "status", json_string(code == 0 ? "pass" : "fail")) != 0) {
    TZ_ERR("set status to content fail");
    return nullptr;
  }
  if (code != 0 &&
      json_object_set_new(content.get(), "reason",
                          json_string(otrp_strerror(static_cast<uint32_t>(code)))) != 0) {
    TZ_ERR("set reason to content fail");
    return nullptr;
  }
  json_t *did = otrp_get_did();
  if (!did) {
    TZ_ERR("get did fail");
    return nullptr;
  }
  // json_object_set_new takes over the reference even when it fails, so did needs no release on
  // the error path.
  if (json_object_set_new(content.get(), "did", did) != 0) {
    TZ_ERR("set did to content fail");
    return nullptr;
  }
  if (otrp_get_nextdsi() == 1) {
    json_t *dsi = otrp_generate_dsi();
    if (!dsi) {
      TZ_ERR("get dsi fail");
      return nullptr;
    }
    if (json_object_set_new(content.get(), "dsi", dsi) != 0) {
      TZ_ERR("set dsi to content fail");
      return nullptr;
    }
  }
  // Generated last, so a failure in an earlier member produces no nonce.
  json_t *nonce = otrp_generate_nonce();
  if (!nonce || json_object_set_new(content.get(), "nextnonce", nonce) != 0) {
    TZ_ERR("set next nonce to content fail");
    return nullptr;
  }
  return content.release();
}

json_t *EncryptContent(json_t *content, json_t *jwk) {
  // Sorted keys make the text independent of the order in which members were added.
  LibcPtr<char> text(tz_json_dumps(content, JSON_SORT_KEYS));
  if (!text) {
    TZ_ERR("dump content message fail");
    return nullptr;
  }
  json_t *alg = json_pack("{s:s}", "alg", "RSA-OAEP-256");
  if (!alg) {
    TZ_ERR("load header fail");
    return nullptr;
  }
  // The "o" format hands the reference to alg over to rcp, so alg must not be released separately.
  JsonPtr rcp(json_pack("{s:o}", "header", alg));
  if (!rcp) {
    TZ_ERR("set header to rcp fail");
    return nullptr;
  }
  JsonPtr jwe(json_object());
  if (!jwe) {
    TZ_ERR("init jwe object fail");
    return nullptr;
  }
  if (!jwk || !otrp_jwe_enc(jwe.get(), rcp.get(), jwk, text.get(), std::strlen(text.get()))) {
    TZ_ERR("encrypt content fail");
    return nullptr;
  }
  return jwe.release();
}

json_t *SignMessage(const char *text, json_t *tee_jwk) {
  // A null text and a failed encoding share one error path.
  json_t *encoded = text ? jose_b64_enc(text, std::strlen(text)) : nullptr;
  if (!encoded) {
    TZ_ERR("jose base64 encode message fail");
    return nullptr;
  }
  JsonPtr jws(json_pack("{s:o}", "payload", encoded));
  if (!jws) {
    TZ_ERR("pack jws from encode(base64 message fail");
    return nullptr;
  }
  // The signature is added to jws in place, so the object that carries the payload is also the
  // result.
  if (!tee_jwk || !jose_jws_sig(nullptr, jws.get(), nullptr, tee_jwk)) {
    TZ_ERR("sign message fail");
    return nullptr;
  }
  return jws.release();
}

json_t *SignResponseMessage(json_t *tbs_response) {
  JwkPtr tee(otrp_get_tee_jwk());
  if (!tee) {
    TZ_ERR("get tee jwk fail");
    return nullptr;
  }
  // Signing uses a copy marked for RS256. The first key is released at once, so this function does
  // not hold two copies of it while it dumps and signs.
  JwkPtr signing(otrp_copy_to_jwk(tee.get(), "RS256"));
  tee.reset();
  if (!signing) {
    TZ_ERR("get tee jwk for signing fail");
    return nullptr;
  }
  LibcPtr<char> text(tz_json_dumps(tbs_response, JSON_SORT_KEYS));
  if (!text) {
    TZ_ERR("dump tbs response fail");
    return nullptr;
  }
  return SignMessage(text.get(), signing.get());
}
