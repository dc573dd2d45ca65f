// Platform ECDSA P-256 verification on OpenSSL: the digest, the public point
// and the signature arrive as nine-word little-endian values.
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cstring>
#include <memory>

#include "qsee_crypto_internal.h"
#include "host/ta_context.h"

namespace {

// Big-endian 32 bytes of a P-256 value; false when the top word is in use.
bool be32_of(const qsee_ecc_bigval_t &v, uint8_t out[32]) {
  // Nine words hold 288 bits but a P-256 value has 256, so the ninth must be zero.
  if (v.data[8] != 0) return false;
  // Word 0 is the least significant and ends up last: i = 5 is the second byte of data[1] and goes
  // to out[26].
  for (int i = 0; i < 32; ++i) out[31 - i] = static_cast<uint8_t>(v.data[i / 4] >> ((i % 4) * 8));
  return true;
}

// One deleter with an overload per OpenSSL type, so that Ptr releases each kind with its own
// function, on early returns too.
struct Free {
  void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
  void operator()(EVP_PKEY_CTX *c) const { EVP_PKEY_CTX_free(c); }
  void operator()(ECDSA_SIG *s) const { ECDSA_SIG_free(s); }
  void operator()(BIGNUM *b) const { BN_free(b); }
  void operator()(OSSL_PARAM_BLD *b) const { OSSL_PARAM_BLD_free(b); }
  void operator()(OSSL_PARAM *p) const { OSSL_PARAM_free(p); }
  void operator()(unsigned char *p) const { OPENSSL_free(p); }
};
template <class T> using Ptr = std::unique_ptr<T, Free>;

}  // namespace

// Returns 0 for a valid signature, 1 when verification does not succeed, and -1 when an argument
// is unusable or OpenSSL cannot set up the check.
int qsee_SW_ECDSA_Verify(const qsee_ecc_bigval_t *digest, const qsee_ecc_affine_point_t *pubkey,
                         const qsee_ecdsa_sig_t *sig) {
  HOST_SERVICE;
  if (!digest || !pubkey || !sig || pubkey->infinity) return -1;
  uint8_t dg[32], point[65], r[32], s[32];
  // Uncompressed point form: the marker 0x04, x at offset 1 and y at offset 33, 65 bytes in all.
  point[0] = 0x04;
  if (!be32_of(*digest, dg) || !be32_of(pubkey->x, point + 1) || !be32_of(pubkey->y, point + 33) ||
      !be32_of(sig->r, r) || !be32_of(sig->s, s))
    return -1;

  Ptr<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
  if (!bld ||
      !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point))
    return -1;
  // The builder holds references to the pushed data, so point must stay alive until this call.
  Ptr<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld.get()));
  Ptr<EVP_PKEY_CTX> kctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!params || !kctx || EVP_PKEY_fromdata_init(kctx.get()) != 1) return -1;
  EVP_PKEY *raw = nullptr;
  if (EVP_PKEY_fromdata(kctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) return -1;
  Ptr<EVP_PKEY> pk(raw);
  Ptr<EVP_PKEY_CTX> check(EVP_PKEY_CTX_new_from_pkey(nullptr, pk.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return -1;

  Ptr<ECDSA_SIG> es(ECDSA_SIG_new());
  BIGNUM *br = BN_bin2bn(r, 32, nullptr), *bs = BN_bin2bn(s, 32, nullptr);
  // ECDSA_SIG_set0 takes over br and bs only on success. On each way into this branch they still
  // belong to this function, and BN_free accepts null.
  if (!es || !br || !bs || ECDSA_SIG_set0(es.get(), br, bs) != 1) {
    BN_free(br);
    BN_free(bs);
    return -1;
  }
  unsigned char *der = nullptr;
  // EVP_PKEY_verify expects a DER signature. With der null, i2d_ECDSA_SIG allocates the buffer,
  // which hold then owns.
  int der_len = i2d_ECDSA_SIG(es.get(), &der);
  if (der_len <= 0) return -1;
  Ptr<unsigned char> hold(der);

  Ptr<EVP_PKEY_CTX> vctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pk.get(), nullptr));
  if (!vctx || EVP_PKEY_verify_init(vctx.get()) != 1) return -1;
  return EVP_PKEY_verify(vctx.get(), der, static_cast<size_t>(der_len), dg, sizeof dg) == 1 ? 0 : 1;
}
