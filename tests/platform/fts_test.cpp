// Encrypted file store: record bytes on disk, the write/append/read rules,
// tampering, both roots, name rules, result codes, interrupted whole-file
// writes and files carried to another device.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "host/device.h"
#include "host/faults.h"
#include "platform_test_util.h"

namespace {

// Drives the store through descriptor calls and whole-file calls, and reads the raw files beside
// them to pin down the layout. A record is a 4-byte length, a 32-byte tag, a 16-byte IV and then
// the encrypted content, so it takes 52 bytes more than its content. The chosen root, the
// self-test naming, the injected faults and the open device are shared state that outlives a
// single call. Tests therefore lift a write limit or reopen their device before they check what
// was left on disk.
constexpr int kErrRead = static_cast<int>(0x85FFFFF4u);
constexpr int kErrWrite = static_cast<int>(0x85FFFFF3u);
constexpr int kErrNoMem = static_cast<int>(0x85FFFFFAu);
// Unlike the 0x85 codes, which are negative as int, the 0x7A codes are positive. A check for a
// result below 0 would miss them; success of the whole-file calls is 0.
constexpr int kFileErrRead = 0x7A00000C;
constexpr int kFileNoMem = 0x7A000006;
constexpr int kErrRm = 0x7A00000E;

// Plants bytes behind the store's back, without encryption or tag. The string carries its own
// length, so zero bytes inside a record survive.
void write_raw(const std::string &path, const std::string &content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// lstat does not follow links, so a dangling link would also count as existing.
bool exists(const std::string &path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

class Fts : public PlatformDevice {
 protected:
  int write_file(const char *name, const std::string &s) {
    return fts_write_file(name, reinterpret_cast<const uint8_t *>(s.data()), static_cast<uint32_t>(s.size()));
  }
  // Whole content through fts_read_file ("" and the code in *rc on failure).
  std::string read_file_content(const char *name, int *rc = nullptr, uint32_t cap = 4096) {
    std::vector<uint8_t> buf(cap);
    // The length goes in as the capacity and comes back as the number of bytes delivered.
    uint32_t len = cap;
    int r = fts_read_file(name, buf.data(), &len);
    if (rc) *rc = r;
    return r == 0 ? std::string(buf.begin(), buf.begin() + len) : std::string();
  }
};

TEST_F(Fts, HelloRecordIs57BytesAndSizeQuerySays5) {
  int fd = fts_open("t", 0x242);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fts_write(fd, "hello", 5), 5);
  EXPECT_EQ(fts_close(fd), 0);
  std::string raw = read_file(data_file("t"));
  ASSERT_EQ(raw.size(), 57u);
  // The length is stored low byte first. The explicit 4 is needed because the literal would
  // otherwise end at its first zero byte.
  EXPECT_EQ(raw.substr(0, 4), std::string("\x05\0\0\0", 4));
  EXPECT_NE(raw.substr(52), "hello");  // the content is stored encrypted
  EXPECT_EQ(fts_get_file_size("t"), 5u);
  EXPECT_EQ(read_file_content("t"), "hello");
}

TEST_F(Fts, WholeFileWriteLeavesOneRecordAndNothingBeside) {
  ASSERT_EQ(write_file("w", "a much longer first content"), 0);
  ASSERT_EQ(write_file("w", "short"), 0);
  // The first record took 52 + 27 = 79 bytes; 57 is exactly 52 + 5, so nothing of it remains.
  EXPECT_EQ(read_file(data_file("w")).size(), 57u);  // replaced, not overwritten in place
  EXPECT_EQ(read_file_content("w"), "short");
  size_t entries = 0;
  for (auto &e : std::filesystem::directory_iterator(fs_path(FTS_DATA_ROOT))) {
    (void)e;
    ++entries;
  }
  // A temporary file left beside the record would make this 2.
  EXPECT_EQ(entries, 1u);
}

TEST_F(Fts, SameContentGetsAFreshIvEveryWrite) {
  ASSERT_EQ(write_file("iv", "same"), 0);
  std::string first = read_file(data_file("iv"));
  ASSERT_EQ(write_file("iv", "same"), 0);
  std::string second = read_file(data_file("iv"));
  ASSERT_EQ(first.size(), second.size());
  // Offset 36 is where the IV starts. The tag at offset 4 differs too, although the content is the
  // same.
  EXPECT_NE(first.substr(36, 16), second.substr(36, 16));
  EXPECT_NE(first.substr(4, 32), second.substr(4, 32));
}

TEST_F(Fts, WritesWithinOneOpenAppendAndReopenedWriteReplacesWithoutShortening) {
  int fd = fts_open("m", 0x242);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fts_write(fd, "hello", 5), 5);
  EXPECT_EQ(fts_write(fd, " fts", 4), 4);
  fts_close(fd);
  EXPECT_EQ(read_file_content("m"), "hello fts");
  // Both writes end up in a single record of 52 + 9 bytes, not in two records.
  EXPECT_EQ(read_file(data_file("m")).size(), 61u);

  // A new open starts at position 0, where a write replaces the content instead of appending.
  fd = fts_open("m", 2);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fts_write(fd, "hello", 5), 5);
  fts_close(fd);
  EXPECT_EQ(read_file_content("m"), "hello");
  // The size query works from the file's length, 61 - 52 = 9, while a read goes by the length in
  // the record, now 5. The two agree only while nothing lies behind the record.
  EXPECT_EQ(fts_get_file_size("m"), 9u);  // old bytes stay behind the record
}

