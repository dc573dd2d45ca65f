// Security-domain operations: create, update and delete an SD on a TAM's
// instructions (after the envelope has verified and decrypted the request),
// and the small queries the SD message handlers need for their responses.
#include <jansson.h>
extern "C" {
#include <jose/b64.h>
}
#include <cstdint>
#include <cstring>

#include "otrp/otrp.h"
#include "otrp/otrp_codes.h"
#include "platform/raii.h"
#include "platform/tz_crypto.h"
#include "platform/tz_log.h"
#include "platform/tz_mem.h"
#include "store/db.h"
#include "store/km.h"

namespace {

// A content member as text, or null when it is missing, not a string, or
// holds a NUL (its C text would name something else than the member does).
const char *member_text(json_t *obj, const char *name) {
  json_t *v = json_object_get(obj, name);
  const char *text = json_string_value(v);
  if (!text || std::strlen(text) != json_string_length(v)) return nullptr;
  return text;
}

// For log lines: never hand a null pointer to %s.
const char *printable(const char *text) { return text ? text : "NULL"; }

// The SD of the given name under the TAM, looked for in every SP of the TAM
// in list order; the first match wins. *owner receives the SP holding it.
sd_record *find_sd_in_tam(tam_record *tam, const char *sdid, sp_record **owner) {
  for (sp_record *sp = tam->sp_list; sp; sp = sp->next) {
    for (sd_record *sd = sp->sd_list; sd; sd = sd->next) {
      if (std::strcmp(sd->name, sdid) == 0) {
        *owner = sp;
        return sd;
      }
    }
  }
  return nullptr;
}

// True when the SP of the path (its first SP named spid, as the database
// finds it) holds an SD named `name` besides the first one named sdid.
bool sibling_has_name(const char *name, const char *sdid, const char *spid, const char *tamid) {
  tam_record *tam = dm_search_tam(tamid);
  sp_record *sp = tam ? tam->sp_list : nullptr;
  while (sp && std::strcmp(sp->name, spid) != 0) sp = sp->next;
  if (!sp) return false;
  bool self_seen = false;
  for (sd_record *sd = sp->sd_list; sd; sd = sd->next) {
    if (!self_seen && std::strcmp(sd->name, sdid) == 0) {
      self_seen = true;
      continue;
    }
    if (std::strcmp(sd->name, name) == 0) return true;
  }
  return false;
}

// Generates the SP's attestation identity key and stores its private half as
// PEM text with its terminating NUL. 0 on success, -1 otherwise.
int make_aik(const char *spid, const char *tamid) {
  if (!tamid) return -1;
  mbedtls_pk_context *pk = generate_rsa();
  if (!pk) return -1;
  auto release_pk = on_scope_exit([&] { tz_pk_free(pk); });
  char *pem = km_get_pem_pri(pk);
  if (!pem) return -1;
  const uint32_t len = static_cast<uint32_t>(std::strlen(pem)) + 1;
  const int rc = dm_add_pri_aik(reinterpret_cast<const uint8_t *>(pem), len, spid, tamid);
  tz_free(pem);
  return rc == 0 ? 0 : -1;
}

}  // namespace

int otrp_verify_sd_not_exist(json_t *content) {
  const char *sdid = member_text(content, "sdid");
  const char *spid = member_text(content, "spid");
  if (!sdid || !spid) return 1;
  return dm_is_sd_exist(sdid, spid, otrp_get_tamid()) == 1 ? 0 : 1;
}

int otrp_create_sd(json_t *content) {
  const char *tamid = otrp_get_tamid();
  const char *spid = member_text(content, "spid");
  const char *sdid = member_text(content, "sdid");
  if (!spid || !sdid || dm_creatSD(sdid, spid, tamid) != 0) {
    tz_log(2, "[ERR]%s:%d create sd fail, sd = %s, spid = %s", "otrp_create_sd", __LINE__,
           printable(sdid), printable(spid));
    return ERR_GENERAL_ERROR;
  }

  json_t *spcert = json_object_get(content, "spcert");
  const char *pem = json_string_value(spcert);
  if (!pem ||
      dm_add_spcert(reinterpret_cast<const uint8_t *>(pem),
                    static_cast<uint32_t>(json_string_length(spcert)) + 1, sdid, spid, tamid) != 0) {
    tz_log(2, "[ERR]%s:%d add spcert to sd fail", "otrp_create_sd", __LINE__);
    return ERR_GENERAL_ERROR;
  }

  // The SP's key is made only when it has none: a key that cannot be looked
  // at now is never replaced.
  const int aik = dm_is_aik_exist(spid, tamid);
  if (aik == 1) return 0;
  if (aik < 0) {
    tz_log(2, "[ERR]%s:%d cannot tell whether spid %s has an aik", "otrp_create_sd", __LINE__, spid);
    return ERR_GENERAL_ERROR;
  }

  if (make_aik(spid, tamid) != 0) {
    tz_log(2, "[ERR]%s:%d create aik faild, spid = %s", "otrp_create_sd", __LINE__, spid);
    return ERR_REQUEST_INVALID;
  }
  return 0;
}

