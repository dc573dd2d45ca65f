// The crypto library's own self-tests, run quietly (the library's verbose
// output would go to printf, which the TA does not have).
#include <mbedtls/aes.h>
#include <mbedtls/base64.h>
#include <mbedtls/bignum.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/rsa.h>
#include <mbedtls/sha1.h>
#include <mbedtls/sha256.h>
#include <mbedtls/sha512.h>
#include <mbedtls/x509.h>

#include "platform/tz_crypto.h"
#include "platform/tz_log.h"

int tz_crypto_self_test(void) {
  struct {
    const char *name;
    int (*run)(int verbose);
  } tests[] = {
      {"sha1", mbedtls_sha1_self_test},     {"sha256", mbedtls_sha256_self_test},
      {"sha512", mbedtls_sha512_self_test}, {"aes", mbedtls_aes_self_test},
      {"base64", mbedtls_base64_self_test}, {"mpi", mbedtls_mpi_self_test},
      {"rsa", mbedtls_rsa_self_test},       {"x509", mbedtls_x509_self_test},
      {"ctr_drbg", mbedtls_ctr_drbg_self_test},
  };
  int failed = 0;
  for (auto &t : tests) {
    if (t.run(0) != 0) {
      TZ_ERR("self test %s failed", t.name);
      ++failed;
    }
  }
  return failed ? -1 : 0;
}
