// Security-domain operations on a fresh device: what each one records in the
// database and its files, its result codes, and the paths the SD messages
// cannot reach (the same certificate twice, a failing AIK store, renaming onto
// a sibling, the SP order around a delete under a later SP).
#include <gtest/gtest.h>
#include <jansson.h>

#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "device_fixture.h"
#include "otrp/otrp.h"
#include "platform/fts.h"
#include "platform/raii.h"
#include "platform/tz_log.h"
#include "platform/tz_mem.h"
#include "store/db.h"

namespace {

const char kTam[] = "tam.orvane.example";
const char kOtherTam[] = "tam2.orvane.example";
const char kCert1[] = "-----BEGIN CERTIFICATE-----\nMIIBsp1\n-----END CERTIFICATE-----\n";
const char kCert2[] = "-----BEGIN CERTIFICATE-----\nMIIBsp2\n-----END CERTIFICATE-----\n";

JsonPtr make(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  json_error_t err;
  json_t *v = json_vpack_ex(&err, 0, fmt, ap);
  va_end(ap);
  EXPECT_NE(v, nullptr) << err.text;
  return JsonPtr(v);
}

JsonPtr create_content(const char *sdid, const char *spid, const char *cert = kCert1) {
  return make("{s:s, s:s, s:s}", "sdid", sdid, "spid", spid, "spcert", cert);
}

std::string hash_name(const void *bytes, size_t len) {
  TzPtr<char> h(convert_to_hash256_str(static_cast<const uint8_t *>(bytes), static_cast<uint32_t>(len)));
  return h ? std::string(h.get()) : std::string();
}

// Name of a PEM text stored with its NUL.
std::string pem_name(const char *pem) { return hash_name(pem, std::strlen(pem) + 1); }

std::string b64u(const std::string &bytes) {
  static const char tbl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += tbl[(acc >> bits) & 63];
    }
  }
  if (bits) out += tbl[(acc << (6 - bits)) & 63];
  return out;
}

std::vector<std::string> sd_names(const char *spid, const char *tamid = kTam) {
  std::vector<std::string> out;
  tam_record *tam = dm_search_tam(tamid);
  for (sp_record *sp = tam ? tam->sp_list : nullptr; sp; sp = sp->next)
    if (std::strcmp(sp->name, spid) == 0)
      for (sd_record *sd = sp->sd_list; sd; sd = sd->next) out.push_back(sd->name);
  return out;
}

std::vector<std::string> sp_names(const char *tamid = kTam) {
  std::vector<std::string> out;
  tam_record *tam = dm_search_tam(tamid);
  for (sp_record *sp = tam ? tam->sp_list : nullptr; sp; sp = sp->next) out.push_back(sp->name);
  return out;
}

std::vector<std::string> cert_names(const char *sdid, const char *spid, const char *tamid = kTam) {
  std::vector<std::string> out;
  for (spcert_record *c = dm_get_spcert(sdid, spid, tamid); c; c = c->next) out.push_back(c->name);
  return out;
}

std::string aik_bytes(const char *spid, const char *tamid = kTam) {
  uint8_t *buf = nullptr;
  uint32_t len = 0;
  if (dm_get_pri_aik(&buf, &len, spid, tamid) != 0) return "";
  std::string s(reinterpret_cast<char *>(buf), len);
  secure_zero(buf, len);
  tz_free(buf);
  return s;
}

class SdOps : public DeviceFixture {
 protected:
  void SetUp() override {
    DeviceFixture::SetUp();
    fts_set_root_path_to_data();
    dm_data_base_deinit();
    otrp_set_tamid(my_strdup(kTam));
    tz_clear_log_cache();
  }
  void TearDown() override {
    dm_data_base_deinit();
    otrp_set_tamid(nullptr);
    DeviceFixture::TearDown();
  }

  std::string log_cache() {
    TzPtr<char> t(tz_dump_log_cache());
    return t ? std::string(t.get()) : std::string();
  }
  // The cache holds the log in 64-character pieces: search it with the
  // breaks between pieces taken out.
  bool logged(const std::string &text) {
    std::string joined;
    for (char ch : log_cache())
      if (ch != '\n') joined += ch;
    return joined.find(text) != std::string::npos;
  }

