// Operations on single entries of the SD database: lookups and existence
// tests, creation and renaming, the SP's AIK, SP certificates, TAs and SDs,
// with the files these entries own in the data root (TA binaries and their
// personal-data companions, AIK keys, SP certificates).
#include <cstring>

#include "platform/fts.h"
#include "platform/raii.h"
#include "platform/sfs.h"
#include "platform/tz_log.h"
#include "platform/tz_mem.h"
#include "store/db.h"
#include "store/db_internal.h"
#include "store/km.h"

namespace {

// The first record of the list that starts at first whose name is name
// (exact bytes), or null.
template <class R> R *find_named(R *first, const char *name) {
  if (name == nullptr) return nullptr;
  for (R *r = first; r; r = r->next) {
    if (std::strcmp(r->name, name) == 0) return r;
  }
  return nullptr;
}

sp_record *find_sp(tam_record *tam, const char *spid) {
  return tam ? find_named(tam->sp_list, spid) : nullptr;
}

sd_record *find_sd(sp_record *sp, const char *sdid) {
  return sp ? find_named(sp->sd_list, sdid) : nullptr;
}

spcert_record *find_spcert(sd_record *sd, const char *name) {
  return sd ? find_named(sd->spcert_list, name) : nullptr;
}

sp_record *path_sp(const char *spid, const char *tamid) {
  return find_sp(dm_search_tam(tamid), spid);
}

sd_record *path_sd(const char *sdid, const char *spid, const char *tamid) {
  return find_sd(path_sp(spid, tamid), sdid);
}

// Visits every record of the database of the given kind.
template <class F> void for_each_sp(F f) {
  for (tam_record *tam = db_tam_head(); tam; tam = tam->next)
    for (sp_record *sp = tam->sp_list; sp; sp = sp->next) f(sp);
}

template <class F> void for_each_sd(F f) {
  for_each_sp([&](sp_record *sp) {
    for (sd_record *sd = sp->sd_list; sd; sd = sd->next) f(sd);
  });
}

template <class F> void for_each_ta(F f) {
  for_each_sd([&](sd_record *sd) {
    for (ta_record *ta = sd->ta_list; ta; ta = ta->next) f(sd, ta);
  });
}

// A TA identifier may name its binary file only when no other entry's file
// has that name: no SP's AIK file, no SP that may store one under its name,
// no TA recorded in another SD.
bool ta_file_is_free(const char *op, const char *taid, const sd_record *own_sd) {
  bool clash = false;
  for_each_sp([&](sp_record *sp) {
    if (std::strcmp(sp->name, taid) == 0 || std::strcmp(sp->aik_name, taid) == 0) clash = true;
  });
  for_each_ta([&](sd_record *sd, ta_record *ta) {
    if (sd != own_sd && std::strcmp(ta->name, taid) == 0) clash = true;
  });
  if (clash) tz_log(2, "[ERR]%s:%d ta %s names a file of another entry", op, __LINE__, taid);
  return !clash;
}

// An SP identifier may name its AIK file only when no TA and no other SP's
// AIK already uses that file name.
bool aik_file_is_free(const char *op, const char *spid, const sp_record *own_sp) {
  bool clash = false;
  for_each_sp([&](sp_record *sp) {
    if (sp != own_sp && std::strcmp(sp->aik_name, spid) == 0) clash = true;
  });
  for_each_ta([&](sd_record *, ta_record *ta) {
    if (std::strcmp(ta->name, spid) == 0) clash = true;
  });
  if (clash) tz_log(2, "[ERR]%s:%d sp %s names a file of another entry", op, __LINE__, spid);
  return !clash;
}

// A certificate record other than self (in any SD) names the file name: SDs
// that hold the same certificate share its one file.
bool spcert_file_shared(const char *name, const spcert_record *self) {
  bool shared = false;
  for_each_sd([&](sd_record *sd) {
    for (spcert_record *c = sd->spcert_list; c; c = c->next)
      if (c != self && std::strcmp(c->name, name) == 0) shared = true;
  });
  return shared;
}

// Another SP (of any TAM) still names this AIK file.
bool aik_file_shared(const char *aik_name, const sp_record *own_sp) {
  bool shared = false;
  for_each_sp([&](sp_record *sp) {
    if (sp != own_sp && std::strcmp(sp->aik_name, aik_name) == 0) shared = true;
  });
  return shared;
}

// A zero-filled record named name (known to fit its field); the allocation
// failure is logged under the creating operation's name fn.
template <class R> R *new_record(const char *fn, const char *name) {
  R *rec = static_cast<R *>(tz_calloc(1, sizeof(R)));
  if (rec == nullptr) {
    TZ_ERR_AS(fn, "malloc fialed");
    return nullptr;
  }
  db_set_name(rec->name, sizeof rec->name, name);
  return rec;
}

tam_record *db_creat_tam(const char *tamid) { return new_record<tam_record>(__func__, tamid); }

sp_record *db_creat_sp(const char *spid) { return new_record<sp_record>(__func__, spid); }

sd_record *db_creat_sd(const char *sdid) { return new_record<sd_record>(__func__, sdid); }

spcert_record *db_creat_spcert(const char *name) {
  return new_record<spcert_record>(__func__, name);
}

ta_record *db_creat_ta(const char *taid, int32_t version) {
  ta_record *ta = new_record<ta_record>(__func__, taid);
  if (ta != nullptr) ta->version = version;
  return ta;
}

// Unlinks rec from the list that starts at *head; true when it was there.
template <class T> bool unlink_record(T **head, T *rec) {
  for (T **link = head; *link; link = &(*link)->next) {
    if (*link == rec) {
      *link = rec->next;
      rec->next = nullptr;
      return true;
    }
  }
  return false;
}

// The name of a TA's personal-data companion ("<taid>_pd"), or null.
char *pd_name_of(const char *taid) {
  const size_t n = std::strlen(taid);
  char *pd = static_cast<char *>(tz_malloc(n + 4));
  if (pd) {
    std::memcpy(pd, taid, n);
    std::memcpy(pd + n, "_pd", 4);
  }
  return pd;
}

// Files the database names are removed only after the database without
// their records is saved: a crash between the two then leaves the new
// database and at most a file it no longer names, never the old database
// naming a file that is gone. The removals are prepared first (see
// fts_removal) and run once the save succeeded; after a failed save they are
// dropped, and the files stay with the records, which the failed save's
// caller loads again from the file.
bool save_then_remove(fts_removal *files) {
  if (dm_update_data_base() != 0) {
    fts_removal_drop(files);
    return false;
  }
  fts_removal_run(files);
  return true;
}

// For an SD delete, whose records are already released: the database
// without them saved and their files removed (0), or, when the save fails,
// the database loaded again from its file, which still holds the SD with its
// TAs and names their files, which stay (-1).
int saved_or_reloaded(fts_removal *files) {
  if (save_then_remove(files)) return 0;
  dm_data_base_deinit();
  dm_data_base_init();
  return -1;
}

// A TA's personal-data file and binary, added to a prepared removal in that
// order (the binary goes last of all); 0, or -1 when they cannot be named.
int add_ta_files(fts_removal *files, const char *caller, const char *taid) {
  if (!db_is_safe_file_id(caller, taid)) return -1;
  TzPtr<char> pd(pd_name_of(taid));
  if (!pd) {
    TZ_ERR_AS(caller, "malloc ta person name fail");
    return -1;
  }
  return fts_removal_add(files, pd.get()) == 0 && fts_removal_add(files, taid) == 0 ? 0 : -1;
}

// The SD's TAs by the removal flag: with 1 their records and files go
// (their files added to *files); with any other value an SD holding TAs is
// refused (false, nothing changed). When the files of a TA cannot be named
// for removal (no memory) nothing is dropped and the delete is refused
// (false, *files emptied): a record never goes without its files.
bool drop_tas(sd_record *sd, int delete_tas, fts_removal *files) {
  if (delete_tas != 1) return sd->ta_count == 0;
  for (ta_record *ta = sd->ta_list; ta; ta = ta->next) {
    // A name that is no file of its own has nothing to remove.
    if (!db_is_safe_file_id("delete_ta_file", ta->name)) continue;
    TzPtr<char> pd(pd_name_of(ta->name));
    if (!pd) TZ_ERR_AS("delete_ta_file", "malloc ta person name fail");
    if (!pd || fts_removal_add(files, pd.get()) != 0 || fts_removal_add(files, ta->name) != 0) {
      fts_removal_drop(files);
      return false;
    }
  }
  ta_record *ta = sd->ta_list;
  while (ta) {
    ta_record *next = ta->next;
    tz_free(ta);
    ta = next;
  }
  sd->ta_list = nullptr;
  sd->ta_count = 0;
  return true;
}

void unlink_and_free_sd(sp_record *sp, sd_record *sd) {
  if (unlink_record(&sp->sd_list, sd)) sp->sd_count -= 1;
  db_free_sd(sd);
}

}  // namespace

