// TA and SP identifiers come from a TAM and name files: the ones that would
// reach another file than their entry's own are refused, and no file changes.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "store/km.h"
#include "store_test_util.h"

using namespace store_test;

namespace {

const uint8_t kImage[] = "TA image from a TAM";
const uint8_t kKey[] = "-----BEGIN RSA PRIVATE KEY-----";

TEST(FileIdCheck, RefusesNamesThatReachOtherFiles) {
  const std::string hex64 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  const char *refused[] = {
      "", "/", "a/b", "../x", "/etc", ".", "..", "x_pd", "_pd", "sd_data_base",
      "sd_data_base.unloaded", "sd_data_base.tmp", ".sd_data_base.fts-new", ".nonce.fts-new",
      ".taid_0.fts-test", ".fts-test", "nonce", "tee_session_key", "basetime", "fid",
      "project", "fts_test", "tee_priv_key", "test_tee_priv_key", "tee_crt", "test_tee_crt",
      "Orvane TAM CA1", "Orvane TAM Prod CA1", hex64.c_str(),
  };
  for (const char *id : refused) EXPECT_NE(db_file_id_problem(id), nullptr) << "'" << id << "'";
  EXPECT_NE(db_file_id_problem(nullptr), nullptr);
  EXPECT_NE(db_file_id_problem(std::string(48, 'a').c_str()), nullptr);

  const std::string hex47 = hex64.substr(0, 47), upper64(64, 'A'), ok47(47, 'a');
  const char *accepted[] = {
      "ta_0000", "spid_00", "a", "...", "x.pd", "_pdx", "nonce2", "fid_x", "sd_data",
      "tee_crt2", "x.fts-new", "x.fts-test", ".x.fts-tests", ".hidden", hex47.c_str(), ok47.c_str(), "com.example.ta",
  };
  for (const char *id : accepted) EXPECT_EQ(db_file_id_problem(id), nullptr) << "'" << id << "'";
  // 64 characters never fit a name field: certificate-like names are refused
  // whatever their letters.
  EXPECT_NE(db_file_id_problem(upper64.c_str()), nullptr);
}

class RefusedIdTest : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    ASSERT_EQ(dm_creatSD("sd", "sp", "tam"), 0);
    ASSERT_EQ(dm_update_data_base(), 0);
    const uint8_t nonce[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    ASSERT_EQ(km_save_nonce(nonce, 64), 0);
    db_raw_ = raw("sd_data_base");
    db_plain_ = plain("sd_data_base");
    nonce_raw_ = raw("nonce");
    tree_ = tree();
  }
  // No file changed, no record appeared.
  void expect_untouched() {
    EXPECT_EQ(raw("sd_data_base"), db_raw_);
    EXPECT_EQ(raw("nonce"), nonce_raw_);
    EXPECT_EQ(tree(), tree_);
  }
  std::string db_raw_, db_plain_, nonce_raw_, tree_;
};

TEST_F(RefusedIdTest, TaIdentifierNonceChangesNoFile) {
  tz_clear_log_cache();
  EXPECT_EQ(dm_install_ta(kImage, sizeof kImage, "nonce", 1, "sd", "sp", "tam"), -1);
  EXPECT_EQ(dm_install_ta_personal_data(kImage, sizeof kImage, "nonce", 1, "sd", "sp", "tam"), -1);
  EXPECT_EQ(dm_delete_ta("nonce", "sd", "sp", "tam"), -1);
  delete_ta_file("nonce");
  expect_untouched();
  EXPECT_NE(log_cache().find("identifier nonce refused"), std::string::npos) << log_cache();
  ASSERT_EQ(dm_update_data_base(), 0);
  EXPECT_EQ(plain("sd_data_base").find("nonce"), std::string::npos);
}

TEST_F(RefusedIdTest, TaIdentifierWithAPathChangesNoFile) {
  const std::string outside = fs_path("/data/vendor/x");
  EXPECT_EQ(dm_install_ta(kImage, sizeof kImage, "../x", 1, "sd", "sp", "tam"), -1);
  EXPECT_EQ(dm_install_ta_personal_data(kImage, sizeof kImage, "../x", 1, "sd", "sp", "tam"), -1);
  EXPECT_EQ(dm_install_ta(kImage, sizeof kImage, "../otrp/sd_data_base", 1, "sd", "sp", "tam"), -1);
  expect_untouched();
  EXPECT_EQ(read_file(outside), "");
  FILE *f = fopen(outside.c_str(), "rb");
  EXPECT_EQ(f, nullptr);
  if (f) fclose(f);
}

TEST_F(RefusedIdTest, SpIdentifierSdDataBaseChangesNoFile) {
  EXPECT_EQ(dm_creatSD("sd2", "sd_data_base", "tam"), -1);
  EXPECT_EQ(dm_creatSD("sd2", "sd_data_base", "tam_new"), -1);
  EXPECT_EQ(dm_add_pri_aik(kKey, sizeof kKey, "sd_data_base", "tam"), -1);
  EXPECT_EQ(dm_new_spid("sp", "sd_data_base", "tam"), -1);
  EXPECT_EQ(dm_new_spid("sp", "nonce", "tam"), -1);
  expect_untouched();
  EXPECT_EQ(dm_search_tam("tam_new"), nullptr);
  // The saved image is the one from before.
  ASSERT_EQ(dm_update_data_base(), 0);
  EXPECT_EQ(plain("sd_data_base"), db_plain_);
}

