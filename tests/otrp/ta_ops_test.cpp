// TA operations on a fresh device with one SD: which images are installed
// (decryption with the SP's AIK, the signature of the SD's SP certificates,
// the nested digest rules), what is stored and recorded, what a failure
// leaves, deletion, and the memory an install takes and gives back.
#include <gtest/gtest.h>
#include <jansson.h>

#include <openssl/sha.h>

#include <algorithm>
#include <string>
#include <vector>

#include "otrp/otrp_codes.h"
#include "host/faults.h"
#include "otrp/otrp.h"
#include "otrp_test_util.h"
#include "platform/fts.h"
#include "platform/tz_mem.h"
#include "host/heap.h"
#include "store/db.h"
#include "store/km.h"
#include "ta_request_util.h"

namespace {

using otrp_test::logged;
using pki::Json;
using ta_request::Alg;

const char kTam[] = "tam.orvane.example";

// Keys 0 and 1 sign images of the SD's two SP certificates; key 2 belongs to
// no certificate.
const pki::Cert &sp_cert(int n) {
  static pki::Cert c0 = pki::make_cert(pki::subject_cn("sp signer 0"), pki::key(0), nullptr);
  static pki::Cert c1 = pki::make_cert(pki::subject_cn("sp signer 1"), pki::key(1), nullptr);
  return n == 0 ? c0 : c1;
}

std::string stored(const char *name) {
  const uint32_t size = fts_get_file_size(name);
  if (size == 0) return "<none>";
  std::string buf(size, '\0');
  uint32_t len = size;
  if (fts_read_file(name, reinterpret_cast<uint8_t *>(&buf[0]), &len) != 0) return "<unreadable>";
  buf.resize(len);
  return buf;
}

class TaOpsTest : public otrp_test::OtrpStateTest {
 protected:
  std::string image_;
  void SetUp() override {
    OtrpStateTest::SetUp();
    fts_set_root_path_to_data();
    otrp_set_tamid(my_strdup(kTam));
    Json sd(json_pack("{s:s, s:s, s:s}", "sdid", "sd", "spid", "sp", "spcert", sp_cert(0).pem.c_str()));
    ASSERT_EQ(otrp_create_sd(sd.get()), 0);
    ASSERT_EQ(dm_add_spcert(reinterpret_cast<const uint8_t *>(sp_cert(1).pem.c_str()),
                            static_cast<uint32_t>(sp_cert(1).pem.size() + 1), "sd", "sp", kTam),
              0);
    image_ = image(0);
    tz_clear_log_cache();
  }

  static std::string image(int signer, size_t size = 8192) {
    ta_image::Layout s;
    s.segments = {{6, 64}, {1, 4096}};
    s.size = size;
    return ta_image::make(s, pki::key(signer));
  }
  static Json content(const char *taid = "app", int taver = 3, const char *spid = "sp") {
    return Json(json_pack("{s:s, s:s, s:s, s:s, s:i}", "taid", taid, "sdid", "sd", "spid", spid, "tsmid", kTam,
                          "taver", taver));
  }
  // A TBS request object carrying the image JWE (standard mode).
  static Json tbs_with(const std::string &img, Alg alg = Alg::rsa1_5, const char *aik_of = "sp") {
    auto aik = ta_request::sp_aik(aik_of);
    EXPECT_TRUE(aik);
    return Json(json_pack("{s:o}", "encrypted_ta_bin", ta_request::image_jwe(img, aik.get(), alg)));
  }
  // The outer request of the nested mode.
  static Json outer_with(const std::string &img) {
    Json r = tbs_with(img);
    json_object_set_new(r.get(), "ext_info", json_pack("{s:s}", "ta_bin_mode", "NESTED"));
    return r;
  }
  static void set_hash(json_t *c, const std::string &bytes, const char *alg = "BASE64_OVER_SHA256") {
    json_t *info = json_pack("{s:s}", "ta_hash", pki::b64url(bytes).c_str());
    if (alg) json_object_set_new(info, "alg", json_string(alg));
    json_object_set_new(c, "ta_info", info);
  }
  static std::string sha256(const std::string &s) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(s.data()), s.size(), d);
    return std::string(reinterpret_cast<char *>(d), sizeof d);
  }
  static int recorded_version(const char *taid) {
    for (tam_record *tam = dm_get_tam_list(); tam; tam = tam->next)
      for (sp_record *sp = tam->sp_list; sp; sp = sp->next)
        for (sd_record *sd = sp->sd_list; sd; sd = sd->next)
          if (ta_record *ta = db_search_ta(sd, taid)) return ta->version;
    return -1;
  }
};

