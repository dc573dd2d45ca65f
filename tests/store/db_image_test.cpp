// The "sd_data_base" image: exact bytes of saves, loads of whole, cut, odd and
// damaged files, the hold on saves after an incomplete load, and saves
// interrupted at every byte.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host/fault_state.h"
#include "host/faults.h"
#include "store/anchor.h"
#include "store_test_util.h"

using namespace store_test;

namespace {

const std::string kDb = "sd_data_base";

std::string header(int32_t version, int32_t tams) { return le32(version) + le32(tams); }
std::string tam_rec(const std::string &n, int32_t sps) { return name48(n) + le32(sps); }
std::string sp_rec(const std::string &n, const std::string &aik, int32_t sds) {
  return name48(n) + name48(aik) + le32(sds);
}
std::string sd_rec(const std::string &n, int32_t certs, int32_t tas) {
  return name48(n) + le32(certs) + le32(tas);
}
std::string ta_rec(const std::string &n, int32_t v) { return name48(n) + le32(v); }

// Two TAMs: "tam_a" (SP "sp_1" with SDs "sd_x" and "sd_y") and "tam_b".
struct TwoTams {
  std::string first, second;
  std::string image() const { return header(1, 2) + first + second; }
};

TwoTams two_tams() {
  TwoTams t;
  t.first = tam_rec("tam_a", 1) + sp_rec("sp_1", "sp_1", 2) + sd_rec("sd_x", 1, 1) +
            name65(std::string(64, 'c')) + ta_rec("ta_1", 4) + sd_rec("sd_y", 0, 0);
  t.second = tam_rec("tam_b", 1) + sp_rec("sp_2", "", 1) + sd_rec("sd_z", 1, 2) +
             name65(std::string(64, 'd')) + ta_rec("ta_2", 1) + ta_rec("ta_3", 2);
  return t;
}

const char *kFirstTamTree =
    "T tam_a #1\n"
    " S sp_1 aik=sp_1 #2\n"
    "  D sd_x #1/1\n"
    "   C cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc\n"
    "   A ta_1 v4\n"
    "  D sd_y #0/0\n";

class DbImageTest : public StoreFixture {};

// The image of one TAM "tam" with SP "sp" and SD "sd".
std::string old_image_of_one_sd() {
  return header(1, 1) + tam_rec("tam", 1) + sp_rec("sp", "", 1) + sd_rec("sd", 0, 0);
}

TEST_F(DbImageTest, EmptyDatabaseSavesEightBytes) {
  ASSERT_EQ(dm_update_data_base(), 0);
  EXPECT_EQ(plain(kDb), std::string("\x01\0\0\0\0\0\0\0", 8));
  EXPECT_NE(log_cache().find("get_tam_count:"), std::string::npos);
  EXPECT_NE(log_cache().find("  head is NULL"), std::string::npos);
  // The file is one store record: 52-byte header and the 8 content bytes.
  EXPECT_EQ(raw(kDb).size(), 60u);
}

TEST_F(DbImageTest, CountingAnEmptyDatabaseLogsHeadIsNull) {
  struct Case {
    const char *what;
    int (*op)(void);
  } cases[] = {
      {"save", dm_update_data_base},
      {"dump", dump_data_base},
      {"release", dm_data_base_deinit},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    dm_data_base_deinit();
    tz_clear_log_cache();
    EXPECT_EQ(c.op(), 0);
    EXPECT_NE(log_cache().find("[ERR]get_tam_count:"), std::string::npos) << log_cache();
    EXPECT_NE(log_cache().find("  head is NULL"), std::string::npos);
    ASSERT_EQ(dm_creatSD("d", "s", "t"), 0);
    tz_clear_log_cache();
    EXPECT_EQ(c.op(), 0);
    EXPECT_EQ(log_cache().find("head is NULL"), std::string::npos);
  }
}

TEST_F(DbImageTest, OneTamSavesTheDocumented268Bytes) {
  ASSERT_EQ(dm_creatSD("d", "s", "t"), 0);
  ASSERT_EQ(dm_install_ta_personal_data(nullptr, 0, "a", 3, "d", "s", "t"), 0);
  ASSERT_EQ(dm_update_data_base(), 0);
  std::string want = std::string("\x01\0\0\0\x01\0\0\0", 8) + "t" + std::string(47, '\0') +
                     std::string("\x01\0\0\0", 4) + "s" + std::string(47, '\0') +
                     std::string(48, '\0') + std::string("\x01\0\0\0", 4) + "d" +
                     std::string(47, '\0') + std::string("\0\0\0\0\x01\0\0\0", 8) + "a" +
                     std::string(47, '\0') + std::string("\x03\0\0\0", 4);
  ASSERT_EQ(want.size(), 268u);
  EXPECT_EQ(plain(kDb), want);
}

TEST_F(DbImageTest, SaveReleaseLoadGivesBackTheSameTree) {
  // Names deliberately out of byte order, so that list order is what is kept.
  ASSERT_EQ(dm_creatSD("sd_z", "sp_m", "tam_2"), 0);
  ASSERT_EQ(dm_creatSD("sd_a", "sp_m", "tam_2"), 0);
  ASSERT_EQ(dm_creatSD("sd_q", "sp_b", "tam_2"), 0);
  ASSERT_EQ(dm_creatSD("sd_k", "sp_k", "tam_1"), 0);
  const uint8_t crt1[] = "certificate one";
  const uint8_t crt2[] = "certificate two";
  ASSERT_EQ(dm_add_spcert(crt2, sizeof crt2, "sd_z", "sp_m", "tam_2"), 0);
  ASSERT_EQ(dm_add_spcert(crt1, sizeof crt1, "sd_z", "sp_m", "tam_2"), 0);
  ASSERT_EQ(dm_add_spcert(crt1, sizeof crt1, "sd_k", "sp_k", "tam_1"), 0);
  const uint8_t img[] = "image";
  ASSERT_EQ(dm_install_ta(img, sizeof img, "ta_y", 7, "sd_z", "sp_m", "tam_2"), 0);
  ASSERT_EQ(dm_install_ta(img, sizeof img, "ta_b", -2, "sd_z", "sp_m", "tam_2"), 0);
  ASSERT_EQ(dm_install_ta(img, sizeof img, "ta_k", 1, "sd_q", "sp_b", "tam_2"), 0);
  const uint8_t key[] = "aik";
  ASSERT_EQ(dm_add_pri_aik(key, sizeof key, "sp_b", "tam_2"), 0);

  const std::string before = tree();
  ASSERT_EQ(dm_update_data_base(), 0);
  const std::string image = plain(kDb);
  // 8 + tam_2 (52 + sp_m (100 + sd_z (56 + 2*65 + 2*52) + sd_a 56) + sp_b (100 + 56 + 52))
  //   + tam_1 (52 + 100 + 56 + 65)
  EXPECT_EQ(image.size(), 8u + 52 + 100 + 56 + 130 + 104 + 56 + 100 + 56 + 52 + 52 + 100 + 56 + 65);

  ASSERT_EQ(dm_data_base_deinit(), 0);
  EXPECT_EQ(dm_get_tam_list(), nullptr);
  ASSERT_EQ(dm_data_base_init(), 0);
  EXPECT_EQ(tree(), before);
  EXPECT_NE(before.find("T tam_2 #2\n S sp_m aik= #2\n  D sd_z #2/2\n"), std::string::npos);
  ASSERT_EQ(dm_update_data_base(), 0);
  EXPECT_EQ(plain(kDb), image);
}

TEST_F(DbImageTest, AnyVersionLoadsAndTheNextSaveWritesOne) {
  TwoTams t = two_tams();
  std::string v7 = header(7, 1) + t.first;
  ASSERT_EQ(put_plain(kDb, v7), 0);
  ASSERT_EQ(dm_data_base_init(), 0);
  EXPECT_EQ(tree(), kFirstTamTree);
  ASSERT_EQ(dm_update_data_base(), 0);
  EXPECT_EQ(plain(kDb), header(1, 1) + t.first);
}

TEST_F(DbImageTest, FileCutInsideTheSecondTamKeepsTheFirst) {
  TwoTams t = two_tams();
  const std::string full = t.image();
  const size_t second = 8 + t.first.size();
  struct Cut {
    size_t at;  // bytes of the second TAM block kept
    const char *message;
  } cuts[] = {
      {0, "read sd 1 failed"},
      {30, "read sd 1 failed"},
      {52, "read sp 0 of tam 1 failed"},
      {52 + 99, "read sp 0 of tam 1 failed"},
      {52 + 100 + 10, "read sd 0 failed"},
      {52 + 100 + 56, "read spcert 0 failed"},
      {52 + 100 + 56 + 64, "read spcert 0 failed"},
      {52 + 100 + 56 + 65 + 51, "read ta 0 of sd sd_z failed"},
      {52 + 100 + 56 + 65 + 52 + 20, "read ta 1 of sd sd_z failed"},
  };
  for (const Cut &c : cuts) {
    SCOPED_TRACE(c.at);
    dm_data_base_deinit();
    ASSERT_EQ(put_plain(kDb, full.substr(0, second + c.at)), 0);
    tz_clear_log_cache();
    EXPECT_EQ(dm_data_base_init(), -1);
    EXPECT_EQ(tree(), kFirstTamTree);
    EXPECT_NE(log_cache().find(std::string("dm_data_base_init:")), std::string::npos);
    EXPECT_NE(log_cache().find(c.message), std::string::npos) << log_cache();
  }
}

TEST_F(DbImageTest, LoadUnderAllocationFailureAtEveryAllocation) {
  TwoTams t = two_tams();
  const std::string full_tree = std::string(kFirstTamTree) +
                                "T tam_b #1\n"
                                " S sp_2 aik= #1\n"
                                "  D sd_z #1/2\n"
                                "   C dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd\n"
                                "   A ta_2 v1\n"
                                "   A ta_3 v2\n";
  ASSERT_EQ(put_plain(kDb, t.image()), 0);
  int survived = 0, kept = 0;
  bool reached_end = false;
  std::vector<std::string> messages = {"malloc sd buff failed", "malloc sp buff failed",
                                       "malloc spcert buff failed", "malloc ta buff failed"};
  std::vector<bool> seen(messages.size(), false);
  for (long nth = 1; nth < 200 && !reached_end; ++nth) {
    SCOPED_TRACE(nth);
    dm_data_base_deinit();
    tz_clear_log_cache();
    host_fault_alloc_fail_at(nth);
    int rc = dm_data_base_init();
    reached_end = host_fault::alloc_fail_at != 0;  // no allocation failed
    host_faults_reset();
    const std::string got = tree();
    if (rc == 0) {
      // The content that cannot be held in memory at once is read record by record.
      EXPECT_EQ(got, full_tree);
      if (!reached_end) ++survived;
    } else {
      // What was loaded before the failure stays, and the failure is logged.
      // Saves go on only once the file's bytes are kept beside it.
      EXPECT_TRUE(got.empty() || got == kFirstTamTree) << got;
      EXPECT_NE(log_cache().find("fail"), std::string::npos);
      if (dm_data_base_save_held() == 0) {
        EXPECT_EQ(raw("sd_data_base.unloaded"), raw(kDb));
        ++kept;
      }
      for (size_t i = 0; i < messages.size(); ++i)
        if (log_cache().find("[ERR]dm_data_base_init:") != std::string::npos &&
            log_cache().find(messages[i]) != std::string::npos)
          seen[i] = true;
    }
  }
  EXPECT_TRUE(reached_end);
  for (size_t i = 0; i < messages.size(); ++i) EXPECT_TRUE(seen[i]) << messages[i];
  // Both the loader's copy of the content and the store's own buffer for
  // reading it can fail without failing the load.
  EXPECT_GE(survived, 2);
  EXPECT_GT(kept, 0);
  // The file itself is what it was: a clean load gives back everything.
  dm_data_base_deinit();
  ASSERT_EQ(dm_data_base_init(), 0);
  EXPECT_EQ(tree(), full_tree);
  EXPECT_EQ(plain(kDb), t.image());
}

TEST_F(DbImageTest, BytesBehindTheRecordAreNotLoaded) {
  // A longer image written first, then a shorter one over it without
  // truncation: the file keeps the old bytes behind the new record.
  TwoTams t = two_tams();
  ASSERT_EQ(put_plain(kDb, t.image()), 0);
  const std::string shorter = header(1, 1) + t.first;
  int fd = fts_open(kDb.c_str(), 2);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fts_write(fd, shorter.data(), static_cast<uint32_t>(shorter.size())),
            static_cast<int>(shorter.size()));
  fts_close(fd);
  ASSERT_GT(fts_get_file_size(kDb.c_str()), shorter.size());
  EXPECT_EQ(dm_data_base_init(), 0);
  EXPECT_EQ(tree(), kFirstTamTree);
}

