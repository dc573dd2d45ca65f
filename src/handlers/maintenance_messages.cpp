// The maintenance messages: the TAM's root CA update ("UpdateRootCaRequest",
// authenticated like every TAM request but answered without content and
// without a new nonce), the calibration of the trusted time
// ("CalibrateSafetyTimeRequest", plain JSON from the normal world) and the
// factory reset hook ("FactoryResetRequest", which answers nothing).
#include <jansson.h>

#include <cstdint>

#include "entry/envelope.h"
#include "entry/handler_skeleton.h"
#include "entry/otrp_err.h"
#include "handlers/handlers.h"
#include "otrp/otrp.h"
#include "platform/json_text.h"
#include "platform/raii.h"
#include "platform/tm.h"
#include "platform/tz_log.h"

namespace {

// -- root CA update ------------------------------------------------------------

const char kRootCaHandler[] = "OTrPHandleUpdateRootCaRequest";
const char kRootCaTbs[] = "ComposeUpdateRootCATBSResponse";
const char kRootCaRsp[] = "ComposeUpdateRootCAResponse";

// {"UpdateRootCATBSResponse": {"ver", "rid", "tid", "status"}}, or null.
json_t *ComposeUpdateRootCATBSResponse(json_t *tbs, bool updated) {
  JsonPtr header(ComposeCommonResponse(tbs));
  if (!header) {
    TZ_ERR_AS(kRootCaTbs, "compose common response fail");
    return nullptr;
  }
  if (json_object_set_new(header.get(), "status", json_string(updated ? "pass" : "fail")) != 0) {
    TZ_ERR_AS(kRootCaTbs, "set status to response fail");
    return nullptr;
  }
  JsonPtr doc(json_object());
  if (!doc) {
    TZ_ERR_AS(kRootCaTbs, "init object fail");
    return nullptr;
  }
  if (json_object_set(doc.get(), "UpdateRootCATBSResponse", header.get()) != 0) {
    TZ_ERR_AS(kRootCaTbs, "set response to  UpdateRootCATBSResponse fail");
    return nullptr;
  }
  return doc.release();
}

// The signed response text, with "err-log" when the update failed; null when
// it could not be composed (every failure logged).
char *ComposeUpdateRootCAResponse(json_t *tbs, bool updated) {
  JsonPtr doc(ComposeUpdateRootCATBSResponse(tbs, updated));
  if (!doc) {
    TZ_ERR_AS(kRootCaRsp, "compose tbs response fail");
    return nullptr;
  }
  JsonPtr jws(SignResponseMessage(doc.get()));
  if (!jws) {
    TZ_ERR_AS(kRootCaRsp, "sign tbs fail");
    return nullptr;
  }
  JsonPtr rsp(json_object());
  if (!rsp) {
    TZ_ERR_AS(kRootCaRsp, "init object fail");
    return nullptr;
  }
  if (json_object_set(rsp.get(), "UpdateRootCAResponse", jws.get()) != 0) {
    TZ_ERR_AS(kRootCaRsp, "set jws to UpdateRootCAResponse fail");
    return nullptr;
  }
  if (!updated && AddErrLog(rsp.get()) != 0)
    TZ_ERR_AS(kRootCaRsp, "set response ComposeUpdateRootCAResponse to err-log fail");
  return tz_json_dumps(rsp.get(), JSON_SORT_KEYS);
}

// -- time calibration -------------------------------------------------------------

const char kCalibrateHandler[] = "OTrPHandleCalibrateSafetyTimeRequest";

const char *const kTimeFields[6] = {"year", "month", "day", "hour", "minute", "second"};

bool leap_year(json_int_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The index of the first calendar field outside its range, or -1 when the
// values make a real date and time of the years 1970 to 9999 (month 0-11,
// second 0-59).
int out_of_range(const json_int_t v[6]) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const json_int_t year = v[0], month = v[1], day = v[2];
  if (year < 1970 || year > 9999) return 0;
  if (month < 0 || month > 11) return 1;
  const json_int_t days = kDays[month] + (month == 1 && leap_year(year) ? 1 : 0);
  if (day < 1 || day > days) return 2;
  if (v[3] < 0 || v[3] > 23) return 3;
  if (v[4] < 0 || v[4] > 59) return 4;
  if (v[5] < 0 || v[5] > 59) return 5;
  return -1;
}

// 0 when the time base was replaced, -1 otherwise (every failure logged).
int calibrate(json_t *msg) {
  if (!json_is_object(msg)) {
    TZ_ERR_AS(kCalibrateHandler, "request is not json object");
    return -1;
  }
  json_int_t v[6];
  for (int i = 0; i < 6; ++i) {
    json_t *field = json_object_get(msg, kTimeFields[i]);
    if (!json_is_integer(field)) {
      TZ_ERR_AS(kCalibrateHandler, "json is null");
      return -1;
    }
    v[i] = json_integer_value(field);
  }
  const int bad = out_of_range(v);
  if (bad >= 0) {
    TZ_ERR_AS(kCalibrateHandler, "%s %lld is out of range", kTimeFields[bad], static_cast<long long>(v[bad]));
    return -1;
  }
  qsee_tm tm{};
  tm.tm_sec = static_cast<int32_t>(v[5]);
  tm.tm_min = static_cast<int32_t>(v[4]);
  tm.tm_hour = static_cast<int32_t>(v[3]);
  tm.tm_mday = static_cast<int32_t>(v[2]);
  tm.tm_mon = static_cast<int32_t>(v[1]);
  tm.tm_year = static_cast<int32_t>(v[0] - 1900);
  if (tm_callibrate_time(&tm) < 0) {
    TZ_ERR_AS(kCalibrateHandler, "callibrate_time fail");
    return -1;
  }
  return 0;
}

// {"CalibrateSafetyTimeResponse": {"status"}, "err-log" on failure}, or null.
char *ComposeCalibrateSafeTimeResponse(bool ok) {
  JsonPtr status(json_object());
  JsonPtr rsp(json_object());
  if (!status || !rsp ||
      json_object_set_new(status.get(), "status", json_string(ok ? "pass" : "fail")) != 0 ||
      json_object_set(rsp.get(), "CalibrateSafetyTimeResponse", status.get()) != 0) {
    TZ_ERR("compose response fail");
    return nullptr;
  }
  if (!ok && AddErrLog(rsp.get()) != 0)
    TZ_ERR("set response ComposeCalibrateSafeTimeResponse to err-log fail");
  return tz_json_dumps(rsp.get(), JSON_SORT_KEYS);
}

}  // namespace

