// quorlan-host inspect: what a simulated device holds, decrypted, for its
// developer: the key-store files and the certificates among them, the SD
// database with every file it names (and whether each one passes the file
// store's integrity check), the nonce and the trusted clock's calibration.
// The device is opened for looking only (no host service writes, renames or
// removes one of its files, and the platform log is left alone), the TA is
// not started, and no key, nonce or other secret content is ever printed:
// only names, sizes, certificate subjects and validity.
#include <dirent.h>
#include <sys/stat.h>

#include <jansson.h>
#include <mbedtls/x509_crt.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "cli.h"
#include "host/device.h"
#include "otrp/otrp.h"
#include "platform/fts.h"
#include "platform/raii.h"
#include "platform/tm.h"
#include "store/db.h"
#include "store/km.h"

namespace {
// json_t holder for this file's document.
struct JsonRef {
  // Owns one reference and drops it on every return path. Copying is disabled because two holders
  // would release the same reference twice.
  json_t *p;
  explicit JsonRef(json_t *v) : p(v) {}
  ~JsonRef() { json_decref(p); }
  JsonRef(const JsonRef &) = delete;
  JsonRef &operator=(const JsonRef &) = delete;
};

// Both overloads hand the new value's reference to the object, so a caller must not release v
// afterwards. Jansson makes no string from invalid UTF-8; such a key is simply left out, and the
// text output reads it as empty.
void set(json_t *o, const char *k, json_t *v) { json_object_set_new(o, k, v); }
void set(json_t *o, const char *k, const std::string &v) { json_object_set_new(o, k, json_string(v.c_str())); }

enum class Root { data, persist };

// The fts calls work on whichever root was selected last. That is shared state, so code that picks
// the persist root has to put the data root back.
void select_root(Root r) {
  if (r == Root::persist) fts_set_root_path_to_persist();
  else fts_set_root_path_to_data();
}

// The host directory behind a root, for the checks that use plain system calls and not the fts
// functions.
std::string host_root_dir(Root r) {
  return host_device_dir() + "/fs" + (r == Root::persist ? FTS_PERSIST_ROOT : FTS_DATA_ROOT);
}

// A store file's content, decrypted and checked; the buffer is zeroed when
// the holder goes, so key files can pass through it.
struct StoreFile {
  // The content is non-empty only when intact is true; a failed read leaves it empty. The size is
  // kept even when the integrity check fails, so that it can still be reported.
  bool present = false;
  bool intact = false;
  uint32_t bytes = 0;
  std::vector<uint8_t> content;
  ~StoreFile() {
    if (!content.empty()) secure_zero(content.data(), content.size());
  }
};

// Looks for the file on the host first, then reads it through the file store. lstat does not
// follow links, so a symbolic link counts as absent. Expects a fresh StoreFile.
void read_store_file(Root root, const std::string &name, StoreFile *f) {
  struct stat st;
  std::string host_path = host_root_dir(root) + "/" + name;
  f->present = ::lstat(host_path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (!f->present) return;
  select_root(root);
  uint32_t size = fts_get_file_size(name.c_str());
  f->bytes = size;
  // For a size of 0 or UINT32_MAX no read is tried and intact stays false, which file_entry shows
  // as "fail".
  if (size > 0 && size < UINT32_MAX) {
    f->content.assign(size, 0);
    uint32_t got = size;
    // A read that succeeds but returns fewer bytes than announced also counts as not intact.
    f->intact = fts_read_file(name.c_str(), f->content.data(), &got) == 0 && got == size;
    if (!f->intact) {
      // The wipe has to come before clear(): clear() leaves the bytes in memory, and the
      // destructor skips an empty vector.
      secure_zero(f->content.data(), f->content.size());
      f->content.clear();
    }
  }
  // Callers such as database() go on to use the store without choosing a root, so the data root is
  // restored here. The early return above happens before any switch.
  fts_set_root_path_to_data();
}

// The file's name, whether it is there, its size and its integrity, as JSON.
json_t *file_entry(const std::string &name, const StoreFile &f, const char *kind) {
  // Returns a new reference that the caller must hand on or release. Size and integrity are left
  // out for an absent file, so readers must test "present" first.
  json_t *o = json_object();
  set(o, "file", name);
  if (kind) set(o, "kind", kind);
  set(o, "present", json_boolean(f.present));
  if (f.present) {
    set(o, "bytes", json_integer(f.bytes));
    set(o, "integrity", f.intact ? "ok" : "fail");
  }
  return o;
}

// The text takes 20 characters for a four-digit year, well within the buffer. X.509 validity times
// are in UTC, hence the Z.
std::string x509_time(const mbedtls_x509_time &t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", t.year, t.mon, t.day, t.hour, t.min, t.sec);
  return buf;
}

// Subject, issuer and validity of a certificate file's content; null when it
// does not parse.
json_t *certificate(const StoreFile &f) {
  // Gives a new reference, or null for a file that failed its integrity check, is empty or does
  // not parse. If the file holds a chain, the first certificate is the one described.
  if (!f.intact || f.content.empty()) return nullptr;
  std::vector<uint8_t> text(f.content);
  // Mbed TLS accepts PEM only when the buffer ends in a zero byte that is counted in the length,
  // so one is added to a copy when the file lacks it.
  if (text.back() != '\0') text.push_back('\0');
  mbedtls_x509_crt crt;
  mbedtls_x509_crt_init(&crt);
  json_t *o = nullptr;
  if (mbedtls_x509_crt_parse(&crt, text.data(), text.size()) == 0) {
    char dn[512];
    o = json_object();
    // A name too long for the buffer gives a negative result, and the field is then left out.
    if (mbedtls_x509_dn_gets(dn, sizeof dn, &crt.subject) > 0) set(o, "subject", dn);
    if (mbedtls_x509_dn_gets(dn, sizeof dn, &crt.issuer) > 0) set(o, "issuer", dn);
    set(o, "not_before", x509_time(crt.valid_from));
    set(o, "not_after", x509_time(crt.valid_to));
  }
  mbedtls_x509_crt_free(&crt);
  return o;
}

// Returns an empty list when the directory cannot be opened. The names are sorted because readdir
// promises no order, and the report should be the same from run to run.
std::vector<std::string> list_root(Root r) {
  std::vector<std::string> names;
  DIR *d = ::opendir(host_root_dir(r).c_str());
  if (!d) return names;
  while (struct dirent *e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.push_back(e->d_name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

const char *const kTeeKeys[] = {"tee_priv_key", "test_tee_priv_key"};
const char *const kTeeCerts[] = {"tee_crt", "test_tee_crt"};

// Classifies the persist root's files by name first and by content second. A file with a TEE
// certificate name keeps that kind even if it does not parse; any other file that parses as a
// certificate is listed as a TAM root CA, and the rest as "other". The three data-root files
// follow under fixed names.
json_t *provisioning() {
  json_t *p = json_object();
  set(p, "complete", json_boolean(km_is_key_exist() == 1));
  json_t *files = json_array();
  json_t *tee_certs = json_array();
  json_t *roots = json_array();
  for (const std::string &name : list_root(Root::persist)) {
    StoreFile f;
    read_store_file(Root::persist, name, &f);
    bool key = false, tee_cert = false;
    for (const char *k : kTeeKeys) key = key || name == k;
    for (const char *c : kTeeCerts) tee_cert = tee_cert || name == c;
    // Private keys leave the loop here with name, size and integrity only, before anything tries
    // to parse their content.
    if (key) {
      json_array_append_new(files, file_entry(name, f, "TEE private key"));
      continue;
    }
    json_t *cert = certificate(f);
    json_array_append_new(files, file_entry(name, f, tee_cert ? "TEE certificate" : cert ? "TAM root CA" : "other"));
    if (cert) {
      set(cert, "file", name);
      // The array takes over cert's reference, so there is nothing to release. A certificate thus
      // appears twice in the report: as a file entry and with its details.
      json_array_append_new(tee_cert ? tee_certs : roots, cert);
    }
  }
  for (const char *name : {"tee_session_key", "fid", "project"}) {
    StoreFile f;
    read_store_file(Root::data, name, &f);
    json_array_append_new(files, file_entry(name, f, std::strcmp(name, "tee_session_key") == 0
                                                          ? "session private key" : "factory record"));
  }
  set(p, "files", files);
  set(p, "tee_certificates", tee_certs);
  set(p, "tam_root_cas", roots);
  // The identifier is asked for only when at least one TEE certificate was parsed above.
  if (json_array_size(tee_certs) > 0) {
    json_t *did = otrp_get_did();
    if (did) set(p, "did", did);
  }
  return p;
}

// Loads the database and copies its tree of TAMs, SPs, SDs, certificates and TAs into JSON,
// checking each named file on the way. The names go into *named, which other_files needs later to
// tell which files are accounted for.
json_t *database(std::set<std::string> *named) {
  json_t *db = json_object();
  StoreFile f;
  read_store_file(Root::data, "sd_data_base", &f);
  set(db, "file", file_entry("sd_data_base", f, nullptr));
  named->insert("sd_data_base");
  // Loading relies on the data root being selected, which read_store_file has just restored.
  int rc = dm_data_base_init();
  set(db, "loaded", json_boolean(rc == 0));
  json_t *tams = json_array();
  for (tam_record *tam = dm_get_tam_list(); tam; tam = tam->next) {
    json_t *t = json_object();
    set(t, "tamid", tam->name);
    json_t *sps = json_array();
    for (sp_record *sp = tam->sp_list; sp; sp = sp->next) {
      json_t *s = json_object();
      set(s, "spid", sp->name);
      // An empty name means the SP has no attestation key; the "aik" member is then missing and
      // the text output says "no AIK".
      if (sp->aik_name[0]) {
        StoreFile aik;
        read_store_file(Root::data, sp->aik_name, &aik);
        set(s, "aik", file_entry(sp->aik_name, aik, "SP attestation key"));
        named->insert(sp->aik_name);
      }
      json_t *sds = json_array();
      for (sd_record *sd = sp->sd_list; sd; sd = sd->next) {
        json_t *d = json_object();
        set(d, "sdid", sd->name);
        json_t *certs = json_array();
        for (spcert_record *c = sd->spcert_list; c; c = c->next) {
          StoreFile cf;
          read_store_file(Root::data, c->name, &cf);
          json_t *e = file_entry(c->name, cf, "SP certificate");
          if (json_t *info = certificate(cf)) {
            // The update adds the certificate's fields to e with references of their own, so info
            // still has to be released here.
            json_object_update(e, info);
            json_decref(info);
          }
          json_array_append_new(certs, e);
          named->insert(c->name);
        }
        set(d, "spcerts", certs);
        json_t *tas = json_array();
        for (ta_record *ta = sd->ta_list; ta; ta = ta->next) {
          StoreFile tf;
          read_store_file(Root::data, ta->name, &tf);
          json_t *e = file_entry(ta->name, tf, "TA binary");
          set(e, "taid", ta->name);
          set(e, "version", json_integer(ta->version));
          json_array_append_new(tas, e);
          named->insert(ta->name);
        }
        set(d, "tas", tas);
        json_array_append_new(sds, d);
      }
      set(s, "sds", sds);
      json_array_append_new(sps, s);
    }
    set(t, "sps", sps);
    json_array_append_new(tams, t);
  }
  set(db, "tams", tams);
  // Must stay after the walk, which follows pointers into the loaded records. The JSON has its own
  // copies of the names, so it outlives them.
  dm_data_base_deinit();
  return db;
}

json_t *nonce_state() {
  StoreFile f;
  read_store_file(Root::data, "nonce", &f);
  json_t *n = file_entry("nonce", f, "last nonce issued");
  if (f.intact) {
    // Tests the form only: exactly 64 characters from 0-9 and a-f, so an upper-case digit or a
    // trailing newline makes it false. The result is added for an intact file only, and the nonce
    // itself is not put into the report.
    bool hex = f.content.size() == 64;
    for (uint8_t c : f.content) hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    set(n, "well_formed", json_boolean(hex));
  }
  return n;
}

// Reads four little-endian bytes: 01 02 00 00 gives 1 + 512 = 513. The bytes are widened to
// unsigned first, because shifting a large p[3] by 24 as a signed int would overflow.
int32_t le32(const uint8_t *p) {
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                              static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
}

// The record needs 32 bytes: an 8-byte little-endian uptime in milliseconds, then six 4-byte
// fields for second, minute, hour, day, month and year. With a shorter or damaged file the
// function returns early, with "calibrated" false and none of the time fields.
json_t *clock_state() {
  StoreFile f;
  read_store_file(Root::data, "basetime", &f);
  json_t *c = file_entry("basetime", f, "trusted clock calibration");
  set(c, "calibrated", json_boolean(f.intact && f.content.size() >= 32));
  if (!f.intact || f.content.size() < 32) return c;
  uint64_t at = 0;
  // Goes from the highest byte down, so bytes e8 03 followed by six zeros give 0x03e8 = 1000 ms.
  for (int i = 7; i >= 0; --i) at = (at << 8) | f.content[i];
  const uint8_t *r = f.content.data() + 8;
  char when[48];
  // The month is stored from 0 and the year from 1900: month 0 and year 130 print as 2030-01.
  std::snprintf(when, sizeof when, "%04d-%02d-%02d %02d:%02d:%02d", le32(r + 20) + 1900, le32(r + 16) + 1,
                le32(r + 12), le32(r + 8), le32(r + 4), le32(r));
  set(c, "calibrated_to", std::string(when) + " (UTC+8)");
  set(c, "uptime_at_calibration_ms", json_integer(static_cast<json_int_t>(at)));
  // Uptime starts again at boot, so a present value of 5000 ms against a calibration at 90000 ms
  // shows that the calibration is from an earlier boot.
  uint64_t now = tz_get_uptime();
  set(c, "uptime_now_ms", json_integer(static_cast<json_int_t>(now)));
  // A calibration from an earlier boot no longer gives the time.
  set(c, "holds_this_boot", json_boolean(now >= at));
  return c;
}

// Lists what is left in the data root once the database's names and the fixed names are taken out.
// A new fixed file that another section reports must be added to known, or it will show up here as
// well.
json_t *other_files(const std::set<std::string> &named) {
  static const char *const known[] = {"nonce", "basetime", "tee_session_key", "fid", "project"};
  json_t *a = json_array();
  for (const std::string &name : list_root(Root::data)) {
    bool seen = named.count(name) > 0;
    for (const char *k : known) seen = seen || name == k;
    if (!seen) json_array_append_new(a, json_string(name.c_str()));
  }
  return a;
}

// -- text ---------------------------------------------------------------------
std::string str(json_t *o, const char *k) {
  // Jansson returns null for a missing object, a missing key or a value that is not a string, and
  // all of these become "". The printing code relies on this for optional fields.
  const char *v = json_string_value(json_object_get(o, k));
  return v ? v : "";
}

// "absent", or the size and the integrity check's outcome.
std::string file_state(json_t *f) {
  if (!json_is_true(json_object_get(f, "present"))) return "absent";
  return std::to_string(json_integer_value(json_object_get(f, "bytes"))) + " bytes, integrity " + str(f, "integrity");
}

std::string file_line(json_t *f) {
  std::string s = str(f, "file");
  if (!str(f, "kind").empty()) s += " (" + str(f, "kind") + ")";
  return s + ": " + file_state(f);
}

void print_cert(const char *indent, json_t *c) {
  std::printf("%s%s: subject \"%s\", issuer \"%s\", valid %s to %s\n", indent, str(c, "file").c_str(),
              str(c, "subject").c_str(), str(c, "issuer").c_str(), str(c, "not_before").c_str(),
              str(c, "not_after").c_str());
}

// Prints from the same document that --json dumps, so a new fact must be put into the document
// first. The values fetched here are borrowed from doc and must not be released. A missing array
// prints nothing, since its size is 0.
void print_text(json_t *doc) {
  std::printf("device %s\n", str(doc, "device").c_str());
  json_t *p = json_object_get(doc, "provisioning");
  std::printf("  provisioning: %s\n", json_is_true(json_object_get(p, "complete")) ? "complete" : "incomplete");
  size_t i;
  json_t *v;
  json_array_foreach(json_object_get(p, "files"), i, v) std::printf("    %s\n", file_line(v).c_str());
  json_array_foreach(json_object_get(p, "tee_certificates"), i, v) print_cert("    TEE certificate ", v);
  if (!str(p, "did").empty()) std::printf("    device identifier (did) %s\n", str(p, "did").c_str());
  json_array_foreach(json_object_get(p, "tam_root_cas"), i, v) print_cert("    TAM root CA ", v);

  json_t *db = json_object_get(doc, "database");
  std::printf("  SD database (sd_data_base): %s%s\n", file_state(json_object_get(db, "file")).c_str(),
              json_is_true(json_object_get(db, "loaded")) ? "" : " (not loaded)");
  // The loops are nested four deep and the macro keeps its position in the index variable, so each
  // level needs its own.
  size_t a, b, c, d;
  json_t *tam, *sp, *sd, *x;
  json_array_foreach(json_object_get(db, "tams"), a, tam) {
    std::printf("    TAM %s\n", str(tam, "tamid").c_str());
    json_array_foreach(json_object_get(tam, "sps"), b, sp) {
      json_t *aik = json_object_get(sp, "aik");
      // The joined string is a temporary that lives until the end of this printf statement, so
      // c_str() is valid only inside it.
      std::printf("      SP %s (%s)\n", str(sp, "spid").c_str(),
                  aik ? ("AIK " + str(aik, "file") + ": " + file_state(aik)).c_str() : "no AIK");
      json_array_foreach(json_object_get(sp, "sds"), c, sd) {
        std::printf("        SD %s\n", str(sd, "sdid").c_str());
        json_array_foreach(json_object_get(sd, "spcerts"), d, x) {
          std::printf("          SP certificate %s: %s%s\n", str(x, "file").c_str(), file_state(x).c_str(),
                      str(x, "subject").empty() ? "" : (", subject \"" + str(x, "subject") + "\"").c_str());
        }
        json_array_foreach(json_object_get(sd, "tas"), d, x) {
          std::printf("          TA %s version %lld: %s\n", str(x, "taid").c_str(),
                      static_cast<long long>(json_integer_value(json_object_get(x, "version"))),
                      file_state(x).c_str());
        }
      }
    }
  }
  json_t *n = json_object_get(doc, "nonce");
  std::string nonce = file_state(n);
  // The key is missing when the nonce file is absent or not intact, and the line then ends after
  // the file state.
  if (json_object_get(n, "well_formed"))
    nonce += json_is_true(json_object_get(n, "well_formed")) ? ", 64 lowercase hexadecimal digits"
                                                             : ", NOT 64 lowercase hexadecimal digits";
  std::printf("  nonce: %s\n", nonce.c_str());
  json_t *clk = json_object_get(doc, "clock");
  // This check comes first because clock_state leaves out the times when there is no usable
  // calibration.
  if (!json_is_true(json_object_get(clk, "calibrated"))) {
    std::printf("  trusted clock: not calibrated (basetime: %s)\n", file_state(clk).c_str());
  } else {
    std::printf("  trusted clock: calibrated to %s at uptime %lld ms; uptime now %lld ms (%s)\n",
                str(clk, "calibrated_to").c_str(),
                static_cast<long long>(json_integer_value(json_object_get(clk, "uptime_at_calibration_ms"))),
                static_cast<long long>(json_integer_value(json_object_get(clk, "uptime_now_ms"))),
                json_is_true(json_object_get(clk, "holds_this_boot")) ? "holds this boot"
                                                                      : "from an earlier boot: no longer holds");
  }
  json_t *other = json_object_get(doc, "other_files");
  if (json_array_size(other) > 0) {
    std::printf("  other files in the data root:");
    json_array_foreach(other, i, v) std::printf(" %s", json_string_value(v));
    std::printf("\n");
  }
}
}  // namespace

// Opens the device read-only, gathers every section into one document and then prints it as JSON
// or text. Damaged or absent files do not change the exit code; they are findings in the report.
int cmd_inspect(const std::vector<std::string> &args) {
  std::string dir;
  bool as_json = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--device" && i + 1 < args.size()) {
      dir = args[++i];
    } else if (args[i] == "--json") {
      as_json = true;
    } else {
      return usage_error("inspect: unexpected argument: " + args[i]);
    }
  }
  if (dir.empty()) return usage_error("inspect: --device DIR is required");
  // A shared hold of the device's lock, when it has one: inspect waits for
  // a quorlan-host that is changing the device, and never makes the file.
  int rc = host_device_open_readonly(dir.c_str(), HOST_LOCK_SHARED);
  if (rc != 0) {
    // A locked device gets no message from this function, but it ends with the same exit code.
    if (rc != HOST_DEVICE_LOCKED) std::fprintf(stderr, "quorlan-host: cannot open device %s\n", dir.c_str());
    return EXIT_DEVICE;
  }
  // Owns the whole tree: each section is handed over to it, so one release at return frees
  // everything.
  JsonRef doc(json_object());
  set(doc.p, "device", host_device_dir());
  set(doc.p, "provisioning", provisioning());
  // Filled by database() and read by other_files(), so the order of these calls matters; swapped,
  // the database's own files would be listed as "other".
  std::set<std::string> named;
  set(doc.p, "database", database(&named));
  set(doc.p, "nonce", nonce_state());
  set(doc.p, "clock", clock_state());
  set(doc.p, "other_files", other_files(named));
  if (as_json) {
    // Keeps the keys in the order they were added. A failed write to stdout ends with an error
    // code, so a cut-off document is not reported as success.
    if (json_dumpf(doc.p, stdout, JSON_INDENT(2) | JSON_PRESERVE_ORDER) != 0) return EXIT_DEVICE;
    std::printf("\n");
  } else {
    print_text(doc.p);
  }
  return EXIT_OK;
}
