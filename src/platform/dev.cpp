// Device identity and root-key signatures: the CPU identifier from the
// serial-number service, signatures by the device root key through the
// root-signing service, and their verification in software against the
// built-in production or development P-256 key.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "platform/builtin.h"
#include "platform/dev.h"
#include "platform/tz_crypto.h"
#include "platform/tz_log.h"
#include "qsee/qsee_crypto.h"
#include "qsee/qsee_services.h"

namespace {

// The production key's reference: once the development environment was seen,
// it points at the development key for the rest of the TA's life.
const uint8_t *g_prod_key = g_root_pub_prod;

// Big-endian value of at most 32 bytes -> nine 32-bit words, least significant first.
void to_bigval(const uint8_t *be, uint32_t n, qsee_ecc_bigval_t *out) {
  // The bytes are reversed into a zeroed buffer, so a value shorter than the buffer gets zero high
  // words. For be = {0x01, 0x02} and n = 2, le starts with 02 01 and word 0 becomes 0x0102.
  uint8_t le[QSEE_ECC_BIGLEN * 4] = {};
  for (uint32_t i = 0; i < n; ++i) le[i] = be[n - 1 - i];
  for (uint32_t w = 0; w < QSEE_ECC_BIGLEN; ++w)
    out->data[w] = static_cast<uint32_t>(le[4 * w]) | static_cast<uint32_t>(le[4 * w + 1]) << 8 |
                   static_cast<uint32_t>(le[4 * w + 2]) << 16 | static_cast<uint32_t>(le[4 * w + 3]) << 24;
}

}  // namespace

// Writes 16 lower-case hex digits and a NUL, so out must have room for 17 bytes; *len is purely an
// output and leaves out the NUL. The serial 0x1234abcd gives "000000001234abcd".
int dev_get_cpuid(char *out, uint32_t *len) {
  if (!out || !len) {
    TZ_ERR("null output");
    return -1;
  }
  // Stays 0 when the service cannot be opened; the identifier is then sixteen zeros and the call
  // still returns 0.
  uint64_t serial = 0;
  qsee_service_obj *obj = qsee_open_singleton(QSEE_SERVICE_SERIAL);
  if (!obj || !obj->invoke) {
    tz_log(2, "qcom get serial num failed");
  } else {
    qsee_service_buf buf = {&serial, sizeof serial};
    if (obj->invoke(obj->ctx, QSEE_OP_SERIAL_GET, &buf, QSEE_COUNTS(0, 1)) == 1)
      tz_log(2, "qcom get serial num failed");
  }
  std::snprintf(out, 17, "%016" PRIx64, serial);
  tz_log(2, "qcom cpuid is %s", out);
  *len = 16;
  return 0;
}

// On entry *sig_len is the capacity of sig; on success it becomes the length the service reports,
// provided that fits the capacity. Returns 1 for bad arguments or a service that does not open,
// otherwise the service's own result, with 0 meaning signed.
int root_sign(const uint8_t *digest, uint32_t digest_len, uint8_t *sig, uint32_t *sig_len) {
  if (!digest || !digest_len || !sig || !sig_len) {
    TZ_ERR("illegal argument");
    return 1;
  }
  qsee_service_obj obj = {nullptr, nullptr};
  int rc = qsee_open(QSEE_SERVICE_ROOT_SIGN, &obj);
  if (rc != 0 || !obj.invoke) {
    TZ_ERR("service start fail %d", rc);
    return 1;
  }
  // The input buffer comes first and the output second, matching QSEE_COUNTS(1, 1). The cast is
  // there because one non-const pointer type serves both directions.
  qsee_service_buf bufs[2] = {{const_cast<uint8_t *>(digest), digest_len}, {sig, *sig_len}};
  int r = obj.invoke(obj.ctx, QSEE_OP_ROOT_SIGN, bufs, QSEE_COUNTS(1, 1));
  if (r != 0) {
    TZ_ERR("enroll fail 0x%08x", static_cast<unsigned>(r));
  } else if (bufs[1].size <= *sig_len) {
    *sig_len = bufs[1].size;
  }
  // Runs after a failed signature too, so the object opened above is released on both outcomes.
  obj.invoke(obj.ctx, QSEE_OP_RELEASE, nullptr, 0);
  return r;
}

int orvane_root_sign(const uint8_t *data, uint32_t len, uint8_t *sig, uint32_t *sig_len) {
  uint8_t digest[32];
  uint32_t dlen = sizeof digest;
  // Null data is accepted only together with a zero length, which signs the digest of empty input.
  if ((!data && len) || tz_hash_256(data, len, digest, &dlen) != 0) {
    TZ_ERR("hash 256 failed");
    return -1;
  }
  if (root_sign(digest, dlen, sig, sig_len) != 0) {
    TZ_ERR("root sign failed");
    return -1;
  }
  return 0;
}

int orvane_root_verify(const uint8_t *data, uint32_t len, const uint8_t *sig, uint32_t sig_len) {
  uint8_t digest[32];
  uint32_t dlen = sizeof digest;
  if ((!data && len) || tz_hash_256(data, len, digest, &dlen) != 0) {
    TZ_ERR("calc hash 256 failed");
    return -1;
  }
  return ecc_verify_signature(digest, dlen, sig, sig_len);
}

namespace {
// The key is 64 bytes, X then Y, and the signature is r then s in equal halves: 64 bytes split
// into 32 and 32, 48 bytes into 24 and 24, which to_bigval extends with zeros.
int verify_with_key(const uint8_t *key, const uint8_t *digest, uint32_t digest_len, const uint8_t *sig,
                    uint32_t sig_len) {
  if (!digest || digest_len != 32) {
    TZ_ERR("illegal digest length %u", digest_len);
    return -1;
  }
  // Each half must fit the verifier's values: at most 32 bytes.
  if (!sig || sig_len == 0 || sig_len % 2 != 0 || sig_len / 2 > 32) {
    TZ_ERR("illegal signature length %u", sig_len);
    return -1;
  }
  qsee_ecc_bigval_t d;
  qsee_ecc_affine_point_t point;
  qsee_ecdsa_sig_t rs;
  to_bigval(digest, 32, &d);
  to_bigval(key, 32, &point.x);
  to_bigval(key + 32, 32, &point.y);
  point.infinity = 0;
  uint32_t half = sig_len / 2;
  to_bigval(sig, half, &rs.r);
  to_bigval(sig + half, half, &rs.s);
  return qsee_SW_ECDSA_Verify(&d, &point, &rs);
}
}  // namespace

// The switch to the development key is one-way: g_prod_key is not set back here, so clearing the
// flag later would not restore the production key.
int ecc_verify_signature(const uint8_t *digest, uint32_t digest_len, const uint8_t *sig, uint32_t sig_len) {
  if (ec_get_env() == 1) g_prod_key = g_root_pub_dev;
  return verify_with_key(g_prod_key, digest, digest_len, sig, sig_len);
}

// Passes its key straight to verify_with_key and so leaves g_prod_key as it was.
int orvane_root_verify_dev(const uint8_t *data, uint32_t len, const uint8_t *sig, uint32_t sig_len) {
  uint8_t digest[32];
  uint32_t dlen = sizeof digest;
  if ((!data && len) || tz_hash_256(data, len, digest, &dlen) != 0) {
    TZ_ERR("calc hash 256 failed");
    return -1;
  }
  return verify_with_key(g_root_pub_dev, digest, dlen, sig, sig_len);
}