TEST_F(Fts, WriteAtAnyNonZeroPositionAppendsAtTheEnd) {
  ASSERT_EQ(write_file("p", "hello"), 0);
  int fd = fts_open("p", 2);
  ASSERT_GE(fd, 0);
  // The seek succeeds, but the write does not land at offset 2: the result is "helloXY", not
  // "heXYo".
  EXPECT_EQ(fts_lseek(fd, 2, 0), 2);
  EXPECT_EQ(fts_write(fd, "XY", 2), 2);
  EXPECT_EQ(fts_lseek(fd, 0, 1), 7);  // the end of the content
  fts_close(fd);
  EXPECT_EQ(read_file_content("p"), "helloXY");
}

TEST_F(Fts, ReadsWalkThroughTheContent) {
  ASSERT_EQ(write_file("r", "hello fts"), 0);
  int fd = fts_open("r", 0);
  ASSERT_GE(fd, 0);
  char buf[16] = {};
  EXPECT_EQ(fts_read(fd, buf, 5), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_EQ(fts_read(fd, buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), " fts");
  // All 9 bytes are consumed, and the end of the content is reported as 0, not as an error.
  EXPECT_EQ(fts_read(fd, buf, 4), 0);
  fts_close(fd);
}

TEST_F(Fts, SeekOrigins) {
  ASSERT_EQ(write_file("s", "0123456789"), 0);
  int fd = fts_open("s", 0);
  ASSERT_GE(fd, 0);
  // The cases share one descriptor, so their order matters: 3 from the start, then 3 + 2 = 5 from
  // the current position, then 10 - 1 = 9 from the end. Landing exactly on the end is allowed; a
  // target before the start or an unknown origin gives -1.
  struct Case {
    int32_t off;
    int origin;
    int expect;
  } cases[] = {{3, 0, 3}, {2, 1, 5}, {-1, 2, 9}, {0, 2, 10}, {-11, 2, -1}, {-1, 0, -1}, {0, 7, -1}};
  for (const Case &c : cases) EXPECT_EQ(fts_lseek(fd, c.off, c.origin), c.expect) << c.off << "/" << c.origin;
  EXPECT_EQ(fts_lseek(fd, -1, 2), 9);
  char ch = 0;
  EXPECT_EQ(fts_read(fd, &ch, 1), 1);
  EXPECT_EQ(ch, '9');
  fts_close(fd);
}

TEST_F(Fts, ShortFileFailsEveryReadAndHasSizeZero) {
  write_raw(data_file("short"), std::string(10, 'x'));
  int rc = 0;
  EXPECT_EQ(read_file_content("short", &rc), "");
  EXPECT_EQ(rc, kFileErrRead);
  // Ten bytes cannot hold the 52 bytes that come before the content. The size query answers 0 for
  // such a file, just as it does for a missing one.
  EXPECT_TRUE(logged("size is illegal 10 52"));
  EXPECT_EQ(fts_get_file_size("short"), 0u);
  int fd = fts_open("short", 0);
  ASSERT_GE(fd, 0);
  char buf[8];
  EXPECT_EQ(fts_read(fd, buf, sizeof buf), kErrRead);
  fts_close(fd);
}

TEST_F(Fts, HeaderClaimingMoreThanTheFileHoldsFails) {
  ASSERT_EQ(write_file("h", "hello"), 0);
  std::string raw = read_file(data_file("h"));
  // The length now claims 6 bytes, which needs 52 + 6 = 58, but the file has 57. The read is
  // refused on size, before decryption could matter.
  raw[0] = 6;
  write_raw(data_file("h"), raw);
  int rc = 0;
  read_file_content("h", &rc);
  EXPECT_EQ(rc, kFileErrRead);
  EXPECT_TRUE(logged("size is illegal 57 52"));
}

TEST_F(Fts, ChangingAnyByteOfTagIvOrContentFailsTheRead) {
  ASSERT_EQ(write_file("x", "hello"), 0);
  const std::string good = read_file(data_file("x"));
  ASSERT_EQ(good.size(), 57u);
  // Starts behind the length field; a length that is too large has its own test above.
  for (size_t off = 4; off < good.size(); ++off) {
    std::string bad = good;
    bad[off] = static_cast<char>(bad[off] ^ 0x01);
    write_raw(data_file("x"), bad);
    int rc = 0;
    EXPECT_EQ(read_file_content("x", &rc), "") << "offset " << off;
    EXPECT_EQ(rc, kFileErrRead) << "offset " << off;
    int fd = fts_open("x", 0);
    char buf[8];
    // The same damage has two codes: kErrRead from a descriptor read and kFileErrRead from the
    // whole-file read.
    EXPECT_EQ(fts_read(fd, buf, 5), kErrRead) << "offset " << off;
    fts_close(fd);
  }
  EXPECT_TRUE(logged("decrypt fail, ret: -1"));
  // Putting the good bytes back shows that the flipped bit alone caused the failures.
  write_raw(data_file("x"), good);
  EXPECT_EQ(read_file_content("x"), "hello");
}

TEST_F(Fts, BytesBehindTheRecordAreIgnored) {
  ASSERT_EQ(write_file("b", "hello"), 0);
  write_raw(data_file("b"), read_file(data_file("b")) + "trailing junk");
  EXPECT_EQ(read_file_content("b"), "hello");
}

TEST_F(Fts, ReadFileWithSmallCapacityDeliversThePrefix) {
  ASSERT_EQ(write_file("c", "hello"), 0);
  uint8_t buf[3];
  uint32_t len = sizeof buf;
  // A cut-off read still returns 0, so a caller that needs the whole content has to compare
  // lengths itself.
  EXPECT_EQ(fts_read_file("c", buf, &len), 0);
  EXPECT_EQ(len, 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 3), "hel");
}

