// Platform big integers: 129 digits of 32 bits, least significant first, with
// the count of digits in use and a sign; allocated on the platform heap.
#include <openssl/crypto.h>

#include <cstring>

#include "qsee/qsee_heap.h"
#include "qsee_crypto_internal.h"
#include "host/ta_context.h"

namespace {
// The largest magnitude a record can hold: 129 digits of 4 bytes, 516 bytes.
constexpr uint32_t kMaxBytes = QSEE_BIGINT_DIGITS * 4;

uint32_t used_digits(const qsee_bigint *num) {
  return num->n > QSEE_BIGINT_DIGITS ? QSEE_BIGINT_DIGITS : num->n;
}
}  // namespace

// Makes two heap blocks, the wrapper and the zeroed number it points to. *out is set only when
// both exist; release them with qsee_util_free_s_bigint.
int qsee_util_init_s_bigint(qsee_s_bigint **out) {
  HOST_SERVICE;
  if (!out) return -1;
  qsee_s_bigint *s = static_cast<qsee_s_bigint *>(qsee_malloc(sizeof(qsee_s_bigint)));
  if (!s) return -1;
  s->bi = static_cast<qsee_bigint *>(qsee_malloc(sizeof(qsee_bigint)));
  if (!s->bi) {
    qsee_free(s);
    return -1;
  }
  std::memset(s->bi, 0, sizeof(qsee_bigint));
  *out = s;
  return 0;
}

void qsee_util_free_s_bigint(qsee_s_bigint *s) {
  HOST_SERVICE;
  if (!s) return;
  if (s->bi) {
    // The number goes first, since the wipe of the wrapper below erases s->bi.
    OPENSSL_cleanse(s->bi, sizeof(qsee_bigint));
    qsee_free(s->bi);
  }
  OPENSSL_cleanse(s, sizeof *s);  // platform-heap blocks go back zeroed
  qsee_free(s);
}

// Length of the value without leading zero bytes: 0 for zero, -1 for null or a digit count above
// 129. Zero digits at the top are skipped, so n need not be minimal. With n = 2 and a[1] = 0x1234
// the result is 4 + 2 = 6.
int qsee_util_count_bytes(const qsee_bigint *num) {
  HOST_SERVICE;
  if (!num || num->n > QSEE_BIGINT_DIGITS) return -1;
  for (uint32_t i = num->n; i-- > 0;) {
    uint32_t d = num->a[i];
    if (d == 0) continue;
    int bytes = 4;
    while (bytes > 1 && (d >> ((bytes - 1) * 8)) == 0) --bytes;
    return static_cast<int>(i * 4) + bytes;
  }
  return 0;
}

int qsee_BIGINT_read_unsigned_bin(qsee_bigint *num, const uint8_t *bytes, uint32_t len) {
  HOST_SERVICE;
  if (!num || (!bytes && len)) return -1;
  // Leading zeros go before the size check, so a padded input longer than 516 bytes still fits if
  // its value does.
  while (len && bytes[0] == 0) {
    ++bytes;
    --len;
  }
  if (len > kMaxBytes) return -1;
  // The loop ORs bytes into cleared digits, so the input must not lie inside num. 01 02 03 04 05
  // gives a[0] = 0x02030405, a[1] = 1 and n = 2.
  std::memset(num, 0, sizeof(qsee_bigint));
  for (uint32_t i = 0; i < len; ++i) {
    uint32_t pos = len - 1 - i;  // byte i from the least significant end
    num->a[i / 4] |= static_cast<uint32_t>(bytes[pos]) << ((i % 4) * 8);
  }
  num->n = (len + 3) / 4;
  num->sign = 0;
  return 0;
}

int qsee_BIGINT_write_unsigned_bin(const qsee_bigint *num, uint8_t *bytes, uint32_t len) {
  HOST_SERVICE;
  int have = qsee_util_count_bytes(num);
  // A value longer than len is refused, not cut. A shorter one is padded on the left: 0x0102 in
  // four bytes becomes 00 00 01 02.
  if (have < 0 || !bytes || static_cast<uint32_t>(have) > len) return -1;
  std::memset(bytes, 0, len);
  for (uint32_t i = 0; i < static_cast<uint32_t>(have); ++i)
    bytes[len - 1 - i] = static_cast<uint8_t>(num->a[i / 4] >> ((i % 4) * 8));
  return 0;
}

namespace qsee_crypto {

BIGNUM *bn_from_bigint(const qsee_bigint *num) {
  if (!num || num->n > QSEE_BIGINT_DIGITS) return nullptr;
  uint8_t le[kMaxBytes];
  uint32_t n = used_digits(num);
  for (uint32_t i = 0; i < n; ++i)
    for (uint32_t b = 0; b < 4; ++b) le[i * 4 + b] = static_cast<uint8_t>(num->a[i] >> (b * 8));
  BIGNUM *bn = BN_lebin2bn(le, static_cast<int>(n * 4), nullptr);
  OPENSSL_cleanse(le, sizeof le);
  return bn;
}

int bigint_from_bn(qsee_bigint *num, const BIGNUM *bn) {
  if (!num || !bn || BN_is_negative(bn)) return -1;
  // Zero has a length of 0 and so ends with n = 0.
  int len = BN_num_bytes(bn);
  if (len < 0 || static_cast<uint32_t>(len) > kMaxBytes) return -1;
  uint8_t le[kMaxBytes];
  if (BN_bn2lebinpad(bn, le, len) != len) return -1;
  std::memset(num, 0, sizeof(qsee_bigint));
  for (int i = 0; i < len; ++i) num->a[i / 4] |= static_cast<uint32_t>(le[i]) << ((i % 4) * 8);
  num->n = (static_cast<uint32_t>(len) + 3) / 4;
  num->sign = 0;
  OPENSSL_cleanse(le, sizeof le);
  return 0;
}

}  // namespace qsee_crypto
