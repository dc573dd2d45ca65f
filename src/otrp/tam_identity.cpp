// Who sent a request: the signer's key from the first "x5c" certificate, the
// JWS signature check, the certificate chain check against the stored TAM
// root CA, the current TAM identifier (first DNS subjectAltName of the
// signer), and the checks of "did", "tsmid" and "spcert" in a decrypted
// content.
#include <jansson.h>
extern "C" {
#include <jose/b64.h>
#include <jose/jws.h>
}
#include <mbedtls/oid.h>
#include <mbedtls/x509.h>
#include <mbedtls/x509_crt.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <string_view>

#include "otrp/otrp.h"
#include "otrp/otrp_codes.h"
#include "otrp/otrp_internal.h"
#include "platform/builtin.h"
#include "platform/dev.h"
#include "platform/raii.h"
#include "platform/tm.h"
#include "platform/tz_crypto.h"
#include "platform/tz_log.h"
#include "platform/tz_mem.h"
#include "store/km.h"

namespace {

constexpr size_t kMaxChain = 3;
constexpr size_t kDnBuf = 1024;
constexpr size_t kSanBuf = 128;

// The current TAM identifier (platform heap text), absent at start-up.
char *g_tamid = nullptr;

// A chain of certificates whose first entry comes from the platform heap; the
// entries the X.509 library links behind it are its own.
struct CrtFree {
  void operator()(mbedtls_x509_crt *crt) const {
    mbedtls_x509_crt_free(crt);
    tz_free(crt);
  }
};
using CrtPtr = std::unique_ptr<mbedtls_x509_crt, CrtFree>;

CrtPtr new_crt() {
  auto *crt = static_cast<mbedtls_x509_crt *>(tz_malloc(sizeof(mbedtls_x509_crt)));
  if (crt) mbedtls_x509_crt_init(crt);
  return CrtPtr(crt);
}

size_t chain_length(const mbedtls_x509_crt *crt) {
  size_t n = 0;
  for (; crt && crt->raw.p; crt = crt->next) ++n;
  return n;
}

// Common name of a distinguished name as rendered by mbedtls_x509_dn_gets:
// the rest of the first ","-separated piece that begins with " CN=". The first
// piece never begins with a blank, so a leading CN gives nothing. Null when
// there is none.
char *cn_of_dn(const mbedtls_x509_name *dn) {
  char text[kDnBuf] = {0};
  int n = mbedtls_x509_dn_gets(text, sizeof(text), dn);
  if (n <= 0) return nullptr;
  std::string_view rest(text, static_cast<size_t>(n));
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view piece = rest.substr(0, comma);
    if (piece.substr(0, 4) == " CN=") {
      std::string_view cn = piece.substr(4);
      if (cn.empty()) return nullptr;
      char *out = static_cast<char *>(tz_calloc(1, cn.size() + 1));
      if (out) std::memcpy(out, cn.data(), cn.size());
      return out;
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return nullptr;
}

// A root CA's common name names a file of the key store's persist root: it
// must stay a plain file name there.
bool usable_root_name(const char *cn) {
  if (!cn || !*cn) return false;
  std::string_view name(cn);
  if (name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos;
}

// -1, 0 or 1 as a certificate time is before, at or after the broken-down now.
int compare_time(const mbedtls_x509_time &t, const struct tm &now) {
  const int a[6] = {t.year, t.mon, t.day, t.hour, t.min, t.sec};
  const int b[6] = {now.tm_year + 1900, now.tm_mon + 1, now.tm_mday, now.tm_hour, now.tm_min, now.tm_sec};
  for (int i = 0; i < 6; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

struct ClockState {
  bool have_now = false;
  struct tm now {};
  bool reported = false;
};

// Judges every certificate of the chain, the trusted root included, against
// the trusted clock instead of the host's: the library's own date flags are
// replaced. Without a trusted time every certificate counts as both expired
// and not yet valid.
int judge_dates(void *ctx, mbedtls_x509_crt *crt, int /*depth*/, uint32_t *flags) {
  auto *clock = static_cast<ClockState *>(ctx);
  *flags &= ~static_cast<uint32_t>(MBEDTLS_X509_BADCERT_EXPIRED | MBEDTLS_X509_BADCERT_FUTURE);
  if (!clock->have_now) {
    if (!clock->reported) {
      tz_log(2, "[mbedtls] get system time falied");
      clock->reported = true;
    }
    *flags |= MBEDTLS_X509_BADCERT_EXPIRED | MBEDTLS_X509_BADCERT_FUTURE;
    return 0;
  }
  if (compare_time(crt->valid_to, clock->now) < 0) *flags |= MBEDTLS_X509_BADCERT_EXPIRED;
  if (compare_time(crt->valid_from, clock->now) > 0) *flags |= MBEDTLS_X509_BADCERT_FUTURE;
  return 0;
}

// TAM identifier of the signer certificate: the first of its DNS
// subjectAltNames joined by ", " into 127 characters; null when absent.
char *tamid_from_crt(const mbedtls_x509_crt *crt) {
  static const char kName[] = "get_tamid_from_crt";
  if (!(crt->ext_types & MBEDTLS_X509_EXT_SUBJECT_ALT_NAME)) {
    TZ_ERR_AS(kName, "crt not support sunject alt type");
    return nullptr;
  }
  char text[kSanBuf] = {0};
  size_t used = 0;
  for (const mbedtls_x509_sequence *cur = &crt->subject_alt_names; cur && cur->buf.p; cur = cur->next) {
    mbedtls_x509_subject_alternative_name san;
    std::memset(&san, 0, sizeof(san));
    if (mbedtls_x509_parse_subject_alt_name(&cur->buf, &san) != 0) continue;
    if (san.type != MBEDTLS_X509_SAN_DNS_NAME) continue;
    const mbedtls_x509_buf &dns = san.san.unstructured_name;
    size_t sep = used ? 2 : 0;
    // A name with a NUL inside would read as a shorter name: refused.
    if (used + sep + dns.len > sizeof(text) - 1 || (dns.len && std::memchr(dns.p, 0, dns.len))) {
      TZ_ERR_AS(kName, "pasre subjct alt name fail");
      return nullptr;
    }
    if (sep) {
      std::memcpy(text + used, ", ", 2);
      used += 2;
    }
    if (dns.len) std::memcpy(text + used, dns.p, dns.len);
    used += dns.len;
  }
  std::string_view all(text, std::strlen(text));
  std::string_view first = all.substr(0, all.find(','));
  if (first.empty()) return nullptr;
  char *out = static_cast<char *>(tz_calloc(1, first.size() + 1));
  if (out) std::memcpy(out, first.data(), first.size());
  return out;
}

// The TAM root CA as last parsed: its file name, the file's record bytes as
// they were then, and the parsed certificate. While the file holds the same
// bytes the parsed certificate stands for it; any change of the file loads
// and parses it again as before. On the platform heap; released (and so
// zeroed) at shutdown.
struct RootCaCache {
  char *name = nullptr;
  uint8_t *record = nullptr;
  uint32_t record_len = 0;
  // Held by pointer: nothing of the cache runs when the process exits.
  mbedtls_x509_crt *crt = nullptr;

  void clear() {
    if (crt) CrtFree()(crt);
    crt = nullptr;
    tz_free(record);
    tz_free(name);
    name = nullptr;
    record = nullptr;
    record_len = 0;
  }
  // The parsed certificate when the file of that name still holds the record
  // it came from, or null.
  const mbedtls_x509_crt *lookup(const char *file) const {
    if (!crt || !name || std::strcmp(name, file) != 0) return nullptr;
    uint8_t *bytes = nullptr;
    uint32_t len = 0;
    if (km_read_persist_record(file, &bytes, &len) != 0) return nullptr;
    TzPtr<uint8_t> held(bytes);
    if (len != record_len || std::memcmp(bytes, record, len) != 0) return nullptr;
    return crt;
  }
  // Keeps the certificate parsed from the file's present record and hands it
  // back; when that record or the name cannot be kept the certificate is
  // kept only until the next chain check (the one under way uses it).
  const mbedtls_x509_crt *keep(const char *file, CrtPtr parsed) {
    clear();
    crt = parsed.release();
    uint8_t *bytes = nullptr;
    uint32_t len = 0;
    const size_t n = std::strlen(file) + 1;
    char *copy = static_cast<char *>(tz_malloc(n));
    if (copy && km_read_persist_record(file, &bytes, &len) == 0) {
      std::memcpy(copy, file, n);
      name = copy;
      record = bytes;
      record_len = len;
    } else {
      tz_free(copy);
    }
    return crt;
  }
};

RootCaCache g_root_ca;

// Steps of the chain check that print "verfy_signer": parse "x5c" into a
// chain, load and parse the root CA named by the last certificate's issuer,
// verify. On success *signer holds the chain.
int verfy_signer(json_t *x5c, size_t count, CrtPtr *signer) {
  static const char kName[] = "verfy_signer";
  CrtPtr chain = new_crt();
  if (!chain) {
    TZ_ERR_AS(kName, "malloc fail");
    return ERR_REQUEST_INVALID;
  }
  for (size_t i = 0; i < count; ++i) {
    json_t *elem = json_array_get(x5c, i);
    size_t len = jose_b64_dec(elem, nullptr, 0);
    uint8_t *raw = (len == SIZE_MAX || len == 0) ? nullptr : static_cast<uint8_t *>(tz_malloc(len));
    if (!raw) {
      TZ_ERR_AS(kName, "malloc fail");
      return ERR_GENERAL_ERROR;
    }
    TzPtr<uint8_t> decoded(raw);
    if (jose_b64_dec(elem, raw, len) != len) {
      TZ_ERR_AS(kName, "b64 dec fail");
      return ERR_REQUEST_INVALID;
    }
    raw[len - 1] = '\0';
    size_t before = chain_length(chain.get());
    // One element holds exactly one certificate.
    if (mbedtls_x509_crt_parse(chain.get(), raw, len) != 0 || chain_length(chain.get()) != before + 1) {
      TZ_ERR_AS(kName, "x509 parse signer certificate fail ");
      return ERR_GENERAL_ERROR;
    }
  }

  const mbedtls_x509_crt *last = chain.get();
  while (last->next) last = last->next;
  TzPtr<char> root_name(cn_of_dn(&last->issuer));

  if (!usable_root_name(root_name.get())) {
    TZ_ERR_AS(kName, "get root ca %sfail", root_name ? root_name.get() : "");
    return ERR_GENERAL_ERROR;
  }
  const mbedtls_x509_crt *root = g_root_ca.lookup(root_name.get());
  if (!root) {
    SecretBuf root_bytes;
    if (km_load_tam_root_crt(root_name.get(), root_bytes.out(), root_bytes.out_len()) != 0 ||
        !root_bytes.get()) {
      TZ_ERR_AS(kName, "get root ca %sfail", root_name.get());
      return ERR_GENERAL_ERROR;
    }
    CrtPtr parsed = new_crt();
    if (!parsed) {
      TZ_ERR_AS(kName, "malloc fail");
      return ERR_REQUEST_INVALID;
    }
    if (mbedtls_x509_crt_parse(parsed.get(), root_bytes.get(), root_bytes.size()) != 0) {
      TZ_ERR_AS(kName, "x509 parse root crt fail");
      return ERR_GENERAL_ERROR;
    }
    root = g_root_ca.keep(root_name.get(), std::move(parsed));
  }

  ClockState clock;
  int64_t now = tm_trusted_now();
  if (now >= 0) {
    time_t t = static_cast<time_t>(now);
    clock.have_now = gmtime_r(&t, &clock.now) != nullptr;
  }
  uint32_t flags = 0;
  int rc = mbedtls_x509_crt_verify(chain.get(), const_cast<mbedtls_x509_crt *>(root), nullptr, nullptr, &flags, judge_dates, &clock);
  if (rc != 0 || flags != 0) {
    TZ_ERR_AS(kName, "x509 verfy fail ");
    return ERR_GENERAL_ERROR;
  }
  *signer = std::move(chain);
  return 0;
}

}  // namespace

json_t *otrp_get_signer_jwk(json_t *header) {
  if (!header) return nullptr;
  json_t *first = json_array_get(json_object_get(header, "x5c"), 0);
  if (!first) return nullptr;
  size_t len = jose_b64_dec(first, nullptr, 0);
  uint8_t *raw = (len == SIZE_MAX || len >= UINT32_MAX) ? nullptr : static_cast<uint8_t *>(tz_calloc(1, len + 1));
  if (!raw) {
    TZ_ERR("malloc fail");
    return nullptr;
  }
  TzPtr<uint8_t> decoded(raw);
  if (jose_b64_dec(first, raw, len) != len) {
    TZ_ERR("b64 dec fail");
    return nullptr;
  }
  // The zero behind the text lets a PEM certificate parse.
  return otrp_get_jwk_from_crt(raw, static_cast<uint32_t>(len + 1));
}

bool otrp_verify_jws(json_t *jws, json_t *jwk) {
  if (!jws || !jwk) return false;
  return jose_jws_ver(nullptr, jws, nullptr, jwk, false);
}

int otrp_verify_tam_crt_chain(json_t *request) {
  json_t *header = json_object_get(request, "header");
  if (!header) {
    TZ_ERR("header is NULL !!!");
    return -1;
  }
  json_t *x5c = json_object_get(header, "x5c");
  size_t count = json_is_array(x5c) ? json_array_size(x5c) : 0;
  if (count > kMaxChain) return ERR_REQUEST_INVALID;

  CrtPtr signer;
  int rc = verfy_signer(x5c, count, &signer);
  if (rc != 0) return rc;
  otrp_set_tamid(tamid_from_crt(signer.get()));
  return 0;
}

void otrp_release_root_ca(void) { g_root_ca.clear(); }

void otrp_set_tamid(char *tamid) {
  tz_free(g_tamid);
  g_tamid = tamid;
  if (g_tamid && std::strcmp(g_tamid, g_dev_tamid) == 0) ec_set_env(1);
}

const char *otrp_get_tamid(void) { return g_tamid; }

int otrp_verify_did(json_t *content) {
  static const char kName[] = "check_did";
  json_t *did = json_object_get(content, "did");
  if (!did) {
    TZ_ERR_AS(kName, "input fail");
    return -1;
  }
  uint8_t mine[32] = {0};
  if (km_get_tee_did(mine) != 0) {
    TZ_ERR_AS(kName, "get did fail");
    return -1;
  }
  size_t len = jose_b64_dec(did, nullptr, 0);
  if (len == SIZE_MAX || len < 1) {
    TZ_ERR_AS(kName, "decode did len fail");
    return -1;
  }
  TzPtr<uint8_t> given(static_cast<uint8_t *>(tz_malloc(len)));
  if (!given) {
    TZ_ERR_AS(kName, "malloc fail");
    return -1;
  }
  if (jose_b64_dec(did, given.get(), len) != len) {
    TZ_ERR_AS(kName, "b64 dec fail");
    return -1;
  }
  if (len == sizeof(mine) && std::memcmp(given.get(), mine, sizeof(mine)) == 0) return 0;
  return 1;
}

int otrp_verify_tsmid(json_t *content) {
  const char *tsmid = json_string_value(json_object_get(content, "tsmid"));
  if (!tsmid) return -1;
  if (!g_tamid) return 1;
  return std::strcmp(tsmid, g_tamid) == 0 ? 0 : 1;
}

int otrp_verify_spcert(json_t *content) {
  json_t *spcert = json_object_get(content, "spcert");
  const char *text = json_string_value(spcert);
  if (!text) return -1;
  mbedtls_x509_crt crt;
  mbedtls_x509_crt_init(&crt);
  int rc = mbedtls_x509_crt_parse(&crt, reinterpret_cast<const uint8_t *>(text),
                                  json_string_length(spcert) + 1);
  mbedtls_x509_crt_free(&crt);
  if (rc != 0) {
    TZ_ERR_AS("check_spcert", "x509 parse crt fail, ret = %x", static_cast<unsigned>(rc));
    return rc;
  }
  return 0;
}

char *otrp_get_object_cn(const uint8_t *crt, uint32_t len) {
  CrtPtr parsed = new_crt();
  if (!parsed || !crt || len == 0 || mbedtls_x509_crt_parse(parsed.get(), crt, len) != 0) {
    TZ_ERR_AS("otrp_get_subject_name", "crt parse fail");
    return nullptr;
  }
  return cn_of_dn(&parsed->subject);
}