// ---- lookups and tests ----

tam_record *dm_search_tam(const char *tamid) { return find_named(db_tam_head(), tamid); }

sp_record *dm_search_sp(const char *spid, const char *tamid) { return path_sp(spid, tamid); }

ta_record *db_search_ta(sd_record *sd, const char *taid) {
  return sd ? find_named(sd->ta_list, taid) : nullptr;
}

int dm_is_sp_exist(const char *spid, const char *tamid) {
  return path_sp(spid, tamid) ? 1 : 0;
}

int dm_is_sd_exist(const char *sdid, const char *spid, const char *tamid) {
  return path_sd(sdid, spid, tamid) ? 1 : 0;
}

int dm_is_ta_exist(const char *taid, const char *sdid, const char *spid, const char *tamid) {
  if (db_search_ta(path_sd(sdid, spid, tamid), taid) == nullptr) return 0;
  return is_file_exist(taid) ? 1 : 0;
}

int dm_is_spcert_exist(const char *cert_name, const char *sdid, const char *spid,
                       const char *tamid) {
  if (find_spcert(path_sd(sdid, spid, tamid), cert_name) == nullptr) return 0;
  return is_file_exist(cert_name) ? 1 : 0;
}

int dm_is_aik_exist(const char *spid, const char *tamid) {
  sp_record *sp = path_sp(spid, tamid);
  if (sp == nullptr || sp->aik_name[0] == '\0') return 0;
  if (is_file_exist(sp->aik_name)) return 1;
  // Not opened: absent, or a file that is there but could not be opened now
  // (no memory): the latter must never be taken for a missing key.
  return fts_file_exists(sp->aik_name) == 0 ? 0 : -1;
}