int otrp_update_sd(json_t *content) {
  const char *tsmid = member_text(content, "tsmid");
  const char *spid = member_text(content, "spid");
  const char *sdid = member_text(content, "sdid");
  // "changes" must be there; a value that is not an object asks for no change.
  json_t *changes = json_object_get(content, "changes");
  if (!tsmid || !spid || !sdid || !changes) return ERR_REQUEST_INVALID;

  // After a rename the certificate changes of the same request address the
  // SD by its new name.
  const char *current = sdid;

  if (json_object_get(changes, "newsdid")) {
    const char *name = member_text(changes, "newsdid");
    // A name already carried by another SD of the SP would make that SD
    // unreachable (and be dropped when the database is loaded again).
    if (!name || sibling_has_name(name, sdid, spid, tsmid) ||
        dm_new_sd_name(sdid, name, spid, tsmid) != 0) {
      tz_log(2, "[ERR]%s:%d new sd name fail, new sd: %s, old sd: %s", "otrp_update_sd", __LINE__,
             printable(name), sdid);
      return -1;
    }
    current = name;
  }

  if (json_t *spcert = json_object_get(changes, "spcert")) {
    const size_t len = jose_b64_dec(spcert, nullptr, 0);
    if (len == SIZE_MAX || len == 0 || len > UINT32_MAX) {
      tz_log(2, "[ERR]%s:%d b64 dec fail", "otrp_update_sd", __LINE__);
      return -1;
    }
    TzPtr<uint8_t> bytes(static_cast<uint8_t *>(tz_malloc(len)));
    if (!bytes) {
      tz_log(2, "[ERR]%s:%d malloc fail", "otrp_update_sd", __LINE__);
      return -1;
    }
    if (jose_b64_dec(spcert, bytes.get(), len) != len) {
      tz_log(2, "[ERR]%s:%d b64 dec fail", "otrp_update_sd", __LINE__);
      return -1;
    }
    if (dm_add_spcert(bytes.get(), static_cast<uint32_t>(len), current, spid, tsmid) != 0) {
      tz_log(2, "[ERR]%s:%d add spcert fail", "otrp_update_sd", __LINE__);
      return -1;
    }
  }

  if (json_object_get(changes, "deloldspcert")) {
    const char *name = member_text(changes, "deloldspcert");
    if (!name || dm_del_spcert(name, current, spid, tsmid) != 0) {
      tz_log(2, "[ERR]%s:%d delte spcert fail", "otrp_update_sd", __LINE__);
      return -1;
    }
  }
  return 0;
}

int otrp_delete_sd(json_t *content) {
  const char *tsmid = member_text(content, "tsmid");
  const char *sdid = member_text(content, "sdid");
  json_t *deletetas = json_object_get(content, "deletetas");
  if (!tsmid || !sdid || !deletetas) return ERR_REQUEST_INVALID;

  tam_record *tam = dm_search_tam(tsmid);
  sp_record *owner = nullptr;
  sd_record *sd = tam ? find_sd_in_tam(tam, sdid, &owner) : nullptr;
  if (!sd) {
    tz_log(2, "[ERR]%s:%d delete sd %s fail", "otrp_delete_sd", __LINE__, sdid);
    return ERR_GENERAL_ERROR;
  }

  // JSON true removes the SD with its TAs; anything else only an empty SD.
  const int remove_tas = json_is_true(deletetas) ? 1 : 0;
  if (!remove_tas && sd->ta_count != 0) {
    tz_log(2, "[ERR]%s:%d sd %s is not empty", "otrp_delete_sd", __LINE__, sdid);
    return ERR_SD_NOT_EMPTY;
  }

  // Deleted as the database deletes an SD of the TAM's first SP: the SP
  // holding it stays, with its AIK, even when this was its last SD.
  const int rc = db_delete_sd_of_sp(owner, sdid, remove_tas);
  if (rc != 0) {
    tz_log(2, "[ERR]%s:%d delete sd %s fail", "otrp_delete_sd", __LINE__, sdid);
    return ERR_GENERAL_ERROR;
  }
  return 0;
}

const char *otrp_get_sdid(json_t *content) { return member_text(content, "sdid"); }

char *otrp_get_teeaik(json_t *content) {
  const char *spid = member_text(content, "spid");
  const char *tamid = otrp_get_tamid();
  if (!spid || !tamid) return nullptr;
  return dm_get_pub_aik(dm_search_sp(spid, tamid), tamid);
}