int OTrPHandleUpdateRootCaRequest(json_t *msg, cmd_buffer *buf) {
  otrp_envelope_in in;
  int32_t code = otrp_open_envelope(kRootCaHandler, msg, "TBSRequest", ERR_COMPOSE_MESSAGE_ERROR, &in);
  // Only the nonce is checked: this request carries no device-state hash.
  if (code == 0 && otrp_verify_nonce(json_object_get(in.tbs.get(), "nonce")) != 0) {
    TZ_ERR_AS(kRootCaHandler, "verify nonce fail");
    code = ERR_NONCE_MISMATCH;
  }
  if (code != 0) {
    otrp_write_response(buf, ComposeDefaulErrResponse(in.tbs.get(), code));
    return code;
  }
  JsonPtr content(DecryptContent(in.tbs.get()));
  code = OTRP_SUCCESS;
  if (otrp_update_root_ca(content.get()) != 0) {
    TZ_ERR_AS(kRootCaHandler, "update root ca fail");
    code = ERR_GENERAL_ERROR;
  }
  LibcPtr<char> text;
  if (in.enc_jwk && content) text.reset(ComposeUpdateRootCAResponse(in.tbs.get(), code == 0));
  if (!text) {
    const int32_t fail = code != 0 ? code : ERR_COMPOSE_MESSAGE_ERROR;
    otrp_write_response(buf, ComposeDefaulErrResponse(in.tbs.get(), fail));
    return fail;
  }
  otrp_write_response(buf, text.release());
  return code;
}

int OTrPHandleCalibrateSafetyTimeRequest(json_t *msg, cmd_buffer *buf) {
  if (!msg) {
    TZ_ERR("args is invalid.");
    return -1;
  }
  const bool ok = calibrate(msg) == 0;
  char *text = ComposeCalibrateSafeTimeResponse(ok);
  otrp_write_response(buf, text ? text : ComposeDefaulErrResponse(nullptr, ERR_COMPOSE_MESSAGE_ERROR));
  return ok && text ? 0 : -1;
}

int otrp_factory_reset(void) { return fr_clean_all_data(); }
