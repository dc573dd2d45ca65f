// Encrypted file store self-test: write, append and read back the file
// "fts_test" of the current root, then a whole-file write and read.
#include <cstring>

#include "platform/fts.h"
#include "platform/tz_log.h"

namespace {
constexpr char kTestFile[] = "fts_test";

bool read_exact(int fd, const char *expect, uint32_t n) {
  char buf[32] = {};
  int got = fts_read(fd, buf, n);
  return got == static_cast<int>(n) && std::memcmp(buf, expect, n) == 0;
}
}  // namespace

int fts_test(void) {
  // One write to a truncated file, read back.
  int fd = fts_open(kTestFile, FTS_O_RDWR | FTS_O_CREAT | FTS_O_TRUNC);
  if (fd < 0) {
    TZ_ERR("open fts test fail");
    return -1;
  }
  if (fts_write(fd, "hello", 5) != 5) {
    TZ_ERR("write fts test fail");
    fts_close(fd);
    return -1;
  }
  if (fts_lseek(fd, 0, FTS_SEEK_SET) != 0 || !read_exact(fd, "hello", 5)) {
    TZ_ERR("write-read test fail(once)");
    fts_close(fd);
    return -1;
  }
  fts_close(fd);

  // Two writes in one open: the second appends.
  fd = fts_open(kTestFile, FTS_O_RDWR | FTS_O_CREAT | FTS_O_TRUNC);
  if (fd < 0) {
    TZ_ERR("open fts test fail");
    return -1;
  }
  if (fts_write(fd, "hello", 5) != 5 || fts_write(fd, " fts", 4) != 4) {
    TZ_ERR("write fts test fail");
    fts_close(fd);
    return -1;
  }
  if (fts_lseek(fd, 0, FTS_SEEK_SET) != 0 || !read_exact(fd, "hello fts", 9)) {
    TZ_ERR("read fts test fail");
    fts_close(fd);
    return -1;
  }
  if (fts_lseek(fd, 0, FTS_SEEK_SET) != 0 || !read_exact(fd, "hello", 5) || !read_exact(fd, " fts", 4)) {
    TZ_ERR("write-read test fail(mutil)");
    fts_close(fd);
    return -1;
  }
  fts_close(fd);
  TZ_ERR("write-read(mutil) test pass");

  // Whole-file write and read.
  static const char kText[] = "write fts file";
  const uint32_t n = sizeof kText - 1;
  uint8_t buf[32] = {};
  uint32_t len = sizeof buf;
  if (fts_write_file(kTestFile, reinterpret_cast<const uint8_t *>(kText), n) != 0 ||
      fts_read_file(kTestFile, buf, &len) != 0 || len != n || std::memcmp(buf, kText, n) != 0) {
    TZ_ERR("write-read file test fail");
    fts_rm(kTestFile);
    return -1;
  }
  fts_rm(kTestFile);
  return 0;
}
