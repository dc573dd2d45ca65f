// Operations on single database entries and the files they own: lookups,
// creation, renames, AIKs, SP certificates, TAs and the two forms of SD removal.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "host/fault_state.h"
#include "host/faults.h"
#include "platform/sfs.h"
#include "platform/tz_log.h"
#include "store_test_util.h"

using namespace store_test;

namespace {

const uint8_t kImage1[] = "first image";
const uint8_t kImage2[] = "second, longer image";
const uint8_t kKey[] = "-----BEGIN RSA PRIVATE KEY-----";

class DbOpsTest : public StoreFixture {};

TEST_F(DbOpsTest, PathLookupsFollowTamSpSd) {
  ASSERT_EQ(dm_creatSD("sd_000", "spid_00", "tamid_0"), 0);
  ASSERT_EQ(dm_creatSD("sd_010", "spid_01", "tamid_0"), 0);
  struct Case {
    const char *sdid, *spid, *tamid;
    int sd, sp;
  } cases[] = {
      {"sd_000", "spid_00", "tamid_0", 1, 1},  {"sd_000", "spid_01", "tamid_0", 0, 1},
      {"sd_000", "spid_00", "tamid_n", 0, 0},  {"sd_00n", "spid_00", "tamid_0", 0, 1},
      {"sd_010", "spid_01", "tamid_0", 1, 1},  {"sd_000", "spid_0n", "tamid_0", 0, 0},
      {nullptr, "spid_00", "tamid_0", 0, 1},   {"sd_000", nullptr, "tamid_0", 0, 0},
      {"sd_000", "spid_00", nullptr, 0, 0},    {"sd_00", "spid_00", "tamid_0", 0, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.sdid ? c.sdid : "null") + "/" + (c.spid ? c.spid : "null") + "/" +
                 (c.tamid ? c.tamid : "null"));
    EXPECT_EQ(dm_is_sd_exist(c.sdid, c.spid, c.tamid), c.sd);
    EXPECT_EQ(dm_is_sp_exist(c.spid, c.tamid), c.sp);
  }
  EXPECT_NE(dm_search_tam("tamid_0"), nullptr);
  EXPECT_EQ(dm_search_tam("tamid_"), nullptr);
  EXPECT_EQ(dm_search_tam(nullptr), nullptr);
}

TEST_F(DbOpsTest, CreatSdCreatesWhatIsMissingAndAcceptsAnExistingSd) {
  ASSERT_EQ(dm_creatSD("d1", "s1", "t1"), 0);
  ASSERT_EQ(dm_creatSD("d2", "s1", "t1"), 0);
  ASSERT_EQ(dm_creatSD("d1", "s2", "t1"), 0);
  ASSERT_EQ(dm_creatSD("d1", "s1", "t1"), 0);
  ASSERT_EQ(dm_creatSD("d1", "s1", "t2"), 0);
  EXPECT_EQ(tree(),
            "T t1 #2\n S s1 aik= #2\n  D d1 #0/0\n  D d2 #0/0\n S s2 aik= #1\n  D d1 #0/0\n"
            "T t2 #1\n S s1 aik= #1\n  D d1 #0/0\n");
  EXPECT_EQ(dm_creatSD(nullptr, "s", "t"), -1);
  EXPECT_EQ(dm_creatSD("d", nullptr, "t"), -1);
  EXPECT_EQ(dm_creatSD("d", "s", nullptr), -1);
}

