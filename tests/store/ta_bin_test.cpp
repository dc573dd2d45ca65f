// TA binaries: the signature check over ELF images of every layout (as a
// table), the digest check, and the load service that hands an installed
// TA's binary to the platform loader and refuses everything else without
// touching the buffer.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../otrp/test_pki.h"
#include "host/faults.h"
#include "store/km.h"
#include "store/ta_bin.h"
#include "store_test_util.h"
#include "ta_image.h"

namespace {

using store_test::log_cache;
using store_test::plain;

// The certificate is made on the first call and kept for the whole run. It carries key 0, the key
// that sp_key() returns, so an image signed with sp_key() matches it and one signed with
// other_key() does not.
const pki::Cert &sp_cert() {
  static pki::Cert c = pki::make_cert(pki::subject_cn("sp"), pki::key(0), nullptr);
  return c;
}
EVP_PKEY *sp_key() { return pki::key(0); }
EVP_PKEY *other_key() { return pki::key(1); }

// The certificate length counts the terminating NUL, which c_str() guarantees, so verify_ta gets
// the PEM text as a complete C string.
int verify_with(const std::string &image, const std::string &crt_pem) {
  return verify_ta(reinterpret_cast<const uint8_t *>(image.data()), static_cast<uint32_t>(image.size()),
                   reinterpret_cast<const uint8_t *>(crt_pem.c_str()), static_cast<uint32_t>(crt_pem.size() + 1));
}

// The size leaves out the 256-byte signature that is put behind the image: a size of 3000 - 256
// gives a signed image of 3000 bytes. Each segment is a pair of ELF type and file offset, where
// type 1 is the loadable one.
ta_image::Layout layout(bool is64, bool little, std::vector<ta_image::Segment> segs, size_t size = 8192) {
  ta_image::Layout s;
  s.is64 = is64;
  s.little = little;
  s.segments = std::move(segs);
  s.size = size;
  return s;
}

// The image is taken by value, so a row can damage its own copy while other rows go on using the
// same source.
std::string with_byte(std::string img, size_t at, char v) {
  img[at] = v;
  return img;
}

// The ELF class and byte order each take their own field positions: an image
// passes only when its first loadable entry's offset is where the signed
// bytes start.
struct ImageCase {
  const char *name;
  std::string image;
  // The value verify_ta must return. A 0 also obliges the check to leave the log empty.
  int result;
  std::vector<const char *> logged;  // lines that must be in the log
};

std::vector<ImageCase> image_cases() {
  using ta_image::make;
  using ta_image::Segment;
  const auto le64_second = layout(true, true, {{6, 64}, {1, 4096}});
  const std::string le64 = make(le64_second, sp_key());
  // The same layout signed from byte 64 (where the first, non-loadable entry
  // points): the check hashes from 4096, so it fails.
  const std::string from_first = ta_image::signed_image(ta_image::elf(le64_second), 64, sp_key());
  // The image is a 64-byte header, one 56-byte entry and 256 zero bytes in the signature's place,
  // 376 bytes in all. Eight entries would end at 64 + 8 * 56 = 512, beyond even the signature. The
  // one real entry is not loadable, so it cannot end the search early.
  std::string past_table = ta_image::elf(layout(true, true, {{6, 64}}, 64 + 56)) + std::string(256, '\0');
  ta_image::put(past_table, 56, 8, 2, true);  // 8 entries where one fits
  // Left unsigned on purpose: of its 300 bytes the last 256 count as signature, which leaves 44.
  // Offset 100 lies inside the file but behind the start of the signature.
  const std::string no_sig_room = ta_image::elf(layout(true, true, {{1, 100}}, 300));
  const char *kNoOffset = "get offset of signed data failed";
  // Failing rows are of two kinds: "verify ta fail" means a start was found but the signature did
  // not match, kNoOffset that no usable start was found. Changing byte 4 (class) or 5 (byte order)
  // after signing keeps the signature valid, because the signed bytes begin only at 300. The cut
  // images stop short of the 64-byte and 52-byte headers. The "\x7F" literal is split because E is
  // a hex digit and would otherwise join the escape.
  return {
      {"64-bit little-endian, second entry loadable at 4096", le64, 0, {}},
      {"signed from the first entry instead", from_first, -1, {"verify ta fail, ret = "}},
      {"64-bit big-endian", make(layout(true, false, {{4, 0}, {1, 512}}), sp_key()), 0, {}},
      {"32-bit little-endian", make(layout(false, true, {{1, 300}}), sp_key()), 0, {}},
      {"32-bit big-endian", make(layout(false, false, {{6, 52}, {6, 84}, {1, 1000}}), sp_key()), 0, {}},
      {"any class byte but 2 is 32-bit", with_byte(make(layout(false, true, {{1, 300}}), sp_key()), 4, 7), 0, {}},
      {"any data byte but 1 is big-endian", with_byte(make(layout(false, false, {{1, 300}}), sp_key()), 5, 9), 0, {}},
      {"signed by another key", make(layout(true, true, {{1, 4096}}), other_key()), -1, {"verify ta fail, ret = "}},
      {"wrong magic", with_byte(le64, 3, 0x47), -1, {"[ERR]_get_offset:", "bin is not elf format", kNoOffset}},
      {"no loadable segment", make(layout(true, true, {{6, 64}, {2, 4096}}), sp_key()), -1, {kNoOffset}},
      {"no program header entries", make(layout(true, true, {}), sp_key()), -1, {kNoOffset}},
      {"offset zero", make(layout(true, true, {{1, 0}}), sp_key()), -1, {kNoOffset}},
      {"offset negative as 32 bits", make(layout(false, true, {{1, 0x80000000u}}), sp_key()), -1, {kNoOffset}},
      {"offset past the signature", make(layout(true, true, {{1, 8192 + 1}}), sp_key()), -1, {kNoOffset}},
      {"offset into a too short image", no_sig_room, -1, {kNoOffset}},
      {"shorter than its header", le64.substr(0, 60), -1, {kNoOffset}},
      {"32-bit header cut", make(layout(false, true, {{1, 300}}), sp_key()).substr(0, 50), -1, {kNoOffset}},
      {"shorter than the magic", std::string("\x7F" "EL"), -1, {"bin is not elf format", kNoOffset}},
      {"program header table past the end", past_table, -1, {kNoOffset}},
  };
}

class TaBinTest : public StoreFixture {};

TEST_F(TaBinTest, VerifyTaOverImageLayouts) {
  for (const ImageCase &c : image_cases()) {
    SCOPED_TRACE(c.name);
    // Without this, lines from an earlier row could satisfy this row's search or spoil its
    // empty-log check.
    tz_clear_log_cache();
    EXPECT_EQ(verify_with(c.image, sp_cert().pem), c.result);
    const std::string log = log_cache();
    for (const char *line : c.logged) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    if (c.result == 0) {
      EXPECT_EQ(log, "");
    }
  }
}

TEST_F(TaBinTest, VerifyTaSignedRegionMayBeEmpty) {
  // The loadable segment starts where the signature does: the signed region
  // has no bytes, and its signature is still checked.
  const std::string img = ta_image::elf(layout(true, true, {{1, 512}}, 512));
  EXPECT_EQ(verify_with(ta_image::signed_image(img, 512, sp_key()), sp_cert().pem), 0);
  // This signature covers byte 511 as well, so it must fail; that shows an empty region is not
  // simply waved through.
  EXPECT_EQ(verify_with(ta_image::signed_image(img, 511, sp_key()), sp_cert().pem), -1);
}

TEST_F(TaBinTest, VerifyTaRefusesAnUnusableCertificate) {
  const std::string img = ta_image::make(layout(true, true, {{1, 4096}}), sp_key());
  // The PEM frame is well formed, but its body decodes to three zero bytes, which are no
  // certificate.
  EXPECT_EQ(verify_with(img, "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"), -1);
  EXPECT_NE(log_cache().find("[ERR]verify_ta:"), std::string::npos);
  EXPECT_NE(log_cache().find("get pub key fail"), std::string::npos);
  EXPECT_EQ(verify_ta(nullptr, 0, nullptr, 0), -1);
}

TEST_F(TaBinTest, VerifyHashComparesOnlyTheExpectedBytes) {
  const std::string data = "some image bytes";
  // One byte longer than a digest, so that the call with length 33 stays inside the array.
  uint8_t d[SHA256_DIGEST_LENGTH + 1];
  SHA256(reinterpret_cast<const unsigned char *>(data.data()), data.size(), d);
  d[32] = 0;
  auto check = [&](const uint8_t *expected, uint32_t n) {
    return verify_hash(reinterpret_cast<const uint8_t *>(data.data()), static_cast<uint32_t>(data.size()),
                       expected, n);
  };
  EXPECT_EQ(check(d, 32), 0);
  EXPECT_EQ(check(d, 16), 0);
  EXPECT_EQ(check(d, 0), 0);
  // A value longer than a digest is no digest, whatever follows the 32 bytes.
  EXPECT_NE(check(d, 33), 0);
  uint8_t changed[32];
  std::memcpy(changed, d, 32);
  // Only the last byte differs: comparing 32 bytes sees the change, comparing 31 stops just before
  // it.
  changed[31] ^= 1;
  EXPECT_NE(check(changed, 32), 0);
  EXPECT_EQ(check(changed, 31), 0);
}

// The load service over an installed TA "app" of 3000 bytes.
class LoadServiceTest : public StoreFixture {
 protected:
  // The exact bytes that were installed, kept so that tests can compare what the service returns.
  std::string image_;
  // The base SetUp must come first, since it opens the device and the empty database. The security
  // domain is created before the TA that is installed into it.
  void SetUp() override {
    StoreFixture::SetUp();
    image_ = ta_image::make(layout(true, true, {{1, 1024}}, 3000 - 256), sp_key());
    ASSERT_EQ(dm_creatSD("sd", "sp", "tam"), 0);
    ASSERT_EQ(dm_install_ta(reinterpret_cast<const uint8_t *>(image_.data()), static_cast<uint32_t>(image_.size()),
                            "app", 1, "sd", "sp", "tam"),
              0);
    const uint8_t nonce[] = "0123456789abcdef";
    // The nonce and session key are stored so that the refusal test asks for files that exist but
    // are not TAs.
    ASSERT_EQ(km_save_nonce(nonce, sizeof nonce), 0);
    ASSERT_EQ(km_save_session_key(nonce, sizeof nonce), 0);
    tz_clear_log_cache();
  }
  // A buffer of `len` usable bytes plus a guard, holding the text and its NUL
  // and a pattern after it.
  static std::vector<uint8_t> buffer(const std::string &request, size_t len) {
    // The request and its NUL must fit into len + 64 bytes. Comparing the whole vector afterwards
    // also reveals a write into the 64 guard bytes.
    std::vector<uint8_t> b(len + 64, 0xC3);
    std::memcpy(b.data(), request.c_str(), request.size() + 1);
    return b;
  }
};

TEST_F(LoadServiceTest, ServesTheWholeBinaryAndLeavesTheRest) {
  std::vector<uint8_t> b = buffer("app", 4096);
  const std::vector<uint8_t> before = b;
  // The odd start value shows that the service really sets the length; the refusal tests expect it
  // to become 0.
  uint32_t n = 77;
  ASSERT_EQ(handle_load_ta_request(b.data(), 4096, &n), 0);
  ASSERT_EQ(n, image_.size());
  EXPECT_EQ(std::string(b.begin(), b.begin() + n), image_);
  // Covers the 1096 unused bytes of the buffer (4096 - 3000) and the guard behind them.
  EXPECT_TRUE(std::equal(b.begin() + n, b.end(), before.begin() + n));
  // A buffer exactly as long as the binary is enough.
  b = buffer("app", image_.size());
  ASSERT_EQ(handle_load_ta_request(b.data(), static_cast<uint32_t>(image_.size()), &n), 0);
  EXPECT_EQ(std::string(b.begin(), b.begin() + n), image_);
}

TEST_F(LoadServiceTest, RefusesAnythingButARecordedTaWithTheBufferUnchanged) {
  const std::string no_nul(4096, 'a');
  struct Case {
    const char *name;
    std::string request;
  };
  // Some of these name existing store files, others are paths that lead to the installed binary.
  // Each must end like an unknown name, with the same log line.
  const Case cases[] = {{"store file", "nonce"},   {"session key", "tee_session_key"},
                        {"unknown", "other"},     {"path", "../data/vendor/otrp/app"},
                        {"path to it", "./app"},  {"database", "sd_data_base"},
                        {"empty", ""}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    tz_clear_log_cache();
    std::vector<uint8_t> b = buffer(c.request, 4096);
    const std::vector<uint8_t> before = b;
    uint32_t n = 77;
    EXPECT_EQ(handle_load_ta_request(b.data(), 4096, &n), -1);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(b, before);
    EXPECT_NE(log_cache().find("get file size is 0"), std::string::npos);
  }
  // An identifier without its NUL inside the usable length names no file,
  // even when its beginning is a TA's name.
  std::vector<uint8_t> b(4096 + 64, 0);
  std::memcpy(b.data(), "app", 3);
  // 3 + 4093 bytes fill the usable 4096 exactly, so the first NUL lies in the guard, where the
  // service must not look for it.
  std::memset(b.data() + 3, 'a', 4093);
  const std::vector<uint8_t> before = b;
  uint32_t n = 77;
  tz_clear_log_cache();
  EXPECT_EQ(handle_load_ta_request(b.data(), 4096, &n), -1);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(b, before);
  EXPECT_NE(log_cache().find("get file size is 0"), std::string::npos);
  EXPECT_EQ(handle_load_ta_request(nullptr, 4096, &n), -1);
}

TEST_F(LoadServiceTest, RefusesABinaryLargerThanTheBuffer) {
  // One byte less than the binary, 2999 for 3000: the closest size that must still be refused.
  const uint32_t len = static_cast<uint32_t>(image_.size()) - 1;
  std::vector<uint8_t> b = buffer("app", len);
  const std::vector<uint8_t> before = b;
  uint32_t n = 77;
  EXPECT_EQ(handle_load_ta_request(b.data(), len, &n), -1);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(b, before);
  EXPECT_NE(log_cache().find("ta bin of 3000 bytes does not fit the 2999-byte buffer"), std::string::npos);
}

TEST_F(LoadServiceTest, ADamagedBinaryIsAReadFailure) {
  const std::string path = fs_path(std::string(FTS_DATA_ROOT) + "/app");
  std::string rec = read_file(path);
  // Also stops the test if the file could not be read, since read_file then returns an empty
  // string and the index below would wrap around.
  ASSERT_GT(rec.size(), 100u);
  // Flipping one bit keeps the file's length, so the failure expected below comes from reading the
  // content and not from a size of zero.
  rec[rec.size() - 1] ^= 0x01;
  FILE *f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(rec.data(), 1, rec.size(), f);
  std::fclose(f);
  std::vector<uint8_t> b = buffer("app", 4096);
  const std::vector<uint8_t> before = b;
  uint32_t n = 77;
  EXPECT_EQ(handle_load_ta_request(b.data(), 4096, &n), -1);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(b, before);
  EXPECT_NE(log_cache().find("[ERR]handle_load_ta_request:"), std::string::npos);
  EXPECT_NE(log_cache().find("fts_read failed"), std::string::npos);
}

TEST_F(LoadServiceTest, TaSizeIsTheContentSize) {
  uint32_t size = 5;
  EXPECT_EQ(handle_get_ta_size_request("app", &size), 0);
  EXPECT_EQ(size, image_.size());
  // An unknown name is not an error here: the call succeeds and reports size 0, so callers must
  // look at the size too. Only the null name gives -1.
  EXPECT_EQ(handle_get_ta_size_request("none", &size), 0);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(handle_get_ta_size_request(nullptr, &size), -1);
}

}  // namespace
