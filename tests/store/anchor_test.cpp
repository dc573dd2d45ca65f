// The rollback anchor: made at first use from the files as they are, a nonce
// put back from an older copy refused and replaced, a damaged anchor made
// again, clean-outs keeping it, and nonce saves stopped at every byte
// written leaving a nonce the anchor accepts.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "host/faults.h"
#include "platform/sfs.h"
#include "qsee/qsee_sfs.h"
#include "store/anchor.h"
#include "store/km.h"
#include "store_test_util.h"

using namespace store_test;

namespace {

const std::string kA(64, 'a'), kB(64, 'b');

class AnchorTest : public StoreFixture {
 protected:
  std::string anchor_path() const { return device_dir() + "/sfs/" SFS_ANCHOR_NAME; }
  void put_raw(const std::string &name, const std::string &bytes) {
    std::ofstream out(fs_path(std::string(FTS_DATA_ROOT) + "/" + name), std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  static int save_nonce(const std::string &n) {
    return km_save_nonce(reinterpret_cast<const uint8_t *>(n.data()), static_cast<uint32_t>(n.size()));
  }
  // The stored nonce as km_load_nonce gives it ("<refused>" when it does not).
  static std::string load_nonce() {
    uint8_t *buf = nullptr;
    uint32_t len = 0;
    if (km_load_nonce(&buf, &len) != 0) return "<refused>";
    std::string s(reinterpret_cast<char *>(buf), len);
    tz_free(buf);
    return s;
  }
};

TEST_F(AnchorTest, MadeAtFirstUseFromTheFilesAsTheyAre) {
  // A device of an earlier build: a nonce, no anchor.
  ASSERT_EQ(fts_write_file("nonce", reinterpret_cast<const uint8_t *>(kA.data()), 64), 0);
  qsee_sfs_rm(SFS_ANCHOR_NAME);
  ASSERT_EQ(read_file(anchor_path()), "");
  EXPECT_EQ(anc_counter(), 0u);
  EXPECT_EQ(anc_startup(), 0);
  EXPECT_NE(log_cache().find("no anchor yet, it is made from the files as they are"), std::string::npos);
  EXPECT_EQ(load_nonce(), kA);
  EXPECT_GT(anc_counter(), 0u);
  EXPECT_EQ(read_file(anchor_path()).size(), 174u);
}

TEST_F(AnchorTest, NoncePutBackFromAnOlderCopyIsRefusedAndReplaced) {
  ASSERT_EQ(save_nonce(kA), 0);
  const std::string old_copy = raw("nonce");
  ASSERT_EQ(save_nonce(kB), 0);
  EXPECT_EQ(load_nonce(), kB);
  const uint64_t counter = anc_counter();

  put_raw("nonce", old_copy);
  ASSERT_EQ(plain("nonce"), kA);  // the store itself takes the copy
  tz_clear_log_cache();
  EXPECT_EQ(load_nonce(), "<refused>");
  EXPECT_NE(log_cache().find("nonce was not issued last (rolled back or foreign), a fresh one is issued"),
            std::string::npos);
  const std::string fresh = plain("nonce");
  EXPECT_EQ(fresh.size(), 64u);
  EXPECT_EQ(fresh.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(fresh, kA);
  EXPECT_NE(fresh, kB);
  EXPECT_EQ(load_nonce(), fresh);
  EXPECT_GT(anc_counter(), counter);
}

TEST_F(AnchorTest, EverySaveRaisesTheCounterTwice) {
  ASSERT_EQ(save_nonce(kA), 0);
  const uint64_t first = anc_counter();
  ASSERT_EQ(save_nonce(kB), 0);
  EXPECT_EQ(anc_counter(), first + 2);
}

TEST_F(AnchorTest, DamagedAnchorIsMadeAgainWithAFreshNonce) {
  ASSERT_EQ(save_nonce(kA), 0);
  std::string rec = read_file(anchor_path());
  ASSERT_EQ(rec.size(), 174u);
  for (size_t at : {size_t{0}, size_t{20}, size_t{173}}) {
    SCOPED_TRACE(at);
    std::string bad = rec;
    bad[at] = static_cast<char>(bad[at] ^ 0x10);
    {
      std::ofstream out(anchor_path(), std::ios::binary | std::ios::trunc);
      out << bad;
    }
    tz_clear_log_cache();
    EXPECT_EQ(anc_startup(), 0);
    EXPECT_NE(log_cache().find("anchor is damaged, it is made again from the files as they are"),
              std::string::npos);
    const std::string now = load_nonce();
    EXPECT_EQ(now.size(), 64u);
    EXPECT_NE(now, kA);
    ASSERT_EQ(save_nonce(kA), 0);
    rec = read_file(anchor_path());
  }
}

TEST_F(AnchorTest, CleanOutKeepsTheAnchor) {
  ASSERT_EQ(save_nonce(kA), 0);
  const std::string before = read_file(anchor_path());
  ASSERT_EQ(qsee_sfs_write("other_file", reinterpret_cast<const uint8_t *>("x"), 1), 0);
  ASSERT_EQ(sfs_reset_file(), 0);
  EXPECT_EQ(read_file(anchor_path()), before);
  EXPECT_EQ(read_file(device_dir() + "/sfs/other_file"), "");
  EXPECT_EQ(load_nonce(), kA);
}

TEST_F(AnchorTest, SecureFileWritesReplaceWholeOrNotAtAll) {
  const std::string old_text = "old content", new_text = "the new content";
  ASSERT_EQ(qsee_sfs_write("f", reinterpret_cast<const uint8_t *>(old_text.data()), 11), 0);
  for (long budget = 0; budget < static_cast<long>(new_text.size()); ++budget) {
    host_fault_write_budget(budget);
    EXPECT_NE(qsee_sfs_write("f", reinterpret_cast<const uint8_t *>(new_text.data()), 15), 0);
    host_faults_reset();
    EXPECT_EQ(read_file(device_dir() + "/sfs/f"), old_text);
  }
  uint8_t buf[32];
  uint32_t len = 0;
  ASSERT_EQ(qsee_sfs_write("f", reinterpret_cast<const uint8_t *>(new_text.data()), 15), 0);
  ASSERT_EQ(qsee_sfs_read("f", buf, sizeof buf, &len), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), len), new_text);
  EXPECT_EQ(qsee_sfs_read("f", buf, 4, &len), 4);  // longer than the buffer
  EXPECT_EQ(qsee_sfs_read("missing", buf, sizeof buf, &len), 1);
}

// A crash at any byte of a nonce save: after a restart the anchor accepts the
// nonce the file holds, and that nonce is the old or the new one.
TEST_F(AnchorTest, NonceSaveStoppedAtEveryByteLeavesANonceTheAnchorAccepts) {
  ASSERT_EQ(save_nonce(kA), 0);
  int failed = 0, done = 0;
  for (long budget = 0; budget <= 174 + 116 + 174 + 4; ++budget) {
    SCOPED_TRACE(budget);
    host_fault_write_budget(budget);
    const int rc = save_nonce(kB);
    host_faults_reset();
    (rc == 0 ? done : failed) += 1;
    ASSERT_EQ(anc_startup(), 0);  // the restart
    tz_clear_log_cache();
    const std::string now = load_nonce();
    EXPECT_TRUE(now == kA || now == kB) << now << " " << log_cache();
    if (rc == 0) {
      EXPECT_EQ(now, kB);
    }
    EXPECT_EQ(log_cache().find("rolled back"), std::string::npos);
    ASSERT_EQ(save_nonce(kA), 0);
  }
  EXPECT_GT(failed, 0);
  EXPECT_GT(done, 0);
}

}  // namespace
