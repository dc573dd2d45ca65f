// Fuzz target: the file store's record reader. Input byte 0 chooses the form:
// even, the rest is a raw file put where a record lies; odd, a record is
// written properly with a content of the length in bytes 1-2 and then changed
// by the edits that follow (offset low, offset high, xor mask; a mask of 0
// cuts the file at the offset). A record whose header, tag, IV or content was
// changed must never deliver content; an intact one must deliver its own.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz_world.h"
#include "platform/fts.h"

namespace {

constexpr char kName[] = "fuzz_record";

std::string host_path() { return fuzz::device_dir() + "/fs" FTS_DATA_ROOT "/" + kName; }

std::string read_host(const std::string &p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_host(const std::string &p, const std::string &bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

[[noreturn]] void fail(const char *why) {
  std::fprintf(stderr, "record reader: %s\n", why);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::start_device(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 70000) return 0;
  fts_set_root_path_to_data();
  std::string content;
  bool changed = false;  // a byte of the record itself was changed or cut away
  if ((data[0] & 1) == 0) {
    write_host(host_path(), std::string(reinterpret_cast<const char *>(data + 1), size - 1));
    changed = true;
  } else {
    if (size < 3) return 0;
    size_t len = (static_cast<size_t>(data[1]) | static_cast<size_t>(data[2]) << 8) % 4097;
    for (size_t i = 0; i < len; ++i) content.push_back(static_cast<char>('a' + i % 26));
    if (len == 0 || fts_write_file(kName, reinterpret_cast<const uint8_t *>(content.data()),
                                   static_cast<uint32_t>(len)) != 0)
      return 0;
    const std::string original = read_host(host_path());
    std::string file = original;
    for (size_t i = 3; i + 3 <= size; i += 3) {
      size_t off = static_cast<size_t>(data[i]) | static_cast<size_t>(data[i + 1]) << 8;
      uint8_t mask = data[i + 2];
      if (mask == 0) {
        if (off < file.size()) file.resize(off);
      } else if (off < file.size()) {
        file[off] = static_cast<char>(file[off] ^ mask);
      } else {
        file.push_back(static_cast<char>(mask));  // bytes behind the record
      }
    }
    changed = file.size() < original.size() || file.compare(0, original.size(), original) != 0;
    write_host(host_path(), file);
  }

  // Whole-file read.
  std::vector<uint8_t> buf(70000);
  uint32_t got = static_cast<uint32_t>(buf.size());
  int rc = fts_read_file(kName, buf.data(), &got);
  if (rc == 0) {
    std::string read(reinterpret_cast<char *>(buf.data()), got);
    if (changed && (data[0] & 1)) fail("a changed record was delivered");
    if ((data[0] & 1) && read != content) fail("an intact record delivered other content");
  }
  // Reads in pieces after seeks, the size query and an append.
  int fd = fts_open(kName, O_RDWR);
  if (fd >= 0) {
    uint8_t piece[64];
    fts_lseek(fd, static_cast<int32_t>(size % 7), 0);
    fts_read(fd, piece, sizeof piece);
    fts_lseek(fd, -3, 2);
    fts_read(fd, piece, sizeof piece);
    fts_lseek(fd, 0, 2);
    fts_write(fd, "tail", 4);
    fts_close(fd);
  }
  fts_get_file_size(kName);
  fts_rm(kName);
  fuzz::check_heap();
  return 0;
}