  bool data_file(const std::string &name) {
    return std::filesystem::exists(fs_path(std::string(FTS_DATA_ROOT) + "/" + name));
  }

  void create(const char *sdid, const char *spid, const char *cert = kCert1) {
    JsonPtr c = create_content(sdid, spid, cert);
    ASSERT_EQ(otrp_create_sd(c.get()), 0) << log_cache();
  }

  void install_ta(const char *taid, const char *sdid, const char *spid) {
    const uint8_t image[] = {1, 2, 3, 4};
    ASSERT_EQ(dm_install_ta(image, sizeof image, taid, 1, sdid, spid, kTam), 0);
  }
};

TEST_F(SdOps, ExistenceCheckNeedsBothNamesUnderTheCurrentTam) {
  create("sd1", "sp1");
  struct Case {
    const char *what;
    JsonPtr content;
    const char *tamid;
    int want;
  };
  Case cases[] = {
      {"existing SD", make("{s:s, s:s}", "sdid", "sd1", "spid", "sp1"), kTam, 0},
      {"other SD name", make("{s:s, s:s}", "sdid", "sd2", "spid", "sp1"), kTam, 1},
      {"other SP", make("{s:s, s:s}", "sdid", "sd1", "spid", "sp2"), kTam, 1},
      {"no spid", make("{s:s}", "sdid", "sd1"), kTam, 1},
      {"no sdid", make("{s:s}", "spid", "sp1"), kTam, 1},
      {"spid not a string", make("{s:s, s:i}", "sdid", "sd1", "spid", 1), kTam, 1},
      {"sdid holding a NUL", make("{s:s#, s:s}", "sdid", "sd1\0x", 5, "spid", "sp1"), kTam, 1},
      {"another TAM current", make("{s:s, s:s}", "sdid", "sd1", "spid", "sp1"), kOtherTam, 1},
      {"no current TAM", make("{s:s, s:s}", "sdid", "sd1", "spid", "sp1"), nullptr, 1},
  };
  for (Case &c : cases) {
    otrp_set_tamid(c.tamid ? my_strdup(c.tamid) : nullptr);
    EXPECT_EQ(otrp_verify_sd_not_exist(c.content.get()), c.want) << c.what;
  }
}

TEST_F(SdOps, FirstSdOfAnSpMakesItsAikAndLaterOnesReuseIt) {
  create("sd1", "sp1");
  EXPECT_EQ(sd_names("sp1"), std::vector<std::string>{"sd1"});
  EXPECT_EQ(cert_names("sd1", "sp1"), std::vector<std::string>{pem_name(kCert1)});
  EXPECT_EQ(dm_is_spcert_exist(pem_name(kCert1).c_str(), "sd1", "sp1", kTam), 1);

  // The private half as PEM text followed by exactly one NUL.
  const std::string aik = aik_bytes("sp1");
  ASSERT_FALSE(aik.empty());
  EXPECT_EQ(aik.find("-----BEGIN RSA PRIVATE KEY-----"), 0u);
  EXPECT_EQ(aik.back(), '\0');
  EXPECT_EQ(std::strlen(aik.c_str()) + 1, aik.size());
  EXPECT_EQ(std::string(aik.c_str()).substr(aik.size() - 1 - 30), "-----END RSA PRIVATE KEY-----\n");

  JsonPtr query = make("{s:s}", "spid", "sp1");
  TzPtr<char> pub1(otrp_get_teeaik(query.get()));
  ASSERT_NE(pub1, nullptr);
  EXPECT_EQ(std::string(pub1.get()).find("-----BEGIN PUBLIC KEY-----"), 0u);

  create("sd2", "sp1", kCert2);
  EXPECT_EQ(aik_bytes("sp1"), aik);
  TzPtr<char> pub2(otrp_get_teeaik(query.get()));
  ASSERT_NE(pub2, nullptr);
  EXPECT_STREQ(pub1.get(), pub2.get());
  EXPECT_EQ(sd_names("sp1"), (std::vector<std::string>{"sd1", "sd2"}));

  // A second SP gets a key of its own.
  create("sd3", "sp2");
  JsonPtr query2 = make("{s:s}", "spid", "sp2");
  TzPtr<char> pub3(otrp_get_teeaik(query2.get()));
  ASSERT_NE(pub3, nullptr);
  EXPECT_STRNE(pub1.get(), pub3.get());
}

