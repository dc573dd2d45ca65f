// The floor of a command: the work no implementation of it can leave out,
// done with the same libraries the TA uses (OpenSSL for RSA, AES, HMAC and
// SHA-256, as the platform crypto and the JOSE library use it; mbedtls for
// X.509; the platform's file protection), on keys loaded once, plus one
// durable write (write, fsync, rename, directory sync) per file the command
// must put on disk before it answers. Each step is one callable; the bench
// times the steps one by one, interleaved with the command they stand for.
#pragma once
#include <openssl/evp.h>

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace bench {

struct FloorStep {
  FloorStep(std::string w, std::function<bool()> r, std::function<bool()> p = nullptr)
      : what(std::move(w)), run(std::move(r)), prepare(std::move(p)) {}
  std::string what;
  std::function<bool()> run;
  std::function<bool()> prepare;  // untimed, before every run (may be empty)
};
using Floor = std::vector<FloorStep>;

namespace floor_steps {

// The request: the signer certificate of "x5c" parsed and its chain checked
// against the stored (already parsed) TAM root CA (mbedtls).
FloorStep chain_check();
// SHA-256 and RSA-2048 PKCS#1 v1.5 verification over `len` bytes with the TAM's public key.
FloorStep request_signature(size_t len);
// SHA-256 over `len` bytes.
FloorStep sha256(const std::string &what, size_t len);
// RSA-OAEP-256 unwrap of a 32-byte content key with a loaded private key.
FloorStep oaep_unwrap(const std::string &what, EVP_PKEY *priv);
// RSA-OAEP-256 wrap of a 32-byte content key to a public key.
FloorStep oaep_wrap(const std::string &what, EVP_PKEY *pub);
// A128CBC-HS256 over `len` bytes: HMAC-SHA-256 and AES-128-CBC.
FloorStep aes_cbc_hmac_decrypt(const std::string &what, size_t len);
FloorStep aes_cbc_hmac_encrypt(const std::string &what, size_t len);
// SHA-256 and RSA-2048 PKCS#1 v1.5 signature over `len` bytes with a loaded key.
FloorStep rsa_sign(const std::string &what, EVP_PKEY *priv, size_t len);
// SHA-256 and RSA-2048 verification over `len` bytes with a loaded public key.
FloorStep rsa_verify(const std::string &what, EVP_PKEY *pub, size_t len);
// A PEM certificate parsed (mbedtls).
FloorStep parse_certificate(const std::string &what, const std::string &pem);
// 32 random bytes.
FloorStep random_bytes();
// The file store's protection of `len` bytes: encryption and integrity tag.
FloorStep store_seal(const std::string &what, size_t len);
// The same, reversed, over a file that exists: read whole, tag checked, decrypted.
FloorStep store_read(const std::string &what, const std::string &path);
// One durable write of `len` bytes in `dir`: written beside, fsync, rename, directory fsync.
FloorStep durable_write(const std::string &what, const std::string &dir, size_t len);
// One durable removal in `dir`: unlink and directory fsync (the file is made untimed first).
FloorStep durable_unlink(const std::string &what, const std::string &dir);
// Opening and closing existing files (existence checks).
FloorStep open_close(const std::string &what, const std::vector<std::string> &paths);
// RSA-2048 key generation with the private key written as PEM.
FloorStep rsa_keygen();
// ECDSA P-256 over the SHA-256 of `len` bytes (the root-signing service's algorithm).
FloorStep ecdsa_sign(size_t len);
FloorStep ecdsa_verify(size_t len);

}  // namespace floor_steps
}  // namespace bench
