// The SD database as a whole: the in-memory TAM list and its linking rules,
// the "sd_data_base" image (loaded with one store read and taken apart record
// by record, saved with one store write), release, the diagnostic count and the
// self-test fixture.
//
// A database file that exists but cannot be loaded completely is replaced
// only once its bytes are kept: they are copied beside it and the copy is
// flushed, and then saves go on with what was loaded. While no copy could be
// made (or the file does not even open), saves are held, so that the part that
// could not be loaded is not lost.
#include <cstdio>
#include <cstring>

#include "platform/fts.h"
#include "platform/raii.h"
#include "platform/tz_crypto.h"
#include "platform/tz_log.h"
#include "platform/tz_mem.h"
#include "store/anchor.h"
#include "store/db.h"
#include "store/db_internal.h"

namespace {

constexpr uint32_t kVersion = 1;
constexpr uint32_t kHeaderLen = 8;
constexpr uint32_t kTamLen = DB_NAME_LEN + 4;                 // 52
constexpr uint32_t kSpLen = DB_NAME_LEN + DB_NAME_LEN + 4;    // 100
constexpr uint32_t kSdLen = DB_NAME_LEN + 4 + 4;              // 56
constexpr uint32_t kSpcertLen = DB_CERT_NAME_LEN;             // 65
constexpr uint32_t kTaLen = DB_NAME_LEN + 4;                  // 52

tam_record *g_tam_list = nullptr;

// Set when "sd_data_base" exists, its last load stopped early and its bytes
// could not be kept beside it; saves are held while it is set.
bool g_save_held = false;

int32_t get_le32(const uint8_t *p) {
  uint32_t v = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
               static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
  return static_cast<int32_t>(v);
}

void put_le32(uint8_t *p, int32_t value) {
  uint32_t v = static_cast<uint32_t>(value);
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// A name field read from the file always ends inside the field.
void read_name(char *field, uint32_t field_len, const uint8_t *src) {
  std::memcpy(field, src, field_len);
  field[field_len - 1] = '\0';
}

// Reads the database content in order. The whole content is read from the
// store once and handed out from memory; when there is no memory for this copy
// and the store's own buffer beside it, the reader falls back to one
// positional store read per record (the store's buffer alone). Either way a
// record the content does not hold in full is a short read.
class ImageReader {
 public:
  explicit ImageReader(int fd) : fd_(fd) {
    int len = fts_lseek(fd, 0, FTS_SEEK_END);  // content length from the record header
    fts_lseek(fd, 0, FTS_SEEK_SET);
    if (len <= 0) return;  // no content: the positional read tells why
    uint8_t *buf = static_cast<uint8_t *>(tz_malloc(static_cast<size_t>(len)));
    if (buf == nullptr) return;
    buf_.reset(buf);
    int got = fts_read(fd, buf, static_cast<uint32_t>(len));
    if (got == FTS_ERR_NOMEM) {
      // No room for the store's copy beside this one: one record at a time.
      buf_.reset();
      fts_lseek(fd, 0, FTS_SEEK_SET);
      return;
    }
    len_ = got > 0 ? static_cast<uint32_t>(got) : 0;  // a failed read is logged by the store
  }

  bool read(uint8_t *dst, uint32_t n) {
    if (!buf_) return fts_read(fd_, dst, n) == static_cast<int>(n);
    if (len_ - pos_ < n) {
      pos_ = len_;
      return false;
    }
    std::memcpy(dst, buf_.get() + pos_, n);
    pos_ += n;
    return true;
  }

 private:
  int fd_;
  TzPtr<uint8_t> buf_;
  uint32_t len_ = 0;
  uint32_t pos_ = 0;
};

// Number of entries a save writes for a list: the count, limited to what the
// list really holds.
template <class T> int32_t walk_len(const T *first, int32_t count) {
  int32_t n = 0;
  for (const T *r = first; r && n < count; r = r->next) ++n;
  return n;
}

// The count field as saved: the record's own value when the list agrees with
// it (negative values included), else the number of entries written.
int32_t saved_count(int32_t count, int32_t written) {
  int32_t want = count < 0 ? 0 : count;
  return written == want ? count : written;
}

void free_spcerts(spcert_record *c) {
  while (c) {
    spcert_record *next = c->next;
    tz_free(c);
    c = next;
  }
}

void free_tas(ta_record *t) {
  while (t) {
    ta_record *next = t->next;
    tz_free(t);
    t = next;
  }
}

const char *const kLoader = "dm_data_base_init";

// A zero-filled record; when there is no memory, "malloc <what> buff failed"
// is logged under fn.
template <class R> R *new_zeroed(const char *fn, const char *what) {
  R *rec = static_cast<R *>(tz_calloc(1, sizeof(R)));
  if (rec == nullptr) tz_log(2, "[ERR]%s:%d malloc %s buff failed", fn, __LINE__, what);
  return rec;
}

// Each loader reads one block with everything in it and gives the record,
// not yet linked into its parent, in *out; on failure it releases what it
// built and the caller releases its own record.
int load_sd(ImageReader &in, int32_t position, sd_record **out) {
  uint8_t rec[kSpcertLen];  // the largest of the SD record and its entries
  static_assert(kSpcertLen >= kSdLen && kSpcertLen >= kTaLen, "every read fits rec");
  sd_record *sd = new_zeroed<sd_record>(kLoader, "sd");
  if (sd == nullptr) return -1;
  if (!in.read(rec, kSdLen)) {
    TZ_ERR_AS(kLoader, "read sd %d failed", position);
    tz_free(sd);
    return -1;
  }
  read_name(sd->name, DB_NAME_LEN, rec);
  sd->spcert_count = get_le32(rec + DB_NAME_LEN);
  sd->ta_count = get_le32(rec + DB_NAME_LEN + 4);

  const int32_t cert_n = sd->spcert_count;
  for (int32_t k = 0; k < cert_n; ++k) {
    spcert_record *cert = new_zeroed<spcert_record>(kLoader, "spcert");
    if (cert == nullptr) {
      db_free_sd(sd);
      return -1;
    }
    if (!in.read(rec, kSpcertLen)) {
      TZ_ERR_AS(kLoader, "read spcert %d failed", k);
      tz_free(cert);
      db_free_sd(sd);
      return -1;
    }
    read_name(cert->name, DB_CERT_NAME_LEN, rec);
    if (add_spcert(sd, cert) != 0) tz_free(cert);
  }

  const int32_t ta_n = sd->ta_count;
  for (int32_t k = 0; k < ta_n; ++k) {
    ta_record *ta = new_zeroed<ta_record>(kLoader, "ta");
    if (ta == nullptr) {
      db_free_sd(sd);
      return -1;
    }
    if (!in.read(rec, kTaLen)) {
      TZ_ERR_AS(kLoader, "read ta %d of sd %s failed", k, sd->name);
      tz_free(ta);
      db_free_sd(sd);
      return -1;
    }
    read_name(ta->name, DB_NAME_LEN, rec);
    ta->version = get_le32(rec + DB_NAME_LEN);
    if (add_ta(sd, ta) != 0) tz_free(ta);
  }
  *out = sd;
  return 0;
}

int load_sp(ImageReader &in, int32_t position, int32_t tam_position, sp_record **out) {
  uint8_t rec[kSpLen];
  sp_record *sp = new_zeroed<sp_record>(kLoader, "sp");
  if (sp == nullptr) return -1;
  if (!in.read(rec, kSpLen)) {
    TZ_ERR_AS(kLoader, "read sp %d of tam %d failed", position, tam_position);
    tz_free(sp);
    return -1;
  }
  read_name(sp->name, DB_NAME_LEN, rec);
  read_name(sp->aik_name, DB_NAME_LEN, rec + DB_NAME_LEN);
  sp->sd_count = get_le32(rec + 2 * DB_NAME_LEN);

  const int32_t sd_n = sp->sd_count;
  for (int32_t j = 0; j < sd_n; ++j) {
    sd_record *sd = nullptr;
    if (load_sd(in, j, &sd) != 0) {
      db_free_sp(sp);
      return -1;
    }
    if (add_sd(sp, sd) != 0) db_free_sd(sd);
  }
  *out = sp;
  return 0;
}

int load_tam(ImageReader &in, int32_t position, tam_record **out) {
  uint8_t rec[kTamLen];
  tam_record *tam = new_zeroed<tam_record>(kLoader, "sd");
  if (tam == nullptr) return -1;
  if (!in.read(rec, kTamLen)) {
    TZ_ERR_AS(kLoader, "read sd %d failed", position);
    tz_free(tam);
    return -1;
  }
  read_name(tam->name, DB_NAME_LEN, rec);
  tam->sp_count = get_le32(rec + DB_NAME_LEN);

  const int32_t sp_n = tam->sp_count;
  for (int32_t i = 0; i < sp_n; ++i) {
    sp_record *sp = nullptr;
    if (load_sp(in, i, position, &sp) != 0) {
      db_free_tam(tam);
      return -1;
    }
    if (add_sp(tam, sp) != 0) db_free_sp(sp);
  }
  *out = tam;
  return 0;
}

// Size of the image by the walk a save makes; 0 when it does not fit 32 bits.
uint64_t image_size(tam_record *head, int32_t tam_n) {
  uint64_t size = kHeaderLen;
  tam_record *tam = head;
  for (int32_t i = 0; tam && i < tam_n; ++i, tam = tam->next) {
    size += kTamLen;
    sp_record *sp = tam->sp_list;
    for (int32_t a = walk_len(sp, tam->sp_count); a > 0; --a, sp = sp->next) {
      size += kSpLen;
      sd_record *sd = sp->sd_list;
      for (int32_t b = walk_len(sd, sp->sd_count); b > 0; --b, sd = sd->next) {
        size += kSdLen;
        size += static_cast<uint64_t>(kSpcertLen) * walk_len(sd->spcert_list, sd->spcert_count);
        size += static_cast<uint64_t>(kTaLen) * walk_len(sd->ta_list, sd->ta_count);
      }
    }
  }
  return size;
}

// Where an image goes: a buffer (a save) or a running digest (the check of a
// loaded database against the anchor), so that both see the same bytes.
struct BufferOut {
  uint8_t *p;
  void put(const void *data, uint32_t n) {
    std::memcpy(p, data, n);
    p += n;
  }
};
struct DigestOut {
  qsee_hash_ctx *ctx;
  bool ok = true;
  void put(const void *data, uint32_t n) {
    ok = ok && tz_hash_update(ctx, static_cast<const uint8_t *>(data), n) == 0;
  }
};

template <class Out> void put_word(Out &out, int32_t value) {
  uint8_t w[4];
  put_le32(w, value);
  out.put(w, 4);
}

template <class Out> void write_image(Out &out, tam_record *head, int32_t tam_n) {
  put_word(out, kVersion);
  put_word(out, tam_n);
  tam_record *tam = head;
  for (int32_t i = 0; tam && i < tam_n; ++i, tam = tam->next) {
    int32_t sp_n = walk_len(tam->sp_list, tam->sp_count);
    out.put(tam->name, DB_NAME_LEN);
    put_word(out, saved_count(tam->sp_count, sp_n));
    sp_record *sp = tam->sp_list;
    for (int32_t a = 0; a < sp_n; ++a, sp = sp->next) {
      int32_t sd_n = walk_len(sp->sd_list, sp->sd_count);
      out.put(sp->name, DB_NAME_LEN);
      out.put(sp->aik_name, DB_NAME_LEN);
      put_word(out, saved_count(sp->sd_count, sd_n));
      sd_record *sd = sp->sd_list;
      for (int32_t b = 0; b < sd_n; ++b, sd = sd->next) {
        int32_t cert_n = walk_len(sd->spcert_list, sd->spcert_count);
        int32_t ta_n = walk_len(sd->ta_list, sd->ta_count);
        out.put(sd->name, DB_NAME_LEN);
        put_word(out, saved_count(sd->spcert_count, cert_n));
        put_word(out, saved_count(sd->ta_count, ta_n));
        spcert_record *cert = sd->spcert_list;
        for (int32_t c = 0; c < cert_n; ++c, cert = cert->next) out.put(cert->name, DB_CERT_NAME_LEN);
        ta_record *ta = sd->ta_list;
        for (int32_t c = 0; c < ta_n; ++c, ta = ta->next) {
          out.put(ta->name, DB_NAME_LEN);
          put_word(out, ta->version);
        }
      }
    }
  }
}

// SHA-256 of the image a save of the database in memory writes; 0, or -1.
int image_digest(uint8_t out[ANC_DIGEST_LEN]) {
  qsee_hash_ctx *ctx = nullptr;
  if (tz_hash_init(TZ_HASH_SHA256, &ctx) != 0 || !ctx) return -1;
  DigestOut sink{ctx};
  write_image(sink, g_tam_list, get_tam_count(g_tam_list));
  uint32_t len = ANC_DIGEST_LEN;
  const bool ok = sink.ok && tz_hash_finish(ctx, out, &len) == 0 && len == ANC_DIGEST_LEN;
  tz_hash_free(ctx);
  return ok ? 0 : -1;
}

// Creates an empty file of the data root (the fixture's stand-in files).
void touch_file(const char *name) {
  int fd = fts_open(name, FTS_O_RDWR | FTS_O_CREAT);
  if (fd >= 0) fts_close(fd);
}

// 1 when the database just loaded is the one the anchor holds, 0 when it is
// not (an older copy put back), -1 when that cannot be told.
int anchored(void) {
  uint8_t digest[ANC_DIGEST_LEN];
  if (image_digest(digest) != 0) {
    TZ_ERR("digest of %s failed", DB_FILE_NAME);
    return -1;
  }
  return anc_check(ANC_DB, digest);
}

}  // namespace

tam_record *&db_tam_head(void) { return g_tam_list; }

tam_record *dm_get_tam_list(void) { return g_tam_list; }

void db_set_name(char *field, uint32_t field_len, const char *text) {
  std::memset(field, 0, field_len);
  size_t n = strnlen(text, field_len - 1);
  std::memcpy(field, text, n);
}

// ---- linking ----

namespace {

// Links rec at the tail of the list at *head unless a record of its name is
// there already (logged under the linking operation's name fn). When linked,
// *count (if any) becomes 1 for a list that was empty and count + 1 otherwise.
template <class R>
int link_at_tail(const char *fn, const char *kind, R **head, R *rec, int32_t *count) {
  R **link = head;
  for (; *link; link = &(*link)->next) {
    if (std::strcmp((*link)->name, rec->name) == 0) {
      tz_log(2, "[ERR]%s:%d %s %s is already exist", fn, __LINE__, kind, rec->name);
      return -1;
    }
  }
  if (count) *count = *head == nullptr ? 1 : *count + 1;
  rec->next = nullptr;
  *link = rec;
  return 0;
}

}  // namespace

int add_tam(tam_record *tam) {
  if (tam == nullptr) return -1;
  return link_at_tail(__func__, "tam", &g_tam_list, tam, nullptr);
}

int add_sp(tam_record *tam, sp_record *sp) {
  if (tam == nullptr || sp == nullptr) return -1;
  return link_at_tail(__func__, "sp", &tam->sp_list, sp, &tam->sp_count);
}

int add_sd(sp_record *sp, sd_record *sd) {
  if (sp == nullptr || sd == nullptr) return -1;
  if (link_at_tail(__func__, "sd", &sp->sd_list, sd, &sp->sd_count) != 0) return -1;
  sd->owner = sp;
  return 0;
}

int add_spcert(sd_record *sd, spcert_record *cert) {
  if (sd == nullptr || cert == nullptr) return -1;
  return link_at_tail(__func__, "spcert", &sd->spcert_list, cert, &sd->spcert_count);
}

int add_ta(sd_record *sd, ta_record *ta) {
  if (sd == nullptr || ta == nullptr) return -1;
  return link_at_tail(__func__, "ta", &sd->ta_list, ta, &sd->ta_count);
}

int32_t get_tam_count(tam_record *head) {
  if (head == nullptr) {
    TZ_ERR(" head is NULL");
    return 0;
  }
  int32_t n = 0;
  for (tam_record *t = head; t; t = t->next) ++n;
  return n;
}

// ---- release ----

void db_free_sd(sd_record *sd) {
  if (sd == nullptr) return;
  free_spcerts(sd->spcert_list);
  free_tas(sd->ta_list);
  tz_free(sd);
}

void db_free_sp(sp_record *sp) {
  if (sp == nullptr) return;
  sd_record *sd = sp->sd_list;
  while (sd) {
    sd_record *next = sd->next;
    db_free_sd(sd);
    sd = next;
  }
  tz_free(sp->pub_aik);
  tz_free(sp);
}

void db_free_tam(tam_record *tam) {
  if (tam == nullptr) return;
  sp_record *sp = tam->sp_list;
  while (sp) {
    sp_record *next = sp->next;
    db_free_sp(sp);
    sp = next;
  }
  tz_free(tam);
}

// ---- the whole database ----

// A database that is not the one last saved is set aside like one that does
// not load: its bytes are kept beside it and the device goes on from an empty
// database (saves are held only when no copy could be kept).
static void refuse_rolled_back(void) {
  dm_data_base_deinit();
  char kept[64] = {0};
  if (db_keep_unloaded_copy(kept, sizeof kept) == 0) {
    TZ_ERR("%s is not the database last saved (rolled back): its bytes are kept in %s, the database starts empty",
           DB_FILE_NAME, kept);
  } else {
    TZ_ERR("%s is not the database last saved (rolled back) and no copy could be kept, saves are held",
           DB_FILE_NAME);
    g_save_held = true;
  }
}

int dm_data_base_init(void) {
  int fd = fts_open(DB_FILE_NAME, FTS_O_RDWR);
  if (fd < 0) {
    TZ_ERR("open file %s (tamid) failed", DB_FILE_NAME);
    // No file: nothing that a save could lose. A file that is there but does
    // not open is not replaced either.
    g_save_held = !db_file_missing();
    if (g_save_held) TZ_ERR("%s exists but does not open, saves are held", DB_FILE_NAME);
    else if (anc_check(ANC_DB, nullptr) == 0) TZ_ERR("%s was removed, the database starts empty", DB_FILE_NAME);
    return -1;
  }

  int rc = 0;
  uint8_t word[4];
  ImageReader in(fd);
  if (!in.read(word, 4)) {
    TZ_ERR("read version failed");
    rc = -1;
  } else if (!in.read(word, 4)) {
    TZ_ERR("read sd count failed");
    rc = -1;
  } else {
    const int32_t tam_n = get_le32(word);
    for (int32_t i = 0; i < tam_n; ++i) {
      tam_record *tam = nullptr;
      if (load_tam(in, i, &tam) != 0) {
        rc = -1;
        break;
      }
      if (add_tam(tam) != 0) db_free_tam(tam);
    }
  }
  fts_close(fd);

  g_save_held = false;
  if (rc == 0) {
    const int known = anchored();
    if (known == 0) {
      refuse_rolled_back();
      return -1;
    }
    if (known < 0) {
      // Neither current nor known to be old: not used, and not replaced.
      dm_data_base_deinit();
      TZ_ERR("%s cannot be checked against the anchor, saves are held", DB_FILE_NAME);
      g_save_held = true;
      return -1;
    }
  }
  if (rc != 0) {
    char kept[64] = {0};
    int copied = db_keep_unloaded_copy(kept, sizeof kept);
    if (copied == 0) {
      TZ_ERR("%s not loaded completely: its bytes are kept in %s", DB_FILE_NAME, kept);
    } else if (copied < 0) {
      TZ_ERR("%s not loaded completely and no copy could be kept, saves are held", DB_FILE_NAME);
      g_save_held = true;
    }
  }
  return rc;
}

namespace {
// What the last save of the live database wrote: the digest of its image and
// the tag and size of the record the file then held. A save of the same
// image into a file that still holds that record would write the same
// content again; it is left out.
struct SavedImage {
  bool valid = false;
  uint8_t digest[ANC_DIGEST_LEN] = {0};
  uint8_t tag[32] = {0};
  uint64_t size = 0;
};
SavedImage g_saved;

// True when the file holds the record the last save wrote for this image
// digest, and the anchor holds that content alone.
bool already_saved(const uint8_t *digest) {
  if (!g_saved.valid || fts_selftest_names_on() ||
      std::memcmp(digest, g_saved.digest, ANC_DIGEST_LEN) != 0)
    return false;
  uint8_t tag[32];
  uint64_t size = 0;
  if (fts_record_tag(DB_FILE_NAME, tag, &size) != 0 || size != g_saved.size ||
      std::memcmp(tag, g_saved.tag, sizeof tag) != 0)
    return false;
  return anc_check(ANC_DB, digest) == 1;
}

// After a save of the live database: what it wrote, for the next save.
void note_saved(const uint8_t *digest) {
  if (fts_selftest_names_on()) return;
  g_saved.valid = fts_record_tag(DB_FILE_NAME, g_saved.tag, &g_saved.size) == 0;
  std::memcpy(g_saved.digest, digest, ANC_DIGEST_LEN);
}
}  // namespace

int dm_update_data_base(void) {
  // The file holds entries the database in memory lacks: replacing it would
  // lose them (logged once, when the load stopped).
  if (g_save_held) return -1;

  tam_record *head = g_tam_list;
  int32_t tam_n = get_tam_count(head);
  uint64_t size = image_size(head, tam_n);
  if (size > 0x7FFFFFFFu) {
    TZ_ERR("malloc failed, size = %d", -1);
    return -1;
  }
  TzPtr<uint8_t> image(static_cast<uint8_t *>(tz_malloc(static_cast<size_t>(size))));
  if (!image) {
    TZ_ERR("malloc failed, size = %d", static_cast<int>(size));
    return -1;
  }
  std::memset(image.get(), 0, static_cast<size_t>(size));
  BufferOut sink{image.get()};
  write_image(sink, head, tam_n);

  // One whole-file write, between the anchor's two steps: the store replaces
  // the file so that an interrupted save leaves the previous image or the new
  // one, and the anchor accepts both until the new one is in place.
  uint8_t digest[ANC_DIGEST_LEN];
  if (anc_digest(image.get(), static_cast<uint32_t>(size), digest) != 0) {
    TZ_ERR("anchor the new %s failed", DB_FILE_NAME);
    return -1;
  }
  // The file holds this very image already (what a save would write), and
  // the anchor accepts it alone: nothing to write.
  if (already_saved(digest)) return 0;
  g_saved.valid = false;
  if (anc_begin_save(ANC_DB, digest) != 0) {
    TZ_ERR("anchor the new %s failed", DB_FILE_NAME);
    return -1;
  }
  int rc = fts_write_file(DB_FILE_NAME, image.get(), static_cast<uint32_t>(size));
  if (rc == FTS_ERR_READ) {
    TZ_ERR("open file %s (tamid) failed", DB_FILE_NAME);
  }
  if (anc_end_save(ANC_DB, rc == 0) != 0) return -1;
  if (rc != 0) return -1;
  note_saved(digest);
  return 0;
}

int dm_data_base_deinit(void) {
  tam_record *tam = g_tam_list;
  // The count walks the whole list; every TAM is released.
  get_tam_count(tam);
  while (tam) {
    tam_record *next = tam->next;
    db_free_tam(tam);
    tam = next;
  }
  g_tam_list = nullptr;
  return 0;
}

int dump_data_base(void) {
  get_tam_count(g_tam_list);
  return 0;
}

int dm_data_base_save_held(void) { return g_save_held ? 1 : 0; }

void dm_set_live_aside(dm_live_state *out) {
  out->tams = g_tam_list;
  out->save_held = g_save_held ? 1 : 0;
  g_tam_list = nullptr;
  g_save_held = false;
}

void dm_restore_live(const dm_live_state *in) {
  dm_data_base_deinit();
  g_tam_list = in->tams;
  g_save_held = in->save_held != 0;
}

// ---- self-test fixture ----

int creat_data_base(void) {
  static const char *const sp_names[2] = {"spid_00", "spid_01"};
  char text[DB_NAME_LEN];

  tam_record *tam = new_zeroed<tam_record>(__func__, "sd");
  if (tam == nullptr) return -1;
  db_set_name(tam->name, DB_NAME_LEN, "tamid_0");
  if (add_tam(tam) != 0) {
    tz_free(tam);
    tam = dm_search_tam("tamid_0");
  }

  for (int s = 0; s < 2; ++s) {
    sp_record *sp = new_zeroed<sp_record>(__func__, "sp");
    if (sp == nullptr) return -1;
    db_set_name(sp->name, DB_NAME_LEN, sp_names[s]);
    db_set_name(sp->aik_name, DB_NAME_LEN, sp_names[s]);
    if (add_sp(tam, sp) != 0) {
      tz_free(sp);
      continue;
    }
    touch_file(sp->aik_name);

    for (int d = 0; d < 2; ++d) {
      sd_record *sd = new_zeroed<sd_record>(__func__, "sd");
      if (sd == nullptr) return -1;
      snprintf(text, sizeof text, "sd_0%d%d", s, d);
      db_set_name(sd->name, DB_NAME_LEN, text);
      if (add_sd(sp, sd) != 0) {
        tz_free(sd);
        continue;
      }

      spcert_record *cert = new_zeroed<spcert_record>(__func__, "spcert");
      if (cert == nullptr) return -1;
      snprintf(text, sizeof text, "spcert_0%d%d0", s, d);
      db_set_name(cert->name, DB_CERT_NAME_LEN, text);
      if (add_spcert(sd, cert) != 0) {
        tz_free(cert);
      } else {
        touch_file(cert->name);
      }

      for (int t = 0; t < 2; ++t) {
        ta_record *ta = new_zeroed<ta_record>(__func__, "ta");
        if (ta == nullptr) return -1;
        snprintf(text, sizeof text, "ta_0%d%d%d", s, d, t);
        db_set_name(ta->name, DB_NAME_LEN, text);
        ta->version = 0;
        if (add_ta(sd, ta) != 0) {
          tz_free(ta);
        } else {
          touch_file(ta->name);
        }
      }
    }
  }
  return 0;
}