TEST_F(SdOps, CreateFailuresKeepWhatWasRecorded) {
  create("sd1", "sp1");
  // The same SD with the certificate it already holds: refused at the certificate step.
  JsonPtr again = create_content("sd1", "sp1");
  EXPECT_EQ(otrp_create_sd(again.get()), 5);
  EXPECT_TRUE(logged("otrp_create_sd:")) << log_cache();
  EXPECT_TRUE(logged("add spcert to sd fail"));
  EXPECT_EQ(sd_names("sp1"), std::vector<std::string>{"sd1"});
  EXPECT_EQ(cert_names("sd1", "sp1").size(), 1u);

  // Missing members: nothing recorded.
  tz_clear_log_cache();
  JsonPtr no_spid = make("{s:s, s:s}", "sdid", "sdx", "spcert", kCert1);
  EXPECT_EQ(otrp_create_sd(no_spid.get()), 5);
  EXPECT_TRUE(logged("create sd fail, sd = sdx, spid = NULL")) << log_cache();

  // An identifier holding a NUL names nothing.
  JsonPtr nul = make("{s:s#, s:s, s:s}", "sdid", "sd1\0x", 5, "spid", "sp1", "spcert", kCert2);
  EXPECT_EQ(otrp_create_sd(nul.get()), 5);
  EXPECT_EQ(cert_names("sd1", "sp1").size(), 1u);

  // Without a certificate the SD stays recorded.
  JsonPtr no_cert = make("{s:s, s:s}", "sdid", "sd2", "spid", "sp1");
  EXPECT_EQ(otrp_create_sd(no_cert.get()), 5);
  EXPECT_EQ(sd_names("sp1"), (std::vector<std::string>{"sd1", "sd2"}));
  EXPECT_TRUE(cert_names("sd2", "sp1").empty());

  // Without a current TAM nothing can be recorded.
  otrp_set_tamid(nullptr);
  JsonPtr c = create_content("sd9", "sp9");
  EXPECT_EQ(otrp_create_sd(c.get()), 5);
  EXPECT_EQ(dm_get_tam_list()->next, nullptr);
}

TEST_F(SdOps, AikThatCannotBeStoredGivesSevenAndKeepsSdAndCertificate) {
  // A directory where the AIK file would go makes its write fail.
  std::filesystem::create_directories(fs_path(std::string(FTS_DATA_ROOT) + "/spx"));
  JsonPtr c = create_content("sd1", "spx");
  EXPECT_EQ(otrp_create_sd(c.get()), 7);
  EXPECT_TRUE(logged("create aik faild, spid = spx")) << log_cache();
  EXPECT_EQ(sd_names("spx"), std::vector<std::string>{"sd1"});
  EXPECT_EQ(cert_names("sd1", "spx"), std::vector<std::string>{pem_name(kCert1)});
  // The directory holds the AIK's name: no AIK, and nothing a key may be
  // written over either, so the answer is "cannot tell" (-1), never 1.
  EXPECT_EQ(dm_is_aik_exist("spx", kTam), -1);
  JsonPtr q = make("{s:s}", "spid", "spx");
  EXPECT_EQ(TzPtr<char>(otrp_get_teeaik(q.get())), nullptr);
}