spcert_record *dm_get_spcert(const char *sdid, const char *spid, const char *tamid) {
  sd_record *sd = path_sd(sdid, spid, tamid);
  return sd ? sd->spcert_list : nullptr;
}

sd_record *dm_get_sdid(const char *spid, const char *taid) {
  TZ_ERR("enter");
  if (spid == nullptr || taid == nullptr) return nullptr;
  if (db_tam_head() == nullptr) {
    TZ_ERR("tam is null");
    return nullptr;
  }
  // Every TAM that knows the SP, and every SD of the SP there, in list order:
  // the first SD that holds the TA.
  for (tam_record *tam = db_tam_head(); tam; tam = tam->next) {
    sp_record *sp = find_sp(tam, spid);
    if (sp == nullptr) continue;
    for (sd_record *sd = sp->sd_list; sd; sd = sd->next) {
      if (db_search_ta(sd, taid)) return sd;
    }
  }
  return nullptr;
}

// ---- changes ----

int dm_creatSD(const char *sdid, const char *spid, const char *tamid) {
  static const char *const fn = "dm_creatSD";
  if (sdid == nullptr || spid == nullptr || tamid == nullptr) return -1;
  if (!db_id_fits(fn, tamid, DB_NAME_LEN) || !db_id_fits(fn, spid, DB_NAME_LEN) ||
      !db_id_fits(fn, sdid, DB_NAME_LEN)) {
    return -1;
  }

  tam_record *tam = dm_search_tam(tamid);
  sp_record *sp = find_sp(tam, spid);
  // A new SP's identifier will name its AIK file.
  if (sp == nullptr && (!db_is_safe_file_id(fn, spid) || !aik_file_is_free(fn, spid, nullptr))) {
    return -1;
  }

  if (tam == nullptr) {
    tam = db_creat_tam(tamid);
    if (tam == nullptr) return -1;
    add_tam(tam);
  }
  if (sp == nullptr) {
    sp = db_creat_sp(spid);
    if (sp == nullptr) return -1;
    add_sp(tam, sp);
  }
  if (find_sd(sp, sdid) == nullptr) {
    sd_record *sd = db_creat_sd(sdid);
    if (sd == nullptr) return -1;
    add_sd(sp, sd);
  }
  return 0;
}

