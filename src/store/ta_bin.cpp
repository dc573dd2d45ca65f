// TA binaries: the load service that hands an installed TA's binary file to
// the platform loader, and the signature and digest checks of a TA image.
#include "store/ta_bin.h"

#include <cstring>

#include "platform/fts.h"
#include "platform/raii.h"
#include "platform/tz_crypto.h"
#include "platform/tz_log.h"
#include "store/db.h"

namespace {

constexpr uint32_t kSignatureLen = 256;

// True when some SD of some TAM records a TA of this name.
bool is_recorded_ta(const char *taid) {
  for (tam_record *tam = dm_get_tam_list(); tam; tam = tam->next) {
    for (sp_record *sp = tam->sp_list; sp; sp = sp->next) {
      for (sd_record *sd = sp->sd_list; sd; sd = sd->next) {
        if (db_search_ta(sd, taid)) return true;
      }
    }
  }
  return false;
}

// The fields of an ELF image that locate its signed region.
struct ElfLayout {
  uint32_t header_len;     // where the program header table starts
  uint32_t count_at;       // offset of the program header count
  uint32_t entry_len;      // size of one program header entry
  uint32_t entry_off_at;   // offset of the file offset inside an entry
};
constexpr ElfLayout kElf32{52, 44, 32, 4};
constexpr ElfLayout kElf64{64, 56, 56, 8};

// The file offset of the image's first loadable segment, or -1. Every field is
// read only within the image.
int32_t get_offset(const uint8_t *image, uint32_t len) {
  static const uint8_t kMagic[4] = {0x7F, 0x45, 0x4C, 0x46};
  if (len < sizeof kMagic || std::memcmp(image, kMagic, sizeof kMagic) != 0) {
    TZ_ERR_AS("_get_offset", "bin is not elf format");
    return -1;
  }
  if (len < 6) return -1;
  const ElfLayout &elf = image[4] == 2 ? kElf64 : kElf32;
  const int order = image[5] == 1 ? 1 : 0;  // bytes_to_int: 1 little-endian, 0 big-endian
  if (len < elf.header_len) return -1;
  const uint32_t count = bytes_to_int(image + elf.count_at, 2, order);
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t at = elf.header_len + static_cast<uint64_t>(i) * elf.entry_len;
    if (at + elf.entry_len > len) return -1;
    const uint8_t *entry = image + at;
    if (bytes_to_int(entry, 4, order) != 1) continue;
    // A 64-bit offset counts with its low 32 bits: the last four bytes of the
    // field in big-endian order, the first four in little-endian order.
    const uint8_t *field = entry + elf.entry_off_at;
    if (&elf == &kElf64 && order == 0) field += 4;
    const int32_t offset = static_cast<int32_t>(bytes_to_int(field, 4, order));
    if (offset < 1 || len < kSignatureLen || static_cast<uint32_t>(offset) > len - kSignatureLen) return -1;
    return offset;
  }
  return -1;
}

}  // namespace

int handle_load_ta_request(uint8_t *buf, uint32_t len, uint32_t *rsp_len) {
  if (rsp_len) *rsp_len = 0;
  if (!buf || !rsp_len) return -1;
  // The identifier is taken before the buffer is overwritten. One without its
  // NUL inside the buffer names no file.
  const void *end = std::memchr(buf, 0, len);
  // On the stack: serving a binary takes no memory for its name.
  char taid[DB_NAME_LEN] = {0};
  const size_t n = end ? std::strlen(reinterpret_cast<const char *>(buf)) : 0;
  const bool fits = n > 0 && n < DB_NAME_LEN;
  if (fits) std::memcpy(taid, buf, n);
  // Only TA binaries are served: a name recorded as a TA that may name a TA's
  // file (never the store's own files, whatever the database holds).
  const bool servable = fits && std::strchr(taid, '/') == nullptr && db_file_id_problem(taid) == nullptr &&
                        is_recorded_ta(taid);
  const uint32_t size = servable ? fts_get_file_size(taid) : 0;
  if (size == 0) {
    TZ_ERR("get file size is 0");
    return -1;
  }
  if (size > len) {
    TZ_ERR("ta bin of %u bytes does not fit the %u-byte buffer", size, len);
    return -1;
  }
  uint32_t got = size;
  if (fts_read_file(taid, buf, &got) != 0) {
    TZ_ERR("fts_read failed");
    return -1;
  }
  *rsp_len = got;
  return 0;
}

int handle_get_ta_size_request(const char *taid, uint32_t *size) {
  if (!taid || !size) return -1;
  *size = fts_get_file_size(taid);
  return 0;
}

int verify_ta(const uint8_t *image, uint32_t len, const uint8_t *crt, uint32_t crt_len) {
  const int32_t offset = image ? get_offset(image, len) : -1;
  if (offset < 1) {
    TZ_ERR("get offset of signed data failed");
    return -1;
  }
  uint8_t digest[32];
  uint32_t digest_len = sizeof digest;
  const uint32_t signed_len = len - static_cast<uint32_t>(offset) - kSignatureLen;
  if (tz_hash_256(image + offset, signed_len, digest, &digest_len) != 0 || digest_len != sizeof digest) {
    TZ_ERR("hash failed");
    return -1;
  }
  tz_rsa_key *key = tz_rsa_from_crt(crt, crt_len);
  if (!key) {
    TZ_ERR("get pub key fail");
    return -1;
  }
  const int ret = tz_rsa_verify_signature(key, TZ_RSA_PAD_PKCS1_SIGN, TZ_RSA_HASH_SHA256, digest, sizeof digest,
                                          image + len - kSignatureLen, kSignatureLen);
  tz_rsa_key_free(key);
  if (ret != 0) {
    TZ_ERR("verify ta fail, ret = %d %x", ret, static_cast<unsigned>(ret));
    return -1;
  }
  return 0;
}

int verify_hash(const uint8_t *data, uint32_t len, const uint8_t *expected, uint32_t expected_len) {
  uint8_t digest[32];
  uint32_t digest_len = sizeof digest;
  if (tz_hash_256(data, len, digest, &digest_len) != 0 || digest_len != sizeof digest) {
    TZ_ERR("hash failed");
    return -1;
  }
  // A value longer than the digest cannot be its beginning.
  if (expected_len > sizeof digest) return 1;
  if (expected_len == 0) return 0;
  if (!expected) return 1;
  return std::memcmp(digest, expected, expected_len) == 0 ? 0 : 1;
}