TEST_F(SdOps, UpdateRequiresItsMembers) {
  create("sd1", "sp1");
  struct Case {
    const char *what;
    JsonPtr content;
  };
  Case cases[] = {
      {"no tsmid", make("{s:s, s:s, s:{}}", "spid", "sp1", "sdid", "sd1", "changes")},
      {"no spid", make("{s:s, s:s, s:{}}", "tsmid", kTam, "sdid", "sd1", "changes")},
      {"no sdid", make("{s:s, s:s, s:{}}", "tsmid", kTam, "spid", "sp1", "changes")},
      {"no changes", make("{s:s, s:s, s:s}", "tsmid", kTam, "spid", "sp1", "sdid", "sd1")},
      {"sdid not a string",
       make("{s:s, s:s, s:i, s:{}}", "tsmid", kTam, "spid", "sp1", "sdid", 3, "changes")},
  };
  for (Case &c : cases) EXPECT_EQ(otrp_update_sd(c.content.get()), 7) << c.what;
  EXPECT_EQ(sd_names("sp1"), std::vector<std::string>{"sd1"});
}

TEST_F(SdOps, ChangesThatAreNotAnObjectAskForNothing) {
  create("sd1", "sp1");
  const char *const values[] = {R"("newsdid")", R"(["newsdid", "x"])", "3", "null", "true"};
  for (const char *v : values) {
    SCOPED_TRACE(v);
    json_error_t err;
    JsonPtr changes(json_loads(v, JSON_DECODE_ANY, &err));
    ASSERT_TRUE(changes);
    JsonPtr content = make("{s:s, s:s, s:s, s:O}", "tsmid", kTam, "spid", "sp1", "sdid", "sd1",
                           "changes", changes.get());
    EXPECT_EQ(otrp_update_sd(content.get()), 0);
    EXPECT_EQ(sd_names("sp1"), std::vector<std::string>{"sd1"});
  }
}

TEST_F(SdOps, UpdateAppliesRenameAddAndRemoveInOrderOnTheNewName) {
  create("sd1", "sp1");
  const std::string der("\x30\x82\x01\x0a\x00\xff binary cert", 18);
  JsonPtr empty = make("{s:s, s:s, s:s, s:{}}", "tsmid", kTam, "spid", "sp1", "sdid", "sd1", "changes");
  EXPECT_EQ(otrp_update_sd(empty.get()), 0);
  EXPECT_EQ(sd_names("sp1"), std::vector<std::string>{"sd1"});

  JsonPtr all = make("{s:s, s:s, s:s, s:{s:s, s:s, s:s}}", "tsmid", kTam, "spid", "sp1", "sdid", "sd1",
                     "changes", "newsdid", "sd1-renamed", "spcert", b64u(der).c_str(),
                     "deloldspcert", pem_name(kCert1).c_str());
  EXPECT_EQ(otrp_update_sd(all.get()), 0) << log_cache();
  EXPECT_EQ(sd_names("sp1"), std::vector<std::string>{"sd1-renamed"});
  // The decoded bytes are stored as they are, named by their own hash.
  EXPECT_EQ(cert_names("sd1-renamed", "sp1"), std::vector<std::string>{hash_name(der.data(), der.size())});
  EXPECT_FALSE(data_file(pem_name(kCert1)));
  EXPECT_TRUE(data_file(hash_name(der.data(), der.size())));
}