TEST_F(DbOpsTest, CreatSdAllocationFailureKeepsWhatWasCreated) {
  struct Case {
    long nth;
    const char *who;
    const char *left;
  } cases[] = {
      {1, "db_creat_tam:", ""},
      {2, "db_creat_sp:", "T t #0\n"},
      {3, "db_creat_sd:", "T t #1\n S s aik= #0\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.who);
    dm_data_base_deinit();
    tz_clear_log_cache();
    host_fault_alloc_fail_at(c.nth);
    EXPECT_EQ(dm_creatSD("d", "s", "t"), -1);
    host_faults_reset();
    EXPECT_EQ(tree(), c.left);
    std::string log = log_cache();
    EXPECT_NE(log.find(std::string(c.who)), std::string::npos) << log;
    EXPECT_NE(log.find("malloc fialed"), std::string::npos) << log;
  }
}

TEST_F(DbOpsTest, TaExistsOnlyWithRecordAndFile) {
  ASSERT_EQ(dm_creatSD("sd", "sp", "tam"), 0);
  ASSERT_EQ(dm_install_ta(kImage1, sizeof kImage1, "ta", 1, "sd", "sp", "tam"), 0);
  EXPECT_EQ(dm_is_ta_exist("ta", "sd", "sp", "tam"), 1);
  EXPECT_EQ(dm_is_ta_exist("ta", "sd2", "sp", "tam"), 0);
  EXPECT_EQ(dm_is_ta_exist("tb", "sd", "sp", "tam"), 0);
  ASSERT_EQ(fts_rm("ta"), 0);
  tz_clear_log_cache();
  EXPECT_EQ(dm_is_ta_exist("ta", "sd", "sp", "tam"), 0);
  EXPECT_NE(log_cache().find("open file ta failed"), std::string::npos);
  // A file without a record is not a TA of the SD either.
  ASSERT_EQ(put_plain("tc", "x"), 0);
  EXPECT_EQ(dm_is_ta_exist("tc", "sd", "sp", "tam"), 0);
}

TEST_F(DbOpsTest, AikIsStoredUnderTheSpNameAndFetched) {
  ASSERT_EQ(dm_creatSD("sd", "sp", "tam"), 0);
  EXPECT_EQ(dm_is_aik_exist("sp", "tam"), 0);
  uint8_t *buf = reinterpret_cast<uint8_t *>(0x1);
  uint32_t len = 77;
  EXPECT_EQ(dm_get_pri_aik(&buf, &len, "sp", "tam"), -1);
  ASSERT_EQ(dm_add_pri_aik(kKey, sizeof kKey, "sp", "tam"), 0);
  EXPECT_EQ(dm_is_aik_exist("sp", "tam"), 1);
  EXPECT_EQ(dm_is_aik_exist("sp", "tam2"), 0);
  EXPECT_EQ(dm_is_aik_exist("sp2", "tam"), 0);
  EXPECT_EQ(plain("sp"), std::string(reinterpret_cast<const char *>(kKey), sizeof kKey));
  EXPECT_EQ(std::string(dm_search_tam("tam")->sp_list->aik_name), "sp");

  ASSERT_EQ(dm_get_pri_aik(&buf, &len, "sp", "tam"), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), len),
            std::string(reinterpret_cast<const char *>(kKey), sizeof kKey));
  tz_free(buf);

  EXPECT_EQ(dm_add_pri_aik(kKey, sizeof kKey, "spx", "tam"), -1);
  EXPECT_EQ(dm_get_pri_aik(&buf, &len, "spx", "tam"), -1);
  EXPECT_EQ(dm_get_pri_aik(&buf, &len, "sp", "tamx"), -1);

  // The file gone: the fetch fails and names the file.
  ASSERT_EQ(fts_rm("sp"), 0);
  tz_clear_log_cache();
  buf = nullptr;
  EXPECT_EQ(dm_get_pri_aik(&buf, &len, "sp", "tam"), -1);
  EXPECT_EQ(buf, nullptr);
  EXPECT_NE(log_cache().find("read aik file sp failed"), std::string::npos);
  EXPECT_EQ(dm_is_aik_exist("sp", "tam"), 0);
}

TEST_F(DbOpsTest, AikWriteFailureKeepsTheNameSet) {
  ASSERT_EQ(dm_creatSD("sd", "sp", "tam"), 0);
  tz_clear_log_cache();
  host_fault_write_budget(0);
  EXPECT_EQ(dm_add_pri_aik(kKey, sizeof kKey, "sp", "tam"), -1);
  host_faults_reset();
  EXPECT_NE(log_cache().find("dm_add_pri_aik:"), std::string::npos);
  EXPECT_NE(log_cache().find("write file sp failed"), std::string::npos);
  EXPECT_EQ(std::string(dm_search_tam("tam")->sp_list->aik_name), "sp");
  EXPECT_EQ(dm_is_aik_exist("sp", "tam"), 0);
}

