// Helpers shared by the host crypto services: conversions between platform
// big integers and OpenSSL BIGNUMs.
#pragma once
#include <openssl/bn.h>

#include "qsee/qsee_crypto.h"

namespace qsee_crypto {
// New BIGNUM holding the value of num (its digits in use); null on failure or
// when the digit count is out of range.
BIGNUM *bn_from_bigint(const qsee_bigint *num);
// Writes a non-negative BIGNUM into num; -1 when it needs more than 129 digits.
int bigint_from_bn(qsee_bigint *num, const BIGNUM *bn);
}  // namespace qsee_crypto