TEST_F(SdOps, UpdateFailuresKeepEarlierChanges) {
  create("sd1", "sp1");
  create("sd2", "sp1", kCert2);
  struct Case {
    const char *what;
    JsonPtr changes;
    const char *log;
    std::vector<std::string> sds_after;
  };
  Case cases[] = {
      {"rename onto a sibling", make("{s:s}", "newsdid", "sd2"), "new sd name fail, new sd: sd2, old sd: sd1",
       {"sd1", "sd2"}},
      {"new name not a string", make("{s:i}", "newsdid", 5), "new sd name fail, new sd: NULL, old sd: sd1",
       {"sd1", "sd2"}},
      {"bad base64url after a rename", make("{s:s, s:s}", "newsdid", "sdA", "spcert", "not*base64"),
       "b64 dec fail", {"sdA", "sd2"}},
      {"removing a certificate the SD does not hold",
       make("{s:s}", "deloldspcert", std::string(64, 'a').c_str()), "delte spcert fail", {"sdA", "sd2"}},
      {"spcert not a string", make("{s:i}", "spcert", 1), "b64 dec fail", {"sdA", "sd2"}},
      {"spcert that decodes to nothing", make("{s:s}", "spcert", ""), "b64 dec fail", {"sdA", "sd2"}},
      {"rename after a rename onto the sibling", make("{s:s}", "newsdid", "sd2"),
       "new sd name fail, new sd: sd2, old sd: sdA", {"sdA", "sd2"}},
  };
  const char *sdid = "sd1";
  for (Case &c : cases) {
    tz_clear_log_cache();
    JsonPtr content = make("{s:s, s:s, s:s, s:O}", "tsmid", kTam, "spid", "sp1", "sdid", sdid, "changes",
                           c.changes.get());
    EXPECT_EQ(otrp_update_sd(content.get()), -1) << c.what;
    EXPECT_TRUE(logged(std::string("otrp_update_sd:"))) << c.what << ": " << log_cache();
    EXPECT_TRUE(logged(c.log)) << c.what << ": " << log_cache();
    EXPECT_EQ(sd_names("sp1"), c.sds_after) << c.what;
    if (c.sds_after[0] == "sdA") sdid = "sdA";
  }
  // Nothing was stored for the certificates that failed.
  EXPECT_EQ(cert_names("sdA", "sp1"), std::vector<std::string>{pem_name(kCert1)});
}

TEST_F(SdOps, RenamesThatLeaveNoTwoSiblingsOfOneName) {
  create("sd1", "sp1");
  create("sd2", "sp1", kCert2);
  create("other", "sp2");
  struct Case {
    const char *sdid, *spid, *newsdid;
    std::vector<std::string> sp1_after, sp2_after;
  };
  const Case cases[] = {
      // Its own name: nothing changes.
      {"sd1", "sp1", "sd1", {"sd1", "sd2"}, {"other"}},
      // The name of an SD under another SP is free under this one.
      {"sd1", "sp1", "other", {"other", "sd2"}, {"other"}},
      {"other", "sp2", "sd2", {"other", "sd2"}, {"sd2"}},
  };
  for (const Case &c : cases) {
    JsonPtr content = make("{s:s, s:s, s:s, s:{s:s}}", "tsmid", kTam, "spid", c.spid, "sdid", c.sdid,
                           "changes", "newsdid", c.newsdid);
    EXPECT_EQ(otrp_update_sd(content.get()), 0) << c.newsdid << ": " << log_cache();
    EXPECT_EQ(sd_names("sp1"), c.sp1_after) << c.newsdid;
    EXPECT_EQ(sd_names("sp2"), c.sp2_after) << c.newsdid;
  }
  // Each SD keeps its own certificate under its new name.
  EXPECT_EQ(cert_names("other", "sp1"), std::vector<std::string>{pem_name(kCert1)});
  EXPECT_EQ(cert_names("sd2", "sp2"), std::vector<std::string>{pem_name(kCert1)});
  EXPECT_EQ(cert_names("sd2", "sp1"), std::vector<std::string>{pem_name(kCert2)});
}

TEST_F(SdOps, RemovingACertificateAnotherSdHoldsKeepsItsFile) {
  create("sd1", "sp1");
  create("sd2", "sp1");   // the same certificate: one file for both
  otrp_set_tamid(my_strdup(kOtherTam));
  create("sd9", "sp9");   // and for another TAM's SD too
  const std::string name = pem_name(kCert1);
  struct Case {
    const char *tamid, *spid, *sdid;
    bool file_after;
  };
  const Case cases[] = {
      {kTam, "sp1", "sd1", true},
      {kOtherTam, "sp9", "sd9", true},
      {kTam, "sp1", "sd2", false},
  };
  for (const Case &c : cases) {
    JsonPtr content = make("{s:s, s:s, s:s, s:{s:s}}", "tsmid", c.tamid, "spid", c.spid, "sdid", c.sdid,
                           "changes", "deloldspcert", name.c_str());
    EXPECT_EQ(otrp_update_sd(content.get()), 0) << c.sdid << ": " << log_cache();
    EXPECT_TRUE(cert_names(c.sdid, c.spid, c.tamid).empty()) << c.sdid;
    EXPECT_EQ(data_file(name), c.file_after) << c.sdid;
  }
  // Removing it again from an SD that no longer holds it fails.
  JsonPtr again = make("{s:s, s:s, s:s, s:{s:s}}", "tsmid", kTam, "spid", "sp1", "sdid", "sd1", "changes",
                       "deloldspcert", name.c_str());
  EXPECT_EQ(otrp_update_sd(again.get()), -1);
  EXPECT_TRUE(logged("delte spcert fail"));
}

