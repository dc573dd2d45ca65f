// The rollback anchor (see anchor.h): its record in the secure file system,
// read afresh for every use, and the steps of a save.
//
// Record (174 bytes, little-endian): "QRA1", the counter (8 bytes), per file
// a flag byte and two digests (the current content and the one a save in
// progress writes), and the SHA-256 of everything before it.
#include "store/anchor.h"

#include <cstring>

#include "platform/fts.h"
#include "platform/raii.h"
#include "platform/sfs.h"
#include "platform/tz_crypto.h"
#include "platform/tz_log.h"
#include "platform/tz_mem.h"
#include "store/km.h"

namespace {

constexpr uint8_t kMagic[4] = {'Q', 'R', 'A', '1'};
constexpr uint32_t kEntryLen = 1 + 2 * ANC_DIGEST_LEN;
constexpr uint32_t kBodyLen = 4 + 8 + ANC_FILES * kEntryLen;
constexpr uint32_t kRecordLen = kBodyLen + ANC_DIGEST_LEN;

// Flag bits of an entry.
constexpr uint8_t kCurPresent = 1;   // the file exists with the current digest
constexpr uint8_t kPending = 2;      // a save is in progress
constexpr uint8_t kPendPresent = 4;  // ... and writes the pending digest
constexpr uint8_t kAdopt = 8;        // not known yet: the next check takes what it finds

const char *const kFileNames[ANC_FILES] = {"nonce", "sd_data_base"};

struct Entry {
  uint8_t flags = 0;
  uint8_t cur[ANC_DIGEST_LEN] = {0};
  uint8_t pend[ANC_DIGEST_LEN] = {0};
};

struct Anchor {
  uint64_t counter = 0;
  Entry e[ANC_FILES];
};

enum class Read { kOk, kMissing, kDamaged, kFailed };

Read read_anchor(Anchor *a) {
  uint8_t rec[kRecordLen + 1];
  uint32_t len = 0;
  int rc = sfs_read_file(SFS_ANCHOR_NAME, rec, sizeof rec, &len);
  if (rc == 1) return Read::kMissing;
  if (rc != 0) return Read::kFailed;
  uint8_t sum[ANC_DIGEST_LEN];
  if (len != kRecordLen || std::memcmp(rec, kMagic, 4) != 0 || anc_digest(rec, kBodyLen, sum) != 0 ||
      std::memcmp(sum, rec + kBodyLen, ANC_DIGEST_LEN) != 0)
    return Read::kDamaged;
  a->counter = 0;
  for (int i = 7; i >= 0; --i) a->counter = a->counter << 8 | rec[4 + i];
  const uint8_t *p = rec + 12;
  for (Entry &e : a->e) {
    e.flags = p[0];
    std::memcpy(e.cur, p + 1, ANC_DIGEST_LEN);
    std::memcpy(e.pend, p + 1 + ANC_DIGEST_LEN, ANC_DIGEST_LEN);
    p += kEntryLen;
  }
  return Read::kOk;
}

// Writes the anchor with its counter raised; on failure *a is left as it was.
int write_anchor(Anchor *a) {
  uint8_t rec[kRecordLen];
  std::memcpy(rec, kMagic, 4);
  const uint64_t counter = a->counter + 1;
  for (int i = 0; i < 8; ++i) rec[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
  uint8_t *p = rec + 12;
  for (const Entry &e : a->e) {
    p[0] = e.flags;
    std::memcpy(p + 1, e.cur, ANC_DIGEST_LEN);
    std::memcpy(p + 1 + ANC_DIGEST_LEN, e.pend, ANC_DIGEST_LEN);
    p += kEntryLen;
  }
  if (anc_digest(rec, kBodyLen, rec + kBodyLen) != 0 || sfs_write_file(SFS_ANCHOR_NAME, rec, kRecordLen) != 0) {
    TZ_ERR("write anchor %llu failed", static_cast<unsigned long long>(counter));
    return -1;
  }
  a->counter = counter;
  return 0;
}

// The anchor as stored; a missing or damaged one is made anew from the files
// as they are: every file is taken as the next check finds it. *how tells
// which. -1 when it cannot be read or made.
int load_anchor(Anchor *a, Read *how = nullptr) {
  Read r = read_anchor(a);
  if (how) *how = r;
  if (r == Read::kOk) return 0;
  if (r == Read::kFailed) return -1;
  if (r == Read::kDamaged) TZ_ERR("anchor is damaged, it is made again from the files as they are");
  else TZ_ERR("no anchor yet, it is made from the files as they are");
  *a = Anchor();
  for (Entry &e : a->e) e.flags = kAdopt;
  return write_anchor(a);
}

bool same(const uint8_t *digest, bool present, const uint8_t *stored) {
  if (!present || !digest) return present == (digest != nullptr);
  return std::memcmp(digest, stored, ANC_DIGEST_LEN) == 0;
}

void set_digest(uint8_t *field, const uint8_t *digest) {
  if (digest) std::memcpy(field, digest, ANC_DIGEST_LEN);
  else std::memset(field, 0, ANC_DIGEST_LEN);
}

bool valid_file(int file) { return file >= 0 && file < ANC_FILES; }

// While the self-test names are on, the files are the database self-test's
// own fixture beside the live ones: the anchor covers only the live files, so
// it is neither checked nor changed for them (a crash in the middle of the
// self-test then leaves the anchor holding the live files).
bool fixture_files(void) { return fts_selftest_names_on() != 0; }

}  // namespace

int anc_digest(const uint8_t *content, uint32_t len, uint8_t out[ANC_DIGEST_LEN]) {
  static const uint8_t kEmpty = 0;
  uint32_t out_len = ANC_DIGEST_LEN;
  if (tz_hash_256(content ? content : &kEmpty, content ? len : 0, out, &out_len) != 0 ||
      out_len != ANC_DIGEST_LEN)
    return -1;
  return 0;
}

// The anchor holds the live files. While the database self-test runs, the
// store's files are its fixture's (under their self-test names), which the
// anchor neither checks nor records: a fixture save must never make the
// anchor disown the live database.
int anc_check(int file, const uint8_t *digest) {
  if (!valid_file(file)) return -1;
  if (fixture_files()) return 1;
  Anchor a;
  if (load_anchor(&a) != 0) return -1;
  Entry &e = a.e[file];
  const bool present = digest != nullptr;
  if (e.flags & kAdopt) {
    e.flags = present ? kCurPresent : 0;
    set_digest(e.cur, digest);
    set_digest(e.pend, nullptr);
    return write_anchor(&a) == 0 ? 1 : -1;
  }
  if (same(digest, e.flags & kCurPresent, e.cur)) {
    if (!(e.flags & kPending)) return 1;
    // A save that did not finish: the old content stayed.
    e.flags &= kCurPresent;
    set_digest(e.pend, nullptr);
    return write_anchor(&a) == 0 ? 1 : -1;
  }
  if ((e.flags & kPending) && same(digest, e.flags & kPendPresent, e.pend)) {
    // A save whose file was replaced but whose anchor step did not follow.
    e.flags = (e.flags & kPendPresent) ? kCurPresent : 0;
    std::memcpy(e.cur, e.pend, ANC_DIGEST_LEN);
    set_digest(e.pend, nullptr);
    return write_anchor(&a) == 0 ? 1 : -1;
  }
  TZ_ERR("%s is not the content last saved (anchor %llu)", kFileNames[file],
         static_cast<unsigned long long>(a.counter));
  return 0;
}

int anc_begin_save(int file, const uint8_t *digest) {
  if (!valid_file(file)) return -1;
  if (fixture_files()) return 0;
  Anchor a;
  if (load_anchor(&a) != 0) return -1;
  Entry &e = a.e[file];
  e.flags = static_cast<uint8_t>((e.flags & (kCurPresent | kAdopt)) | kPending | (digest ? kPendPresent : 0));
  set_digest(e.pend, digest);
  return write_anchor(&a);
}

int anc_end_save(int file, int saved) {
  if (!valid_file(file)) return -1;
  if (fixture_files()) return 0;
  Anchor a;
  if (load_anchor(&a) != 0) return -1;
  Entry &e = a.e[file];
  if (!(e.flags & kPending)) return 0;
  if (saved) {
    e.flags = (e.flags & kPendPresent) ? kCurPresent : 0;
    std::memcpy(e.cur, e.pend, ANC_DIGEST_LEN);
  } else {
    e.flags &= static_cast<uint8_t>(kCurPresent | kAdopt);
  }
  set_digest(e.pend, nullptr);
  return write_anchor(&a);
}

int anc_startup(void) {
  Anchor a;
  Read how = Read::kOk;
  if (load_anchor(&a, &how) != 0) return -1;
  // A damaged anchor cannot tell which nonce was issued last: a fresh one.
  if (how == Read::kDamaged) {
    km_replace_nonce();
    return 0;
  }
  fts_set_root_path_to_data();
  if (fts_file_exists(kFileNames[ANC_NONCE]) != 1) return 0;
  uint8_t *nonce = nullptr;
  uint32_t len = 0;
  if (km_load_nonce(&nonce, &len) == 0) secure_zero(nonce, len);
  tz_free(nonce);
  return 0;
}

uint64_t anc_counter(void) {
  Anchor a;
  return read_anchor(&a) == Read::kOk ? a.counter : 0;
}
