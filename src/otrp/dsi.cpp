// The device state information document: the TEE's identity and
// certificate, the SDs and TAs of the current TAM and the public AIKs of its
// SPs. Built anew on every call from the database (each SP's public AIK is
// derived once and kept with its record); other TAMs' records never appear.
// Its device-state hash is computed without building it: the canonical text
// is written straight into SHA-256, piece by piece.
#include <jansson.h>
#include <cstdint>
#include <cstring>

#include "otrp/otrp.h"
#include "platform/json_text.h"
#include "platform/raii.h"
#include "platform/tz_crypto.h"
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

// SHA-256 of a canonical text written piece by piece: the structure's
// punctuation as given, each scalar as the JSON library's serialiser writes it.
class CanonicalHash {
 public:
  CanonicalHash() { ok_ = tz_hash_init(TZ_HASH_SHA256, &ctx_) == 0 && ctx_; }
  ~CanonicalHash() {
    if (ctx_) tz_hash_free(ctx_);
  }
  CanonicalHash(const CanonicalHash &) = delete;
  CanonicalHash &operator=(const CanonicalHash &) = delete;

  void put(const char *text) { put(text, std::strlen(text)); }
  void put(const char *p, size_t n) {
    while (ok_ && n) {
      if (used_ == sizeof buf_) flush();
      size_t room = sizeof buf_ - used_, take = n < room ? n : room;
      std::memcpy(buf_ + used_, p, take);
      used_ += take;
      p += take;
      n -= take;
    }
  }
  // The scalar's text (the reference is taken); false when there is no value.
  bool value(json_t *v) {
    JsonPtr held(v);
    if (!v) return false;
    char small[512];
    size_t n = json_dumpb(v, small, sizeof small, JSON_ENCODE_ANY);
    if (n == 0) return fail();
    if (n <= sizeof small) {
      put(small, n);
      return true;
    }
    LibcPtr<char> text(tz_json_dumps(v, JSON_ENCODE_ANY));
    if (!text) return fail();
    put(text.get());
    return true;
  }
  // 0 and the digest, or -1 (something could not be hashed).
  int finish(uint8_t out[32]) {
    flush();
    uint32_t len = 32;
    if (!ok_ || tz_hash_finish(ctx_, out, &len) != 0 || len != 32) return -1;
    return 0;
  }

 private:
  bool fail() {
    ok_ = false;
    return false;
  }
  void flush() {
    if (ok_ && used_ &&
        tz_hash_update(ctx_, reinterpret_cast<const uint8_t *>(buf_), static_cast<uint32_t>(used_)) != 0)
      ok_ = false;
    used_ = 0;
  }
  qsee_hash_ctx *ctx_ = nullptr;
  bool ok_ = false;
  char buf_[4096];
  size_t used_ = 0;
};

// "sdlist" as the document holds it (see fill_sd_list): an entry or member
// that cannot be made ends the list where it stands.
void hash_sd_list(CanonicalHash &h, tam_record *tam) {
  h.put("[");
  bool first = true;
  const sp_record *sp = tam ? tam->sp_list : nullptr;
  for (int32_t i = 0; tam && sp && i < tam->sp_count; ++i, sp = sp->next) {
    const sd_record *sd = sp->sd_list;
    for (int32_t j = 0; sd && j < sp->sd_count; ++j, sd = sd->next) {
      h.put(first ? "{" : ", {");
      first = false;
      json_t *sdid = name_of(sd->name);
      if (!sdid) return h.put("}]");
      h.put("\"sdid\": ");
      h.value(sdid);
      json_t *spid = name_of(sp->name);
      if (!spid) return h.put("}]");
      h.put(", \"spid\": ");
      h.value(spid);
      h.put(", \"talist\": [");
      const ta_record *ta = sd->ta_list;
      for (int32_t k = 0; ta && k < sd->ta_count; ++k, ta = ta->next) {
        h.put(k ? ", {" : "{");
        json_t *taid = name_of(ta->name);
        if (!taid) return h.put("}]}]");
        h.put("\"taid\": ");
        h.value(taid);
        h.put(", \"taver\": ");
        h.value(json_integer(ta->version));
        h.put("}");
      }
      h.put("]}");
    }
  }
  h.put("]");
}

// "teeaiklist" as the document holds it (see ortp_get_aik_list): whole
// entries only, up to the first SP whose entry cannot be made.
void hash_aik_list(CanonicalHash &h, tam_record *tam) {
  h.put("[");
  const char *tamid = otrp_get_tamid();
  sp_record *sp = tam ? tam->sp_list : nullptr;
  for (int32_t i = 0; tam && sp && i < tam->sp_count; ++i, sp = sp->next) {
    JsonPtr spid(name_of(sp->name));
    if (!spid) break;
    TzPtr<char> aik(dm_get_pub_aik(sp, tamid));
    json_t *spaik = aik ? json_string(aik.get()) : nullptr;
    if (!spaik) break;
    h.put(i ? ", {\"spaik\": " : "{\"spaik\": ");
    h.value(spaik);
    h.put(", \"spid\": ");
    h.value(spid.release());
    h.put("}");
  }
  h.put("]");
}

}  // namespace

int otrp_dsi_digest(uint8_t out[32]) {
  CanonicalHash h;
  h.put("{\"dsi\": {\"tee\": {\"cacert\": [], \"cert\": ");
  json_t *cert = nullptr;
  {
    uint8_t *crt = nullptr;
    uint32_t len = 0;
    if (km_load_tee_crt(&crt, &len) == 0 && crt) {
      cert = json_string(reinterpret_cast<const char *>(crt));
      tz_free(crt);
    }
  }
  if (!cert) {
    TZ_ERR_AS("otrp_generate_dsi", "set tee cert fail");
    return -1;
  }
  h.value(cert);
  h.put(", \"name\": \"QSEE\", \"sdlist\": ");
  hash_sd_list(h, current_tam("otrp_get_sd_list"));
  h.put(", \"teeaiklist\": ");
  hash_aik_list(h, current_tam("ortp_get_aik_list"));
  h.put(", \"teever\": \"tz5.0\"}}}");
  return h.finish(out) == 0 ? 0 : -2;
}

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