int dm_new_sd_name(const char *sdid, const char *new_sdid, const char *spid, const char *tamid) {
  if (new_sdid == nullptr) return -1;
  sd_record *sd = path_sd(sdid, spid, tamid);
  if (sd == nullptr) return -1;
  if (!db_id_fits(__func__, new_sdid, DB_NAME_LEN)) return -1;
  db_set_name(sd->name, DB_NAME_LEN, new_sdid);
  return 0;
}

int dm_new_spid(const char *spid, const char *new_spid, const char *tamid) {
  if (new_spid == nullptr) return -1;
  sp_record *sp = path_sp(spid, tamid);
  if (sp == nullptr) return -1;
  if (!db_is_safe_file_id(__func__, new_spid) || !aik_file_is_free(__func__, new_spid, sp)) {
    return -1;
  }
  db_set_name(sp->name, DB_NAME_LEN, new_spid);
  return 0;
}

int dm_add_pri_aik(const uint8_t *key, uint32_t len, const char *spid, const char *tamid) {
  sp_record *sp = path_sp(spid, tamid);
  if (sp == nullptr) return -1;
  if (!db_is_safe_file_id(__func__, sp->name) || !aik_file_is_free(__func__, sp->name, sp)) {
    return -1;
  }
  db_set_name(sp->aik_name, DB_NAME_LEN, sp->name);
  // The public half kept so far belongs to the key being replaced.
  tz_free(sp->pub_aik);
  sp->pub_aik = nullptr;
  if (fts_write_file(sp->aik_name, key, len) != 0) {
    TZ_ERR("write file %s failed", sp->aik_name);
    return -1;
  }
  return 0;
}

int dm_get_pri_aik(uint8_t **buf, uint32_t *len, const char *spid, const char *tamid) {
  if (buf == nullptr || len == nullptr) return -1;
  sp_record *sp = path_sp(spid, tamid);
  if (sp == nullptr) return -1;
  if (sp->aik_name[0] == '\0') {
    TZ_ERR("read aik file of sp %s failed: none stored", sp->name);
    return -1;
  }
  uint32_t size = fts_get_file_size(sp->aik_name);
  if (size == 0) {
    TZ_ERR("read aik file %s failed", sp->aik_name);
    return -1;
  }
  uint8_t *key = static_cast<uint8_t *>(tz_malloc(size));
  if (key == nullptr) {
    TZ_ERR("malloc failed");
    return -1;
  }
  std::memset(key, 0, size);
  uint32_t got = size;
  if (fts_read_file(sp->aik_name, key, &got) != 0 || got == 0) {
    TZ_ERR("read aik file %s failed", sp->aik_name);
    tz_free(key);
    return -1;
  }
  *buf = key;
  *len = got;
  return 0;
}