TEST_F(DbOpsTest, CertificatesAreSharedByNameBetweenSds) {
  ASSERT_EQ(dm_creatSD("sd1", "sp", "tam"), 0);
  ASSERT_EQ(dm_creatSD("sd2", "sp", "tam"), 0);
  const uint8_t crt[] = "abc";
  // SHA-256 of "abc".
  const std::string name = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  ASSERT_EQ(dm_add_spcert(crt, 3, "sd1", "sp", "tam"), 0);
  EXPECT_EQ(plain(name), "abc");
  tz_clear_log_cache();
  EXPECT_EQ(dm_add_spcert(crt, 3, "sd1", "sp", "tam"), -1);
  EXPECT_NE(log_cache().find("dm_add_spcert:"), std::string::npos);
  EXPECT_NE(log_cache().find("spcert is exist"), std::string::npos);
  ASSERT_EQ(dm_add_spcert(crt, 3, "sd2", "sp", "tam"), 0);
  EXPECT_EQ(std::string(dm_get_spcert("sd1", "sp", "tam")->name), name);
  EXPECT_EQ(std::string(dm_get_spcert("sd2", "sp", "tam")->name), name);
  EXPECT_EQ(dm_is_spcert_exist(name.c_str(), "sd1", "sp", "tam"), 1);
  EXPECT_EQ(dm_is_spcert_exist(name.c_str(), "sd2", "sp", "tam"), 1);
  EXPECT_EQ(dm_add_spcert(crt, 3, "sd3", "sp", "tam"), -1);
  EXPECT_EQ(dm_get_spcert("sd3", "sp", "tam"), nullptr);

  // Removing it from one SD keeps the file the other SD still holds.
  ASSERT_EQ(dm_del_spcert(name.c_str(), "sd1", "sp", "tam"), 0);
  EXPECT_EQ(dm_get_spcert("sd1", "sp", "tam"), nullptr);
  EXPECT_EQ(dm_search_tam("tam")->sp_list->sd_list->spcert_count, 0);
  EXPECT_EQ(dm_is_spcert_exist(name.c_str(), "sd2", "sp", "tam"), 1);
  EXPECT_EQ(plain(name), "abc");
  EXPECT_NE(dm_get_spcert("sd2", "sp", "tam"), nullptr);
  EXPECT_EQ(dm_del_spcert(name.c_str(), "sd1", "sp", "tam"), -1);

  // The saved image holds the name once, for the second SD only.
  ASSERT_EQ(dm_update_data_base(), 0);
  std::string image = plain("sd_data_base");
  size_t at = image.find(name);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(image.find(name, at + 1), std::string::npos);
  EXPECT_EQ(image.substr(at - 56, 56), name48("sd2") + le32(1) + le32(0));

  // The last SD that holds it removes the file.
  ASSERT_EQ(dm_del_spcert(name.c_str(), "sd2", "sp", "tam"), 0);
  EXPECT_FALSE(is_file_exist(name.c_str()));
}

TEST_F(DbOpsTest, CertificateRemovalThatFailsKeepsTheRecord) {
  ASSERT_EQ(dm_creatSD("sd", "sp", "tam"), 0);
  const uint8_t crt[] = "abc";
  const std::string name = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  ASSERT_EQ(dm_add_spcert(crt, 3, "sd", "sp", "tam"), 0);
  ASSERT_EQ(fts_rm(name.c_str()), 0);  // the file is gone already: removal fails
  tz_clear_log_cache();
  EXPECT_EQ(dm_del_spcert(name.c_str(), "sd", "sp", "tam"), -1);
  EXPECT_NE(log_cache().find("rm file " + name + " failed"), std::string::npos);
  EXPECT_NE(dm_get_spcert("sd", "sp", "tam"), nullptr);
  EXPECT_EQ(dm_search_tam("tam")->sp_list->sd_list->spcert_count, 1);
}

TEST_F(DbOpsTest, UpdateReplacesTheImageAndRecordsItsVersion) {
  ASSERT_EQ(dm_creatSD("sd", "sp", "tam"), 0);
  ASSERT_EQ(dm_install_ta(kImage1, sizeof kImage1, "a", 1, "sd", "sp", "tam"), 0);
  ASSERT_EQ(dm_install_ta(kImage2, sizeof kImage2, "a", 2, "sd", "sp", "tam"), 0);
  EXPECT_EQ(tree(), "T tam #1\n S sp aik= #1\n  D sd #0/1\n   A a v2\n");
  EXPECT_EQ(plain("a"), std::string(reinterpret_cast<const char *>(kImage2), sizeof kImage2));
  // An older version is recorded as well: the TAM chose it.
  ASSERT_EQ(dm_install_ta(kImage1, sizeof kImage1, "a", 1, "sd", "sp", "tam"), 0);
  EXPECT_EQ(tree(), "T tam #1\n S sp aik= #1\n  D sd #0/1\n   A a v1\n");
  EXPECT_EQ(plain("a"), std::string(reinterpret_cast<const char *>(kImage1), sizeof kImage1));
  EXPECT_EQ(dm_install_ta(kImage1, sizeof kImage1, "a", 1, "sdx", "sp", "tam"), -1);

  // Recording without an image writes no file and also keeps the first version.
  ASSERT_EQ(dm_install_ta_personal_data(kImage1, sizeof kImage1, "b", 5, "sd", "sp", "tam"), 0);
  ASSERT_EQ(dm_install_ta_personal_data(kImage1, sizeof kImage1, "b", 6, "sd", "sp", "tam"), 0);
  EXPECT_FALSE(raw_exists("b"));
  EXPECT_FALSE(raw_exists("b_pd"));
  EXPECT_EQ(dm_install_ta_personal_data(kImage1, sizeof kImage1, "b", 5, "sd", "spx", "tam"), -1);
  EXPECT_EQ(db_search_ta(dm_search_tam("tam")->sp_list->sd_list, "b")->version, 5);
  ASSERT_EQ(dm_install_ta(kImage1, sizeof kImage1, "b", 9, "sd", "sp", "tam"), 0);
  EXPECT_EQ(tree(), "T tam #1\n S sp aik= #1\n  D sd #0/2\n   A a v1\n   A b v9\n");
  EXPECT_EQ(db_search_ta(nullptr, "b"), nullptr);
}