TEST_F(TaOpsTest, ModeOfTheRequest) {
  struct Case {
    const char *ext_info;
    int mode;
  };
  const Case cases[] = {
      {R"({"ta_bin_mode": "STANDARD"})", 0}, {R"({"ta_bin_mode": "NESTED"})", 1},
      {R"({"ta_bin_mode": "STANDARDS"})", 0}, {R"({"ta_bin_mode": "NESTED-2"})", 1},
      {R"({"ta_bin_mode": "nested"})", 2},    {R"({"ta_bin_mode": "NEST"})", 2},
      {R"({"ta_bin_mode": 1})", 2},           {R"({})", 2},
      {R"("NESTED")", 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.ext_info);
    Json req(json_pack("{s:o}", "ext_info", json_loads(c.ext_info, JSON_DECODE_ANY, nullptr)));
    EXPECT_EQ(otrp_get_ta_bin_mode(req.get()), c.mode);
  }
  Json bare(json_object());
  EXPECT_EQ(otrp_get_ta_bin_mode(bare.get()), 2);
}

TEST_F(TaOpsTest, StandardInstallStoresAndRecordsTheImage) {
  // The first install also makes the TA's record; the image and every other
  // buffer of each install are given back.
  Json first = tbs_with(image_);
  Json c0 = content("app", 2);
  ASSERT_EQ(otrp_install_ta(first.get(), c0.get()), 0);
  EXPECT_EQ(recorded_version("app"), 2);
  for (Alg alg : {Alg::rsa1_5, Alg::oaep256}) {
    SCOPED_TRACE(alg == Alg::rsa1_5 ? "RSA1_5" : "RSA-OAEP-256");
    Json tbs = tbs_with(image_, alg);
    Json c = content();
    const size_t live = host_heap_live_bytes();
    EXPECT_EQ(otrp_install_ta(tbs.get(), c.get()), 0);
    EXPECT_EQ(host_heap_live_bytes(), live) << "the image is given back";
    EXPECT_EQ(stored("app"), image_);
    EXPECT_EQ(recorded_version("app"), 3);
    // The encrypted image is dropped once it is decrypted.
    EXPECT_EQ(json_object_get(tbs.get(), "encrypted_ta_bin"), nullptr);
  }
  EXPECT_EQ(otrp_test::log_cache(), "");
}

TEST_F(TaOpsTest, AJweNamingNoAlgorithmIsTakenAsRsa1_5) {
  Json tbs = tbs_with(image_, Alg::none);
  Json c = content();
  EXPECT_EQ(otrp_install_ta(tbs.get(), c.get()), 0);
  EXPECT_TRUE(logged("decrypt ta bin get alg fail, use default alg RSA1_5"));
  EXPECT_EQ(stored("app"), image_);
}

TEST_F(TaOpsTest, OnlyTheSpsOwnAikDecryptsTheImage) {
  Json sd2(json_pack("{s:s, s:s, s:s}", "sdid", "sd2", "spid", "sp2", "spcert", sp_cert(0).pem.c_str()));
  ASSERT_EQ(otrp_create_sd(sd2.get()), 0);
  tz_clear_log_cache();
  Json tbs = tbs_with(image_, Alg::rsa1_5, "sp2");
  Json c = content();
  const size_t live = host_heap_live_bytes();
  EXPECT_EQ(otrp_install_ta(tbs.get(), c.get()), ERR_REQUEST_INVALID);
  EXPECT_EQ(host_heap_live_bytes(), live);
  for (const char *line : {"[ERR]otrp_decrypt_bin:", "decrypt content fail", "[ERR]decrypt_ta_bin:",
                           "Decrypt ta fail", "[ERR]otrp_install_ta:", "encrypt ta bin fail"})
    EXPECT_TRUE(logged(line)) << line;
  EXPECT_EQ(stored("app"), "<none>");
  EXPECT_EQ(recorded_version("app"), -1);

  // An SP without an AIK on the device has no key at all.
  tz_clear_log_cache();
  Json tbs2 = tbs_with(image_);
  Json unknown_sp = content("app", 3, "nosp");
  EXPECT_EQ(otrp_install_ta(tbs2.get(), unknown_sp.get()), ERR_REQUEST_INVALID);
  EXPECT_TRUE(logged("get jwek form aik fail"));
}