TEST_F(Fts, BothRoots) {
  fts_set_root_path_to_persist();
  ASSERT_EQ(write_file("k", "persist"), 0);
  EXPECT_TRUE(exists(persist_file("k")));
  EXPECT_FALSE(exists(data_file("k")));
  EXPECT_EQ(read_file_content("k"), "persist");
  fts_set_root_path_to_data();
  int rc = 0;
  read_file_content("k", &rc);
  // The same name under the two roots means two separate files, so after the switch this one is
  // simply missing.
  EXPECT_EQ(rc, kErrRead);
  ASSERT_EQ(write_file("k", "data"), 0);
  EXPECT_TRUE(exists(data_file("k")));
  EXPECT_EQ(read_file_content("k"), "data");
  fts_set_root_path_to_persist();
  EXPECT_EQ(read_file_content("k"), "persist");
}

TEST_F(Fts, NamesThatAreNotOnePlainComponentAreRefused) {
  // Names of the form a whole-file write uses beside its file are kept for
  // it, and those of the self-test's files for the self-test.
  const char *names[] = {"a/b", ".", "..", "", "../x", "/etc", "x/", ".a.fts-new", ".fts-new",
                         ".a.fts-test", ".fts-test"};
  for (const char *n : names) {
    SCOPED_TRACE(n);
    EXPECT_LT(fts_open(n, 0x242), 0);
    EXPECT_LT(fts_creat(n, 0600), 0);
    EXPECT_NE(write_file(n, "data"), 0);
    uint8_t buf[4];
    uint32_t len = sizeof buf;
    // A refused name gives the same code as a failed allocation in fts_read_file and fts_rm; the
    // log shows which it was.
    EXPECT_EQ(fts_read_file(n, buf, &len), kFileNoMem);
    EXPECT_EQ(fts_rm(n), kFileNoMem);
    EXPECT_EQ(fts_get_file_size(n), 0u);
  }
  EXPECT_TRUE(logged("illegal file name"));
  EXPECT_TRUE(logged("get_filename error"));
  EXPECT_LT(fts_open(nullptr, 0), 0);
  // Nothing was made anywhere in the device's file tree but the two roots.
  size_t files = 0;
  for (auto &e : std::filesystem::recursive_directory_iterator(device_dir() + "/fs"))
    if (e.is_regular_file()) ++files;
  EXPECT_EQ(files, 0u);
}