TEST_F(DbOpsTest, InstallWriteFailureChangesNothing) {
  ASSERT_EQ(dm_creatSD("sd", "sp", "tam"), 0);
  const std::string before = tree();
  tz_clear_log_cache();
  host_fault_write_budget(0);
  EXPECT_EQ(dm_install_ta(kImage1, sizeof kImage1, "a", 1, "sd", "sp", "tam"), -1);
  host_faults_reset();
  EXPECT_EQ(tree(), before);
  EXPECT_NE(log_cache().find("write file a failed"), std::string::npos);
}

TEST_F(DbOpsTest, UpdateWriteFailureKeepsTheBinaryAndTheVersion) {
  ASSERT_EQ(dm_creatSD("sd", "sp", "tam"), 0);
  ASSERT_EQ(dm_install_ta(kImage1, sizeof kImage1, "a", 1, "sd", "sp", "tam"), 0);
  host_fault_write_budget(0);
  EXPECT_EQ(dm_install_ta(kImage2, sizeof kImage2, "a", 2, "sd", "sp", "tam"), -1);
  host_faults_reset();
  EXPECT_EQ(tree(), "T tam #1\n S sp aik= #1\n  D sd #0/1\n   A a v1\n");
  EXPECT_EQ(plain("a"), std::string(reinterpret_cast<const char *>(kImage1), sizeof kImage1));
}

TEST_F(DbOpsTest, DeleteTaRemovesBothFilesAndTheRecord) {
  ASSERT_EQ(dm_creatSD("sd", "sp", "tam"), 0);
  ASSERT_EQ(dm_install_ta(kImage1, sizeof kImage1, "a", 1, "sd", "sp", "tam"), 0);
  ASSERT_EQ(dm_install_ta(kImage1, sizeof kImage1, "b", 1, "sd", "sp", "tam"), 0);
  ASSERT_EQ(put_plain("a_pd", "personal"), 0);
  EXPECT_EQ(dm_delete_ta("a", "sd", "sp2", "tam"), -1);
  EXPECT_EQ(dm_delete_ta("c", "sd", "sp", "tam"), -1);
  EXPECT_TRUE(raw_exists("a"));
  ASSERT_EQ(dm_delete_ta("a", "sd", "sp", "tam"), 0);
  EXPECT_FALSE(raw_exists("a"));
  EXPECT_FALSE(raw_exists("a_pd"));
  EXPECT_TRUE(raw_exists("b"));
  EXPECT_EQ(tree(), "T tam #1\n S sp aik= #1\n  D sd #0/1\n   A b v1\n");
  // Missing files are no obstacle.
  delete_ta_file("never_there");
}

TEST_F(DbOpsTest, DeleteTaThatCannotNameItsFilesKeepsRecordAndFiles) {
  ASSERT_EQ(dm_creatSD("sd", "sp", "tam"), 0);
  ASSERT_EQ(dm_install_ta(kImage1, sizeof kImage1, "a", 1, "sd", "sp", "tam"), 0);
  ASSERT_EQ(put_plain("a_pd", "personal"), 0);
  // Allocation 1: the companion's name; 2: the companion's path; 3: the
  // binary's path (a path takes one allocation, the record left beside the
  // file another).
  for (long nth : {1L, 2L}) {
    SCOPED_TRACE(nth);
    host_fault_alloc_fail_at(nth);
    EXPECT_EQ(dm_delete_ta("a", "sd", "sp", "tam"), -1);
    host_faults_reset();
    EXPECT_EQ(tree(), "T tam #1\n S sp aik= #1\n  D sd #0/1\n   A a v1\n");
    EXPECT_EQ(plain("a"), std::string(reinterpret_cast<const char *>(kImage1), sizeof kImage1));
  }
  // Asked again, the delete completes.
  EXPECT_EQ(dm_delete_ta("a", "sd", "sp", "tam"), 0);
  EXPECT_FALSE(raw_exists("a"));
  EXPECT_FALSE(raw_exists("a_pd"));
}