TEST_F(TaOpsTest, SignatureOfAnySpCertificateOfTheSdInListOrder) {
  // Signed by the second certificate's key: the first fails, the second passes.
  const std::string second = image(1);
  Json tbs = tbs_with(second);
  Json c = content();
  EXPECT_EQ(otrp_install_ta(tbs.get(), c.get()), 0);
  EXPECT_EQ(otrp_test::count_of(otrp_test::log_cache(), "verify ta fail, ret = "), 1u);
  EXPECT_EQ(stored("app"), second);

  tz_clear_log_cache();
  Json stranger_tbs = tbs_with(image(2));
  Json c2 = content("app2");
  EXPECT_EQ(otrp_install_ta(stranger_tbs.get(), c2.get()), ERR_REQUEST_INVALID);
  EXPECT_EQ(otrp_test::count_of(otrp_test::log_cache(), "verify ta fail, ret = "), 2u);
  EXPECT_TRUE(logged("[ERR]otrp_install_ta:"));
  EXPECT_TRUE(logged("verify ta bin fail"));
  EXPECT_EQ(stored("app2"), "<none>");

  // The certificates are those of the SD named in the content.
  tz_clear_log_cache();
  Json tbs3 = tbs_with(image_);
  Json other_sd(json_pack("{s:s, s:s, s:s, s:s}", "taid", "app3", "sdid", "nosd", "spid", "sp", "tsmid", kTam));
  EXPECT_EQ(otrp_install_ta(tbs3.get(), other_sd.get()), ERR_REQUEST_INVALID);
  EXPECT_TRUE(logged("verify ta bin fail"));
}

TEST_F(TaOpsTest, MissingImageJwe) {
  Json empty(json_object());
  Json c = content();
  EXPECT_EQ(otrp_install_ta(empty.get(), c.get()), ERR_REQUEST_INVALID);
  EXPECT_TRUE(logged("[ERR]decrypt_ta_bin_from_tbs:"));
  EXPECT_TRUE(logged("encrypt ta bin is NULL"));
  EXPECT_TRUE(logged("encrypt ta bin fail"));
  tz_clear_log_cache();
  EXPECT_EQ(otrp_update_ta(empty.get(), c.get()), ERR_REQUEST_INVALID);
  EXPECT_EQ(otrp_test::log_cache(), "");
  EXPECT_EQ(otrp_install_ta_v2(empty.get(), c.get()), ERR_GENERAL_ERROR);
  EXPECT_EQ(otrp_update_ta_v2(empty.get(), c.get()), ERR_GENERAL_ERROR);
  EXPECT_EQ(otrp_test::log_cache(), "");
}

