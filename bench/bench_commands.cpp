// The commands measured against their floors. Every case delivers real,
// fresh requests through the runtime to the one running TA; its floor lists
// what the command cannot leave out:
//
// Every TAM request (the envelope): the "x5c" signer certificate parsed and
// its chain checked against the root CA; SHA-256 + RSA-2048 verification of
// the request's JWS over its signing input. Requests with freshness and
// content add the SHA-256 of the device-state text ("dsihash"), the
// RSA-OAEP-256 unwrap of the content key with the TEE key and A128CBC-HS256
// decryption of the content.
// Every signed answer: A128CBC-HS256 encryption of the answer's content, the
// RSA-OAEP-256 wrap of its key to the TAM, SHA-256 + RSA-2048 signature of the
// TBS response; a new nonce: 32 random bytes, the file store's encryption and
// tag of its 64 bytes and one durable write; the rollback anchor that covers
// the nonce and the database: two durable writes of its record (before and
// after the files it covers are replaced, so that a crash leaves the old or
// the new state), whatever the number of files it covers.
//
// "GetDeviceTEEStateRequest": the envelope (no freshness, no content) and
//   the signed answer.
// "CreateSDRequest" (existing SP, its AIK made before): the envelope with
//   freshness and content, the SP certificate parsed, its SHA-256 (the
//   file's name), the certificate file and the database (file store
//   protection + durable write each), the signed answer.
// "InstallTARequest" of 1 MiB, standard and nested: the envelope with
//   freshness and content (standard: the request signature covers the whole
//   image in the payload); the image: RSA-OAEP-256 unwrap of its key with the
//   SP's AIK, A128CBC-HS256 decryption of 1 MiB, (nested) the SHA-256 of the
//   image against "ta_hash", the SHA-256 + RSA-2048 check of its signature
//   over the signed region; the binary (file store protection of 1 MiB +
//   durable write) and the database; the signed answer.
// Command 1 of a 1 MiB TA: the binary's file read whole, its tag checked and
//   its content decrypted.
// "CheckTEEKeyRequest": the three key-store files opened (existence).
// "TEEKeyPrepareRequest": RSA-2048 key generation with the key written as
//   PEM, the root signature (SHA-256 + ECDSA P-256) of the payload, three
//   files ("fid", "project", the session key): protection + durable write each.
// "InsertTEEKeyRequest": the root signature check of the payload, the
//   RSA-OAEP-256 unwrap of the content key with the session key and
//   A128CBC-HS256 decryption of the content, the root CA parsed (its common
//   name names its file), three files (root CA, TEE key, TEE certificate):
//   protection + durable write each, the session key's durable removal, the
//   receipt's root signature.
// Command 3 (nothing to do) has no floor: it shows what the runtime and the
// command entry cost on their own.
#include "bench_commands.h"

#include <openssl/rsa.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include "bench_world.h"
#include "host/ta_context.h"
#include "store/db.h"

namespace fs = std::filesystem;