TEST_F(DbOpsTest, DeleteRemovesTheFilesOnlyOnceTheDatabaseWithoutTheRecordIsSaved) {
  ASSERT_EQ(dm_creatSD("sd", "sp", "tam"), 0);
  ASSERT_EQ(dm_install_ta(kImage1, sizeof kImage1, "a", 1, "sd", "sp", "tam"), 0);
  ASSERT_EQ(put_plain("a_pd", "personal"), 0);
  ASSERT_EQ(dm_update_data_base(), 0);
  // The save of the database without the record fails: record and files stay.
  host_fault_write_budget(0);
  EXPECT_EQ(dm_delete_ta("a", "sd", "sp", "tam"), -1);
  host_faults_reset();
  EXPECT_EQ(tree(), "T tam #1\n S sp aik= #1\n  D sd #0/1\n   A a v1\n");
  EXPECT_EQ(plain("a"), std::string(reinterpret_cast<const char *>(kImage1), sizeof kImage1));
  EXPECT_TRUE(raw_exists("a_pd"));
  // Saved: the file on disk no longer names the TA, and the files are gone.
  ASSERT_EQ(dm_delete_ta("a", "sd", "sp", "tam"), 0);
  EXPECT_FALSE(raw_exists("a"));
  EXPECT_FALSE(raw_exists("a_pd"));
  dm_data_base_deinit();
  ASSERT_EQ(dm_data_base_init(), 0);
  EXPECT_EQ(tree(), "T tam #1\n S sp aik= #1\n  D sd #0/0\n");
}

TEST_F(DbOpsTest, InstallOfANewTaWithoutRoomForItsRecordWritesNoFile) {
  ASSERT_EQ(dm_creatSD("sd", "sp", "tam"), 0);
  host_fault_alloc_fail_at(1);
  EXPECT_EQ(dm_install_ta(kImage1, sizeof kImage1, "a", 1, "sd", "sp", "tam"), -1);
  host_faults_reset();
  EXPECT_FALSE(raw_exists("a"));
  EXPECT_EQ(tree(), "T tam #1\n S sp aik= #1\n  D sd #0/0\n");
}

// Two SPs under "tam": "sp1" with SDs "sd_a" (TA "ta_a") and "sd_b", "sp2"
// with SD "sd_c" (TA "ta_c"); both SPs have an AIK and every TA a "_pd" file.
void build_delete_fixture() {
  ASSERT_EQ(dm_creatSD("sd_a", "sp1", "tam"), 0);
  ASSERT_EQ(dm_creatSD("sd_b", "sp1", "tam"), 0);
  ASSERT_EQ(dm_creatSD("sd_c", "sp2", "tam"), 0);
  ASSERT_EQ(dm_install_ta(kImage1, sizeof kImage1, "ta_a", 1, "sd_a", "sp1", "tam"), 0);
  ASSERT_EQ(dm_install_ta(kImage1, sizeof kImage1, "ta_c", 1, "sd_c", "sp2", "tam"), 0);
  ASSERT_EQ(put_plain("ta_a_pd", "pd"), 0);
  ASSERT_EQ(put_plain("ta_c_pd", "pd"), 0);
  ASSERT_EQ(dm_add_pri_aik(kKey, sizeof kKey, "sp1", "tam"), 0);
  ASSERT_EQ(dm_add_pri_aik(kKey, sizeof kKey, "sp2", "tam"), 0);
}

