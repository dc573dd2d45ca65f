// Secure file system wrappers: the reset keeps files by prefix and removes the
// rest, listing failures, and the two small file-store queries.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "platform/sfs.h"
#include "platform_test_util.h"

namespace {

// Runs the secure file wrappers against a real host directory, sfs under device_dir(). The reset
// tests create files there directly with put, call sfs_reset_file and compare the names left over
// as a set, so listing order does not matter. The size and existence queries work on a file
// written through fts_write_file instead.
class Sfs : public PlatformDevice {
 protected:
  void put(const std::string &name) { std::ofstream(device_dir() + "/sfs/" + name) << "x"; }
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (auto &e : std::filesystem::directory_iterator(device_dir() + "/sfs")) out.insert(e.path().filename());
    return out;
  }
};

TEST_F(Sfs, ResetKeepsFilesByPrefixAndRemovesTheRest) {
  const std::set<std::string> kept = {"basetime", "basetime.bak", "Orvane TAM CA1", "Orvane TAM CA1 dev",
                                      "tee_crt", "tee_crt2", "tee_priv_key", "tee_priv_key_old", "fid",
                                      "fidelity"};
  // These names mark the limits of the match: it is case-sensitive, starts at the first character
  // and needs the whole prefix, so "FID", "xfid" and "fi" go although "fidelity" stays.
  const std::set<std::string> removed = {"Orvane TAM Prod CA1", "test_tee_crt", "tee_priv", "fi", "sd_data_base",
                                         "basetim", "FID", "xfid"};
  for (auto &n : kept) put(n);
  for (auto &n : removed) put(n);
  EXPECT_EQ(sfs_reset_file(), 0);
  EXPECT_EQ(names(), kept);
}

TEST_F(Sfs, ResetOfAnEmptyFileSystem) {
  EXPECT_EQ(sfs_reset_file(), 0);
  EXPECT_TRUE(names().empty());
}

TEST_F(Sfs, ListFailures) {
  // A missing directory makes the listing itself fail, unlike the empty one above, where the reset
  // returns 0.
  std::filesystem::remove_all(device_dir() + "/sfs");
  EXPECT_EQ(sfs_reset_file(), -1);
  EXPECT_TRUE(logged("Getting File List Failed 3 status"));
  sfs_dump_file_list();
  EXPECT_TRUE(logged("get file list failed"));
}

TEST_F(Sfs, DumpListsWithoutChangingAnything) {
  put("a");
  put("b");
  sfs_dump_file_list();
  EXPECT_EQ(names(), (std::set<std::string>{"a", "b"}));
  EXPECT_FALSE(logged("get file list failed"));
}

TEST_F(Sfs, FileSizeAndExistence) {
  const uint8_t data[] = "twelve bytes";
  ASSERT_EQ(fts_write_file("sized", data, 12), 0);
  // The 99 shows that size is written even for a missing file, where the call still returns 0;
  // that return alone does not prove the file exists.
  uint32_t size = 99;
  EXPECT_EQ(get_file_size("sized", &size), 0);
  EXPECT_EQ(size, 12u);
  EXPECT_EQ(get_file_size("missing", &size), 0);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(get_file_size("sized", nullptr), -1);
  EXPECT_EQ(is_file_exist("sized"), 1);
  EXPECT_EQ(is_file_exist("missing"), 0);
  EXPECT_TRUE(logged("open file missing failed"));
}

}  // namespace
