// The benchmark's device and TAM (see bench_world.h).
#include "bench_world.h"

extern "C" {
#include <jose/b64.h>
#include <jose/jwe.h>
#include <jose/jwk.h>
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
#include <memory>
#include <sstream>
#include <vector>

#include "../tests/otrp/test_pki.h"
#include "../tests/support/ta_image.h"
#include "host/device.h"
#include "otrp/otrp.h"
#include "platform/tz_mem.h"
#include "store/km.h"

namespace fs = std::filesystem;

namespace bench {
namespace {

// Both stay empty until world_start has made the directory; world_stop reads an empty g_top as
// nothing to remove.
std::string g_top, g_dir;
// Side results of the latest call: check_signed sets the first two, content_of and
// key_insert_request the third. Read them before the next such call overwrites them.
size_t g_content_len = 0, g_signing_input_len = 0, g_request_content_len = 0;

using pki::Json;

// A file that cannot be opened reads as an empty string; no error is raised here.
std::string slurp(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sorted keys give equal objects the same text whatever the order of insertion, which the
// device-state hash depends on. A value that cannot be dumped gives an empty string.
std::string dumps(json_t *v, size_t flags = JSON_SORT_KEYS) {
  char *t = json_dumps(v, flags);
  std::string s = t ? t : "";
  std::free(t);
  return s;
}

std::string b64url(const void *data, size_t len) {
  return pki::b64url(std::string(static_cast<const char *>(data), len));
}

// Returns the 32 raw digest bytes, not hex. They may contain NULs, so callers pass the size along
// with the data.
std::string sha256(const std::string &s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char *>(s.data()), s.size(), d);
  return std::string(reinterpret_cast<char *>(d), sizeof d);
}

// Returns a new reference. world_key hands out private keys, so the private RSA members are
// deleted before the JWK is used to encrypt or verify; "alg" names the algorithm the key is to be
// used with.
json_t *public_jwk(EVP_PKEY *key, const char *alg) {
  json_t *pub = jose_openssl_jwk_from_EVP_PKEY(nullptr, key);
  for (const char *m : {"d", "p", "q", "dp", "dq", "qi"}) json_object_del(pub, m);
  json_object_set_new(pub, "alg", json_string(alg));
  return pub;
}

// A JWE of the bytes to `to`: RSA-OAEP-256 and A128CBC-HS256, as the TAM kit sends.
json_t *jwe_oaep(const std::string &bytes, EVP_PKEY *to) {
  Json pub(public_jwk(to, "RSA-OAEP-256"));
  return otrp_jwe_encrypt_oaep256(pub.get(), reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
}

// {name: flattened JWS of {tbs_name: tbs}} signed RS256 by the TAM with its
// "x5c" chain; extra members of the outer JWS object are added as given.
Json signed_request(const char *name, const char *tbs_name, json_t *tbs) {
  Json doc(json_object());
  // json_object_set takes its own reference, so tbs stays with the caller, unlike the content
  // given to tbs_with.
  json_object_set(doc.get(), tbs_name, tbs);
  // Each "x5c" element is the base64url of a certificate's PEM text.
  static const std::string x5c = pki::b64url(world_text("tam.crt.pem"));
  json_t *jws = pki::signed_request(doc.get(), world_key("tam"), {x5c});
  // The "o" format takes over jws. If signing failed the result is a null Json, which text_of
  // turns into an empty string.
  return Json(jws ? json_pack("{s:o}", name, jws) : nullptr);
}

std::string device_did() {
  Json did(otrp_get_did());
  return did ? json_string_value(did.get()) : "";
}

// The TBS request of the TAM: "ver", "rid", "tid", "nextdsi" false, the
// device's nonce and device-state hash, and the content (taken).
json_t *tbs_with(json_t *content) {
  // json_pack copies the strings, so the temporaries behind c_str() need to live only to the end
  // of this call. Nonce and hash are read from the device each time: build a request right before
  // delivering it, since a delivery in between can change either.
  json_t *tbs = json_pack("{s:s, s:s, s:s, s:b, s:s, s:s}", "ver", "2.0", "rid", "r-1", "tid", "t-1", "nextdsi", 0,
                          "nonce", current_nonce().c_str(), "dsihash", current_dsihash().c_str());
  if (content) json_object_set_new(tbs, "content", content);
  return tbs;
}

// Takes over members, adds the device and TAM identifiers, and returns the encrypted object as a
// new reference, or null if encryption fails.
json_t *content_of(json_t *members) {
  json_object_set_new(members, "did", json_string(device_did().c_str()));
  json_object_set_new(members, "tsmid", json_string(kTamId));
  std::string text = dumps(members);
  // Measured on the plaintext, before encryption makes it longer.
  g_request_content_len = text.size();
  json_decref(members);
  return jwe_oaep(text, world_key("tee"));
}

std::string text_of(const Json &req) { return req ? dumps(req.get()) : ""; }

// An answer as a short text for a message: its start and its end.
std::string excerpt(const std::string &text) {
  if (text.empty()) return "(empty)";
  if (text.size() <= 400) return text;
  // A text of 1000 bytes is cut to bytes 0 to 99 and 700 to 999.
  return text.substr(0, 100) + " ... " + text.substr(text.size() - 300);
}

bool provision() {
  std::string root = world_text("root.crt.pem"), key = world_text("tee_TEST_ONLY.key.pem"),
              crt = world_text("tee.crt.pem");
  auto bytes = [](const std::string &s) { return reinterpret_cast<const uint8_t *>(s.c_str()); };
  // The sizes include the terminating NUL that c_str() supplies: a PEM text of 1200 characters is
  // saved as 1201 bytes. The first save that fails stops the rest.
  return km_save_tam_root_crt(kRootName, bytes(root), static_cast<uint32_t>(root.size() + 1)) == 0 &&
         km_save_tee_key(bytes(key), static_cast<uint32_t>(key.size() + 1)) == 0 &&
         km_save_tee_crt(bytes(crt), static_cast<uint32_t>(crt.size() + 1)) == 0;
}

bool fail(const std::string &what) {
  std::fprintf(stderr, "quorlan-bench: %s\n", what.c_str());
  return false;
}

}  // namespace

// The order matters: the keys are saved before the TA starts, and the state answer must bring a
// nonce before the first SD request is built. After a failure world_stop can still remove the
// directory, because g_top is set as soon as it exists.
bool world_start() {
  const char *tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/quorlan-bench-XXXXXX";
  // mkdtemp replaces the six X characters in place, so it needs a writable, NUL-terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) return fail("cannot make a directory under " + tmpl);
  g_top = buf.data();
  g_dir = g_top + "/dev";
  if (host_device_init(g_dir.c_str(), "0123456789abcdef") != 0 || host_device_open(g_dir.c_str()) != 0)
    return fail("cannot make a device in " + g_dir);
  // The factory has been before the TA starts: its keys are on the device.
  if (!provision()) return fail("cannot provision the device");
  std::string error;
  if (host_runtime_start(&error) != 0) return fail(error);
  host_result r;
  // This request carries no nonce or hash, so it can be built before the device has issued any.
  if (!deliver(device_state_request(), 0, &r, &error)) return fail(error);
  std::string why = check_signed(r.response, "GetDeviceTEEStateResponse", "GetDeviceTEEStateTBSResponse");
  if (!why.empty()) return fail("first device state request: " + why);
  // create_sd_request runs only now, after the first answer, and so picks up the nonce the device
  // holds at this point.
  if (!deliver(create_sd_request(kSp, kBaseSd), 0, &r, &error)) return fail(error);
  why = check_signed(r.response, "CreateSDResponse", "CreateSDTBSResponse");
  if (!why.empty()) return fail("first SD: " + why);
  return true;
}

// The device is closed before its files go. The error_code overload keeps a failed removal from
// throwing.
void world_stop() {
  host_device_close();
  if (g_top.empty()) return;
  std::error_code ec;
  fs::remove_all(g_top, ec);
}

const std::string &world_top() { return g_top; }
const std::string &world_dir() { return g_dir; }

std::string world_text(const char *name) {
  return slurp(fs::path(QUORLAN_SOURCE_DIR) / "fuzz" / "world" / name);
}

// "tam" is read from tam_TEST_ONLY.key.pem on the first call and served from the map afterwards.
// Callers must not free the key. A key that fails to load stays null in the map, so the next call
// tries again.
EVP_PKEY *world_key(const char *name) {
  static auto *keys = new std::map<std::string, EVP_PKEY *>;
  EVP_PKEY *&k = (*keys)[name];
  if (!k) {
    std::string pem = world_text((std::string(name) + "_TEST_ONLY.key.pem").c_str());
    // The BIO only reads from pem's memory, so pem has to outlive it.
    BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
  }
  return k;
}

// Needs an SP whose AIK the TA has already made, as after a CreateSD; until then it returns null
// and asks again on the next call. Once cached, the key is not read from the device again.
EVP_PKEY *sp_aik(const char *spid) {
  static auto *keys = new std::map<std::string, EVP_PKEY *>;
  EVP_PKEY *&k = (*keys)[spid];
  if (!k) {
    Json probe(json_pack("{s:s}", "spid", spid));
    char *pem = otrp_get_teeaik(probe.get());
    if (!pem) return nullptr;
    // A length of -1 makes OpenSSL take the text up to its NUL. The BIO does not copy it, so the
    // text is freed only after the BIO.
    BIO *bio = BIO_new_mem_buf(pem, -1);
    k = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    tz_free(pem);
  }
  return k;
}

// The nonce is taken by its stored length, not up to a NUL. A failed load gives an empty string.
std::string current_nonce() {
  uint8_t *buf = nullptr;
  uint32_t len = 0;
  if (km_load_nonce(&buf, &len) != 0) return "";
  std::string s(reinterpret_cast<char *>(buf), len);
  tz_free(buf);
  return s;
}

namespace {
// These bytes are what gets hashed, so the "dsi" wrapper, the key order and the default spacing
// all count: another dump flag would change "dsihash".
std::string dsi_text() {
  Json wrap(json_object());
  json_object_set_new(wrap.get(), "dsi", otrp_generate_dsi());
  return dumps(wrap.get());
}
}  // namespace

std::string current_dsihash() {
  std::string d = sha256(dsi_text());
  return b64url(d.data(), d.size());
}

size_t current_dsi_text_len() { return dsi_text().size(); }

// True means only that the command was delivered; whether the TA accepted it is for the check
// functions to tell from the response. Stated length and termination keep the defaults of
// host_command.
bool deliver(const std::string &request, uint32_t cmd, host_result *r, std::string *error, uint32_t heap) {
  host_command c;
  c.id = cmd;
  c.request = request;
  c.heap = heap;
  return host_runtime_deliver(c, r, error) == 0;
}

std::string device_state_request() {
  Json tbs(json_pack("{s:s, s:s, s:s}", "ver", "2.0", "rid", "r-1", "tid", "t-1"));
  return text_of(signed_request("GetDeviceTEEStateRequest", "GetDeviceTEEStateTBSRequest", tbs.get()));
}

// The certificate is read once and kept. The content passes into the TBS object, so only tbs has
// to be released here.
std::string create_sd_request(const char *spid, const char *sdid) {
  static const std::string spcert = world_text("sp.crt.pem");
  json_t *content = content_of(json_pack("{s:s, s:s, s:s}", "spid", spid, "sdid", sdid, "spcert", spcert.c_str()));
  Json tbs(tbs_with(content));
  return text_of(signed_request("CreateSDRequest", "CreateSDTBSRequest", tbs.get()));
}

std::string ta_image(size_t size, uint32_t seed) {
  ta_image::Layout l;
  // The 256 bytes taken off are the signature's share of the total: a size of 65536 gives a layout
  // of 65280. A size below 256 would wrap around.
  l.size = size - 256;
  // Seed 0 fills with 0x5A, seed 1 with 0x67, seed 2 with 0x74. The cast keeps the low byte, so
  // seeds 0 to 255 give distinct fills and 256 repeats that of 0.
  l.fill = static_cast<uint8_t>(0x5A + seed * 13);
  return ta_image::make(l, world_key("sp"));
}

// Builds both transport forms. Standard puts the encrypted image inside the signed TBS request;
// nested puts it beside the signature and ties it to the request through the hash in the content.
// The SP's AIK must exist, since the image is encrypted to it; without one the result is empty.
std::string install_ta_request(const char *spid, const char *sdid, const char *taid, const std::string &image,
                               bool nested) {
  EVP_PKEY *aik = sp_aik(spid);
  if (!aik) return "";
  json_t *members = json_pack("{s:s, s:s, s:s, s:i}", "spid", spid, "sdid", sdid, "taid", taid, "taver", 1);
  if (nested) {
    // The hash covers the plaintext image, not its JWE.
    std::string digest = sha256(image);
    json_object_set_new(members, "ta_info",
                        json_pack("{s:s, s:s}", "ta_hash", b64url(digest.data(), digest.size()).c_str(), "alg",
                                  "BASE64_OVER_SHA256"));
  }
  json_t *content = content_of(members);
  json_t *image_jwe = jwe_oaep(image, aik);
  if (!content || !image_jwe) return "";
  Json tbs(tbs_with(content));
  if (!nested) json_object_set_new(tbs.get(), "encrypted_ta_bin", image_jwe);
  Json req(signed_request("InstallTARequest", "InstallTATBSRequest", tbs.get()));
  if (!req) return "";
  // A borrowed reference into req. Members added here come after signing and lie outside
  // "payload", so the signature stays valid but does not cover them.
  json_t *outer = json_object_get(req.get(), "InstallTARequest");
  json_object_set_new(outer, "ext_info", json_pack("{s:s}", "ta_bin_mode", nested ? "NESTED" : "STANDARD"));
  if (nested) json_object_set_new(outer, "encrypted_ta_bin", image_jwe);
  return text_of(req);
}

std::string key_check_request() { return "{\"CheckTEEKeyRequest\": {}}"; }

std::string key_prepare_request() {
  return "{\"TEEKeyPrepareRequest\": {\"payload\": {\"fid\": \"factory-bench\", \"project\": \"bench\"}}}";
}

namespace {
// The signature of the provisioning side: the test half of the production
// root-verification key.
std::string root_signature(const std::string &text) {
  // Loaded once by the lambda. Unlike in world_key a failed load is kept too, and each later
  // signature is then empty.
  static EVP_PKEY *key = [] {
    std::string pem =
        slurp(fs::path(QUORLAN_SOURCE_DIR) / "tests" / "fixtures" / "keys" / "root_verify_prod_DEV_TEST_ONLY.key.pem");
    BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY *k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return k;
  }();
  return key ? pki::p256_signature(key, text) : "";
}
}  // namespace

// Unwraps the response in layers: "payload" is base64url of JSON, whose "publickey" is again
// encoded and holds a PEM text. The new content is encrypted to that session key rather than the
// TEE key, then wrapped and encoded the same way.
std::string key_insert_request(const std::string &prepare_response) {
  Json r(json_loads(prepare_response.c_str(), 0, nullptr));
  // jansson's lookups accept null, so a response that is not JSON falls through to the empty key
  // text below.
  json_t *inner = json_object_get(r.get(), "TEEKeyPrepareResponse");
  Json payload(jose_b64_dec_load(json_object_get(inner, "payload")));
  std::string pem = pki::b64_text(json_object_get(payload.get(), "publickey"));
  if (pem.empty()) return "";
  BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY *session = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!session) return "";
  Json content(json_pack("{s:s, s:s, s:s}", "tamrootcrt", world_text("root.crt.pem").c_str(), "teeprivatekey",
                         world_text("tee_TEST_ONLY.key.pem").c_str(), "teecrt", world_text("tee.crt.pem").c_str()));
  std::string text = dumps(content.get());
  g_request_content_len = text.size();
  json_t *jwe = jwe_oaep(text, session);
  // This key belongs to one response and is freed here, unlike the cached ones from world_key.
  EVP_PKEY_free(session);
  if (!jwe) return "";
  Json ins(json_pack("{s:s, s:s, s:o}", "rid", "r-1", "tid", "t-1", "content", jwe));
  Json encoded(jose_b64_enc_dump(ins.get()));
  std::string b64 = json_string_value(encoded.get());
  // The signature is made over the base64url text, not the JSON under it, so the very same string
  // has to go into "payload".
  Json req(json_pack("{s:{s:s, s:s}}", "InsertTEEKeyRequest", "payload", b64.c_str(), "signature",
                     root_signature(b64).c_str()));
  return text_of(req);
}

std::string load_request(const char *taid) { return taid; }

// Works from the outside in: JSON, signature, TBS response, decrypted content, status. The first
// step that fails gives the message. The recorded lengths are updated on the way, so after an
// early failure they can still be those of an earlier answer.
std::string check_signed(const std::string &text, const char *response, const char *tbs_response) {
  Json answer(json_loads(text.c_str(), 0, nullptr));
  if (!answer) return "not JSON: " + excerpt(text);
  json_t *jws = json_object_get(answer.get(), response);
  if (!jws) return "no " + std::string(response) + ": " + excerpt(text);
  Json pub(public_jwk(world_key("tee"), "RS256"));
  if (!jose_jws_ver(nullptr, jws, nullptr, pub.get(), false)) return "TEE signature does not verify";
  std::string protected_b64 = json_string_value(json_object_get(jws, "protected"));
  std::string payload_b64 = json_string_value(json_object_get(jws, "payload"));
  // The signing input is the two encoded parts joined by a dot: 30 and 2000 characters give 2031.
  g_signing_input_len = protected_b64.size() + 1 + payload_b64.size();
  Json doc(jose_b64_dec_load(json_object_get(jws, "payload")));
  json_t *tbs = json_object_get(doc.get(), tbs_response);
  if (!tbs) return "no " + std::string(tbs_response);
  std::string plain = pki::decrypt_oaep(json_object_get(tbs, "content"), world_key("tam"));
  g_content_len = plain.size();
  Json content(json_loads(plain.c_str(), 0, nullptr));
  if (!content) return "content does not decrypt";
  if (!json_object_get(content.get(), "nextnonce")) return "no nextnonce";
  json_t *status = json_object_get(content.get(), "status");
  // An answer without "status" goes on to the last check; a status that is not a string compares
  // as empty and is reported.
  if (status && std::strcmp(json_string_value(status) ? json_string_value(status) : "", "pass") != 0) {
    json_t *reason = json_object_get(content.get(), "reason");
    return std::string("status ") + (json_string_value(status) ? json_string_value(status) : "?") + " " +
           (json_string_value(reason) ? json_string_value(reason) : "") + " " +
           (json_string_value(json_object_get(answer.get(), "err-log"))
                ? json_string_value(json_object_get(answer.get(), "err-log"))
                : "");
  }
  // Even with a passing status, an error log makes the answer count as failed.
  if (json_object_get(answer.get(), "err-log")) return "err-log in a passing answer";
  return "";
}

// Checks the form only: both members must be strings, and "signature" is not verified here.
std::string check_key_prepare(const std::string &text) {
  Json r(json_loads(text.c_str(), 0, nullptr));
  json_t *inner = json_object_get(r.get(), "TEEKeyPrepareResponse");
  if (!inner || json_object_get(r.get(), "err-log")) return "key prepare failed: " + excerpt(text);
  Json payload(jose_b64_dec_load(json_object_get(inner, "payload")));
  if (!json_is_string(json_object_get(payload.get(), "publickey"))) return "no publickey";
  if (!json_is_string(json_object_get(inner, "signature"))) return "no signature";
  return "";
}

std::string check_key_insert(const std::string &text) {
  Json r(json_loads(text.c_str(), 0, nullptr));
  json_t *inner = json_object_get(r.get(), "InsertTEEKeyResponse");
  if (!inner) return "no InsertTEEKeyResponse: " + excerpt(text);
  Json receipt(jose_b64_dec_load(json_object_get(inner, "payload")));
  // Here "status" is required, whereas check_signed accepts an answer without one.
  const char *status = json_string_value(json_object_get(receipt.get(), "status"));
  if (!status || std::strcmp(status, "pass") != 0) return "key insert failed: " + excerpt(text);
  return "";
}

size_t last_content_len() { return g_content_len; }
size_t last_signing_input_len() { return g_signing_input_len; }
size_t last_request_content_len() { return g_request_content_len; }

size_t request_signing_input_len(const std::string &request, const char *name) {
  Json r(json_loads(request.c_str(), 0, nullptr));
  json_t *jws = json_object_get(r.get(), name);
  const char *p = json_string_value(json_object_get(jws, "protected"));
  const char *pl = json_string_value(json_object_get(jws, "payload"));
  // Counts the joining dot as well. If either part is missing or not a string the result is 0.
  return p && pl ? std::strlen(p) + 1 + std::strlen(pl) : 0;
}

}  // namespace bench
