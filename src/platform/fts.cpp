// Encrypted file store: open descriptors with their content positions, the
// reading of one record (size, header, tag, decryption) and the descriptor
// operations. Every file holds one record: content length, integrity tag over
// IV and encrypted content, IV, encrypted content. Within one open the first
// write at position 0 replaces the content and each later write appends.
#include <cstring>
#include <map>
#include <new>

#include "platform/fts.h"
#include "platform/fts_internal.h"
#include "platform/tz_log.h"
#include "platform/tz_mem.h"
#include "qsee/qsee_fs.h"

namespace {

// Content position of every descriptor opened through the store.
std::map<int, uint32_t> g_positions;

// Records a descriptor's position; false when the table has no memory for a
// descriptor it did not hold yet.
bool set_position(int fd, uint32_t pos) noexcept {
  // Only inserting a new descriptor allocates. Updating one that is already held cannot run out of
  // memory, which is why later callers ignore the result.
  try {
    g_positions[fd] = pos;
    return true;
  } catch (const std::bad_alloc &) {
    return false;
  }
}

uint32_t position_of(int fd) {
  auto it = g_positions.find(fd);
  return it == g_positions.end() ? 0 : it->second;
}

void put_le32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t get_le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Gathers the differences of all 32 bytes instead of stopping at the first, so the running time
// does not tell where two tags part.
bool same_tag(const uint8_t *a, const uint8_t *b) {
  uint8_t diff = 0;
  for (uint32_t i = 0; i < 32; ++i) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

// Reads the whole file into *record, checks its length field and tag, then decrypts in place: on
// ok the plain content starts at FTS_HDR_LEN and is *content_len bytes long. The argument who
// affects only the wording of log messages. *content_len is set only on ok.
FtsReadStatus fts_read_record(int fd, const char *caller, FtsReader who, SecretBuf *record,
                              uint32_t *content_len) {
  qsee_fs::file_stat st;
  if (qsee_fs::fstat(fd, &st) != 0) {
    if (who == FtsReader::write)
      TZ_ERR_AS(caller, "get record size fail, errno: %d", qsee_fs::get_error_number());
    else
      TZ_ERR_AS(caller, "get record size fail, eno: %d", qsee_fs::get_error_number());
    return FtsReadStatus::size_query;
  }
  if (st.st_size < FTS_HDR_LEN || st.st_size > FTS_MAX_RECORD) {
    TZ_ERR_AS(caller, "size is illegal %d %d", static_cast<int>(st.st_size > FTS_MAX_RECORD ? -1 : st.st_size),
              static_cast<int>(FTS_HDR_LEN));
    return FtsReadStatus::illegal;
  }
  uint32_t size = static_cast<uint32_t>(st.st_size);
  uint8_t **slot = record->out();
  *slot = static_cast<uint8_t *>(tz_malloc(size));
  if (!*slot) {
    TZ_ERR_AS(caller, "malloc obj buf fail");
    return FtsReadStatus::nomem;
  }
  *record->out_len() = size;
  // Starting at -1 sends a failed seek down the same error path as a failed read.
  int32_t got = -1;
  if (qsee_fs::lseek(fd, 0, QSEE_SEEK_SET) == 0) got = qsee_fs::read(fd, record->get(), size);
  if (got < 0 || static_cast<uint32_t>(got) != size) {
    if (who == FtsReader::read_file)
      TZ_ERR_AS(caller, "read record fail %d of %d", got, static_cast<int>(size));
    else if (who == FtsReader::write)
      TZ_ERR_AS(caller, "read record fail %d of %d, errno: %d", got, static_cast<int>(size),
                qsee_fs::get_error_number());
    else
      TZ_ERR_AS(caller, "read record fail %d of %d, eno: %d", got, static_cast<int>(size),
                qsee_fs::get_error_number());
    return FtsReadStatus::read;
  }
  uint8_t *rec = record->get();
  uint32_t len = get_le32(rec);
  // The size check above keeps this subtraction from wrapping. A smaller len is accepted:
  // fts_write overwrites from the start without truncating, so a 40-byte content written over a
  // 100-byte one can leave 60 old bytes behind it.
  if (len > size - FTS_HDR_LEN) {
    TZ_ERR_AS(caller, "size is illegal %d %d", static_cast<int>(size), static_cast<int>(FTS_HDR_LEN));
    return FtsReadStatus::illegal;
  }
  uint8_t tag[32];
  // The 16 extra bytes are the IV in front of the content. The tag covers encrypted bytes, so it
  // must be checked before the decryption below changes them.
  int rc = qsee_fts_integrity_protect(rec + FTS_IV_OFF, len + 16, tag);
  if (rc != 0 || !same_tag(tag, rec + FTS_TAG_OFF)) {
    // A record that does not carry its own tag is never decrypted.
    TZ_ERR_AS(caller, "decrypt fail, ret: %d", rc != 0 ? rc : -1);
    return FtsReadStatus::decrypt;
  }
  rc = qsee_fts_decrypt(rec + FTS_HDR_LEN, len, rec + FTS_IV_OFF);
  if (rc != 0) {
    TZ_ERR_AS(caller, "decrypt fail, ret: %d", rc);
    return FtsReadStatus::decrypt;
  }
  *content_len = len;
  return FtsReadStatus::ok;
}

namespace {
// A new descriptor starts at content position 0; one the table cannot hold
// is closed again and the open fails.
int track(int fd) {
  // A negative descriptor is a failed open and passes through unchanged, without an entry in the
  // table.
  if (fd >= 0 && !set_position(fd, 0)) {
    TZ_ERR("no memory for the position of descriptor %d", fd);
    qsee_fs::close(fd);
    return -1;
  }
  return fd;
}
}  // namespace

int fts_open_path(const char *path, int flags) { return track(qsee_fs::open(path, flags)); }

int fts_open(const char *name, int flags) {
  TzPtr<char> path(fts_compose_path(name));
  if (!path) return -1;
  return fts_open_path(path.get(), flags);
}

int fts_creat(const char *name, int mode) {
  TzPtr<char> path(fts_compose_path(name));
  if (!path) return -1;
  return track(qsee_fs::creat(path.get(), static_cast<uint32_t>(mode)));
}

// The position is dropped even if the close itself fails.
int fts_close(int fd) {
  g_positions.erase(fd);
  return qsee_fs::close(fd);
}

// Decrypts the whole record on each call and copies out the part at the content position. With 10
// bytes of content, position 8 and count 5, it returns 2 and moves to 10; the next call returns 0.
int fts_read(int fd, void *buf, uint32_t count) {
  if (!buf && count) {
    TZ_ERR("null buffer");
    return FTS_ERR_READ;
  }
  uint32_t pos = position_of(fd);
  SecretBuf record;
  uint32_t len = 0;
  FtsReadStatus st = fts_read_record(fd, __func__, FtsReader::read, &record, &len);
  if (st == FtsReadStatus::nomem) return FTS_ERR_NOMEM;
  if (st != FtsReadStatus::ok) return FTS_ERR_READ;
  uint32_t n = pos >= len ? 0 : len - pos;
  if (n > count) n = count;
  // Keeps the count representable in the int result, where negative values mean errors.
  if (n > static_cast<uint32_t>(INT32_MAX)) n = INT32_MAX;
  if (n) std::memcpy(buf, record.get() + FTS_HDR_LEN + pos, n);
  set_position(fd, pos + n);  // held since the open
  return static_cast<int>(n);
}

// Rebuilds and rewrites the whole record. Position 0 replaces the content; any other position
// appends at the end, wherever it points: at position 5 of 10 bytes, writing 3 gives 13 bytes and
// position 13. The position moves only on success.
int fts_write(int fd, const void *data, uint32_t count) {
  if (!data && count) {
    TZ_ERR("null data");
    return FTS_ERR_WRITE;
  }
  uint32_t pos = position_of(fd);
  SecretBuf old;
  uint32_t old_len = 0;
  // At position 0 the old record is not read, so a new, empty file can be written.
  if (pos != 0) {
    FtsReadStatus st = fts_read_record(fd, __func__, FtsReader::write, &old, &old_len);
    if (st == FtsReadStatus::nomem) return FTS_ERR_NOMEM;
    if (st == FtsReadStatus::size_query) return FTS_ERR_WRITE;
    if (st != FtsReadStatus::ok) return FTS_ERR_READ;
  }
  auto no_memory = [pos](const char *fn) {
    if (pos != 0)
      TZ_ERR_AS(fn, "malloc obj buf fail");
    else
      TZ_ERR_AS(fn, "malloc obj fail");
    return FTS_ERR_NOMEM;
  };
  // Subtracting from the limit avoids the wrap that old_len + count could cause. fts_read_record
  // has already bounded old_len, so the right side does not go below zero. Content that is too
  // large is reported as FTS_ERR_NOMEM.
  if (count > FTS_MAX_RECORD - FTS_HDR_LEN - old_len) return no_memory(__func__);
  uint32_t len = old_len + count;
  uint32_t total = FTS_HDR_LEN + len;
  SecretBuf rec;
  *rec.out() = static_cast<uint8_t *>(tz_malloc(total));
  if (!rec.get()) return no_memory(__func__);
  *rec.out_len() = total;
  uint8_t *r = rec.get();
  std::memset(r, 0, FTS_HDR_LEN);
  put_le32(r, len);
  if (old_len) std::memcpy(r + FTS_HDR_LEN, old.get() + FTS_HDR_LEN, old_len);
  old.reset();
  if (count) std::memcpy(r + FTS_HDR_LEN + old_len, data, count);
  // Encryption must come before the tag, which is computed over the IV and the encrypted content;
  // fts_read_record undoes the two in reverse order.
  if (qsee_fts_encrypt(r + FTS_HDR_LEN, len, r + FTS_IV_OFF) != 0) {
    TZ_ERR("encrypt obj fail");
    return FTS_ERR_WRITE;
  }
  if (qsee_fts_integrity_protect(r + FTS_IV_OFF, len + 16, r + FTS_TAG_OFF) != 0) {
    TZ_ERR("hmac obj fail");
    return FTS_ERR_WRITE;
  }
  int32_t put = -1;
  // The seek is needed because reading the old record moved the file offset, and the new record
  // must start at byte 0.
  if (qsee_fs::lseek(fd, 0, QSEE_SEEK_SET) == 0) put = qsee_fs::write(fd, r, total);
  if (put < 0 || static_cast<uint32_t>(put) != total) {
    TZ_ERR("write record fail %d, %u expected, eno: %d", put, total, qsee_fs::get_error_number());
    return FTS_ERR_WRITE;
  }
  set_position(fd, len);  // held since the open
  return static_cast<int>(count);
}

// Moves only the content position kept in the table; reads and writes seek the file itself to 0.
// Going back to position 0 therefore makes the next write replace the content rather than append.
int fts_lseek(int fd, int32_t offset, int origin) {
  int64_t base;
  switch (origin) {
    case 0: base = 0; break;
    case 1: base = position_of(fd); break;
    case 2: {
      // The content length from the header; a file without a record is empty.
      qsee_fs::file_stat st;
      if (qsee_fs::fstat(fd, &st) != 0) {
        TZ_ERR("get record size fail, eno: %d", qsee_fs::get_error_number());
        return -1;
      }
      uint32_t len = 0;
      if (st.st_size >= FTS_HDR_LEN) {
        uint8_t hdr[4];
        if (qsee_fs::lseek(fd, 0, QSEE_SEEK_SET) != 0 || qsee_fs::read(fd, hdr, 4) != 4) {
          TZ_ERR("read record fail, eno: %d", qsee_fs::get_error_number());
          return -1;
        }
        len = get_le32(hdr);
        // Limits the stored length to what the file can hold: a header saying 100 in a file with
        // 60 bytes behind the header counts as 60. The tag is not checked here.
        if (len > st.st_size - FTS_HDR_LEN) len = static_cast<uint32_t>(st.st_size - FTS_HDR_LEN);
      }
      base = len;
      break;
    }
    default:
      TZ_ERR("illegal origin %d", origin);
      return -1;
  }
  // The 64-bit sum cannot overflow. Positions past the end of the content are allowed up to the
  // largest content size; a read there returns 0, and a write appends without leaving a gap.
  int64_t pos = base + offset;
  if (pos < 0 || pos > static_cast<int64_t>(FTS_MAX_RECORD - FTS_HDR_LEN)) {
    TZ_ERR("illegal position %lld", static_cast<long long>(pos));
    return -1;
  }
  set_position(fd, static_cast<uint32_t>(pos));  // held since the open
  return static_cast<int>(pos);
}