TEST_F(TaOpsTest, NestedDigestRules) {
  const std::string zeros32(32, '\0');
  std::string wrong = sha256(image_);
  wrong[0] ^= 1;
  struct Case {
    const char *name;
    std::string hash;
    const char *alg;
    int rc;
    const char *line;
  };
  const Case cases[] = {
      {"the image's digest", sha256(image_), "BASE64_OVER_SHA256", 0, nullptr},
      {"a longer algorithm name with the same beginning", sha256(image_), "BASE64_OVER_SHA256X", 0, nullptr},
      {"32 zero bytes: no digest given", zeros32, "BASE64_OVER_SHA256", 0, nullptr},
      {"no digest given needs no algorithm", zeros32, nullptr, 0, nullptr},
      {"an empty value: no digest given", "", "anything", 0, nullptr},
      {"16 zero bytes: no digest given", std::string(16, '\0'), nullptr, 0, nullptr},
      {"33 zero bytes are a value", std::string(33, '\0'), "BASE64_OVER_SHA256", 7, "verify ta hash fail"},
      {"another 32-byte digest", wrong, "BASE64_OVER_SHA256", 7, "verify ta hash fail"},
      {"20 bytes", sha256(image_).substr(0, 20), "BASE64_OVER_SHA256", 7, "verify ta hash fail"},
      {"another algorithm", sha256(image_), "BASE64_OVER_SHA1", 7, "hash alg BASE64_OVER_SHA1 is not supported"},
      {"no algorithm", sha256(image_), nullptr, 7, "verify ta hash fail"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    tz_clear_log_cache();
    Json outer = outer_with(image_);
    Json cont = content();
    set_hash(cont.get(), c.hash, c.alg);
    EXPECT_EQ(otrp_install_ta_v2(outer.get(), cont.get()), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(stored("app"), image_);
      EXPECT_EQ(otrp_test::log_cache(), "");
      EXPECT_EQ(otrp_delete_ta(cont.get()), 0);
    } else {
      EXPECT_TRUE(logged(c.line)) << otrp_test::log_cache();
      EXPECT_TRUE(logged("[ERR]otrp_install_ta_v2:"));
      EXPECT_EQ(stored("app"), "<none>");
    }
  }
  // The digest check names its own step for its own findings.
  tz_clear_log_cache();
  Json outer = outer_with(image_);
  Json cont = content();
  set_hash(cont.get(), wrong);
  EXPECT_EQ(otrp_update_ta_v2(outer.get(), cont.get()), ERR_REQUEST_INVALID);
  EXPECT_TRUE(logged("[ERR]otrp_verify_ta_hash:"));
  EXPECT_EQ(otrp_test::count_of(otrp_test::log_cache(), "verify ta hash fail"), 2u);

  // Without "ta_info", or with a "ta_hash" that is not base64url.
  for (const char *info : {"", "{\"ta_hash\": \"!!\"}", "{\"alg\": \"BASE64_OVER_SHA256\"}"}) {
    SCOPED_TRACE(info);
    tz_clear_log_cache();
    Json o = outer_with(image_);
    Json c2 = content();
    if (*info) json_object_set_new(c2.get(), "ta_info", json_loads(info, 0, nullptr));
    EXPECT_EQ(otrp_install_ta_v2(o.get(), c2.get()), ERR_REQUEST_INVALID);
    EXPECT_TRUE(logged("verify ta hash fail"));
  }
  EXPECT_TRUE(logged("[ERR]otrp_get_object_value:"));
}

TEST_F(TaOpsTest, NestedInstallChecksTheSignatureToo) {
  const std::string stranger = image(2);
  Json outer = outer_with(stranger);
  Json cont = content();
  set_hash(cont.get(), sha256(stranger));
  EXPECT_EQ(otrp_install_ta_v2(outer.get(), cont.get()), ERR_REQUEST_INVALID);
  EXPECT_TRUE(logged("verify ta bin fail"));
  EXPECT_EQ(stored("app"), "<none>");
  EXPECT_EQ(json_object_get(outer.get(), "encrypted_ta_bin"), nullptr);
}

TEST_F(TaOpsTest, UpdateRecordsTheStoredVersionAndAFailedOneChangesNothing) {
  Json tbs = tbs_with(image_);
  Json v5 = content("app", 5);
  ASSERT_EQ(otrp_install_ta(tbs.get(), v5.get()), 0);
  const std::string newer = image(1, 9000);
  Json tbs6 = tbs_with(newer);
  Json v6 = content("app", 6);
  EXPECT_EQ(otrp_update_ta(tbs6.get(), v6.get()), 0);
  EXPECT_EQ(stored("app"), newer);
  EXPECT_EQ(recorded_version("app"), 6);

  // A failed update: signed by no certificate of the SD.
  Json bad = tbs_with(image(2));
  Json v7 = content("app", 7);
  EXPECT_EQ(otrp_update_ta(bad.get(), v7.get()), ERR_REQUEST_INVALID);
  EXPECT_EQ(stored("app"), newer);
  EXPECT_EQ(recorded_version("app"), 6);

  // A downgrade is what the TAM asked for.
  Json tbs4 = tbs_with(image_);
  Json v4 = content("app", 4);
  EXPECT_EQ(otrp_update_ta(tbs4.get(), v4.get()), 0);
  EXPECT_EQ(stored("app"), image_);
  EXPECT_EQ(recorded_version("app"), 4);

  // "taver" that is not an integer counts as 0.
  Json tbs0 = tbs_with(image_);
  Json v0 = content("app", 0);
  json_object_set_new(v0.get(), "taver", json_string("9"));
  EXPECT_EQ(otrp_update_ta(tbs0.get(), v0.get()), 0);
  EXPECT_EQ(recorded_version("app"), 0);
}

TEST_F(TaOpsTest, HostileIdentifiersAreRefusedAndTouchNothing) {
  const uint8_t nonce[] = "the nonce";
  ASSERT_EQ(km_save_nonce(nonce, sizeof nonce), 0);
  for (const char *taid : {"nonce", "../x", "sd_data_base", "x_pd", "a/b", "", "tee_session_key"}) {
    SCOPED_TRACE(taid);
    tz_clear_log_cache();
    Json tbs = tbs_with(image_);
    Json c = content(taid);
    EXPECT_EQ(otrp_install_ta(tbs.get(), c.get()), ERR_GENERAL_ERROR);
    EXPECT_TRUE(logged("install fail"));
    EXPECT_TRUE(logged("install ta fail"));
    EXPECT_EQ(recorded_version(taid), -1);
    Json outer = outer_with(image_);
    set_hash(c.get(), std::string(32, '\0'));
    EXPECT_EQ(otrp_install_ta_v2(outer.get(), c.get()), ERR_GENERAL_ERROR);
  }
  EXPECT_EQ(stored("nonce"), std::string(reinterpret_cast<const char *>(nonce), sizeof nonce));
  Json missing_taid(json_pack("{s:s, s:s, s:s}", "sdid", "sd", "spid", "sp", "tsmid", kTam));
  Json tbs = tbs_with(image_);
  EXPECT_EQ(otrp_install_ta(tbs.get(), missing_taid.get()), ERR_GENERAL_ERROR);
}

TEST_F(TaOpsTest, DeleteRemovesBinaryCompanionAndRecord) {
  Json tbs = tbs_with(image_);
  Json c = content();
  ASSERT_EQ(otrp_install_ta(tbs.get(), c.get()), 0);
  const uint8_t pd[] = "personal";
  ASSERT_EQ(fts_write_file("app_pd", pd, sizeof pd), 0);
  EXPECT_EQ(otrp_delete_ta(c.get()), 0);
  EXPECT_EQ(stored("app"), "<none>");
  EXPECT_EQ(stored("app_pd"), "<none>");
  EXPECT_EQ(recorded_version("app"), -1);

  // Not recorded (any more): nothing removed, -1.
  ASSERT_EQ(fts_write_file("app", pd, sizeof pd), 0);
  EXPECT_EQ(otrp_delete_ta(c.get()), -1);
  EXPECT_EQ(stored("app"), std::string(reinterpret_cast<const char *>(pd), sizeof pd));
  Json no_sd(json_pack("{s:s, s:s, s:s}", "taid", "app", "spid", "sp", "tsmid", kTam));
  EXPECT_EQ(otrp_delete_ta(no_sd.get()), -1);
  EXPECT_EQ(otrp_delete_ta(nullptr), -1);
}

TEST_F(TaOpsTest, AnImageWithoutRoomFailsCleanlyAndKeepsThePreviousOne) {
  Json tbs = tbs_with(image_);
  Json c = content("app", 1);
  ASSERT_EQ(otrp_install_ta(tbs.get(), c.get()), 0);
  const std::string big = image(0, 200000);
  const size_t saved = host_heap_limit();
  struct Case {
    const char *name;
    size_t room;  // bytes the heap may hold beyond what is live now
    const char *line;
  };
  // No room for the image itself; room for the image but not for the store's
  // encrypted copy.
  const Case cases[] = {{"no room for the image", 100000, "no memory for a ta bin of 200272 bytes"},
                        {"no room to store it", 300000, "write file app failed"}};
  for (const Case &cs : cases) {
    SCOPED_TRACE(cs.name);
    tz_clear_log_cache();
    Json big_tbs = tbs_with(big);
    Json c2 = content("app", 2);
    host_heap_set_limit(host_heap_live_bytes() + cs.room);
    const int rc = otrp_update_ta(big_tbs.get(), c2.get());
    host_heap_set_limit(saved);
    EXPECT_NE(rc, 0);
    EXPECT_TRUE(logged(cs.line)) << otrp_test::log_cache();
    EXPECT_EQ(stored("app"), image_);
    EXPECT_EQ(recorded_version("app"), 1);
  }
}

TEST_F(TaOpsTest, TheImageTakesThePlatformHeapWhenTheBufferHeapHasNoRoom) {
  Json first = tbs_with(image_);
  Json c0 = content("app", 3);
  ASSERT_EQ(otrp_install_ta(first.get(), c0.get()), 0);  // the TA's record exists from here on
  for (size_t region_size : {size_t{4096}, size_t{1} << 20}) {
    SCOPED_TRACE(region_size);
    std::vector<uint8_t> region(region_size);
    heap_init(region.data(), region.size());
    mem_set_malloc_func(heap_malloc);
    mem_set_calloc_func(heap_calloc);
    mem_set_realloc_func(heap_realloc);
    mem_set_free_func(heap_free);
    mem_set_alloc_mode(1);
    const std::string img = image(1, 200000);
    Json tbs = tbs_with(img);
    Json c = content("app", 4);
    const size_t live = host_heap_live_bytes();
    const int rc = otrp_install_ta(tbs.get(), c.get());
    const size_t after = host_heap_live_bytes();
    mem_use_platform_allocator();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(after, live) << "everything is given back";
    EXPECT_TRUE(stored("app") == img);
    // What the image used of the region is cleared.
    EXPECT_TRUE(std::all_of(region.begin() + 64, region.end(), [](uint8_t b) { return b == 0; }));
  }
}

}  // namespace
