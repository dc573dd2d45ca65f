// The security-domain database: its records (TAM > SP > SD > SP certificates
// and TAs), the "sd_data_base" image, and the operations on single entries.
#pragma once
#include <cstdint>

#define DB_NAME_LEN 48
#define DB_CERT_NAME_LEN 65

struct spcert_record {
  char name[DB_CERT_NAME_LEN];
  spcert_record *next;
};

struct ta_record {
  char name[DB_NAME_LEN];
  int32_t version;
  ta_record *next;
};

struct sp_record;

struct sd_record {
  char name[DB_NAME_LEN];
  int32_t spcert_count;
  int32_t ta_count;
  sp_record *owner;
  spcert_record *spcert_list;
  ta_record *ta_list;
  sd_record *next;
};

struct sp_record {
  char name[DB_NAME_LEN];
  char aik_name[DB_NAME_LEN];
  int32_t sd_count;
  sd_record *sd_list;
  sp_record *next;
  // The public AIK text (PEM and its NUL) derived from the AIK file, kept
  // with the record until that file is written again; null until derived.
  // Never part of the database image.
  char *pub_aik;
};

struct tam_record {
  char name[DB_NAME_LEN];
  int32_t sp_count;
  sp_record *sp_list;
  tam_record *next;
};

// Whole database (load, save, release, diagnostics).
int dm_data_base_init(void);
int dm_update_data_base(void);
int dm_data_base_deinit(void);
int dump_data_base(void);
int creat_data_base(void);
// The live database detached from the store for a self-test, and put back:
// aside leaves an empty database (with saves not held); restore releases
// whatever the store holds then and reattaches the live one. Neither
// allocates or fails.
struct dm_live_state {
  tam_record *tams;
  int save_held;
};
void dm_set_live_aside(dm_live_state *out);
void dm_restore_live(const dm_live_state *in);
tam_record *dm_get_tam_list(void);   // first TAM record, or null
// 1 while saves are held because "sd_data_base" exists, its last load
// stopped early and its bytes could not be kept beside it (or it does not
// open); a later load that succeeds or keeps the bytes ends it.
int dm_data_base_save_held(void);

// Lookups and tests.
tam_record *dm_search_tam(const char *tamid);
// The TAM's first SP of that name, or null.
sp_record *dm_search_sp(const char *spid, const char *tamid);
ta_record *db_search_ta(sd_record *sd, const char *taid);
int dm_is_sp_exist(const char *spid, const char *tamid);
int dm_is_sd_exist(const char *sdid, const char *spid, const char *tamid);
int dm_is_ta_exist(const char *taid, const char *sdid, const char *spid, const char *tamid);
int dm_is_spcert_exist(const char *cert_name, const char *sdid, const char *spid, const char *tamid);
// 1 when the SP's AIK file is there, 0 when it is not, -1 when that cannot
// be told (a file that cannot be opened now).
int dm_is_aik_exist(const char *spid, const char *tamid);
spcert_record *dm_get_spcert(const char *sdid, const char *spid, const char *tamid);
// The first SD holding the TA under an SP of that name, over all TAMs in order.
sd_record *dm_get_sdid(const char *spid, const char *taid);

// Changes.
int dm_creatSD(const char *sdid, const char *spid, const char *tamid);
int dm_new_sd_name(const char *sdid, const char *new_sdid, const char *spid, const char *tamid);
int dm_new_spid(const char *spid, const char *new_spid, const char *tamid);
int dm_add_pri_aik(const uint8_t *key, uint32_t len, const char *spid, const char *tamid);
int dm_get_pri_aik(uint8_t **buf, uint32_t *len, const char *spid, const char *tamid);
// The SP's public AIK as new PEM text (release with tz_free), or null. It is
// derived from the private key file once (dm_get_pri_aik, km_get_pub_aik,
// with their log lines) and then kept with the SP's record until the store
// writes that AIK file again or the record goes.
char *dm_get_pub_aik(sp_record *sp, const char *tamid);
int dm_add_spcert(const uint8_t *crt, uint32_t len, const char *sdid, const char *spid, const char *tamid);
int dm_del_spcert(const char *cert_name, const char *sdid, const char *spid, const char *tamid);
int dm_install_ta(const uint8_t *image, uint32_t len, const char *taid, int32_t version,
                  const char *sdid, const char *spid, const char *tamid);
int dm_install_ta_personal_data(const uint8_t *data, uint32_t len, const char *taid, int32_t version,
                                const char *sdid, const char *spid, const char *tamid);
int dm_delete_ta(const char *taid, const char *sdid, const char *spid, const char *tamid);
// spid null: the SD is looked for in the TAM's first SP (see the source).
int dm_delete_sd(const char *sdid, const char *spid, const char *tamid, int delete_tas);
// The first SD named sdid of this SP removed as dm_delete_sd without an spid
// removes one of the TAM's first SP: its TAs by the flag; the SP and its AIK
// stay even without SDs. 0, or -1 when there is no such SD or it keeps TAs.
int db_delete_sd_of_sp(sp_record *sp, const char *sdid, int delete_tas);
void delete_ta_file(const char *taid);

// Identifier checks. TA and SP identifiers name files of the data root.
// 1 when id (not null) has fewer than field_len characters; logs under op otherwise.
int db_id_fits(const char *op, const char *id, uint32_t field_len);
// Why id may not name an entry's file (null when it may): empty, "/", "." or
// "..", "_pd" ending, a name the store keeps, an SP certificate name, too long.
const char *db_file_id_problem(const char *id);
// 1 when id may name an entry's file; logs the refusal under op and gives 0 otherwise.
int db_is_safe_file_id(const char *op, const char *id);