TEST_F(Fts, SelfTestNamesAreFilesOfTheirOwnBesideTheLiveOnes) {
  ASSERT_EQ(write_file("a", "live"), 0);
  // While this is on, "a" stands for ".a.fts-test" on disk. It has to be switched off again to
  // reach the live file.
  fts_set_selftest_names(1);
  EXPECT_EQ(fts_get_file_size("a"), 0u) << "the live file is not seen";
  ASSERT_EQ(write_file("a", "test"), 0);
  EXPECT_EQ(read_file_content("a"), "test");
  fts_set_selftest_names(0);
  EXPECT_EQ(read_file_content("a"), "live");
  EXPECT_TRUE(exists(data_file(".a.fts-test")));
  fts_set_selftest_names(1);
  // Removal follows the naming in force, so this deletes the test file and leaves the live one.
  EXPECT_EQ(fts_rm("a"), 0);
  fts_set_selftest_names(0);
  EXPECT_FALSE(exists(data_file(".a.fts-test")));
  EXPECT_EQ(read_file_content("a"), "live");
}

TEST_F(Fts, NamesNearTheNewRecordFormAreOrdinary) {
  // A reserved name needs both the leading dot and the exact ending. These lack one or the other,
  // such as ".a.fts-ne", one letter short, or "fts-new" without the dot.
  for (const char *n : {"a.fts-new", ".a.fts-ne", ".a", "..a.fts-new2", "fts-new", "a.fts-test"}) {
    SCOPED_TRACE(n);
    ASSERT_EQ(write_file(n, "data"), 0);
    EXPECT_EQ(read_file_content(n), "data");
    EXPECT_EQ(fts_rm(n), 0);
  }
}

TEST_F(Fts, ArgumentErrors) {
  uint8_t buf[4] = {};
  uint32_t len = sizeof buf;
  EXPECT_EQ(fts_write_file(nullptr, buf, 4), -1);
  EXPECT_EQ(fts_write_file("a", nullptr, 4), -1);
  // Empty content is refused as an argument error, as is a read capacity of 0 further down.
  EXPECT_EQ(fts_write_file("a", buf, 0), -1);
  EXPECT_EQ(fts_read_file(nullptr, buf, &len), -1);
  EXPECT_EQ(fts_read_file("a", nullptr, &len), -1);
  len = 0;
  EXPECT_EQ(fts_read_file("a", buf, &len), -1);
  EXPECT_FALSE(exists(data_file("a")));
}

TEST_F(Fts, MissingFiles) {
  int rc = 0;
  read_file_content("none", &rc);
  EXPECT_EQ(rc, kErrRead);
  EXPECT_TRUE(logged("open record fail - read, eno: 2"));
  EXPECT_EQ(fts_get_file_size("none"), 0u);
  EXPECT_TRUE(logged("open none fail"));
  EXPECT_EQ(fts_rm("none"), kErrRm);
  EXPECT_LT(fts_open("none", 0), 0);
}