TEST_F(DbImageTest, ShortHeaderFailsWithItsMessage) {
  struct Case {
    std::string content;
    const char *message;
  } cases[] = {
      {std::string("\x01\0", 2), "read version failed"},
      {std::string("\x01\0\0\0\x01\0", 6), "read sd count failed"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    ASSERT_EQ(put_plain(kDb, c.content), 0);
    tz_clear_log_cache();
    EXPECT_EQ(dm_data_base_init(), -1);
    EXPECT_EQ(dm_get_tam_list(), nullptr);
    EXPECT_NE(log_cache().find(c.message), std::string::npos);
  }
}

TEST_F(DbImageTest, DuplicateTaLoadsOnceAndLaterEntriesKeepTheirOffsets) {
  std::string image = header(1, 1) + tam_rec("t", 1) + sp_rec("s", "", 2) + sd_rec("d", 0, 3) +
                      ta_rec("a", 1) + ta_rec("a", 2) + ta_rec("b", 3) + sd_rec("e", 1, 1) +
                      name65(std::string(64, 'f')) + ta_rec("c", 5);
  ASSERT_EQ(put_plain(kDb, image), 0);
  EXPECT_EQ(dm_data_base_init(), 0);
  EXPECT_EQ(tree(),
            "T t #1\n"
            " S s aik= #2\n"
            "  D d #0/2\n"
            "   A a v1\n"
            "   A b v3\n"
            "  D e #1/1\n"
            "   C ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff\n"
            "   A c v5\n");
  EXPECT_NE(log_cache().find("add_ta:"), std::string::npos);
  EXPECT_NE(log_cache().find("ta a is already exist"), std::string::npos);
}

TEST_F(DbImageTest, DuplicateRecordsOfEveryKindAreDroppedWithTheirChildren) {
  std::string image = header(1, 2) + tam_rec("t", 2) + sp_rec("s", "", 2) + sd_rec("d", 2, 0) +
                      name65("x") + name65("x") + sd_rec("d", 0, 1) + ta_rec("lost", 1) +
                      sp_rec("s", "", 0) + tam_rec("t", 0);
  ASSERT_EQ(put_plain(kDb, image), 0);
  EXPECT_EQ(dm_data_base_init(), 0);
  EXPECT_EQ(tree(), "T t #1\n S s aik= #1\n  D d #1/0\n   C x\n");
  for (const char *m : {"spcert x is already exist", "sd d is already exist", "sp s is already exist",
                        "tam t is already exist"}) {
    EXPECT_NE(log_cache().find(m), std::string::npos) << m;
  }
}

TEST_F(DbImageTest, NegativeCountsReadNothing) {
  // A TAM count of -1 loads nothing, whatever follows.
  ASSERT_EQ(put_plain(kDb, header(1, -1) + tam_rec("t", 0)), 0);
  EXPECT_EQ(dm_data_base_init(), 0);
  EXPECT_EQ(dm_get_tam_list(), nullptr);

  // A negative SP count reads no SP and keeps its value, which the next save writes.
  std::string image = header(1, 1) + tam_rec("t", -1);
  ASSERT_EQ(put_plain(kDb, image + sp_rec("s", "", 0)), 0);
  EXPECT_EQ(dm_data_base_init(), 0);
  EXPECT_EQ(tree(), "T t #-1\n");
  ASSERT_EQ(dm_update_data_base(), 0);
  EXPECT_EQ(plain(kDb), image);
  // A new SP makes the count 1.
  ASSERT_EQ(dm_creatSD("d", "s", "t"), 0);
  EXPECT_EQ(tree(), "T t #1\n S s aik= #1\n  D d #0/0\n");
}

TEST_F(DbImageTest, UnterminatedNamesEndInsideTheirField) {
  std::string image = header(1, 1) + std::string(48, 'n') + le32(0);
  ASSERT_EQ(put_plain(kDb, image), 0);
  EXPECT_EQ(dm_data_base_init(), 0);
  ASSERT_NE(dm_get_tam_list(), nullptr);
  EXPECT_EQ(std::string(dm_get_tam_list()->name), std::string(47, 'n'));
}

TEST_F(DbImageTest, MissingFileLoadsNothingAndTheNextSaveCreatesIt) {
  tz_clear_log_cache();
  EXPECT_EQ(dm_data_base_init(), -1);
  EXPECT_NE(log_cache().find("dm_data_base_init:"), std::string::npos);
  EXPECT_NE(log_cache().find("open file sd_data_base (tamid) failed"), std::string::npos);
  EXPECT_EQ(dm_get_tam_list(), nullptr);
  EXPECT_EQ(dm_data_base_save_held(), 0);
  EXPECT_FALSE(raw_exists(kDb));
  ASSERT_EQ(dm_update_data_base(), 0);
  EXPECT_EQ(plain(kDb), header(1, 0));
}

TEST_F(DbImageTest, FixtureHasItsRecordsAndFiles) {
  ASSERT_EQ(creat_data_base(), 0);
  std::string want = "T tamid_0 #2\n";
  for (int s = 0; s < 2; ++s) {
    std::string sp = "spid_0" + std::to_string(s);
    want += " S " + sp + " aik=" + sp + " #2\n";
    for (int d = 0; d < 2; ++d) {
      std::string k = std::to_string(s) + std::to_string(d);
      want += "  D sd_0" + k + " #1/2\n   C spcert_0" + k + "0\n   A ta_0" + k + "0 v0\n   A ta_0" +
              k + "1 v0\n";
      EXPECT_TRUE(raw_exists("spcert_0" + k + "0"));
      EXPECT_TRUE(raw_exists("ta_0" + k + "0"));
      EXPECT_TRUE(raw_exists("ta_0" + k + "1"));
    }
    EXPECT_TRUE(raw_exists(sp));
  }
  EXPECT_EQ(tree(), want);
  EXPECT_EQ(dm_is_ta_exist("ta_0101", "sd_010", "spid_01", "tamid_0"), 1);
  EXPECT_EQ(dm_is_aik_exist("spid_01", "tamid_0"), 1);
}

// ---- a file that exists but does not load completely ----

class UnloadableDbTest : public StoreFixture {};

TEST_F(UnloadableDbTest, CutFileIsKeptAsideAndSavesGoOnWithWhatWasLoaded) {
  TwoTams t = two_tams();
  const std::string cut = t.image().substr(0, 8 + t.first.size() + 60);
  ASSERT_EQ(put_plain(kDb, cut), 0);
  const std::string raw_before = raw(kDb);

  tz_clear_log_cache();
  EXPECT_EQ(dm_data_base_init(), -1);
  EXPECT_EQ(dm_data_base_save_held(), 0);
  EXPECT_EQ(tree(), kFirstTamTree);
  EXPECT_EQ(raw("sd_data_base.unloaded"), raw_before);
  const std::string log = log_cache();
  EXPECT_NE(log.find("sd_data_base not loaded completely: its bytes are kept in "
                     "sd_data_base.unloaded"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("saves are held"), std::string::npos) << log;

  // The next save writes what was loaded and the change; the copy stays.
  ASSERT_EQ(dm_creatSD("sd_new", "sp_new", "tam_a"), 0);
  const std::string changed = tree();
  ASSERT_NE(changed, kFirstTamTree);
  EXPECT_EQ(dm_update_data_base(), 0);
  EXPECT_EQ(raw("sd_data_base.unloaded"), raw_before);
  dm_data_base_deinit();
  EXPECT_EQ(dm_data_base_init(), 0);
  EXPECT_EQ(tree(), changed);
  EXPECT_FALSE(raw_exists("sd_data_base.unloaded.1"));
}

TEST_F(UnloadableDbTest, DamagedRecordIsKeptByteForByte) {
  ASSERT_EQ(dm_creatSD("d", "s", "t"), 0);
  ASSERT_EQ(dm_update_data_base(), 0);
  dm_data_base_deinit();
  // Flip one content byte behind the store's header: the tag no longer matches.
  std::string bad = raw(kDb);
  bad[60] = static_cast<char>(bad[60] ^ 0x40);
  {
    FILE *f = fopen(fs_path(std::string(FTS_DATA_ROOT) + "/sd_data_base").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(bad.data(), 1, bad.size(), f);
    fclose(f);
  }
  tz_clear_log_cache();
  EXPECT_EQ(dm_data_base_init(), -1);
  EXPECT_NE(log_cache().find("read version failed"), std::string::npos);
  EXPECT_EQ(raw("sd_data_base.unloaded"), bad);
  EXPECT_EQ(dm_update_data_base(), 0);
  EXPECT_EQ(plain(kDb), header(1, 0));
  EXPECT_EQ(raw("sd_data_base.unloaded"), bad);
}

TEST_F(UnloadableDbTest, WithoutACopySavesAreHeld) {
  TwoTams t = two_tams();
  const std::string cut = t.image().substr(0, 8 + t.first.size() + 60);
  ASSERT_EQ(put_plain(kDb, cut), 0);
  const std::string raw_before = raw(kDb);
  // A directory where the copy would go, and in each further name it may take.
  std::vector<std::string> blocked;
  for (const char *name : {"sd_data_base.unloaded", "sd_data_base.unloaded.1"}) {
    blocked.push_back(fs_path(std::string(FTS_DATA_ROOT) + "/." + name + ".fts-new"));
    ASSERT_EQ(mkdir(blocked.back().c_str(), 0700), 0);
  }
  for (int i = 2; i < 10; ++i) {
    blocked.push_back(fs_path(std::string(FTS_DATA_ROOT) + "/.sd_data_base.unloaded." +
                              std::to_string(i) + ".fts-new"));
    ASSERT_EQ(mkdir(blocked.back().c_str(), 0700), 0);
  }
  tz_clear_log_cache();
  EXPECT_EQ(dm_data_base_init(), -1);
  EXPECT_EQ(dm_data_base_save_held(), 1);
  EXPECT_NE(log_cache().find("sd_data_base not loaded completely and no copy could be kept, "
                             "saves are held"),
            std::string::npos)
      << log_cache();
  ASSERT_EQ(dm_creatSD("sd_new", "sp_new", "tam_a"), 0);
  EXPECT_EQ(dm_update_data_base(), -1);
  EXPECT_EQ(raw(kDb), raw_before);

  // Room for the copy again: the next load keeps it and saves resume.
  for (const std::string &d : blocked) ASSERT_EQ(rmdir(d.c_str()), 0);
  dm_data_base_deinit();
  EXPECT_EQ(dm_data_base_init(), -1);
  EXPECT_EQ(dm_data_base_save_held(), 0);
  EXPECT_EQ(raw("sd_data_base.unloaded"), raw_before);
  EXPECT_EQ(dm_update_data_base(), 0);
  EXPECT_EQ(plain(kDb), header(1, 1) + t.first);
}

TEST_F(UnloadableDbTest, AnOlderCopyOfOtherBytesStaysAndANewNameIsUsed) {
  ASSERT_EQ(put_plain(kDb, std::string("\x01\0\0\0\x05\0\0\0", 8)), 0);
  EXPECT_EQ(dm_data_base_init(), -1);
  const std::string first = raw("sd_data_base.unloaded");
  ASSERT_FALSE(first.empty());
  ASSERT_EQ(put_plain(kDb, std::string("\x01\0\0\0\x06\0\0\0", 8)), 0);
  const std::string second = raw(kDb);
  EXPECT_EQ(dm_data_base_init(), -1);
  EXPECT_EQ(raw("sd_data_base.unloaded"), first);
  EXPECT_EQ(raw("sd_data_base.unloaded.1"), second);
}

TEST_F(UnloadableDbTest, AnEmptyFileHoldsNothingToKeep) {
  FILE *f = fopen(fs_path(std::string(FTS_DATA_ROOT) + "/sd_data_base").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fclose(f);
  EXPECT_EQ(dm_data_base_init(), -1);
  EXPECT_NE(log_cache().find("read version failed"), std::string::npos);
  EXPECT_EQ(dm_data_base_save_held(), 0);
  EXPECT_FALSE(raw_exists("sd_data_base.unloaded"));
  ASSERT_EQ(dm_creatSD("d", "s", "t"), 0);
  EXPECT_EQ(dm_update_data_base(), 0);
  EXPECT_NE(plain(kDb).find(name48("d")), std::string::npos);
}

TEST_F(UnloadableDbTest, AFileThatDoesNotOpenHoldsSaves) {
  // Something that is there but does not open for reading and writing.
  const std::string path = fs_path(std::string(FTS_DATA_ROOT) + "/sd_data_base");
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((path + "/inside").c_str(), 0700), 0);
  tz_clear_log_cache();
  EXPECT_EQ(dm_data_base_init(), -1);
  EXPECT_NE(log_cache().find("open file sd_data_base (tamid) failed"), std::string::npos);
  EXPECT_NE(log_cache().find("sd_data_base exists but does not open, saves are held"),
            std::string::npos);
  EXPECT_EQ(dm_data_base_save_held(), 1);
  ASSERT_EQ(dm_creatSD("d", "s", "t"), 0);
  EXPECT_EQ(dm_update_data_base(), -1);
  struct stat st;
  ASSERT_EQ(stat((path + "/inside").c_str(), &st), 0);
  // Gone again: nothing to lose, saves resume.
  ASSERT_EQ(rmdir((path + "/inside").c_str()), 0);
  ASSERT_EQ(rmdir(path.c_str()), 0);
  EXPECT_EQ(dm_data_base_init(), -1);
  EXPECT_EQ(dm_data_base_save_held(), 0);
  EXPECT_EQ(dm_update_data_base(), 0);
}

// ---- interrupted saves ----

TEST_F(DbImageTest, SaveOfTheImageTheFileHoldsWritesNothing) {
  ASSERT_EQ(dm_creatSD("sd", "sp", "tam"), 0);
  ASSERT_EQ(dm_update_data_base(), 0);
  // Every write of a record has a fresh IV: the same bytes mean no write.
  const std::string record = raw(kDb);
  const uint64_t counter = anc_counter();
  ASSERT_EQ(dm_update_data_base(), 0);
  EXPECT_EQ(raw(kDb), record);
  EXPECT_EQ(anc_counter(), counter);

  // A change is written, through the anchor's two steps.
  ASSERT_EQ(dm_creatSD("sd2", "sp", "tam"), 0);
  ASSERT_EQ(dm_update_data_base(), 0);
  EXPECT_NE(raw(kDb), record);
  EXPECT_EQ(anc_counter(), counter + 2);
  const std::string image = plain(kDb);

  // A file that no longer holds the record last written (the same content
  // written again, an older copy, or none) is written again.
  for (const std::string &other : {image, old_image_of_one_sd(), std::string()}) {
    if (other.empty()) ASSERT_EQ(unlink(fs_path(std::string(FTS_DATA_ROOT) + "/" + kDb).c_str()), 0);
    else ASSERT_EQ(put_plain(kDb, other), 0);
    const std::string planted = raw(kDb);
    ASSERT_EQ(dm_update_data_base(), 0);
    EXPECT_NE(raw(kDb), planted);
    EXPECT_EQ(plain(kDb), image);
  }
  // Reloaded, it loads and the anchor agrees.
  dm_data_base_deinit();
  tz_clear_log_cache();
  ASSERT_EQ(dm_data_base_init(), 0);
  EXPECT_EQ(log_cache().find("not the database last saved"), std::string::npos) << log_cache();
  EXPECT_EQ(plain(kDb), image);
}

TEST_F(DbImageTest, SaveInterruptedAtAnyByteLeavesOldOrNewLoadable) {
  ASSERT_EQ(dm_creatSD("sd_old", "sp", "tam"), 0);
  ASSERT_EQ(dm_update_data_base(), 0);
  const std::string old_tree = tree();
  const std::string old_image = plain(kDb);
  ASSERT_EQ(dm_creatSD("sd_new", "sp", "tam"), 0);
  ASSERT_EQ(dm_creatSD("sd_more", "sp2", "tam2"), 0);
  const std::string new_tree = tree();
  const size_t new_record = 52 + 8 + 52 + 100 + 56 + 56 + 52 + 100 + 56;

  int failed = 0, done = 0;
  // The save writes the rollback anchor before and after the record.
  const size_t anchor = 174;
  for (long budget = 0; budget <= static_cast<long>(anchor + new_record + anchor) + 8; ++budget) {
    SCOPED_TRACE(budget);
    host_fault_write_budget(budget);
    int rc = dm_update_data_base();
    host_faults_reset();
    (rc == 0 ? done : failed) += 1;

    // Whatever the store left, the next start loads the old or the new database.
    const std::string saved = tree();
    dm_data_base_deinit();
    ASSERT_EQ(dm_data_base_init(), 0);
    const std::string loaded = tree();
    EXPECT_TRUE(loaded == old_tree || loaded == new_tree) << loaded;
    if (rc == 0) {
      EXPECT_EQ(loaded, new_tree);
    }
    ASSERT_EQ(saved, new_tree);

    // Back to the old file and the new database in memory for the next round.
    ASSERT_EQ(put_plain(kDb, old_image), 0);
    dm_data_base_deinit();
    ASSERT_EQ(dm_data_base_init(), 0);
    ASSERT_EQ(dm_creatSD("sd_new", "sp", "tam"), 0);
    ASSERT_EQ(dm_creatSD("sd_more", "sp2", "tam2"), 0);
  }
  EXPECT_GT(failed, 0);
  EXPECT_GT(done, 0);
}

}  // namespace
