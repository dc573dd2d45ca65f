// Device services of the host platform: the serial-number service (singleton
// 12, operation 1: the serial given at init) and the root-signing service
// (0x45726F6C, operation 0: ECDSA P-256 over a 32-byte digest with the
// device's own root key, answered as 64 bytes r || s). The service fault
// switches make opening them fail.
#include "qsee/qsee_services.h"

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "host/fault_state.h"
#include "secrets_internal.h"
#include "host/ta_context.h"

namespace {

// The low four bits of counts give the number of input buffers and the next four the number of
// outputs; bufs holds the inputs first. So 0x11 means one input in bufs[0] and one output in
// bufs[1], and 0x10 a single output in bufs[0].
uint32_t inputs(uint32_t counts) { return counts & 0xF; }
uint32_t outputs(uint32_t counts) { return (counts >> 4) & 0xF; }

int serial_invoke(void *, uint32_t op, qsee_service_buf *bufs, uint32_t counts) {
  HOST_SERVICE;
  if (op == QSEE_OP_RELEASE) return 0;
  if (op != QSEE_OP_SERIAL_GET || inputs(counts) != 0 || outputs(counts) != 1 || !bufs) return 1;
  if (!bufs[0].addr || bufs[0].size < 8) return 1;
  uint64_t serial;
  if (!host_device_serial(&serial)) return 1;
  // The serial goes out as the eight bytes of a uint64_t in host byte order, not as hex text, and
  // size is then set to the bytes written.
  std::memcpy(bufs[0].addr, &serial, 8);
  bufs[0].size = 8;
  return 0;
}

// One static object serves every caller. It has no context, so a release frees nothing and the
// object stays usable.
qsee_service_obj g_serial_obj = {serial_invoke, nullptr};

struct RootSignCtx {
  bool open = true;
};

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX *c) const { EVP_PKEY_CTX_free(c); }
};
struct SigFree {
  void operator()(ECDSA_SIG *s) const { ECDSA_SIG_free(s); }
};

// Signs a 32-byte digest with the root key; 64 bytes r || s into out.
int root_sign_digest(const uint8_t *digest, uint32_t len, uint8_t out[64]) {
  // The key is fetched for each signature and not kept in the context, so a service object opened
  // before the secrets were unloaded fails here and does not use a freed key.
  EVP_PKEY *key = host_root_key();
  if (!key || len != 32) return 1;
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1) return 1;
  // The first call, without an output buffer, only reports an upper bound for the DER signature.
  // The second sets der_len to the real length, which may be shorter, so the parser is given
  // der_len and not der.size().
  size_t der_len = 0;
  if (EVP_PKEY_sign(ctx.get(), nullptr, &der_len, digest, len) != 1) return 1;
  std::vector<uint8_t> der(der_len);
  if (EVP_PKEY_sign(ctx.get(), der.data(), &der_len, digest, len) != 1) return 1;
  const uint8_t *p = der.data();
  std::unique_ptr<ECDSA_SIG, SigFree> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len)));
  if (!sig) return 1;
  const BIGNUM *r = ECDSA_SIG_get0_r(sig.get());
  const BIGNUM *s = ECDSA_SIG_get0_s(sig.get());
  // DER integers vary in length, so each is padded with leading zeros to 32 big-endian bytes: a
  // 31-byte r gets one zero byte, and s still starts at out + 32.
  if (BN_bn2binpad(r, out, 32) != 32 || BN_bn2binpad(s, out + 32, 32) != 32) return 1;
  return 0;
}

int root_sign_invoke(void *ctx, uint32_t op, qsee_service_buf *bufs, uint32_t counts) {
  HOST_SERVICE;
  auto *c = static_cast<RootSignCtx *>(ctx);
  if (!c || !c->open) return 1;
  // Release looks at neither bufs nor counts. It frees the context made by qsee_open, so it must
  // be the last call on that object.
  if (op == QSEE_OP_RELEASE) {
    c->open = false;
    delete c;
    return 0;
  }
  if (op != QSEE_OP_ROOT_SIGN || inputs(counts) != 1 || outputs(counts) != 1 || !bufs) return 1;
  if (!bufs[0].addr || !bufs[1].addr || bufs[1].size < 64) return 1;
  uint8_t sig[64];
  if (root_sign_digest(static_cast<const uint8_t *>(bufs[0].addr), bufs[0].size, sig) != 0) return 1;
  std::memcpy(bufs[1].addr, sig, 64);
  bufs[1].size = 64;
  return 0;
}

}  // namespace

int qsee_open(uint32_t id, qsee_service_obj *out) {
  HOST_SERVICE;
  if (!out) return -1;
  // Cleared before any check, so that a failed open leaves no callable object behind.
  out->invoke = nullptr;
  out->ctx = nullptr;
  if (id != QSEE_SERVICE_ROOT_SIGN) return -1;
  if (host_fault::root_sign_fail || !host_root_key()) return -2;
  auto *c = new (std::nothrow) RootSignCtx;
  if (!c) return -3;
  out->invoke = root_sign_invoke;
  out->ctx = c;
  return 0;
}

qsee_service_obj *qsee_open_singleton(uint32_t id) {
  HOST_SERVICE;
  if (id != QSEE_SERVICE_SERIAL || host_fault::serial_fail) return nullptr;
  // The serial is read only to learn whether a device is loaded; serial_invoke fetches it again at
  // each call.
  uint64_t serial;
  if (!host_device_serial(&serial)) return nullptr;
  return &g_serial_obj;
}
