// The device state information document: the TEE's identity and
// certificate, the SDs and TAs of the current TAM and the public AIKs of its
// SPs. Built anew on every call from the database (each SP's public AIK is
// derived once and kept with its record); other TAMs' records never appear.
#include <jansson.h>
#include <cstdint>
#include <cstring>

#include "otrp/otrp.h"
#include "platform/raii.h"
#include "platform/tz_log.h"
#include "platform/tz_mem.h"
#include "store/db.h"
#include "store/km.h"

namespace {

// A record's name field as a JSON string (null when it is not valid UTF-8).
json_t *name_of(const char *field) { return json_stringn(field, strnlen(field, DB_NAME_LEN)); }

// Appends a new object to the array and hands it back (null on failure).
json_t *append_object(json_t *array) {
  json_t *obj = json_object();
  if (!obj || json_array_append_new(array, obj) != 0) return nullptr;
  return obj;
}

// Fills the SD list of the TAM; the first element or member that cannot be
// made ends the whole list, keeping what was appended before.
void fill_sd_list(json_t *list, const tam_record *tam) {
  const sp_record *sp = tam->sp_list;
  for (int32_t i = 0; sp && i < tam->sp_count; ++i, sp = sp->next) {
    const sd_record *sd = sp->sd_list;
    for (int32_t j = 0; sd && j < sp->sd_count; ++j, sd = sd->next) {
      json_t *entry = append_object(list);
      if (!entry || json_object_set_new(entry, "sdid", name_of(sd->name)) != 0 ||
          json_object_set_new(entry, "spid", name_of(sp->name)) != 0)
        return;
      // Made only now, so that an entry which stopped early leaves no array
      // behind unowned.
      json_t *talist = json_array();
      if (json_object_set_new(entry, "talist", talist) != 0) return;
      const ta_record *ta = sd->ta_list;
      for (int32_t k = 0; ta && k < sd->ta_count; ++k, ta = ta->next) {
        json_t *item = append_object(talist);
        if (!item || json_object_set_new(item, "taid", name_of(ta->name)) != 0 ||
            json_object_set_new(item, "taver", json_integer(ta->version)) != 0)
          return;
      }
    }
  }
}

// The current TAM's record: null when the TAM identifier is absent (logged
// under the list's name) or names no TAM.
tam_record *current_tam(const char *list_fn) {
  const char *tamid = otrp_get_tamid();
  if (!tamid) {
    TZ_ERR_AS(list_fn, "tamid is NULL!!!");
    return nullptr;
  }
  return dm_search_tam(tamid);
}

json_t *otrp_get_sd_list(void) {
  json_t *list = json_array();
  if (!list) {
    TZ_ERR("get sd list fail");
    return nullptr;
  }
  if (const tam_record *tam = current_tam(__func__)) fill_sd_list(list, tam);
  return list;
}

json_t *ortp_get_aik_list(void) {
  json_t *list = json_array();
  if (!list) {
    TZ_ERR("get get tee aik list fail");
    return nullptr;
  }
  tam_record *tam = current_tam(__func__);
  if (!tam) return list;
  // The public AIKs are derived once and kept with the SP records.
  const char *tamid = otrp_get_tamid();
  sp_record *sp = tam->sp_list;
  for (int32_t i = 0; sp && i < tam->sp_count; ++i, sp = sp->next) {
    JsonPtr entry(json_object());
    if (!entry || json_object_set_new(entry.get(), "spid", name_of(sp->name)) != 0) break;
    TzPtr<char> aik(dm_get_pub_aik(sp, tamid));
    if (!aik || json_object_set_new(entry.get(), "spaik", json_string(aik.get())) != 0) break;
    if (json_array_append_new(list, entry.release()) != 0) break;
  }
  return list;
}

}  // namespace

json_t *otrp_generate_dsi(void) {
  JsonPtr doc(json_object());
  if (!doc) {
    TZ_ERR("get dsi object fail");
    return nullptr;
  }
  json_t *tee = json_object();
  if (!tee) {
    TZ_ERR("get tee object fail");
    return nullptr;
  }
  if (json_object_set_new(doc.get(), "tee", tee) != 0) {
    TZ_ERR("set tee object to dsi fail");
    return nullptr;
  }
  if (json_object_set_new(tee, "name", json_string("QSEE")) != 0) {
    TZ_ERR("set tee name fail");
    return nullptr;
  }
  if (json_object_set_new(tee, "teever", json_string("tz5.0")) != 0) {
    TZ_ERR("set tee version fail");
    return nullptr;
  }
  {
    uint8_t *crt = nullptr;
    uint32_t len = 0;
    json_t *text = nullptr;
    if (km_load_tee_crt(&crt, &len) == 0 && crt) {
      text = json_string(reinterpret_cast<const char *>(crt));
      tz_free(crt);
    }
    if (json_object_set_new(tee, "cert", text) != 0) {
      TZ_ERR("set tee cert fail");
      return nullptr;
    }
  }
  {
    json_t *cacert = json_array();
    uint8_t *ca = nullptr;
    uint32_t len = 0;
    if (cacert && km_load_tee_ca(&ca, &len) == 0 && ca) {
      json_array_append_new(cacert, json_string(reinterpret_cast<const char *>(ca)));
      tz_free(ca);
    }
    if (json_object_set_new(tee, "cacert", cacert) != 0) {
      TZ_ERR("set tee ca fail");
      return nullptr;
    }
  }
  if (json_object_set_new(tee, "sdlist", otrp_get_sd_list()) != 0) return nullptr;
  if (json_object_set_new(tee, "teeaiklist", ortp_get_aik_list()) != 0) return nullptr;
  return doc.release();
}