TEST_F(DbOpsTest, DeleteSdByFlagAndForm) {
  const std::string full =
      "T tam #2\n"
      " S sp1 aik=sp1 #2\n  D sd_a #0/1\n   A ta_a v1\n  D sd_b #0/0\n"
      " S sp2 aik=sp2 #1\n  D sd_c #0/1\n   A ta_c v1\n";
  struct Case {
    const char *name;
    const char *sdid;
    const char *spid;  // null: the form without an SP
    int flag;
    int rc;
    const char *tree_after;
    std::vector<std::string> gone, kept;
  } cases[] = {
      {"flag 0 refuses an SD with TAs", "sd_a", "sp1", 0, -1, nullptr, {}, {"ta_a", "ta_a_pd", "sp1"}},
      {"flag 2 refuses too", "sd_c", "sp2", 2, -1, nullptr, {}, {"ta_c", "sp2"}},
      {"flag 0 on an SD without TAs", "sd_b", "sp1", 0, 0,
       "T tam #2\n S sp1 aik=sp1 #1\n  D sd_a #0/1\n   A ta_a v1\n"
       " S sp2 aik=sp2 #1\n  D sd_c #0/1\n   A ta_c v1\n",
       {},
       {"sp1", "ta_a"}},
      {"flag 1, not the SP's last SD", "sd_a", "sp1", 1, 0,
       "T tam #2\n S sp1 aik=sp1 #1\n  D sd_b #0/0\n S sp2 aik=sp2 #1\n  D sd_c #0/1\n   A ta_c v1\n",
       {"ta_a", "ta_a_pd"},
       {"sp1", "ta_c"}},
      {"flag 1, the SP's last SD takes the SP and its AIK", "sd_c", "sp2", 1, 0,
       "T tam #1\n S sp1 aik=sp1 #2\n  D sd_a #0/1\n   A ta_a v1\n  D sd_b #0/0\n",
       {"ta_c", "ta_c_pd", "sp2"},
       {"sp1", "ta_a"}},
      {"unknown SD", "sd_x", "sp1", 1, -1, nullptr, {}, {}},
      {"SD under another SP", "sd_c", "sp1", 1, -1, nullptr, {}, {"ta_c"}},
      {"no SP: SD in the first SP", "sd_a", nullptr, 1, 0,
       "T tam #2\n S sp1 aik=sp1 #1\n  D sd_b #0/0\n S sp2 aik=sp2 #1\n  D sd_c #0/1\n   A ta_c v1\n",
       {"ta_a", "ta_a_pd"},
       {"sp1"}},
      {"no SP: SD under the second SP", "sd_c", nullptr, 1, -1, nullptr, {}, {"ta_c", "sp2"}},
      {"no SP, flag 0 with TAs", "sd_a", nullptr, 0, -1, nullptr, {}, {"ta_a"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    dm_data_base_deinit();
    build_delete_fixture();
    ASSERT_EQ(tree(), full);
    EXPECT_EQ(dm_delete_sd(c.sdid, c.spid, "tam", c.flag), c.rc);
    EXPECT_EQ(tree(), c.tree_after ? c.tree_after : full);
    for (const std::string &f : c.gone) EXPECT_FALSE(raw_exists(f)) << f;
    for (const std::string &f : c.kept) EXPECT_TRUE(raw_exists(f)) << f;
  }
  EXPECT_EQ(dm_delete_sd("sd_a", nullptr, "tam_x", 1), -1);
  EXPECT_EQ(dm_delete_sd("sd_a", "sp1", nullptr, 1), -1);
}

TEST_F(DbOpsTest, DeleteWithoutSpKeepsAnEmptySpAndItsAik) {
  build_delete_fixture();
  ASSERT_EQ(dm_delete_sd("sd_a", nullptr, "tam", 1), 0);
  ASSERT_EQ(dm_delete_sd("sd_b", nullptr, "tam", 1), 0);
  EXPECT_EQ(tree(), "T tam #2\n S sp1 aik=sp1 #0\n S sp2 aik=sp2 #1\n  D sd_c #0/1\n   A ta_c v1\n");
  EXPECT_TRUE(raw_exists("sp1"));
  EXPECT_EQ(dm_is_aik_exist("sp1", "tam"), 1);
  // The first SP is now empty: the SD of the second SP is still out of reach.
  EXPECT_EQ(dm_delete_sd("sd_c", nullptr, "tam", 1), -1);
}

TEST_F(DbOpsTest, RenamesMayLandOnSiblings) {
  ASSERT_EQ(dm_creatSD("sd_1", "sp", "tam"), 0);
  ASSERT_EQ(dm_creatSD("sd_2", "sp", "tam"), 0);
  ASSERT_EQ(dm_install_ta(kImage1, sizeof kImage1, "ta_2", 1, "sd_2", "sp", "tam"), 0);
  ASSERT_EQ(dm_new_sd_name("sd_2", "sd_1", "sp", "tam"), 0);
  EXPECT_EQ(dm_is_sd_exist("sd_2", "sp", "tam"), 0);
  // Lookups take the first SD of the name, which is not the one holding the TA.
  EXPECT_EQ(dm_is_ta_exist("ta_2", "sd_1", "sp", "tam"), 0);
  EXPECT_EQ(tree(), "T tam #1\n S sp aik= #2\n  D sd_1 #0/0\n  D sd_1 #0/1\n   A ta_2 v1\n");
  EXPECT_EQ(dm_new_sd_name("sd_9", "sd_3", "sp", "tam"), -1);
  EXPECT_EQ(dm_new_sd_name("sd_1", "sd_3", "spx", "tam"), -1);
  EXPECT_EQ(dm_new_sd_name("sd_1", nullptr, "sp", "tam"), -1);

  // An SP renamed keeps its AIK file name.
  ASSERT_EQ(dm_creatSD("sd_x", "sp_b", "tam"), 0);
  ASSERT_EQ(dm_add_pri_aik(kKey, sizeof kKey, "sp_b", "tam"), 0);
  ASSERT_EQ(dm_new_spid("sp_b", "sp", "tam"), 0);
  EXPECT_EQ(dm_is_sp_exist("sp_b", "tam"), 0);
  EXPECT_EQ(std::string(dm_search_tam("tam")->sp_list->next->name), "sp");
  EXPECT_EQ(std::string(dm_search_tam("tam")->sp_list->next->aik_name), "sp_b");
  EXPECT_EQ(dm_new_spid("sp_q", "sp_r", "tam"), -1);
}

TEST_F(DbOpsTest, GetSdidLooksInEverySdOfTheSpUnderEveryTam) {
  tz_clear_log_cache();
  EXPECT_EQ(dm_get_sdid("sp", "ta"), nullptr);
  EXPECT_NE(log_cache().find("dm_get_sdid:"), std::string::npos);
  EXPECT_NE(log_cache().find("enter"), std::string::npos);
  EXPECT_NE(log_cache().find("tam is null"), std::string::npos);

  ASSERT_EQ(dm_creatSD("sd_1", "sp", "tam_1"), 0);
  ASSERT_EQ(dm_creatSD("sd_2", "sp", "tam_1"), 0);
  ASSERT_EQ(dm_install_ta(kImage1, sizeof kImage1, "ta_1", 1, "sd_1", "sp", "tam_1"), 0);
  ASSERT_EQ(dm_install_ta(kImage1, sizeof kImage1, "ta_2", 1, "sd_2", "sp", "tam_1"), 0);
  ASSERT_EQ(dm_creatSD("sd_3", "sp", "tam_2"), 0);
  ASSERT_EQ(dm_install_ta(kImage1, sizeof kImage1, "ta_3", 1, "sd_3", "sp", "tam_2"), 0);
  ASSERT_EQ(dm_creatSD("sd_4", "sp_only2", "tam_2"), 0);
  ASSERT_EQ(dm_install_ta(kImage1, sizeof kImage1, "ta_4", 1, "sd_4", "sp_only2", "tam_2"), 0);

  struct Case {
    const char *spid, *taid, *sdid;  // sdid null: none found
  } cases[] = {
      {"sp", "ta_1", "sd_1"},         {"sp", "ta_2", "sd_2"},   // second SD of its SP
      {"sp", "ta_3", "sd_3"},                                 // the next TAM's SP
      {"sp_only2", "ta_4", "sd_4"},                           // the first TAM lacks the SP
      {"sp_only2", "ta_1", nullptr},                          // another SP's TA
      {"sp", "ta_4", nullptr},
      {"sp", "ta_x", nullptr},        {nullptr, "ta_1", nullptr},
      {"sp", nullptr, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.spid ? c.spid : "null") + "/" + (c.taid ? c.taid : "null"));
    tz_clear_log_cache();
    sd_record *sd = dm_get_sdid(c.spid, c.taid);
    if (c.sdid == nullptr) {
      EXPECT_EQ(sd, nullptr);
    } else {
      ASSERT_NE(sd, nullptr);
      EXPECT_EQ(std::string(sd->name), c.sdid);
    }
    EXPECT_NE(log_cache().find("enter"), std::string::npos);
  }
}

TEST_F(DbOpsTest, IdentifiersThatDoNotFitAreRefused) {
  const std::string ok47(47, 'k'), long48(48, 'l');
  ASSERT_EQ(dm_creatSD(ok47.c_str(), ok47.c_str(), ok47.c_str()), 0);
  const std::string before = tree();
  struct Case {
    const char *what;
    int rc;
  };
  std::vector<Case> cases = {
      {"creat tam", dm_creatSD("d", "s", long48.c_str())},
      {"creat sp", dm_creatSD("d", long48.c_str(), "t")},
      {"creat sd", dm_creatSD(long48.c_str(), "s", "t")},
      {"new sd name", dm_new_sd_name(ok47.c_str(), long48.c_str(), ok47.c_str(), ok47.c_str())},
      {"new spid", dm_new_spid(ok47.c_str(), long48.c_str(), ok47.c_str())},
      {"install", dm_install_ta(kImage1, sizeof kImage1, long48.c_str(), 1, ok47.c_str(),
                                ok47.c_str(), ok47.c_str())},
      {"personal data", dm_install_ta_personal_data(kImage1, sizeof kImage1, long48.c_str(), 1,
                                                    ok47.c_str(), ok47.c_str(), ok47.c_str())},
  };
  for (const Case &c : cases) EXPECT_EQ(c.rc, -1) << c.what;
  EXPECT_EQ(tree(), before);
  EXPECT_FALSE(raw_exists(long48));
  EXPECT_NE(log_cache().find("too long"), std::string::npos);
  EXPECT_EQ(std::string(dm_get_tam_list()->name), ok47);
}

}  // namespace

