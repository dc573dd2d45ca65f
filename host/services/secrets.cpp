// Device secrets of a simulated device, made once by init and loaded by open:
// the 32-byte device secret (the root of the file-protection keys), the P-256
// device root key (behind the root-signing service) and the chip serial
// number. They live in DIR/secrets/, readable by the owner only, and never
// inside DIR/fs/, which stands for the normal world's file system.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "host/device.h"
#include "secrets_internal.h"

namespace {

constexpr size_t kSecretLen = 32;

// The one set of secrets in the process. The accessors hand out nothing unless loaded is true, and
// root is owned here until host_secrets_unload frees it.
struct Secrets {
  bool loaded = false;
  uint8_t secret[kSecretLen] = {};
  EVP_PKEY *root = nullptr;
  uint64_t serial = 0;
};
Secrets g_secrets;

// OPENSSL_cleanse is used because a plain memset on a buffer about to die may be optimised away.
void wipe(void *p, size_t n) { OPENSSL_cleanse(p, n); }

struct PkeyFree {
  void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct BioFree {
  void operator()(BIO *b) const { BIO_free(b); }
};

std::string secrets_dir(const char *dir) { return std::string(dir) + "/secrets"; }

// Writes a new file (never over an existing one), owner-only.
bool write_new_file(const std::string &path, const void *data, size_t len) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const uint8_t *p = static_cast<const uint8_t *>(data);
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::write(fd, p + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  bool ok = ::fsync(fd) == 0;
  // close stands first so that the descriptor is released even when fsync failed; both must
  // succeed for the file to count as written.
  return ::close(fd) == 0 && ok;
}

// Reads a whole small file; false when it cannot be read or exceeds cap.
bool read_small_file(const std::string &path, std::string *out, size_t cap) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  out->clear();
  char buf[1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
    // Checked after every piece, so an oversized file is given up early and not read to its end.
    // Exactly cap bytes still pass.
    if (out->size() > cap) {
      ::close(fd);
      return false;
    }
  }
  wipe(buf, sizeof buf);
  ::close(fd);
  return true;
}

// Takes exactly 16 hex digits of either case, after dropping trailing line ends; *out is set only
// on success.
bool parse_serial(const std::string &text, uint64_t *out) {
  std::string t = text;
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
  if (t.size() != 16) return false;
  uint64_t v = 0;
  for (char c : t) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    // Each digit shifts the value by four bits: "1f" gives 1, then 1 * 16 + 15 = 31. Sixteen
    // digits fill the 64 bits exactly, so nothing is shifted out.
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  *out = v;
  return true;
}

}  // namespace

int host_secrets_create(const char *dir, const char *serial_hex16) {
  if (!dir || !*dir) return -1;
  std::string sd = secrets_dir(dir);
  // mkdir fails when the directory exists, so a device that already has secrets is refused before
  // anything is generated.
  if (::mkdir(sd.c_str(), 0700) != 0) {
    std::fprintf(stderr, "init: cannot create %s: %s\n", sd.c_str(), std::strerror(errno));
    return -1;
  }

  uint8_t secret[kSecretLen];
  if (RAND_bytes(secret, sizeof secret) != 1) return -1;
  bool ok = write_new_file(sd + "/device_secret", secret, sizeof secret);
  wipe(secret, sizeof secret);
  if (!ok) return -1;

  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_EC_gen("P-256"));
  if (!key) return -1;
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return -1;
  char *pem = nullptr;
  // pem points into the memory of bio and is not a copy, so bio must live until the file is
  // written.
  long pem_len = BIO_get_mem_data(bio.get(), &pem);
  if (pem_len <= 0 || !write_new_file(sd + "/root_key.pem", pem, static_cast<size_t>(pem_len))) return -1;

  std::string serial;
  if (serial_hex16) {
    uint64_t v;
    // The given serial is parsed and printed again, so the file holds lower-case digits whatever
    // case was passed.
    if (!parse_serial(serial_hex16, &v)) return -1;
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
    serial = text;
  } else {
    uint8_t r[8];
    if (RAND_bytes(r, sizeof r) != 1) return -1;
    char text[17];
    // Each round writes two digits and a zero that the next round overwrites; the last starts at
    // offset 14 and puts its zero at 16, the final byte of text.
    for (int i = 0; i < 8; ++i) std::snprintf(text + 2 * i, 3, "%02x", r[i]);
    serial = text;
  }
  serial += "\n";
  return write_new_file(sd + "/serial", serial.data(), serial.size()) ? 0 : -1;
}

// Drops the previous device first, so a failed load leaves nothing loaded. g_secrets is filled
// only after all three files have been read and checked.
int host_secrets_load(const char *dir) {
  host_secrets_unload();
  if (!dir || !*dir) return -1;
  std::string sd = secrets_dir(dir);
  std::string secret, pem, serial;
  // The cap turns away a longer file and the size test a shorter one, so the copy of kSecretLen
  // bytes below has its full source.
  if (!read_small_file(sd + "/device_secret", &secret, kSecretLen) || secret.size() != kSecretLen) {
    wipe(&secret[0], secret.size());
    return -1;
  }
  if (!read_small_file(sd + "/root_key.pem", &pem, 16384) || !read_small_file(sd + "/serial", &serial, 64)) {
    wipe(&secret[0], secret.size());
    wipe(&pem[0], pem.size());
    return -1;
  }
  // This BIO reads pem in place, so pem may be wiped only after the key has been parsed.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  EVP_PKEY *key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  wipe(&pem[0], pem.size());
  uint64_t sn = 0;
  if (!key || !EVP_PKEY_is_a(key, "EC") || !parse_serial(serial, &sn)) {
    // EVP_PKEY_free accepts null, so this path also serves a key that could not be parsed.
    EVP_PKEY_free(key);
    wipe(&secret[0], secret.size());
    return -1;
  }
  std::memcpy(g_secrets.secret, secret.data(), kSecretLen);
  wipe(&secret[0], secret.size());
  // Ownership of the key passes to g_secrets; it must not be freed here any more.
  g_secrets.root = key;
  g_secrets.serial = sn;
  g_secrets.loaded = true;
  return 0;
}

// Also works when nothing is loaded. It ends the life of the key lent out by host_root_key and
// zeroes the bytes behind host_device_secret, so callers must not keep either pointer across it.
void host_secrets_unload(void) {
  wipe(g_secrets.secret, sizeof g_secrets.secret);
  EVP_PKEY_free(g_secrets.root);
  g_secrets.root = nullptr;
  g_secrets.serial = 0;
  g_secrets.loaded = false;
}

// Gives only the public half of the root key, or an empty string when no device is loaded or the
// encoding fails.
std::string host_root_pubkey_pem(void) {
  if (!g_secrets.loaded || !g_secrets.root) return "";
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), g_secrets.root) != 1) return "";
  char *p = nullptr;
  long n = BIO_get_mem_data(bio.get(), &p);
  return n > 0 ? std::string(p, static_cast<size_t>(n)) : std::string();
}

// Lends a pointer to the 32 bytes inside g_secrets. Key derivation for file protection takes null
// as the sign that no device is open.
const uint8_t *host_device_secret(void) { return g_secrets.loaded ? g_secrets.secret : nullptr; }

// The key is lent, not given: callers must not free it.
EVP_PKEY *host_root_key(void) { return g_secrets.loaded ? g_secrets.root : nullptr; }

// On false, *out keeps its old value, so callers must test the result before using it.
bool host_device_serial(uint64_t *out) {
  if (!g_secrets.loaded || !out) return false;
  *out = g_secrets.serial;
  return true;
}
