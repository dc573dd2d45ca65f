// The device state document: members in their order, only the current TAM's
// SDs, TAs and SP keys (a database holding two TAMs), the list-ending rules,
// "cacert" always empty, and the development environment's certificate.
#include <gtest/gtest.h>
#include <jansson.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "device_fixture.h"
#include "host/fault_state.h"
#include "host/faults.h"
#include "otrp/otrp.h"
#include "platform/dev.h"
#include "platform/raii.h"
#include "platform/tz_crypto.h"
#include "platform/tz_log.h"
#include "platform/tz_mem.h"
#include "store/db.h"
#include "store/km.h"
#include "otrp_test_util.h"
#include "test_pki.h"

namespace {

using otrp_test::count_of;
using otrp_test::keys_of;
using otrp_test::log_cache;
using pki::Json;

std::string dump(json_t *v) { return otrp_test::dumps(v, JSON_ENCODE_ANY); }


class DsiTest : public otrp_test::OtrpStateTest {
 protected:
  std::string save_tee_crt(const char *cn) {
    std::string pem = pki::make_cert(pki::subject_cn(cn), pki::key(0), nullptr).pem;
    EXPECT_EQ(km_save_tee_crt(reinterpret_cast<const uint8_t *>(pem.c_str()), static_cast<uint32_t>(pem.size() + 1)),
              0);
    return pem;
  }
  void add_aik(EVP_PKEY *k, const char *spid, const char *tamid) {
    std::string pem = pki::private_pem(k);
    ASSERT_EQ(dm_add_pri_aik(reinterpret_cast<const uint8_t *>(pem.c_str()), static_cast<uint32_t>(pem.size() + 1),
                             spid, tamid),
              0);
  }
  void ta(const char *taid, int32_t ver, const char *sd, const char *sp, const char *tam) {
    ASSERT_EQ(dm_install_ta_personal_data(nullptr, 0, taid, ver, sd, sp, tam), 0);
  }
  // Two TAMs: "tam.a" with SPs sp1 (sd1: A v3, B v1; sd2), sp2 (sd3, no AIK)
  // and sp3 (sd4, with AIK); "tam.b" with spb (sdb: X v9).
  void two_tams() {
    ASSERT_EQ(dm_creatSD("sd1", "sp1", "tam.a"), 0);
    ASSERT_EQ(dm_creatSD("sd2", "sp1", "tam.a"), 0);
    ASSERT_EQ(dm_creatSD("sd3", "sp2", "tam.a"), 0);
    ASSERT_EQ(dm_creatSD("sd4", "sp3", "tam.a"), 0);
    ASSERT_EQ(dm_creatSD("sdb", "spb", "tam.b"), 0);
    ta("ta_a", 3, "sd1", "sp1", "tam.a");
    ta("ta_b", 1, "sd1", "sp1", "tam.a");
    ta("ta_x", 9, "sdb", "spb", "tam.b");
    add_aik(pki::key(1), "sp1", "tam.a");
    add_aik(pki::key(2), "sp3", "tam.a");
    add_aik(pki::key(3), "spb", "tam.b");
  }
  json_t *tee_of(json_t *doc) { return json_object_get(doc, "tee"); }
};

TEST_F(DsiTest, WithoutTamIdentifier) {
  std::string pem = save_tee_crt("tee");
  two_tams();
  tz_clear_log_cache();
  Json doc(otrp_generate_dsi());
  ASSERT_TRUE(doc);
  EXPECT_EQ(keys_of(doc.get()), "tee");
  json_t *tee = tee_of(doc.get());
  EXPECT_EQ(keys_of(tee), "name,teever,cert,cacert,sdlist,teeaiklist");
  EXPECT_STREQ(json_string_value(json_object_get(tee, "name")), "QSEE");
  EXPECT_STREQ(json_string_value(json_object_get(tee, "teever")), "tz5.0");
  EXPECT_EQ(json_string_value(json_object_get(tee, "cert")), pem);
  EXPECT_EQ(dump(json_object_get(tee, "cacert")), "[]");
  EXPECT_EQ(dump(json_object_get(tee, "sdlist")), "[]");
  EXPECT_EQ(dump(json_object_get(tee, "teeaiklist")), "[]");
  std::string log = log_cache();
  EXPECT_EQ(count_of(log, "tamid is NULL!!!"), 2u) << log;
  EXPECT_NE(log.find("otrp_get_sd_list"), std::string::npos);
  EXPECT_NE(log.find("ortp_get_aik_list"), std::string::npos);
}

TEST_F(DsiTest, OnlyTheCurrentTamsRecords) {
  save_tee_crt("tee");
  two_tams();
  otrp_set_tamid(my_strdup("tam.a"));
  Json doc(otrp_generate_dsi());
  ASSERT_TRUE(doc);
  json_t *tee = tee_of(doc.get());
  EXPECT_EQ(dump(json_object_get(tee, "sdlist")),
            "[{\"sdid\": \"sd1\", \"spid\": \"sp1\", \"talist\": [{\"taid\": \"ta_a\", \"taver\": 3}, "
            "{\"taid\": \"ta_b\", \"taver\": 1}]}, {\"sdid\": \"sd2\", \"spid\": \"sp1\", \"talist\": []}, "
            "{\"sdid\": \"sd3\", \"spid\": \"sp2\", \"talist\": []}, {\"sdid\": \"sd4\", \"spid\": \"sp3\", "
            "\"talist\": []}]");
  // sp2 has no AIK: the list ends before it, so sp3's key is not listed either
  // and sp1's key is never repeated.
  json_t *aiks = json_object_get(tee, "teeaiklist");
  ASSERT_EQ(json_array_size(aiks), 1u) << dump(aiks);
  json_t *first = json_array_get(aiks, 0);
  EXPECT_EQ(keys_of(first), "spid,spaik");
  EXPECT_STREQ(json_string_value(json_object_get(first, "spid")), "sp1");
  EXPECT_EQ(json_string_value(json_object_get(first, "spaik")), pki::public_pem(pki::key(1)));
  EXPECT_EQ(dump(tee).find("tam.b"), std::string::npos);
  EXPECT_EQ(dump(tee).find("\"sdb\""), std::string::npos);

  otrp_set_tamid(my_strdup("tam.b"));
  Json doc_b(otrp_generate_dsi());
  ASSERT_TRUE(doc_b);
  json_t *tee_b = tee_of(doc_b.get());
  EXPECT_EQ(dump(json_object_get(tee_b, "sdlist")),
            "[{\"sdid\": \"sdb\", \"spid\": \"spb\", \"talist\": [{\"taid\": \"ta_x\", \"taver\": 9}]}]");
  json_t *aiks_b = json_object_get(tee_b, "teeaiklist");
  ASSERT_EQ(json_array_size(aiks_b), 1u);
  EXPECT_EQ(json_string_value(json_object_get(json_array_get(aiks_b, 0), "spaik")), pki::public_pem(pki::key(3)));
}

TEST_F(DsiTest, EverySpWithAnAik) {
  save_tee_crt("tee");
  ASSERT_EQ(dm_creatSD("sd1", "sp1", "tam.a"), 0);
  ASSERT_EQ(dm_creatSD("sd2", "sp2", "tam.a"), 0);
  add_aik(pki::key(1), "sp1", "tam.a");
  add_aik(pki::key(2), "sp2", "tam.a");
  otrp_set_tamid(my_strdup("tam.a"));
  Json doc(otrp_generate_dsi());
  ASSERT_TRUE(doc);
  json_t *aiks = json_object_get(tee_of(doc.get()), "teeaiklist");
  ASSERT_EQ(json_array_size(aiks), 2u);
  EXPECT_EQ(json_string_value(json_object_get(json_array_get(aiks, 1), "spaik")), pki::public_pem(pki::key(2)));
}

// Each SP's public AIK is derived once and kept until its AIK is written
// again or its record goes; another SP of the same name later gets its own.
TEST_F(DsiTest, KeptPublicAiksFollowTheirKeys) {
  save_tee_crt("tee");
  ASSERT_EQ(dm_creatSD("sd1", "sp1", "tam.a"), 0);
  ASSERT_EQ(dm_creatSD("sd2", "sp2", "tam.a"), 0);
  add_aik(pki::key(1), "sp1", "tam.a");
  add_aik(pki::key(2), "sp2", "tam.a");
  otrp_set_tamid(my_strdup("tam.a"));
  auto aiks = [&] {
    Json doc(otrp_generate_dsi());
    std::vector<std::string> out;
    json_t *list = doc ? json_object_get(tee_of(doc.get()), "teeaiklist") : nullptr;
    for (size_t i = 0; i < json_array_size(list); ++i)
      out.push_back(json_string_value(json_object_get(json_array_get(list, i), "spaik")));
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(aiks(), (V{pki::public_pem(pki::key(1)), pki::public_pem(pki::key(2))}));
  EXPECT_EQ(aiks(), (V{pki::public_pem(pki::key(1)), pki::public_pem(pki::key(2))}));
  add_aik(pki::key(3), "sp1", "tam.a");
  EXPECT_EQ(aiks(), (V{pki::public_pem(pki::key(3)), pki::public_pem(pki::key(2))}));
  ASSERT_EQ(dm_delete_sd("sd2", "sp2", "tam.a", 1), 0);
  ASSERT_EQ(dm_creatSD("sd2", "sp2", "tam.a"), 0);
  add_aik(pki::key(4), "sp2", "tam.a");
  EXPECT_EQ(aiks(), (V{pki::public_pem(pki::key(3)), pki::public_pem(pki::key(4))}));
  // A database loaded again starts without kept keys and derives them anew.
  ASSERT_EQ(dm_update_data_base(), 0);
  dm_data_base_deinit();
  ASSERT_EQ(dm_data_base_init(), 0);
  EXPECT_EQ(aiks(), (V{pki::public_pem(pki::key(3)), pki::public_pem(pki::key(4))}));
}

// Memory running out while a public AIK is derived keeps nothing half made:
// each round lists whole keys, and the next document without faults lists
// every key.
TEST_F(DsiTest, KeptPublicAiksUnderHeapExhaustion) {
  save_tee_crt("tee");
  ASSERT_EQ(dm_creatSD("sd1", "sp1", "tam.a"), 0);
  add_aik(pki::key(1), "sp1", "tam.a");
  otrp_set_tamid(my_strdup("tam.a"));
  long fired = 0;
  for (long n = 1; n < 2000; ++n) {
    sp_record *sp = dm_search_sp("sp1", "tam.a");
    ASSERT_NE(sp, nullptr);
    tz_free(sp->pub_aik);
    sp->pub_aik = nullptr;
    host_fault_alloc_fail_at(n);
    TzPtr<char> got(dm_get_pub_aik(sp, "tam.a"));
    const bool reached = host_fault::alloc_fail_at == 0;
    host_faults_reset();
    if (got) {
      EXPECT_EQ(got.get(), pki::public_pem(pki::key(1))) << n;
    }
    if (sp->pub_aik) {
      EXPECT_EQ(std::string(sp->pub_aik), pki::public_pem(pki::key(1))) << n;
    }
    TzPtr<char> after(dm_get_pub_aik(sp, "tam.a"));
    ASSERT_TRUE(after) << n;
    EXPECT_EQ(after.get(), pki::public_pem(pki::key(1))) << n;
    if (!reached) break;
    ++fired;
  }
  EXPECT_GT(fired, 3);
}

// A name the JSON library refuses as a string (not UTF-8) ends the filling of
// the whole SD list: what was appended before stays, the entry being filled
// is left as far as it got, and nothing after it appears.
TEST_F(DsiTest, NameThatIsNotUtf8EndsTheSdList) {
  save_tee_crt("tee");
  struct Case {
    const char *what;
    const char *sds[3];   // SDs of sp1, in order
    const char *tas[2];   // TAs of the first SD, in order (null: none)
    const char *sdlist;
  };
  const Case cases[] = {
      {"SD name", {"sd1", "sd\xff", "sd3"}, {nullptr, nullptr},
       "[{\"sdid\": \"sd1\", \"spid\": \"sp1\", \"talist\": []}, {}]"},
      {"first SD name", {"\xc3(", "sd2", nullptr}, {nullptr, nullptr}, "[{}]"},
      {"TA name", {"sd1", "sd2", nullptr}, {"ta_a", "ta\xfe"},
       "[{\"sdid\": \"sd1\", \"spid\": \"sp1\", \"talist\": [{\"taid\": \"ta_a\", \"taver\": 3}, {}]}]"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    dm_data_base_deinit();
    for (const char *sd : c.sds) {
      if (sd) {
        ASSERT_EQ(dm_creatSD(sd, "sp1", "tam.a"), 0) << sd;
      }
    }
    for (const char *t : c.tas) {
      if (t) ta(t, 3, c.sds[0], "sp1", "tam.a");
    }
    otrp_set_tamid(my_strdup("tam.a"));
    Json doc(otrp_generate_dsi());
    ASSERT_TRUE(doc);
    json_t *tee = tee_of(doc.get());
    EXPECT_EQ(dump(json_object_get(tee, "sdlist")), c.sdlist);
    EXPECT_EQ(keys_of(tee), "name,teever,cert,cacert,sdlist,teeaiklist");
  }
}

// The device-state hash is written without building the document: for every
// shape of database (names that end the lists, characters the serialiser
// escapes, other TAMs, an SP without an AIK, no TAM at all) it is the
// SHA-256 of the built document's canonical text, and the log lines are the
// document's.
TEST_F(DsiTest, DigestWithoutTheDocumentIsTheDocumentsHash) {
  save_tee_crt("tee \"quoted\" \\ \t");
  struct Case {
    const char *what;
    const char *tamid;  // null: none
    std::vector<std::vector<std::string>> sds;  // {spid, sdid, ta...} under "tam.a"
    bool aiks;
  };
  const Case cases[] = {
      {"no TAM identifier", nullptr, {{"sp1", "sd1", "ta_a"}}, true},
      {"unknown TAM", "tam.x", {{"sp1", "sd1"}}, true},
      {"empty TAM", "tam.a", {}, true},
      {"SDs, TAs and AIKs", "tam.a", {{"sp1", "sd1", "ta_a", "ta_b"}, {"sp1", "sd2"}, {"sp2", "sd3", "ta_c"}}, true},
      {"SPs without AIKs", "tam.a", {{"sp1", "sd1"}, {"sp2", "sd2"}}, false},
      {"escaped characters", "tam.a", {{"s\"p\\1", "sd\x01\x1f\n", "ta\\\"\x7f\xc3\xa9"}}, true},
      {"SD name not UTF-8", "tam.a", {{"sp1", "sd1"}, {"sp1", "sd\xff"}, {"sp1", "sd3"}}, true},
      {"first SD name not UTF-8", "tam.a", {{"sp1", "\xc3("}, {"sp1", "sd2"}}, true},
      {"SP name not UTF-8", "tam.a", {{"sp1", "sd1"}, {"sp\xed\xa0\x80", "sd2", "ta_z"}}, true},
      {"TA name not UTF-8", "tam.a", {{"sp1", "sd1", "ta_a", "ta\xfe", "ta_c"}}, true},
      {"overlong UTF-8", "tam.a", {{"sp1", "sd\xc0\xaf"}}, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    dm_data_base_deinit();
    int key = 5;
    for (const auto &sd : c.sds) {
      ASSERT_EQ(dm_creatSD(sd[1].c_str(), sd[0].c_str(), "tam.a"), 0) << sd[1];
      for (size_t t = 2; t < sd.size(); ++t) ta(sd[t].c_str(), static_cast<int32_t>(t), sd[1].c_str(), sd[0].c_str(), "tam.a");
      if (c.aiks && !dm_is_aik_exist(sd[0].c_str(), "tam.a")) add_aik(pki::key(key++), sd[0].c_str(), "tam.a");
    }
    ASSERT_EQ(dm_creatSD("sdb", "spb", "tam.b"), 0);
    otrp_set_tamid(c.tamid ? my_strdup(c.tamid) : nullptr);

    tz_clear_log_cache();
    Json wrapper(json_pack("{s:o}", "dsi", otrp_generate_dsi()));
    ASSERT_TRUE(wrapper);
    const std::string built_log = log_cache();
    char *text = json_dumps(wrapper.get(), 0x80);
    ASSERT_NE(text, nullptr);
    uint8_t want[32];
    uint32_t want_len = sizeof want;
    ASSERT_EQ(tz_hash_256(reinterpret_cast<const uint8_t *>(text), static_cast<uint32_t>(std::strlen(text)), want,
                          &want_len),
              0);
    std::free(text);

    tz_clear_log_cache();
    uint8_t got[32] = {0};
    ASSERT_EQ(otrp_dsi_digest(got), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(got), 32), std::string(reinterpret_cast<char *>(want), 32));
    EXPECT_EQ(log_cache(), built_log);
  }
}

TEST_F(DsiTest, DigestWithoutTeeCertificateFailsAsTheDocumentDoes) {
  uint8_t got[32];
  EXPECT_EQ(otrp_dsi_digest(got), -1);
  EXPECT_NE(log_cache().find("[ERR]otrp_generate_dsi:"), std::string::npos);
  EXPECT_NE(log_cache().find("set tee cert fail"), std::string::npos);
}

TEST_F(DsiTest, UnknownTamGivesEmptyLists) {
  save_tee_crt("tee");
  two_tams();
  otrp_set_tamid(my_strdup("tam.c"));
  tz_clear_log_cache();
  Json doc(otrp_generate_dsi());
  ASSERT_TRUE(doc);
  EXPECT_EQ(dump(json_object_get(tee_of(doc.get()), "sdlist")), "[]");
  EXPECT_EQ(dump(json_object_get(tee_of(doc.get()), "teeaiklist")), "[]");
  EXPECT_EQ(log_cache().find("tamid is NULL"), std::string::npos);
}

TEST_F(DsiTest, MissingTeeCertificateFails) {
  EXPECT_EQ(otrp_generate_dsi(), nullptr);
  EXPECT_NE(log_cache().find("set tee cert fail"), std::string::npos);
}

TEST_F(DsiTest, DevelopmentEnvironmentCertificate) {
  std::string prod = save_tee_crt("prod tee");
  ec_set_env(1);
  EXPECT_EQ(otrp_generate_dsi(), nullptr);  // no "test_tee_crt" yet
  std::string dev = save_tee_crt("dev tee");
  Json doc(otrp_generate_dsi());
  ASSERT_TRUE(doc);
  EXPECT_EQ(json_string_value(json_object_get(tee_of(doc.get()), "cert")), dev);
  EXPECT_NE(dev, prod);
}

}  // namespace