TEST_F(SdOps, UpdateUnderAnotherTamsIdentifierFindsNothing) {
  create("sd1", "sp1");
  JsonPtr c = make("{s:s, s:s, s:s, s:{s:s}}", "tsmid", kOtherTam, "spid", "sp1", "sdid", "sd1", "changes",
                   "newsdid", "x");
  EXPECT_EQ(otrp_update_sd(c.get()), -1);
  EXPECT_EQ(sd_names("sp1"), std::vector<std::string>{"sd1"});
}

TEST_F(SdOps, DeleteRequiresItsMembers) {
  create("sd1", "sp1");
  JsonPtr no_flag = make("{s:s, s:s}", "tsmid", kTam, "sdid", "sd1");
  JsonPtr no_sdid = make("{s:s, s:b}", "tsmid", kTam, "deletetas", 1);
  JsonPtr no_tsmid = make("{s:s, s:b}", "sdid", "sd1", "deletetas", 1);
  EXPECT_EQ(otrp_delete_sd(no_flag.get()), 7);
  EXPECT_EQ(otrp_delete_sd(no_sdid.get()), 7);
  EXPECT_EQ(otrp_delete_sd(no_tsmid.get()), 7);
  EXPECT_EQ(sd_names("sp1"), std::vector<std::string>{"sd1"});
}

TEST_F(SdOps, DeleteTasFlagDecidesAboutSdsThatHoldTas) {
  create("sd1", "sp1");
  create("sd2", "sp1", kCert2);
  install_ta("ta1", "sd1", "sp1");
  struct Case {
    const char *what;
    const char *sdid;
    const char *flag;   // JSON text of "deletetas"
    int want;
    std::vector<std::string> sds_after;
  };
  const Case cases[] = {
      {"false on an SD with a TA", "sd1", "false", 15, {"sd1", "sd2"}},
      {"a number on an SD with a TA", "sd1", "1", 15, {"sd1", "sd2"}},
      {"null on an empty SD", "sd2", "null", 0, {"sd1"}},
      {"true on an SD with a TA", "sd1", "true", 0, {}},
      {"an SD that is gone", "sd1", "true", 5, {}},
  };
  for (const Case &c : cases) {
    tz_clear_log_cache();
    JsonPtr content = make("{s:s, s:s, s:o}", "tsmid", kTam, "sdid", c.sdid, "deletetas",
                           json_loads(c.flag, JSON_DECODE_ANY, nullptr));
    EXPECT_EQ(otrp_delete_sd(content.get()), c.want) << c.what << ": " << log_cache();
    EXPECT_EQ(sd_names("sp1"), c.sds_after) << c.what;
    if (c.want == 15) {
      EXPECT_TRUE(data_file("ta1")) << c.what;
      EXPECT_TRUE(logged("sd sd1 is not empty")) << c.what;
    }
    if (c.want == 5) {
      EXPECT_TRUE(logged("delete sd sd1 fail")) << c.what;
    }
  }
  EXPECT_FALSE(data_file("ta1"));
  // The SP and its AIK stay without SDs.
  EXPECT_EQ(sp_names(), std::vector<std::string>{"sp1"});
  EXPECT_EQ(dm_is_aik_exist("sp1", kTam), 1);
  // Certificate files stay with the database's delete.
  EXPECT_TRUE(data_file(pem_name(kCert1)));
}

