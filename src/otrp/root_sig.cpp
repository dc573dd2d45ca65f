// Signatures by the device root key over provisioning payloads, and their
// verification with the built-in verification key.
#include <jansson.h>
extern "C" {
#include <jose/b64.h>
}
#include <cstdint>

#include "otrp/otrp.h"
#include "platform/dev.h"
#include "platform/raii.h"
#include "platform/tz_log.h"
#include "platform/tz_mem.h"

// Signs bytes with the device root key and checks signed JSON objects. Signing returns the
// signature alone, as a base64url JSON string; verification expects it under "signature", beside
// "payload". Both public verifiers share one helper and differ only in the platform check they
// pass and the name logged.
json_t *otrp_root_sign(const uint8_t *data, uint32_t len) {
  uint8_t sig[64] = {0};
  uint32_t sig_len = sizeof(sig);
  // sig_len goes in as the buffer's capacity and comes back as the signature's length; a length
  // above 64 would make the encoder read past sig.
  if (orvane_root_sign(data, len, sig, &sig_len) != 0 || sig_len > sizeof(sig)) {
    TZ_ERR("sign payload by orvane root key fail");
    return nullptr;
  }
  return jose_b64_enc(sig, sig_len);
}

namespace {
typedef int (*root_verifier)(const uint8_t *, uint32_t, const uint8_t *, uint32_t);

int root_verify_with(json_t *obj, root_verifier verify, const char *name) {
  TzPtr<uint8_t> payload, sig;
  uint32_t payload_len = 0, sig_len = 0;
  uint8_t *p = nullptr;
  // The signature covers the payload member's characters as they appear.
  if (otrp_get_object_value(obj, "payload", &p, &payload_len, 0) != 0) {
    TZ_ERR_AS(name, "get payload value fail");
    return -1;
  }
  // From here the holder frees the buffer on every return path.
  payload.reset(p);
  p = nullptr;
  // Decoded, unlike the payload: 86 base64url characters give 64 bytes.
  if (otrp_get_object_value(obj, "signature", &p, &sig_len, 1) != 0) {
    TZ_ERR_AS(name, "get signature value fail");
    return -1;
  }
  sig.reset(p);
  if (verify(payload.get(), payload_len, sig.get(), sig_len) != 0) {
    TZ_ERR_AS(name, "orvane root verify fail");
    return -1;
  }
  return 0;
}
}  // namespace

int otrp_root_verify(json_t *obj) { return root_verify_with(obj, orvane_root_verify, "otrp_root_verify"); }

int otrp_root_verify_dev(json_t *obj) { return root_verify_with(obj, orvane_root_verify_dev, "otrp_root_verify_dev"); }