TEST_F(RefusedIdTest, IdentifiersMayNotTakeOverAnotherEntrysFile) {
  ASSERT_EQ(dm_add_pri_aik(kKey, sizeof kKey, "sp", "tam"), 0);
  const std::string aik = raw("sp");
  ASSERT_EQ(dm_install_ta(kImage, sizeof kImage, "ta", 1, "sd", "sp", "tam"), 0);
  const std::string ta = raw("ta");
  tree_ = tree();

  // A TA named like an SP (its AIK file), or like a TA of another SD or TAM.
  ASSERT_EQ(dm_creatSD("sd_b", "sp_b", "tam_b"), 0);
  tree_ = tree();
  EXPECT_EQ(dm_install_ta(kImage, 5, "sp", 1, "sd_b", "sp_b", "tam_b"), -1);
  EXPECT_EQ(dm_install_ta(kImage, 5, "ta", 1, "sd_b", "sp_b", "tam_b"), -1);
  EXPECT_EQ(dm_install_ta_personal_data(kImage, 5, "ta", 1, "sd_b", "sp_b", "tam_b"), -1);
  // An SP of another TAM named like the first SP or like a TA: its AIK would
  // replace their file.
  EXPECT_EQ(dm_creatSD("sd_c", "sp", "tam_b"), -1);
  EXPECT_EQ(dm_creatSD("sd_c", "ta", "tam_b"), -1);
  EXPECT_EQ(dm_new_spid("sp_b", "ta", "tam_b"), -1);
  EXPECT_EQ(tree(), tree_);
  EXPECT_EQ(raw("sp"), aik);
  EXPECT_EQ(raw("ta"), ta);

  // The TA's own SD may update it.
  EXPECT_EQ(dm_install_ta(kImage, 5, "ta", 2, "sd", "sp", "tam"), 0);
  EXPECT_EQ(plain("ta"), "TA im");
}

}  // namespace

namespace {

// What the clash checks must still let through: entries that share a name
// but no file.
TEST_F(RefusedIdTest, EntriesSharingNoFileAreAccepted) {
  struct Step {
    const char *what;
    std::function<int()> op;
  };
  const Step steps[] = {
      {"second SD of the SP", [] { return dm_creatSD("sd2", "sp", "tam"); }},
      {"AIK of the SP", [] { return dm_add_pri_aik(kKey, sizeof kKey, "sp", "tam"); }},
      {"AIK stored again", [] { return dm_add_pri_aik(kKey, sizeof kKey, "sp", "tam"); }},
      {"SD of the SP again", [] { return dm_creatSD("sd", "sp", "tam"); }},
      {"TA", [] { return dm_install_ta(kImage, 5, "ta", 1, "sd", "sp", "tam"); }},
      {"TA update in its SD", [] { return dm_install_ta(kImage, 7, "ta", 2, "sd", "sp", "tam"); }},
      {"TA recorded again", [] { return dm_install_ta_personal_data(kImage, 1, "ta", 3, "sd", "sp", "tam"); }},
      {"TA named like an SD and a TAM", [] { return dm_install_ta(kImage, 5, "sd2", 1, "sd", "sp", "tam"); }},
      {"TA named like a TAM", [] { return dm_install_ta(kImage, 5, "tam", 1, "sd", "sp", "tam"); }},
      {"same SD name under another SP", [] { return dm_creatSD("sd", "sp_b", "tam"); }},
      {"SP named like an SD", [] { return dm_creatSD("sd_c", "sd", "tam_b"); }},
      {"TA moved after its removal", [] {
         if (dm_delete_ta("ta", "sd", "sp", "tam") != 0) return -1;
         return dm_install_ta(kImage, 5, "ta", 1, "sd2", "sp", "tam");
       }},
      {"SP name free again after its last SD", [] {
         if (dm_delete_sd("sd", "sp_b", "tam", 1) != 0) return -1;
         return dm_creatSD("sd", "sp_b", "tam_b");
       }},
  };
  for (const Step &s : steps) EXPECT_EQ(s.op(), 0) << s.what;
  EXPECT_EQ(tree(),
            "T tam #1\n"
            " S sp aik=sp #2\n"
            "  D sd #0/2\n"
            "   A sd2 v1\n"
            "   A tam v1\n"
            "  D sd2 #0/1\n"
            "   A ta v1\n"
            "T tam_b #2\n"
            " S sd aik= #1\n"
            "  D sd_c #0/0\n"
            " S sp_b aik= #1\n"
            "  D sd #0/0\n");
  EXPECT_EQ(plain("ta"), "TA im");
  EXPECT_EQ(plain("sp"), std::string(reinterpret_cast<const char *>(kKey), sizeof kKey));
}

// A TA of another SD of the same SP names the same binary file: refused, and
// neither file nor record changes.
TEST_F(RefusedIdTest, TaOfAnotherSdOfTheSameSpIsRefused) {
  ASSERT_EQ(dm_creatSD("sd2", "sp", "tam"), 0);
  ASSERT_EQ(dm_install_ta(kImage, 5, "ta", 1, "sd", "sp", "tam"), 0);
  const std::string before = tree();
  const std::string ta = raw("ta");
  tz_clear_log_cache();
  EXPECT_EQ(dm_install_ta(kImage, 9, "ta", 1, "sd2", "sp", "tam"), -1);
  EXPECT_EQ(dm_install_ta_personal_data(kImage, 9, "ta", 1, "sd2", "sp", "tam"), -1);
  EXPECT_NE(log_cache().find("dm_install_ta:"), std::string::npos);
  EXPECT_NE(log_cache().find("ta ta names a file of another entry"), std::string::npos) << log_cache();
  EXPECT_EQ(tree(), before);
  EXPECT_EQ(raw("ta"), ta);
}

}  // namespace
