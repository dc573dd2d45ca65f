// The floor steps (see bench_floor.h). Every step prepares its inputs when it
// is made and does only the measured work when it runs.
#include "bench_floor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <mbedtls/x509_crt.h>
#include <openssl/ec.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "bench_world.h"
#include "qsee/qsee_fs.h"

namespace bench {
namespace floor_steps {
namespace {

using Bytes = std::shared_ptr<std::vector<uint8_t>>;

// The buffer sits behind a shared_ptr because the steps capture by copy into a std::function:
// copying a step then copies a pointer and not, say, a 1 MiB buffer, and a const lambda can still
// write into the bytes it points to.
Bytes bytes(size_t n, uint8_t fill = 0x5A) { return std::make_shared<std::vector<uint8_t>>(n, fill); }

// Deleter for the shared_ptr keys that steps capture; the key goes when the last copy of the step
// that holds it goes.
struct PkeyFree {
  void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};

// Signs with SHA-256 and whatever scheme the key implies, so the RSA and the ECDSA steps share it.
// The caller keeps ownership of the key; `sig` is replaced only once the length query has
// succeeded.
bool sign_into(EVP_PKEY *key, const uint8_t *data, size_t len, std::vector<uint8_t> *sig) {
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  size_t n = 0;
  // With a null output the call only reports the largest signature size, which sizes the buffer
  // for the real call.
  bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestSign(ctx, nullptr, &n, data, len) == 1;
  if (ok) {
    sig->resize(n);
    ok = EVP_DigestSign(ctx, sig->data(), &n, data, len) == 1;
    // The second call sets n to the length actually written. RSA-2048 fills its 256 bytes, but a
    // DER-encoded P-256 signature may be shorter than the reported maximum, and leftover bytes at
    // the end would make verify() fail.
    sig->resize(n);
  }
  EVP_MD_CTX_free(ctx);
  return ok;
}

bool verify(EVP_PKEY *key, const uint8_t *data, size_t len, const std::vector<uint8_t> &sig) {
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  // Only 1 means a valid signature; 0 (mismatch) and negative values (errors) both become false.
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, sig.data(), sig.size(), data, len) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// Gives a separate key object with only the public half, by writing the public part as DER and
// reading it back. It accepts a public key as well. The caller owns the result, which is null when
// either conversion fails.
EVP_PKEY *public_of(EVP_PKEY *priv) {
  unsigned char *der = nullptr;
  int n = i2d_PUBKEY(priv, &der);
  // d2i_PUBKEY moves the pointer it is given, so it gets a copy; `der` must keep the start of the
  // allocation for OPENSSL_free.
  const unsigned char *p = der;
  EVP_PKEY *pub = n > 0 ? d2i_PUBKEY(nullptr, &p, n) : nullptr;
  OPENSSL_free(der);
  return pub;
}

// Call this only after the context's encrypt or decrypt init, which sets the operation these
// parameters belong to. Both directions go through here, so a key wrapped by oaep_encrypt can be
// unwrapped by the step in oaep_unwrap; the padding mode comes first because the OAEP digest is
// only accepted under it.
bool oaep_ctx(EVP_PKEY_CTX *ctx) {
  return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
         EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) > 0 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) > 0;
}

bool oaep_encrypt(EVP_PKEY *key, const uint8_t *in, size_t len, std::vector<uint8_t> *out) {
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
  // n is the capacity going in and the written length coming out: 512 bytes are room for keys up
  // to 4096 bits, and a 2048-bit key shrinks the vector to 256.
  size_t n = 512;
  out->resize(n);
  bool ok = ctx && EVP_PKEY_encrypt_init(ctx) > 0 && oaep_ctx(ctx) && EVP_PKEY_encrypt(ctx, out->data(), &n, in, len) > 0;
  out->resize(n);
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

// AES-128-CBC over `len` bytes with PKCS#7 padding, one direction.
bool cbc(bool enc, const uint8_t key[16], const uint8_t iv[16], const uint8_t *in, size_t len, uint8_t *out,
         size_t *out_len) {
  // `out` needs room for len + 16 bytes. Encryption adds 1 to 16 bytes of padding, so 64 bytes
  // become 80 and 70 also become 80. The length is passed to OpenSSL as an int, which bounds `len`
  // at INT_MAX.
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  int n1 = 0, n2 = 0;
  // The final call handles the last block: it writes the padding when encrypting and checks it
  // when decrypting, so a wrong key or damaged data usually shows up here as false.
  bool ok = ctx && EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv, enc ? 1 : 0) == 1 &&
            EVP_CipherUpdate(ctx, out, &n1, in, static_cast<int>(len)) == 1 &&
            EVP_CipherFinal_ex(ctx, out + n1, &n2) == 1;
  EVP_CIPHER_CTX_free(ctx);
  *out_len = static_cast<size_t>(n1 + n2);
  return ok;
}

// The A128CBC-HS256 tag: HMAC-SHA-256 over AAD, IV, ciphertext and the AAD's
// length in bits, cut to 16 bytes.
bool cbc_hs256_tag(const uint8_t mac_key[16], const uint8_t iv[16], const uint8_t *ct, size_t len, uint8_t tag[32]) {
  // The text is authenticated as its ASCII characters; the `- 1` in the uses of sizeof leaves out
  // the terminating zero.
  static const uint8_t aad[] = "eyJhbGciOiJSU0EtT0FFUC0yNTYiLCJlbmMiOiJBMTI4Q0JDLUhTMjU2In0";
  const uint64_t bits = (sizeof aad - 1) * 8;
  uint8_t al[8];
  // Big-endian 64-bit length: the 59 characters are 472 bits, 0x1D8, so al ends in 0x01, 0xD8 and
  // the six bytes before are zero.
  for (int i = 0; i < 8; ++i) al[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX *ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  // The parameter array must close with the end marker, since EVP_MAC_init walks it until it finds
  // that entry. The const_cast only satisfies the constructor's signature.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", const_cast<char *>("SHA256"), 0),
                         OSSL_PARAM_construct_end()};
  size_t n = 0;
  // The order of the updates is part of the algorithm: AAD, IV, ciphertext, length. The full
  // 32-byte HMAC is written, so `tag` has to have room for all of it.
  bool ok = ctx && EVP_MAC_init(ctx, mac_key, 16, params) == 1 && EVP_MAC_update(ctx, aad, sizeof aad - 1) == 1 &&
            EVP_MAC_update(ctx, iv, 16) == 1 && EVP_MAC_update(ctx, ct, len) == 1 && EVP_MAC_update(ctx, al, 8) == 1 &&
            EVP_MAC_final(ctx, tag, &n, 32) == 1;
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  return ok;
}

// Fixed inputs shared by making and running a step: aes_cbc_hmac_decrypt encrypts under kKey and
// kIv when it is made, and its run must use the same pair for the padding and the length to come
// out right.
const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const uint8_t kMacKey[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
const uint8_t kIv[16] = {0};

// write() may take fewer bytes than asked, so the loop goes on from where it stopped. Any error,
// an interrupted call included, ends it with false; n == 0 succeeds without a write.
bool write_all(int fd, const uint8_t *p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// An fsync of a file does not cover its name. Syncing the directory is what makes a rename or an
// unlink in it survive a crash.
bool sync_dir(const std::string &dir) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return false;
  bool ok = ::fsync(dfd) == 0;
  ::close(dfd);
  return ok;
}

}  // namespace

// The root CA is parsed once while the step is made; each run parses the signer certificate again,
// because that parsing belongs to the measured work.
FloorStep chain_check() {
  // Held through a shared_ptr and never copied: the mbedtls structure owns heap memory, which a
  // member-wise copy would free twice.
  struct State {
    mbedtls_x509_crt root;
    std::string pem;
    State() { mbedtls_x509_crt_init(&root); }
    ~State() { mbedtls_x509_crt_free(&root); }
  };
  auto s = std::make_shared<State>();
  std::string pem = world_text("root.crt.pem");
  // For PEM, mbedtls wants the length to include the terminating zero, hence the + 1 here and in
  // the other parse calls.
  mbedtls_x509_crt_parse(&s->root, reinterpret_cast<const unsigned char *>(pem.c_str()), pem.size() + 1);
  s->pem = world_text("tam.crt.pem");
  return {"signer certificate (PEM) parsed, chain checked against the root CA (mbedtls)", [s] {
            mbedtls_x509_crt chain;
            mbedtls_x509_crt_init(&chain);
            uint32_t flags = 0;
            bool ok = mbedtls_x509_crt_parse(&chain, reinterpret_cast<const unsigned char *>(s->pem.c_str()),
                                             s->pem.size() + 1) == 0;
            if (ok) {
              // The return value is not used, because it is also non-zero when only the dates
              // fail; `flags` tells the reasons apart.
              mbedtls_x509_crt_verify(&chain, &s->root, nullptr, nullptr, &flags, nullptr, nullptr);
              // Only the dates may differ from the device's trusted clock.
              ok = (flags & ~static_cast<uint32_t>(MBEDTLS_X509_BADCERT_EXPIRED | MBEDTLS_X509_BADCERT_FUTURE)) == 0;
            }
            mbedtls_x509_crt_free(&chain);
            return ok;
          }};
}

// The signature is made here with the TAM's private key, untimed, over the same filler bytes the
// run verifies, so the run costs one hash of `len` bytes and one public-key operation.
FloorStep request_signature(size_t len) {
  auto data = bytes(len);
  auto sig = std::make_shared<std::vector<uint8_t>>();
  sign_into(world_key("tam"), data->data(), len, sig.get());
  std::shared_ptr<EVP_PKEY> pub(public_of(world_key("tam")), PkeyFree());
  return {"request signature: SHA-256 + RSA-2048 verify over " + std::to_string(len) + " B",
          [=] { return verify(pub.get(), data->data(), data->size(), *sig); }};
}

FloorStep sha256(const std::string &what, size_t len) {
  auto data = bytes(len);
  return {what + ": SHA-256 over " + std::to_string(len) + " B", [=] {
            unsigned char d[SHA256_DIGEST_LENGTH];
            return SHA256(data->data(), data->size(), d) != nullptr;
          }};
}

// `priv` is captured as a plain pointer: it is not owned, and it must outlive the step.
FloorStep oaep_unwrap(const std::string &what, EVP_PKEY *priv) {
  auto wrapped = std::make_shared<std::vector<uint8_t>>();
  // 32 bytes because A128CBC-HS256 takes a 16-byte MAC key and a 16-byte encryption key.
  uint8_t cek[32];
  std::memset(cek, 7, sizeof cek);
  oaep_encrypt(priv, cek, sizeof cek, wrapped.get());
  return {what + ": RSA-OAEP-256 unwrap", [=] {
            EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(priv, nullptr);
            uint8_t out[512];
            size_t n = sizeof out;
            // n enters as the capacity of `out` and leaves as the unwrapped length, so the last
            // test confirms that a whole 32-byte key came back.
            bool ok = ctx && EVP_PKEY_decrypt_init(ctx) > 0 && oaep_ctx(ctx) &&
                      EVP_PKEY_decrypt(ctx, out, &n, wrapped->data(), wrapped->size()) > 0 && n == 32;
            EVP_PKEY_CTX_free(ctx);
            return ok;
          }};
}

// Keeps its own public copy of the key, so the one passed in may be freed after this call. Drawing
// the content key is part of the timed run.
FloorStep oaep_wrap(const std::string &what, EVP_PKEY *pub) {
  std::shared_ptr<EVP_PKEY> key(public_of(pub), PkeyFree());
  return {what + ": RSA-OAEP-256 wrap", [=] {
            uint8_t cek[32];
            std::vector<uint8_t> out;
            return RAND_bytes(cek, sizeof cek) == 1 && oaep_encrypt(key.get(), cek, sizeof cek, &out);
          }};
}

// Makes a real ciphertext up front, so that the padding check in the run succeeds. For len = 64
// the ciphertext is 80 bytes and each run must get 64 back. `out` is allocated here and reused,
// which keeps allocation out of the timing.
FloorStep aes_cbc_hmac_decrypt(const std::string &what, size_t len) {
  auto plain = bytes(len);
  auto ct = bytes(len + 16);
  size_t n = 0;
  cbc(true, kKey, kIv, plain->data(), len, ct->data(), &n);
  ct->resize(n);
  auto out = bytes(n + 16);
  return {what + ": A128CBC-HS256 decryption of " + std::to_string(len) + " B", [=] {
            uint8_t tag[32];
            size_t m = 0;
            return cbc_hs256_tag(kMacKey, kIv, ct->data(), ct->size(), tag) &&
                   cbc(false, kKey, kIv, ct->data(), ct->size(), out->data(), &m) && m == plain->size();
          }};
}

FloorStep aes_cbc_hmac_encrypt(const std::string &what, size_t len) {
  auto plain = bytes(len);
  auto ct = bytes(len + 32);
  return {what + ": A128CBC-HS256 encryption of " + std::to_string(len) + " B", [=] {
            uint8_t iv[16], tag[32];
            size_t m = 0;
            // The encryption has to come before the tag, which is computed over the m ciphertext
            // bytes it produced; the IV is new in each run.
            return RAND_bytes(iv, sizeof iv) == 1 && cbc(true, kKey, iv, plain->data(), plain->size(), ct->data(), &m) &&
                   cbc_hs256_tag(kMacKey, iv, ct->data(), m, tag);
          }};
}

// `priv` is borrowed and must outlive the step.
FloorStep rsa_sign(const std::string &what, EVP_PKEY *priv, size_t len) {
  auto data = bytes(len);
  return {what + ": SHA-256 + RSA-2048 sign over " + std::to_string(len) + " B", [=] {
            std::vector<uint8_t> sig;
            return sign_into(priv, data->data(), data->size(), &sig);
          }};
}

// The signature always comes from the "sp" key, so a non-null `pub` has to be that key's public
// half or each run fails; null selects it directly.
FloorStep rsa_verify(const std::string &what, EVP_PKEY *pub, size_t len) {
  auto data = bytes(len);
  auto sig = std::make_shared<std::vector<uint8_t>>();
  // The matching private key signs once, untimed: world keys only.
  EVP_PKEY *priv = world_key("sp");
  sign_into(priv, data->data(), len, sig.get());
  std::shared_ptr<EVP_PKEY> key(public_of(pub ? pub : priv), PkeyFree());
  return {what + ": SHA-256 + RSA-2048 verify over " + std::to_string(len) + " B",
          [=] { return verify(key.get(), data->data(), data->size(), *sig); }};
}

// Copies the text, so the caller's string need not outlive the step.
FloorStep parse_certificate(const std::string &what, const std::string &pem) {
  auto text = std::make_shared<std::string>(pem);
  return {what + ": certificate parsed (mbedtls)", [=] {
            mbedtls_x509_crt crt;
            mbedtls_x509_crt_init(&crt);
            bool ok = mbedtls_x509_crt_parse(&crt, reinterpret_cast<const unsigned char *>(text->c_str()),
                                             text->size() + 1) == 0;
            mbedtls_x509_crt_free(&crt);
            return ok;
          }};
}

FloorStep random_bytes() {
  return {"nonce: 32 random bytes", [] {
            uint8_t b[32];
            return RAND_bytes(b, sizeof b) == 1;
          }};
}

// The tag call gets the buffer as the encryption call leaves it, so the two cannot be swapped.
// Lengths are passed as 32-bit values.
FloorStep store_seal(const std::string &what, size_t len) {
  auto data = bytes(len);
  return {what + ": file store encryption + tag of " + std::to_string(len) + " B", [=] {
            uint8_t iv[16], tag[32];
            return qsee_fts_encrypt(data->data(), static_cast<uint32_t>(data->size()), iv) == 0 &&
                   qsee_fts_integrity_protect(data->data(), static_cast<uint32_t>(data->size()), tag) == 0;
          }};
}

// The file is opened and measured in each run, not here, so it only has to exist by the time the
// step runs.
FloorStep store_read(const std::string &what, const std::string &path) {
  constexpr long kHeader = 52;  // the store's record header: magic, lengths, IV, tag
  auto buf = std::make_shared<std::vector<uint8_t>>();
  return {what + ": file read whole, tag checked, decrypted", [=] {
            int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return false;
            struct stat st;
            // A record without content is refused; this also keeps the subtraction of the header
            // size below from wrapping. A 116-byte record leaves n = 64.
            bool ok = ::fstat(fd, &st) == 0 && st.st_size > kHeader;
            if (ok) {
              buf->resize(static_cast<size_t>(st.st_size));
              size_t got = 0;
              // read() may return less than asked. An error or an early end of file leaves `got`
              // short, and the comparison after the loop turns that into a failure.
              while (got < buf->size()) {
                ssize_t r = ::read(fd, buf->data() + got, buf->size() - got);
                if (r <= 0) break;
                got += static_cast<size_t>(r);
              }
              ok = got == buf->size();
            }
            ::close(fd);
            if (!ok) return false;
            // The tag over IV and content, then the content decrypted in place.
            uint8_t tag[32], iv[16] = {0};
            const uint32_t n = static_cast<uint32_t>(buf->size() - kHeader);
            return qsee_fts_integrity_protect(buf->data() + kHeader - 16, n + 16, tag) == 0 &&
                   qsee_fts_decrypt(buf->data() + kHeader, n, iv) == 0;
          }};
}

// `dir` must already exist; make_floor_dirs creates the ones the command floors use. Repeated runs
// replace the same file, so the directory does not grow with the number of runs.
FloorStep durable_write(const std::string &what, const std::string &dir, size_t len) {
  auto data = bytes(len);
  // Gives each step a file name of its own (floor-0, floor-1, ...), so steps in one directory do
  // not replace each other's files. The counter is unsynchronised: make steps from one thread.
  static int counter = 0;
  auto name = std::make_shared<std::string>("floor-" + std::to_string(counter++));
  return {what + ": durable write of " + std::to_string(len) + " B", [=] {
            const std::string path = dir + "/" + *name, fresh = path + ".new";
            int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0) return false;
            // The content is synced before the rename; otherwise a crash could leave the final
            // name on a file whose data never reached the disk.
            bool ok = write_all(fd, data->data(), data->size()) && ::fsync(fd) == 0;
            // close() stands first in the expression so that the descriptor is released even after
            // a failed write.
            ok = ::close(fd) == 0 && ok;
            // rename() swaps the new file in atomically, and the directory sync then makes the
            // swap durable. A ".new" file left by a failed run is truncated by the next one.
            return ok && ::rename(fresh.c_str(), path.c_str()) == 0 && sync_dir(dir);
          }};
}

