// The fuzzing device and the world's TAM (see fuzz_world.h).
#include "fuzz_world.h"

extern "C" {
#include <jose/b64.h>
#include <jose/jwe.h>
#include <jose/jws.h>
#include <jose/openssl.h>
}
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "host/device.h"
#include "host/faults.h"
#include "host/fuzzing.h"
#include "host/runtime.h"
#include "otrp/otrp.h"
#include "platform/dev.h"
#include "platform/fts.h"
#include "platform/tz_log.h"
#include "platform/tz_mem.h"
#include "host/heap.h"
#include "store/db.h"
#include "store/km.h"

namespace fs = std::filesystem;

namespace fuzz {
namespace {

// A nonce the provisioned device holds at the start of every input, so that
// committed seed requests echo it.
constexpr char kNonce[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr char kTamId[] = "tam.orvane.example";
constexpr char kRootName[] = "Orvane TAM Prod CA1";

std::string g_top;  // the directory made for the device
std::string g_dir;
// The state each input starts from, taken once at the end of start_device; restore_device brings
// the disk back to it.
std::map<std::string, std::string> g_files;  // relative path -> bytes
// Live TA heap bytes at the time of that snapshot, the limit check_heap compares against.
size_t g_heap_live = 0;
// Filled by provision only, so they stay empty on an unprovisioned device.
std::string g_nonce, g_dsihash, g_did;

// Aborts rather than exits, so that the fuzzer reports the failure as a crash.
[[noreturn]] void die(const char *what) {
  std::fprintf(stderr, "fuzz device: %s\n", what);
  std::abort();
}

std::string slurp(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the whole file, but does not create missing parent directories.
void put(const fs::path &p, const std::string &bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The regular files of fs/ and sfs/ by path relative to the device.
std::map<std::string, std::string> files_now() {
  std::map<std::string, std::string> out;
  for (const char *top : {"fs", "sfs"}) {
    std::error_code ec;
    // A directory that cannot be opened sets ec and is skipped, contributing no files. Keys keep
    // the top directory, as in "fs/...", so they can be joined to g_dir again.
    for (auto it = fs::recursive_directory_iterator(g_dir + "/" + top, ec); !ec && it != fs::end(it);
         it.increment(ec))
      if (it->is_regular_file()) out[fs::relative(it->path(), g_dir).string()] = slurp(it->path());
  }
  return out;
}

void remove_dir_at_exit() {
  if (g_top.empty()) return;
  host_device_close();
  std::error_code ec;
  fs::remove_all(g_top, ec);
}

// Clears what a command may leave in memory. The database is dropped and then loaded from its
// file, so the files must already be in their wanted state and the root path set before this.
void reset_ta_state() {
  otrp_set_tamid(nullptr);
  otrp_set_nextdsi(0);
  ec_set_env(0);
  fts_set_root_path_to_data();
  dm_data_base_deinit();
  dm_data_base_init();
  tz_clear_log_cache();
}

// Copies the string, NUL included, to the TA heap for otrp_set_tamid; null when that heap has no
// room.
char *tz_strdup(const char *s) {
  size_t n = std::strlen(s) + 1;
  char *p = static_cast<char *>(tz_malloc(n));
  if (p) std::memcpy(p, s, n);
  return p;
}

// The result has no padding: a digest of 32 bytes becomes 43 characters.
std::string b64url(const void *data, size_t len) {
  json_t *enc = jose_b64_enc(data, len);
  std::string s = enc ? json_string_value(enc) : "";
  json_decref(enc);
  return s;
}

// Encodes the PEM text as it stands, header and footer lines included; no conversion to DER takes
// place.
std::string pem_body_der_b64url(const std::string &pem) { return b64url(pem.data(), pem.size()); }

void provision() {
  std::string root = world_text("root.crt.pem"), key = world_text("tee_TEST_ONLY.key.pem"),
              crt = world_text("tee.crt.pem");
  auto bytes = [](const std::string &s) { return reinterpret_cast<const uint8_t *>(s.c_str()); };
  // The PEM sizes count the terminating NUL, while the nonce is saved as its 64 characters without
  // one.
  if (km_save_tam_root_crt(kRootName, bytes(root), static_cast<uint32_t>(root.size() + 1)) != 0 ||
      km_save_tee_key(bytes(key), static_cast<uint32_t>(key.size() + 1)) != 0 ||
      km_save_tee_crt(bytes(crt), static_cast<uint32_t>(crt.size() + 1)) != 0 ||
      km_save_nonce(reinterpret_cast<const uint8_t *>(kNonce), 64) != 0)
    die("cannot provision");
  g_nonce = kNonce;
  json_t *did = otrp_get_did();
  if (!did) die("no device identifier");
  g_did = json_string_value(did);
  json_decref(did);
  // The device-state hash as the device computes it for the world's TAM.
  otrp_set_tamid(tz_strdup(kTamId));
  json_t *wrap = json_object();
  json_object_set_new(wrap, "dsi", otrp_generate_dsi());
  // Key order and spacing are part of what is hashed, so other dump flags would give a hash the
  // device does not share.
  char *text = json_dumps(wrap, JSON_SORT_KEYS);
  json_decref(wrap);
  if (!text) die("no device state");
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char *>(text), std::strlen(text), d);
  std::free(text);
  g_dsihash = b64url(d, sizeof d);
  otrp_set_tamid(nullptr);
}

}  // namespace

// Must run once before any input. Provisioning and the reset come before the snapshot, so that the
// recorded files and heap are those of a settled device and restore_device can return to the same
// point.
void start_device(bool provisioned) {
  const char *tmp = std::getenv("TMPDIR");
  // A short path: every file call resolves each of its components.
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/qf-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) die("cannot make a directory");
  g_top = buf.data();
  std::atexit(remove_dir_at_exit);
  std::string dev = g_top + "/d";
  if (host_device_init(dev.c_str(), "0123456789abcdef") != 0 || host_device_open(dev.c_str()) != 0)
    die("cannot make the device");
  g_dir = dev;
  host_fuzz_fast_mode(true);
  std::string err;
  if (host_runtime_start(&err) != 0) die(err.c_str());
  if (provisioned) provision();
  reset_ta_state();
  g_files = files_now();
  g_heap_live = host_heap_live_bytes();
}

// Compares the disk with the snapshot and touches only what differs: new files are removed,
// changed ones rewritten, deleted ones put back. The TA state is reset after that, because the
// reset reloads the database from those files.
void restore_device() {
  host_faults_reset();
  std::map<std::string, std::string> now = files_now();
  for (const auto &f : now) {
    auto want = g_files.find(f.first);
    if (want == g_files.end()) {
      std::error_code ec;
      fs::remove(g_dir + "/" + f.first, ec);
    } else if (want->second != f.second) {
      put(g_dir + "/" + f.first, want->second);
    }
  }
  for (const auto &f : g_files)
    if (!now.count(f.first)) put(g_dir + "/" + f.first, f.second);
  reset_ta_state();
  check_heap();
}

void check_heap() {
  // What the TA keeps between commands (the TEE key, the root CA) goes
  // first, as at a fresh start.
  otrp_release_caches();
  // Only growth counts: with 5000 bytes at the start, 5001 abort the run, while 4900 pass.
  if (host_heap_live_bytes() > g_heap_live) {
    std::fprintf(stderr, "fuzz device: the TA heap holds %zu bytes after the input, %zu before\n",
                 host_heap_live_bytes(), g_heap_live);
    std::abort();
  }
}

const std::string &device_dir() { return g_dir; }

// An empty result means either that delivery failed or that the response was empty. The shared
// result object makes this unfit for concurrent calls; callers get their own copy of the text.
std::string deliver(const std::string &request, uint32_t cmd, uint32_t length, uint32_t heap, bool terminate) {
  host_command c;
  c.id = cmd;
  c.request = request;
  c.length = length;
  c.heap = heap;
  c.terminate = terminate;
  static host_result r;  // its buffer is reused from command to command
  std::string err;
  if (host_runtime_deliver(c, &r, &err) != 0) return "";
  // QUORLAN_FUZZ_SHOW=1: each response on stderr, to see how far seeds get.
  static const bool show = std::getenv("QUORLAN_FUZZ_SHOW") != nullptr;
  if (show) std::fprintf(stderr, "response: %s\n", r.response.c_str());
  return r.response;
}

std::string world_text(const char *name) {
  std::string text = slurp(fs::path(QUORLAN_SOURCE_DIR) / "fuzz" / "world" / name);
  if (text.empty()) die(name);
  // An absent file and an empty one both end the run here, so callers need not check the text.
  return text;
}

EVP_PKEY *world_key(const char *name) {
  // Kept for the life of the process.
  static auto *keys = new std::map<std::string, EVP_PKEY *>;
  // A reference into the map, so the assignment below also fills the cache. Callers must not free
  // the key.
  EVP_PKEY *&k = (*keys)[name];
  if (!k) {
    std::string pem = world_text((std::string(name) + "_TEST_ONLY.key.pem").c_str());
    BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!k) die(name);
  }
  return k;
}

const std::string &device_nonce() { return g_nonce; }
const std::string &device_dsihash() { return g_dsihash; }
const std::string &device_did() { return g_did; }
const char *tam_id() { return kTamId; }

// Returns a new reference, or null when encryption fails. The private members are deleted first,
// because world_key gives the full TEE key pair and only its public half is needed to encrypt.
json_t *content_jwe(const std::string &text) {
  json_t *pub = jose_openssl_jwk_from_EVP_PKEY(nullptr, world_key("tee"));
  for (const char *m : {"d", "p", "q", "dp", "dq", "qi"}) json_object_del(pub, m);
  json_object_set_new(pub, "alg", json_string("RSA1_5"));
  json_t *jwe = json_object();
  bool ok = jose_jwe_enc(nullptr, jwe, nullptr, pub, text.data(), text.size());
  json_decref(pub);
  if (!ok) {
    json_decref(jwe);
    return nullptr;
  }
  return jwe;
}

// Takes over content; a null one leaves the member out. Nonce and hash are the fixed ones recorded
// by provision, so the same request fits the start of every input.
json_t *standard_tbs(json_t *content) {
  json_t *tbs = json_pack("{s:s, s:s, s:s, s:b, s:s, s:s}", "ver", "2.0", "rid", "rid-1", "tid", "tid-1",
                          "nextdsi", 0, "nonce", g_nonce.c_str(), "dsihash", g_dsihash.c_str());
  if (content) json_object_set_new(tbs, "content", content);
  return tbs;
}

// tbs stays with the caller, as doc takes a reference of its own. The result is empty when dumping
// or signing fails.
std::string signed_request(const std::string &name, const std::string &tbs_name, json_t *tbs) {
  json_t *doc = json_object();
  json_object_set(doc, tbs_name.c_str(), tbs);
  char *text = json_dumps(doc, JSON_SORT_KEYS | JSON_COMPACT | JSON_ENCODE_ANY);
  json_decref(doc);
  if (!text) return "";
  json_t *jws = json_pack("{s:o}", "payload", jose_b64_enc(text, std::strlen(text)));
  std::free(text);
  static const std::string x5c_tam = pem_body_der_b64url(world_text("tam.crt.pem"));
  // A template for the signature: "protected" is given as an object and gets encoded and signed,
  // while the certificate chain goes into the unprotected header.
  json_t *sig = json_pack("{s:{s:s}, s:{s:[s]}}", "protected", "alg", "RS256", "header", "x5c", x5c_tam.c_str());
  json_t *jwk = jose_openssl_jwk_from_EVP_PKEY(nullptr, world_key("tam"));
  bool ok = jose_jws_sig(nullptr, jws, sig, jwk);
  json_decref(sig);
  json_decref(jwk);
  std::string out;
  if (ok) {
    // The "o" format takes over jws, so only the failing branch has to release it.
    json_t *req = json_pack("{s:o}", name.c_str(), jws);
    char *t = json_dumps(req, JSON_SORT_KEYS);
    json_decref(req);
    if (t) out = t;
    std::free(t);
  } else {
    json_decref(jws);
  }
  return out;
}

}  // namespace fuzz