TEST_F(SdOps, DeleteFindsAnSdUnderALaterSpAndKeepsTheSpOrder) {
  create("a1", "spA");
  create("b1", "spB", kCert2);
  create("c1", "spC", kCert2);
  create("c2", "spC", kCert1);
  install_ta("tb", "b1", "spB");
  const std::string aik_b = aik_bytes("spB");

  // Under a later SP too an SD that holds a TA is refused without "deletetas" true.
  JsonPtr keep = make("{s:s, s:s, s:b}", "tsmid", kTam, "sdid", "b1", "deletetas", 0);
  EXPECT_EQ(otrp_delete_sd(keep.get()), 15);
  EXPECT_EQ(sd_names("spB"), std::vector<std::string>{"b1"});
  EXPECT_TRUE(data_file("tb"));

  struct Case {
    const char *sdid;
    std::vector<std::string> spa, spb, spc;
  };
  const Case cases[] = {
      {"b1", {"a1"}, {}, {"c1", "c2"}},
      {"c2", {"a1"}, {}, {"c1"}},
      {"c1", {"a1"}, {}, {}},
      {"a1", {}, {}, {}},
  };
  for (const Case &c : cases) {
    JsonPtr content = make("{s:s, s:s, s:b}", "tsmid", kTam, "sdid", c.sdid, "deletetas", 1);
    EXPECT_EQ(otrp_delete_sd(content.get()), 0) << c.sdid << ": " << log_cache();
    EXPECT_EQ(sp_names(), (std::vector<std::string>{"spA", "spB", "spC"})) << c.sdid;
    EXPECT_EQ(sd_names("spA"), c.spa) << c.sdid;
    EXPECT_EQ(sd_names("spB"), c.spb) << c.sdid;
    EXPECT_EQ(sd_names("spC"), c.spc) << c.sdid;
    tam_record *tam = dm_search_tam(kTam);
    ASSERT_NE(tam, nullptr);
    EXPECT_EQ(tam->sp_count, 3);
    int n = 0;
    for (sp_record *sp = tam->sp_list; sp; sp = sp->next) ++n;
    EXPECT_EQ(n, 3) << c.sdid;
  }
  EXPECT_FALSE(data_file("tb"));
  EXPECT_EQ(aik_bytes("spB"), aik_b);
}

TEST_F(SdOps, DeleteFindsTheFirstSdOfThatNameInSpOrderAndOnlyUnderItsTam) {
  create("same", "sp1");
  create("same", "sp2", kCert2);
  otrp_set_tamid(my_strdup(kOtherTam));
  create("theirs", "sp9");
  JsonPtr wrong_tam = make("{s:s, s:s, s:b}", "tsmid", kTam, "sdid", "theirs", "deletetas", 1);
  EXPECT_EQ(otrp_delete_sd(wrong_tam.get()), 5);
  EXPECT_EQ(sd_names("sp9", kOtherTam), std::vector<std::string>{"theirs"});

  JsonPtr first = make("{s:s, s:s, s:b}", "tsmid", kTam, "sdid", "same", "deletetas", 1);
  EXPECT_EQ(otrp_delete_sd(first.get()), 0);
  EXPECT_TRUE(sd_names("sp1").empty());
  EXPECT_EQ(sd_names("sp2"), std::vector<std::string>{"same"});
}

TEST_F(SdOps, Queries) {
  JsonPtr c = make("{s:s, s:s}", "sdid", "sd1", "spid", "nobody");
  EXPECT_STREQ(otrp_get_sdid(c.get()), "sd1");
  JsonPtr n = make("{s:i}", "sdid", 1);
  EXPECT_EQ(otrp_get_sdid(n.get()), nullptr);
  EXPECT_EQ(TzPtr<char>(otrp_get_teeaik(c.get())), nullptr);
  JsonPtr none = make("{}");
  EXPECT_EQ(TzPtr<char>(otrp_get_teeaik(none.get())), nullptr);
}

}  // namespace