TEST_F(Fts, RemoveFile) {
  ASSERT_EQ(write_file("gone", "x"), 0);
  EXPECT_EQ(fts_rm("gone"), 0);
  EXPECT_FALSE(exists(data_file("gone")));
  ASSERT_EQ(write_file("gone2", "x"), 0);
  EXPECT_EQ(fts_delete_file("gone2"), 0);
  EXPECT_FALSE(exists(data_file("gone2")));
}

TEST_F(Fts, CreatGivesAnEmptyFileThatTakesAWrite) {
  int fd = fts_creat("new", 0644);
  ASSERT_GE(fd, 0);
  // The new file has no record at all, not even one of 52 bytes with empty content; the first
  // write creates it.
  EXPECT_EQ(read_file(data_file("new")).size(), 0u);
  EXPECT_EQ(fts_write(fd, "abc", 3), 3);
  fts_close(fd);
  EXPECT_EQ(read_file_content("new"), "abc");
  struct stat st;
  ASSERT_EQ(::stat(data_file("new").c_str(), &st), 0);
  // The mode asked for was 0644, but group and others get no access.
  EXPECT_EQ(st.st_mode & 077, 0u);  // owner only
}

TEST_F(Fts, OutOfMemoryCodes) {
  ASSERT_EQ(write_file("mem", "hello"), 0);
  int fd = fts_open("mem", 2);
  ASSERT_GE(fd, 0);
  char buf[8];
  // The fault hits the next allocation, so it is set again before each call under test.
  host_fault_alloc_fail_at(1);
  EXPECT_EQ(fts_read(fd, buf, 5), kErrNoMem);
  host_fault_alloc_fail_at(1);
  EXPECT_EQ(fts_write(fd, "x", 1), kErrNoMem);
  host_fault_alloc_fail_at(0);
  EXPECT_TRUE(logged("malloc obj buf fail"));
  EXPECT_TRUE(logged("malloc obj fail"));
  // Leaving position 0 makes the next write an append, which has to load the old content first.
  fts_lseek(fd, 1, 0);
  host_fault_alloc_fail_at(1);
  EXPECT_EQ(fts_write(fd, "x", 1), kErrNoMem);  // append: reading the old record
  host_fault_alloc_fail_at(0);
  fts_close(fd);
  EXPECT_EQ(read_file_content("mem"), "hello");

  host_fault_alloc_fail_at(1);
  EXPECT_EQ(fts_rm("mem"), kFileNoMem);
  host_fault_alloc_fail_at(0);
  EXPECT_TRUE(logged("malloc fail"));
  // The removal failed before it touched the file.
  EXPECT_TRUE(exists(data_file("mem")));
}

TEST_F(Fts, SelfTestPassesAndCleansUp) {
  EXPECT_EQ(fts_test(), 0);
  EXPECT_TRUE(logged("write-read(mutil) test pass"));
  EXPECT_FALSE(exists(data_file("fts_test")));
}

TEST_F(Fts, SelfTestReportsAStoreThatCannotWrite) {
  host_fault_write_budget(0);
  EXPECT_EQ(fts_test(), -1);
  // A budget of -1 lifts the limit again.
  host_fault_write_budget(-1);
  EXPECT_TRUE(logged("write fts test fail"));
}

// A whole-file write stopped short at every byte of its record leaves the old
// content readable, and the record format intact.
TEST_F(Fts, InterruptedWholeFileWriteKeepsTheOldContent) {
  const std::string old_content = "the old content";
  const std::string new_content = "a new and longer content";
  ASSERT_EQ(write_file("f", old_content), 0);
  const std::string old_raw = read_file(data_file("f"));
  // That is 52 + 24 = 76 bytes, so the loop tries budgets 0 to 75 and each must fail.
  const long record = 52 + static_cast<long>(new_content.size());
  for (long budget = 0; budget < record; ++budget) {
    SCOPED_TRACE(budget);
    host_fault_write_budget(budget);
    EXPECT_EQ(write_file("f", new_content), kErrWrite);
    host_fault_write_budget(-1);
    // Comparing raw bytes is stricter than reading the content: even a rewrite of the same text
    // would show, through its new IV.
    EXPECT_EQ(read_file(data_file("f")), old_raw);
    EXPECT_EQ(read_file_content("f"), old_content);
  }
  EXPECT_TRUE(logged("write record fail"));
  // Exactly one record's worth of bytes is enough, so the write spends none of its budget on
  // anything else.
  host_fault_write_budget(record);
  EXPECT_EQ(write_file("f", new_content), 0);
  host_fault_write_budget(-1);
  EXPECT_EQ(read_file_content("f"), new_content);
}