char *dm_get_pub_aik(sp_record *sp, const char *tamid) {
  if (sp == nullptr) return nullptr;
  if (sp->pub_aik == nullptr) {
    char spid[DB_NAME_LEN + 1] = {0};
    std::memcpy(spid, sp->name, strnlen(sp->name, DB_NAME_LEN));
    SecretBuf pri;
    if (dm_get_pri_aik(pri.out(), pri.out_len(), spid, tamid) != 0 || !pri.get()) return nullptr;
    // Kept only once whole: a derivation that stops keeps nothing.
    char *pub = km_get_pub_aik(pri.get(), pri.size());
    if (pub == nullptr) return nullptr;
    // The file read is the one of the first SP of that name: kept only when
    // that is this record.
    if (path_sp(spid, tamid) != sp) return pub;
    sp->pub_aik = pub;
  }
  const size_t n = std::strlen(sp->pub_aik) + 1;
  char *copy = static_cast<char *>(tz_malloc(n));
  if (copy) std::memcpy(copy, sp->pub_aik, n);
  return copy;
}

int dm_add_spcert(const uint8_t *crt, uint32_t len, const char *sdid, const char *spid,
                  const char *tamid) {
  sd_record *sd = path_sd(sdid, spid, tamid);
  if (sd == nullptr) return -1;
  if (crt == nullptr || len == 0) return -1;
  TzPtr<char> name(convert_to_hash256_str(crt, len));
  if (!name || strnlen(name.get(), DB_CERT_NAME_LEN) >= DB_CERT_NAME_LEN) return -1;
  if (find_spcert(sd, name.get()) != nullptr) {
    TZ_ERR("spcert is exist");
    return -1;
  }
  if (fts_write_file(name.get(), crt, len) != 0) {
    TZ_ERR("write file %s failed", name.get());
    return -1;
  }
  spcert_record *cert = db_creat_spcert(name.get());
  if (cert == nullptr) return -1;
  add_spcert(sd, cert);
  return 0;
}

int dm_del_spcert(const char *cert_name, const char *sdid, const char *spid, const char *tamid) {
  sd_record *sd = path_sd(sdid, spid, tamid);
  spcert_record *cert = find_spcert(sd, cert_name);
  if (cert == nullptr) return -1;
  // The file stays while another SD still holds the same certificate; the
  // last holder's file goes once the database without the record is saved.
  fts_removal files;
  const bool remove = !spcert_file_shared(cert->name, cert);
  if (remove && (fts_file_exists(cert->name) != 1 || fts_removal_add(&files, cert->name) != 0)) {
    TZ_ERR("rm file %s failed", cert->name);
    return -1;
  }
  spcert_record **link = &sd->spcert_list;
  while (*link != cert) link = &(*link)->next;
  *link = cert->next;
  sd->spcert_count -= 1;
  if (remove && !save_then_remove(&files)) {
    // Not saved: the certificate stays, as it was.
    TZ_ERR("rm file %s failed", cert->name);
    *link = cert;
    sd->spcert_count += 1;
    return -1;
  }
  tz_free(cert);
  return 0;
}

int dm_install_ta(const uint8_t *image, uint32_t len, const char *taid, int32_t version,
                  const char *sdid, const char *spid, const char *tamid) {
  if (taid == nullptr) return -1;
  sd_record *sd = path_sd(sdid, spid, tamid);
  if (sd == nullptr) return -1;
  if (!db_is_safe_file_id(__func__, taid) || !ta_file_is_free(__func__, taid, sd)) return -1;
  // A new TA's record is made before its file is written, so that a failure
  // leaves neither behind.
  ta_record *installed = db_search_ta(sd, taid);
  ta_record *fresh = installed ? nullptr : db_creat_ta(taid, version);
  if (!installed && !fresh) return -1;
  if (fts_write_file(taid, image, len) != 0) {
    TZ_ERR("write file %s failed", taid);
    tz_free(fresh);
    return -1;
  }
  // The record names the version of the image now stored, also when an
  // update brings an older one (the TAM decides what is installed).
  if (installed) {
    installed->version = version;
  } else {
    add_ta(sd, fresh);
  }
  return 0;
}