FloorStep durable_unlink(const std::string &what, const std::string &dir) {
  static int counter = 0;
  auto name = std::make_shared<std::string>("gone-" + std::to_string(counter++));
  const std::string path = dir + "/" + *name;
  // Each run consumes its file, so a second run without `prepare` in between fails at unlink.
  FloorStep s{what + ": durable removal", [=] { return ::unlink(path.c_str()) == 0 && sync_dir(dir); }};
  // The file to remove is made before each run, outside the measured part.
  s.prepare = [=] {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  };
  return s;
}

// Stops at the first file that cannot be opened; an empty list succeeds. The paths are copied into
// the step.
FloorStep open_close(const std::string &what, const std::vector<std::string> &paths) {
  return {what + ": " + std::to_string(paths.size()) + " files opened and closed", [=] {
            for (const std::string &p : paths) {
              int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
              if (fd < 0) return false;
              ::close(fd);
            }
            return true;
          }};
}

// The time varies much from run to run, since the search for primes is random. Both halves of the
// key are written as PEM, into memory only.
FloorStep rsa_keygen() {
  return {"session key: RSA-2048 key generation, private key as PEM", [] {
            EVP_PKEY *key = EVP_RSA_gen(2048);
            if (!key) return false;
            BIO *bio = BIO_new(BIO_s_mem());
            bool ok = bio && PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
                      PEM_write_bio_PUBKEY(bio, key) == 1;
            BIO_free(bio);
            EVP_PKEY_free(key);
            return ok;
          }};
}

namespace {
// Made on the first call and kept for the rest of the program. Signing and verifying have to use
// this one key, or the signature prepared in ecdsa_verify would not match.
EVP_PKEY *p256() {
  static EVP_PKEY *k = EVP_EC_gen("P-256");
  return k;
}
}  // namespace

FloorStep ecdsa_sign(size_t len) {
  auto data = bytes(len);
  return {"root signature: SHA-256 + ECDSA P-256 sign over " + std::to_string(len) + " B", [=] {
            std::vector<uint8_t> sig;
            return sign_into(p256(), data->data(), data->size(), &sig);
          }};
}

// Signs once while the step is made; the run only verifies, over the same buffer.
FloorStep ecdsa_verify(size_t len) {
  auto data = bytes(len);
  auto sig = std::make_shared<std::vector<uint8_t>>();
  sign_into(p256(), data->data(), len, sig.get());
  return {"root signature check: SHA-256 + ECDSA P-256 verify over " + std::to_string(len) + " B",
          [=] { return verify(p256(), data->data(), data->size(), *sig); }};
}

}  // namespace floor_steps
}  // namespace bench