// A crash in the middle of a whole-file write leaves a partial record beside
// the file; the file still reads, and the next write and removal clear it.
TEST_F(Fts, PartialRecordLeftByACrashIsHarmless) {
  ASSERT_EQ(write_file("f", "old"), 0);
  ASSERT_EQ(write_file("other", "a complete record of new content"), 0);
  const std::string full = read_file(data_file("other"));
  // The cuts fall at the edges of the layout: nothing, inside the length, after the length, after
  // the tag, after the IV, and one byte short of complete.
  for (size_t cut : {size_t{0}, size_t{3}, size_t{4}, size_t{36}, size_t{52}, full.size() - 1}) {
    SCOPED_TRACE(cut);
    write_raw(data_file(".f.fts-new"), full.substr(0, cut));
    EXPECT_EQ(read_file_content("f"), "old");
  }
  // The leftover must not block a new write, which uses the same name beside the file.
  ASSERT_EQ(write_file("f", "new"), 0);
  EXPECT_EQ(read_file_content("f"), "new");
  EXPECT_FALSE(exists(data_file(".f.fts-new")));
  write_raw(data_file(".f.fts-new"), full.substr(0, 10));
  EXPECT_EQ(fts_rm("f"), 0);
  EXPECT_FALSE(exists(data_file(".f.fts-new")));
}

TEST_F(Fts, InterruptedAppendFailsWithTheWriteCode) {
  int fd = fts_open("a", 0x242);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fts_write(fd, "hello", 5), 5);
  // The appended record would take 61 bytes, so a budget of 10 stops it partway.
  host_fault_write_budget(10);
  EXPECT_EQ(fts_write(fd, " fts", 4), kErrWrite);
  host_fault_write_budget(-1);
  fts_close(fd);
}

TEST_F(Fts, FileCopiedToAnotherDeviceFailsItsIntegrityCheck) {
  ASSERT_EQ(write_file("moved", "device bound"), 0);
  const std::string raw = read_file(data_file("moved"));
  std::string other = make_temp_device();
  ASSERT_FALSE(other.empty());
  // The record goes to the same place under the other device's tree, so the device is the only
  // thing that differs.
  write_raw(other + "/fs" + FTS_DATA_ROOT + "/moved", raw);
  const std::string mine = device_dir();
  ASSERT_EQ(host_device_open(other.c_str()), 0);
  int rc = 0;
  EXPECT_EQ(read_file_content("moved", &rc), "");
  EXPECT_EQ(rc, kFileErrRead);
  EXPECT_TRUE(logged("decrypt fail"));
  ASSERT_EQ(host_device_open(mine.c_str()), 0);
  // The original still reads on its own device, so the failure came from the change of device and
  // not from the record.
  EXPECT_EQ(read_file_content("moved"), "device bound");
  remove_tree(other);
}

TEST_F(Fts, NoDeviceNoStore) {
  ASSERT_EQ(write_file("nd", "x"), 0);
  // The path is saved before closing, because the same device has to be opened again below.
  std::string dir = device_dir();
  host_device_close();
  int rc = 0;
  read_file_content("nd", &rc);
  // With no device open, a read gives the same code as a missing file.
  EXPECT_EQ(rc, kErrRead);
  EXPECT_NE(write_file("nd", "y"), 0);
  ASSERT_EQ(host_device_open(dir.c_str()), 0);
  // The old content shows that the refused write left no trace.
  EXPECT_EQ(read_file_content("nd"), "x");
}

}  // namespace