int dm_install_ta_personal_data(const uint8_t *data, uint32_t len, const char *taid,
                                int32_t version, const char *sdid, const char *spid,
                                const char *tamid) {
  // The personal data itself is not kept: nothing in the TA reads a "_pd" file.
  (void)data;
  (void)len;
  if (taid == nullptr) return -1;
  sd_record *sd = path_sd(sdid, spid, tamid);
  if (sd == nullptr) return -1;
  if (db_search_ta(sd, taid) != nullptr) return 0;
  // The record will name the TA's files when it is removed.
  if (!db_is_safe_file_id(__func__, taid) || !ta_file_is_free(__func__, taid, sd)) return -1;
  ta_record *ta = db_creat_ta(taid, version);
  if (ta == nullptr) return -1;
  add_ta(sd, ta);
  return 0;
}

void delete_ta_file(const char *taid) {
  if (!db_is_safe_file_id(__func__, taid)) return;
  fts_rm(taid);
  TzPtr<char> pd(pd_name_of(taid));
  if (!pd) {
    TZ_ERR("malloc ta person name fail");
    return;
  }
  fts_rm(pd.get());
}

int dm_delete_ta(const char *taid, const char *sdid, const char *spid, const char *tamid) {
  sd_record *sd = path_sd(sdid, spid, tamid);
  ta_record *ta = db_search_ta(sd, taid);
  if (ta == nullptr) return -1;
  // The record goes only with its files: when one of them could not even be
  // named for removal, or the database without the record cannot be saved,
  // the record stays and the delete can be asked again.
  fts_removal files;
  if (add_ta_files(&files, "delete_ta_file", ta->name) != 0) {
    fts_removal_drop(&files);
    return -1;
  }
  ta_record **link = &sd->ta_list;
  while (*link != ta) link = &(*link)->next;
  *link = ta->next;
  sd->ta_count -= 1;
  if (!save_then_remove(&files)) {
    *link = ta;
    sd->ta_count += 1;
    return -1;
  }
  tz_free(ta);
  return 0;
}

int db_delete_sd_of_sp(sp_record *sp, const char *sdid, int delete_tas) {
  sd_record *sd = find_sd(sp, sdid);
  if (sd == nullptr) return -1;
  fts_removal files;
  if (!drop_tas(sd, delete_tas, &files)) return -1;
  unlink_and_free_sd(sp, sd);
  return files.first ? saved_or_reloaded(&files) : 0;
}

int dm_delete_sd(const char *sdid, const char *spid, const char *tamid, int delete_tas) {
  if (sdid == nullptr) return -1;
  tam_record *tam = dm_search_tam(tamid);
  if (tam == nullptr) return -1;

  if (spid == nullptr) {
    // The form of the OTrP delete: the SD of the TAM's first SP only; the SP
    // stays, with its AIK, even without SDs.
    sp_record *first = tam->sp_list;
    if (tam->sp_count < 1 || first == nullptr) return -1;
    return db_delete_sd_of_sp(first, sdid, delete_tas);
  }

  sp_record *sp = find_sp(tam, spid);
  sd_record *sd = find_sd(sp, sdid);
  if (sd == nullptr) return -1;
  fts_removal files;
  if (!drop_tas(sd, delete_tas, &files)) return -1;
  unlink_and_free_sd(sp, sd);
  if (sp->sd_count == 0) {
    if (unlink_record(&tam->sp_list, sp)) tam->sp_count -= 1;
    // The AIK goes with its SP's last SD; a removal that cannot be named is
    // left undone.
    if (sp->aik_name[0] != '\0' && !aik_file_shared(sp->aik_name, sp) &&
        db_file_id_problem(sp->aik_name) == nullptr) {
      fts_removal_add(&files, sp->aik_name);
    }
    db_free_sp(sp);
  }
  return files.first ? saved_or_reloaded(&files) : 0;
}