namespace {

// Every allocation of an operation failed in turn: the failure is logged with
// the operation's message, and the state left is the one the operation gives.
TEST_F(DbOpsTest, AllocationFailuresAreLoggedWithTheirMessages) {
  const uint8_t crt[] = "abc";
  const std::string crt_name = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  struct Case {
    const char *what;
    std::function<void()> setup;
    std::function<int()> op;
    std::vector<std::string> messages;  // each seen at some failing allocation
    std::function<void()> check;        // the state after the first message's failure
  };
  auto sd = [] { ASSERT_EQ(dm_creatSD("sd", "sp", "tam"), 0); };
  const Case cases[] = {
      {"certificate record", sd,
       [&] { return dm_add_spcert(crt, 3, "sd", "sp", "tam"); },
       {"[ERR]db_creat_spcert:", "malloc fialed"},
       [&] {
         EXPECT_EQ(plain(crt_name), "abc");  // the file written stays
         EXPECT_EQ(dm_get_spcert("sd", "sp", "tam"), nullptr);
       }},
      {"TA record", sd,
       [] { return dm_install_ta(kImage1, sizeof kImage1, "a", 1, "sd", "sp", "tam"); },
       {"[ERR]db_creat_ta:", "malloc fialed"},
       [this] {
         EXPECT_FALSE(raw_exists("a"));  // no file is written without its record
         EXPECT_EQ(tree(), "T tam #1\n S sp aik= #1\n  D sd #0/0\n");
       }},
      {"TA record without image", sd,
       [] { return dm_install_ta_personal_data(nullptr, 0, "a", 1, "sd", "sp", "tam"); },
       {"[ERR]db_creat_ta:", "malloc fialed"},
       [] { EXPECT_EQ(tree(), "T tam #1\n S sp aik= #1\n  D sd #0/0\n"); }},
      {"AIK buffer",
       [&] {
         sd();
         ASSERT_EQ(dm_add_pri_aik(kKey, sizeof kKey, "sp", "tam"), 0);
       },
       [] {
         uint8_t *buf = nullptr;
         uint32_t len = 0;
         int rc = dm_get_pri_aik(&buf, &len, "sp", "tam");
         if (rc == 0) {
           tz_free(buf);
         } else {
           EXPECT_EQ(buf, nullptr);
         }
         return rc;
       },
       {"[ERR]dm_get_pri_aik:", "malloc failed"},
       nullptr},
      {"personal-data name",
       [&] {
         sd();
         ASSERT_EQ(dm_install_ta(kImage1, sizeof kImage1, "a", 1, "sd", "sp", "tam"), 0);
         ASSERT_EQ(put_plain("a_pd", "pd"), 0);
       },
       [this] {
         delete_ta_file("a");
         return raw_exists("a_pd") ? -1 : 0;
       },
       {"[ERR]delete_ta_file:", "malloc ta person name fail"},
       [this] {
         EXPECT_FALSE(raw_exists("a"));
         EXPECT_TRUE(raw_exists("a_pd"));
       }},
      {"save image", sd, dm_update_data_base,
       {"[ERR]dm_update_data_base:", "malloc failed, size = 216"},
       nullptr},
      {"self-test fixture", [] {}, creat_data_base,
       {"[ERR]creat_data_base:", "malloc sd buff failed", "malloc sp buff failed",
        "malloc spcert buff failed", "malloc ta buff failed"},
       nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<bool> seen(c.messages.size(), false);
    bool checked = false, completed = false;
    for (long nth = 1; nth < 400 && !completed; ++nth) {
      dm_data_base_deinit();
      for (const char *f : {"a", "a_pd", "sp", crt_name.c_str()}) fts_rm(f);
      c.setup();
      tz_clear_log_cache();
      host_fault_alloc_fail_at(nth);
      int rc = c.op();
      completed = host_fault::alloc_fail_at != 0;  // every allocation succeeded
      host_faults_reset();
      const std::string log = log_cache();
      if (completed) {
        EXPECT_EQ(rc, 0) << log;
        break;
      }
      if (rc == 0) continue;  // an allocation whose failure the operation rides out
      bool first_matches = log.find(c.messages[0]) != std::string::npos;
      for (size_t i = 0; i < c.messages.size(); ++i)
        if (log.find(c.messages[i]) != std::string::npos) seen[i] = true;
      if (first_matches && c.check && !checked) {
        c.check();
        checked = true;
      }
    }
    EXPECT_TRUE(completed);
    for (size_t i = 0; i < c.messages.size(); ++i) EXPECT_TRUE(seen[i]) << c.messages[i];
    if (c.check) {
      EXPECT_TRUE(checked);
    }
  }
}

}  // namespace