namespace bench {
namespace {

using namespace floor_steps;

constexpr size_t kMiB = 1u << 20;
constexpr size_t kRecordHeader = 52;  // the file store's record header
constexpr size_t kAnchorRecord = 174;

std::string data_root() { return world_dir() + "/fs/data/vendor/otrp"; }
std::string persist_root() { return world_dir() + "/fs/mnt/vendor/persist/data/otrp"; }
std::string floor_fs() { return world_top() + "/floor-fs"; }
std::string floor_sfs() { return world_top() + "/floor-sfs"; }

size_t file_size(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
}

// A file of the store made durable: protection of its content, then one
// durable write of the record.
void durable_file(Floor &f, const std::string &what, size_t len) {
  f.push_back(store_seal(what, len));
  f.push_back(durable_write(what, floor_fs(), len + kRecordHeader));
}

void anchor(Floor &f) {
  f.push_back(durable_write("rollback anchor, before the files", floor_sfs(), kAnchorRecord));
  f.push_back(durable_write("rollback anchor, after the files", floor_sfs(), kAnchorRecord));
}

void request_envelope(Floor &f, size_t signing_input, bool fresh_content) {
  f.push_back(chain_check());
  f.push_back(request_signature(signing_input));
  if (!fresh_content) return;
  f.push_back(sha256("device-state hash", current_dsi_text_len()));
  f.push_back(oaep_unwrap("request content key", world_key("tee")));
  f.push_back(aes_cbc_hmac_decrypt("request content", last_request_content_len()));
}

// The signed answer with its new nonce; the database joins the anchored
// files when the command changed it.
void signed_answer(Floor &f, bool database) {
  f.push_back(random_bytes());
  durable_file(f, "nonce", 64);
  if (database) durable_file(f, "database", file_size(data_root() + "/sd_data_base") - kRecordHeader);
  anchor(f);
  f.push_back(aes_cbc_hmac_encrypt("answer content", last_content_len()));
  f.push_back(oaep_wrap("answer content key", world_key("tam")));
  f.push_back(rsa_sign("answer signature", world_key("tee"), last_signing_input_len()));
}

// Runs a store operation as the TA runs it (its memory the TA's), then saves
// the database as the TA saves it after a command.
bool store_change(const std::function<int()> &op) {
  host_ta_scope ta;
  return op() == 0 && dm_update_data_base() == 0;
}

std::string g_last_request;  // the request of the current pair, for sizes

std::function<std::string(const host_result &)> signed_check(const char *response, const char *tbs) {
  return [=](const host_result &r) {
    if (r.status != 0) return "status " + std::to_string(r.status) + ", " + std::to_string(r.length) + " bytes";
    return check_signed(r.response, response, tbs);
  };
}

void add(std::vector<Case> &cases, const std::string &name, const Command &c) { cases.push_back({name, "", 0, c}); }

}  // namespace

Command device_state_command() {
  Command c;
  c.request = [] { return g_last_request = device_state_request(); };
  c.check = signed_check("GetDeviceTEEStateResponse", "GetDeviceTEEStateTBSResponse");
  c.floor = [] {
    Floor f;
    request_envelope(f, request_signing_input_len(g_last_request, "GetDeviceTEEStateRequest"), false);
    signed_answer(f, false);
    return f;
  };
  return c;
}

Command create_sd_command(const char *spid) {
  Command c;
  c.request = [=] { return g_last_request = create_sd_request(spid, "sd.new"); };
  c.check = signed_check("CreateSDResponse", "CreateSDTBSResponse");
  // The new SD goes again, so that every pair creates it on the same device.
  c.after = [=] { return store_change([=] { return dm_delete_sd("sd.new", spid, kTamId, 1); }); };
  c.floor = [] {
    static const std::string spcert = world_text("sp.crt.pem");
    Floor f;
    request_envelope(f, request_signing_input_len(g_last_request, "CreateSDRequest"), true);
    f.push_back(parse_certificate("SP certificate", spcert));
    f.push_back(sha256("SP certificate name", spcert.size() + 1));
    durable_file(f, "SP certificate", spcert.size() + 1);
    signed_answer(f, true);
    return f;
  };
  return c;
}

Command install_command(const char *spid, const char *sdid, size_t size, bool nested) {
  Command c;
  auto image = std::make_shared<std::string>();
  c.setup = [=] {
    *image = ta_image(size, nested ? 2 : 1);
    return image->size() == size;
  };
  c.request = [=] { return g_last_request = install_ta_request(spid, sdid, "ta.new", *image, nested); };
  c.check = signed_check("InstallTAResponse", "InstallTATBSResponse");
  c.after = [=] { return store_change([=] { return dm_delete_ta("ta.new", sdid, spid, kTamId); }); };
  c.floor = [=] {
    Floor f;
    request_envelope(f, request_signing_input_len(g_last_request, "InstallTARequest"), true);
    f.push_back(oaep_unwrap("image key", world_key("sp")));
    f.push_back(aes_cbc_hmac_decrypt("image", size));
    if (nested) f.push_back(sha256("image digest", size));
    f.push_back(rsa_verify("image signature", nullptr, size - 4096 - 256));
    durable_file(f, "TA binary", size);
    signed_answer(f, true);
    return f;
  };
  return c;
}

Command load_command(const char *spid, const char *sdid, const char *taid, size_t size, bool through_store) {
  Command c;
  auto image = std::make_shared<std::string>();
  const std::string name = taid;
  c.setup = [=] {
    *image = ta_image(size, 3);
    if (through_store)
      return store_change([=] {
        return dm_install_ta(reinterpret_cast<const uint8_t *>(image->data()), static_cast<uint32_t>(image->size()),
                             name.c_str(), 1, sdid, spid, kTamId);
      });
    host_result r;
    std::string error;
    if (!deliver(install_ta_request(spid, sdid, name.c_str(), *image, false), 0, &r, &error)) return false;
    return check_signed(r.response, "InstallTAResponse", "InstallTATBSResponse").empty();
  };
  c.id = 1;
  c.request = [=] { return load_request(name.c_str()); };
  c.check = [=](const host_result &r) -> std::string {
    if (r.status != 0) return "status " + std::to_string(r.status);
    if (r.length != image->size() || r.response != *image) return "the binary differs from the image installed";
    return "";
  };
  c.floor = [=] {
    Floor f;
    f.push_back(store_read("TA binary", data_root() + "/" + name));
    return f;
  };
  return c;
}

namespace {

Command key_check_command() {
  Command c;
  c.request = [] { return key_check_request(); };
  c.check = [](const host_result &r) -> std::string {
    return r.response == "{\"key_status\": 1}" ? "" : "answer " + r.response;
  };
  c.floor = [] {
    std::vector<std::string> files;
    for (const auto &e : fs::directory_iterator(persist_root()))
      if (e.is_regular_file()) files.push_back(e.path().string());
    Floor f;
    f.push_back(open_close("key store", files));
    return f;
  };
  return c;
}

Command key_prepare_command() {
  Command c;
  c.request = [] { return key_prepare_request(); };
  c.check = [](const host_result &r) { return check_key_prepare(r.response); };
  c.floor = [] {
    Floor f;
    f.push_back(rsa_keygen());
    f.push_back(ecdsa_sign(600));
    durable_file(f, "fid", 13);
    durable_file(f, "project", 5);
    durable_file(f, "session key", file_size(data_root() + "/tee_session_key") > kRecordHeader
                                       ? file_size(data_root() + "/tee_session_key") - kRecordHeader
                                       : 1700);
    return f;
  };
  return c;
}

Command key_insert_command() {
  Command c;
  c.request = [] {
    // The prepare that makes the session key is a command of its own, untimed.
    host_result r;
    std::string error;
    if (!deliver(key_prepare_request(), 0, &r, &error) || !check_key_prepare(r.response).empty()) return std::string();
    return g_last_request = key_insert_request(r.response);
  };
  c.check = [](const host_result &r) { return check_key_insert(r.response); };
  c.floor = [] {
    static EVP_PKEY *session = EVP_RSA_gen(2048);
    const std::string root = world_text("root.crt.pem");
    Floor f;
    f.push_back(ecdsa_verify(g_last_request.size()));
    f.push_back(oaep_unwrap("content key", session));
    f.push_back(aes_cbc_hmac_decrypt("content", last_request_content_len()));
    f.push_back(parse_certificate("root CA", root));
    durable_file(f, "root CA", root.size() + 1);
    durable_file(f, "TEE key", world_text("tee_TEST_ONLY.key.pem").size() + 1);
    durable_file(f, "TEE certificate", world_text("tee.crt.pem").size() + 1);
    f.push_back(durable_unlink("session key", floor_fs()));
    f.push_back(ecdsa_sign(120));
    return f;
  };
  return c;
}

Command nothing_command() {
  Command c;
  c.id = 3;
  c.request = [] { return std::string(" "); };
  c.check = [](const host_result &r) { return r.status == 0 ? std::string() : "status " + std::to_string(r.status); };
  return c;
}

}  // namespace

bool make_floor_dirs() {
  std::error_code ec;
  fs::create_directories(floor_fs(), ec);
  fs::create_directories(floor_sfs(), ec);
  return !ec;
}

std::vector<Case> command_cases() {
  std::vector<Case> cases;
  add(cases, "GetDeviceTEEStateRequest", device_state_command());
  add(cases, "CreateSDRequest", create_sd_command(kSp));
  add(cases, "CheckTEEKeyRequest", key_check_command());
  add(cases, "InstallTARequest 1 MiB standard", install_command(kSp, kBaseSd, kMiB, false));
  add(cases, "InstallTARequest 1 MiB nested", install_command(kSp, kBaseSd, kMiB, true));
  add(cases, "command 1, TA of 1 MiB", load_command(kSp, kBaseSd, "ta.load", kMiB, false));
  add(cases, "TEEKeyPrepareRequest", key_prepare_command());
  add(cases, "InsertTEEKeyRequest", key_insert_command());
  add(cases, "command 3 (nothing)", nothing_command());
  return cases;
}

}  // namespace bench
