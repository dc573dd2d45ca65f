// Writes the seed corpora of fuzz/corpus that depend on the fixed world: the
// signed requests of cmd_provisioned (accepted as they stand by its device)
// and the message descriptions of signed_content. Run by hand after the world
// or the request layout changes:  build-fuzz/fuzz/fuzz_make_seeds fuzz/corpus
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <openssl/pem.h>
#include <openssl/x509.h>

extern "C" {
#include <jose/b64.h>
#include <jose/openssl.h>
}

#include "fuzz_world.h"
#include "platform/fts.h"
#include "store/db.h"

namespace {

// Set once by main before the first seed is written; write_seed reads it on each call and adds the
// separating slashes itself.
std::string g_out;

// Opening the stream creates no directories, so the target's folder must already exist under
// g_out; otherwise the stream fails and the program exits with 1. An existing seed of the same
// name is overwritten, and other files in the folder are left alone.
void write_seed(const std::string &target, const std::string &name, const std::string &bytes) {
  std::string path = g_out + "/" + target + "/" + name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

// Takes over the reference to members and releases it once the text is dumped, so callers can pass
// a fresh json_pack result. The device and TAM identifiers are added here because every request
// with content carries them. The returned JWE belongs to the caller and can be null.
json_t *content(json_t *members) {
  json_object_set_new(members, "did", json_string(fuzz::device_did().c_str()));
  json_object_set_new(members, "tsmid", json_string(fuzz::tam_id()));
  char *text = json_dumps(members, JSON_SORT_KEYS);
  json_decref(members);
  json_t *jwe = fuzz::content_jwe(text);
  std::free(text);
  return jwe;
}

void signed_seed(const char *file, const char *msg, const char *tbs_name, json_t *members) {
  // standard_tbs takes the content's reference, so the single release of tbs below frees both;
  // signed_request only borrows tbs. With null members the request has no content member at all.
  json_t *tbs = fuzz::standard_tbs(members ? content(members) : nullptr);
  // Raw command: id 0, plain layout, then the request text.
  write_seed("cmd_provisioned", file, std::string("\x00\x00", 2) + fuzz::signed_request(msg, tbs_name, tbs));
  json_decref(tbs);
}

std::string der_of_key(EVP_PKEY *k, bool pub) {
  unsigned char *der = nullptr;
  // Starting from a null pointer makes OpenSSL allocate the buffer, which is why it is released
  // with OPENSSL_free. A failed encoding returns no positive length and ends as an empty string.
  int n = pub ? i2d_PUBKEY(k, &der) : i2d_PrivateKey(k, &der);
  std::string out(reinterpret_cast<char *>(der), n > 0 ? static_cast<size_t>(n) : 0);
  OPENSSL_free(der);
  return out;
}

std::string pub_pem(EVP_PKEY *k) {
  BIO *bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, k);
  char *data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The data pointer refers to memory inside the BIO and has no terminating NUL, so the text is
  // copied by length before the BIO is freed.
  std::string s(data, static_cast<size_t>(n));
  BIO_free(bio);
  return s;
}

// For the public form the private RSA members are deleted from the full JWK, which leaves the
// modulus and exponent in place.
std::string jwk_text(EVP_PKEY *k, bool pub) {
  json_t *jwk = jose_openssl_jwk_from_EVP_PKEY(nullptr, k);
  if (pub)
    for (const char *m : {"d", "p", "q", "dp", "dq", "qi"}) json_object_del(jwk, m);
  char *t = json_dumps(jwk, JSON_SORT_KEYS);
  std::string s = t;
  std::free(t);
  json_decref(jwk);
  return s;
}

std::string b64url(const std::string &s) {
  json_t *e = jose_b64_enc(s.data(), s.size());
  // The text lives inside the JSON string, so it must be copied before e is released.
  std::string out = json_string_value(e);
  json_decref(e);
  return out;
}

// len goes in as the buffer's capacity, 65536 bytes, and comes back as the size read, to which the
// buffer is cut. A failed read gives an empty string.
std::string stored_db() {
  std::string buf(1 << 16, '\0');
  uint32_t len = static_cast<uint32_t>(buf.size());
  if (fts_read_file("sd_data_base", reinterpret_cast<uint8_t *>(&buf[0]), &len) != 0) return "";
  buf.resize(len);
  return buf;
}

// No command is delivered here: the command seeds are only bytes on disk. The database and record
// seeds do use the running device's storage.
void plain_seeds() {
  // Raw commands on a fresh device: the message names with empty values, the
  // other command ids, and texts that are no message.
  const char *names[] = {"GetDeviceTEEStateRequest", "CreateSDRequest", "TEEKeyPrepareRequest",
                         "InsertTEEKeyRequest", "CheckTEEKeyRequest", "TestRequest",
                         "CalibrateSafetyTimeRequest", "VerifyAuthTokenRequest", "FactoryResetRequest",
                         "GetTAInformationRequest", "UpdateRootCaRequest"};
  for (const char *n : names)
    write_seed("cmd_fresh", n, std::string("\x00\x00", 2) + "{\"" + n + "\": {}}");
  write_seed("cmd_fresh", "array", std::string("\x00\x00", 2) + "[1]");
  write_seed("cmd_fresh", "ta_binary", std::string("\x04\x01", 2) + "ta1");
  write_seed("cmd_fresh", "ta_binary_heap", std::string("\x05\x0a", 2) + "ta1");
  // The explicit count of 2 keeps the zero byte; built from the bare literal, the string would
  // stop after 06.
  write_seed("cmd_fresh", "nothing", std::string("\x06\x00", 2));
  write_seed("cmd_fresh", "test_request", std::string("\x00\x04", 2) + R"({"TestRequest": {"test": "all"}})");

  // Database images: empty, and the self-test's fixture as the TA saves it.
  write_seed("db_image", "empty", std::string("\x01\x00\x00\x00\x00\x00\x00\x00", 8));
  dm_data_base_deinit();
  creat_data_base();
  // stored_db reads the saved file and not the memory, so the fixture has to be saved before it is
  // read back.
  dm_update_data_base();
  write_seed("db_image", "fixture", stored_db());
  dm_data_base_deinit();

  // Records: proper ones of a few lengths, edited ones, and a raw file.
  write_seed("fts_record", "intact_5", std::string("\x01\x05\x00", 3));
  // The length follows the first byte, low byte first: 0x58 + 0x02 * 256 = 600.
  write_seed("fts_record", "intact_600", std::string("\x01\x58\x02", 3));
  write_seed("fts_record", "tag_flip", std::string("\x01\x05\x00\x04\x00\x01", 6));
  write_seed("fts_record", "cut", std::string("\x01\x40\x00\x33\x00\x00", 6));
  write_seed("fts_record", "tail", std::string("\x01\x40\x00\x00\x10\x41", 6));
  fts_write_file("seed_record", reinterpret_cast<const uint8_t *>("hello"), 5);
  {
    // Reads the record straight from the host's directory, giving the bytes as they lie on disk,
    // whereas fts_read_file would return the content.
    std::string path = fuzz::device_dir() + "/fs" FTS_DATA_ROOT "/seed_record";
    std::ifstream in(path, std::ios::binary);
    write_seed("fts_record", "raw_record", "\x00" + std::string(std::istreambuf_iterator<char>(in), {}));
  }

  // Key texts.
  EVP_PKEY *tee = fuzz::world_key("tee");
  const std::string key_pem = fuzz::world_text("tee_TEST_ONLY.key.pem"), crt = fuzz::world_text("tee.crt.pem");
  write_seed("rsa_text", "key_pem", "\x00" + key_pem);
  // In rsa_text the low three bits of byte 0 choose the conversion and bit 3 leaves the
  // terminating NUL out of the length. So 08 is conversion 0 on bare bytes, and 09 below is
  // conversion 1 on bare bytes, as DER needs.
  write_seed("rsa_text", "key_der", "\x08" + der_of_key(tee, false));
  write_seed("rsa_text", "pub_pem", "\x01" + pub_pem(tee));
  write_seed("rsa_text", "pub_der", "\x09" + der_of_key(tee, true));
  write_seed("rsa_text", "crt_pem", "\x02" + crt);
  write_seed("rsa_text", "jwk_of_pem", "\x03" + key_pem);
  write_seed("rsa_text", "jwk_of_crt", "\x04" + crt);
  write_seed("rsa_text", "jwk_public", "\x05" + jwk_text(tee, true));
  // Bytes 5 and 6 both reach the JWK branch, but only 6 asks for a private key, so this seed keeps
  // the private members.
  write_seed("rsa_text", "jwk_private", "\x06" + jwk_text(tee, false));

  // Chains.
  const std::string tam = fuzz::world_text("tam.crt.pem"), root = fuzz::world_text("root.crt.pem");
  write_seed("x5c_chain", "tam", "\x00" + tam);
  write_seed("x5c_chain", "tam_root", "\x00" + tam + std::string("\x00\xff", 2) + root);
  write_seed("x5c_chain", "root_only", "\x00" + root);
  // An odd first byte makes the target use each element as it stands, so the certificate text is
  // encoded here beforehand.
  write_seed("x5c_chain", "encoded", "\x01" + b64url(tam));
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
    return 2;
  }
  g_out = argv[1];
  // Must come before the signed seeds, which use this device's identifier, nonce and dsihash.
  fuzz::start_device(true);
  const std::string sp = fuzz::world_text("sp.crt.pem");

  signed_seed("state", "GetDeviceTEEStateRequest", "GetDeviceTEEStateTBSRequest", nullptr);
  signed_seed("create_sd", "CreateSDRequest", "CreateSDTBSRequest",
              json_pack("{s:s, s:s, s:s}", "spid", "sp1", "sdid", "sd1", "spcert", sp.c_str()));
  // The message name has a double "e" and its TBS name does not; tbs_name_of in signed_content
  // pairs the same two spellings.
  signed_seed("update_sd", "UpdateeSDRequest", "UpdateSDTBSRequest",
              json_pack("{s:s, s:s, s:{s:s}}", "spid", "sp1", "sdid", "sd1", "changes", "newsdid", "sd2"));
  signed_seed("delete_sd", "DeleteSDRequest", "DeleteSDTBSRequest",
              json_pack("{s:s, s:s}", "spid", "sp1", "sdid", "sd1"));

  // signed_content: message descriptions, alone and as a conversation.
  const char *create = R"({"msg": "CreateSDRequest", "content": {"did": "$did", "tsmid": "$tsmid", "spid": "sp1", "sdid": "sd1", "spcert": "$spcert"}})";
  const char *update = R"({"msg": "UpdateeSDRequest", "content": {"did": "$did", "tsmid": "$tsmid", "spid": "sp1", "sdid": "sd1", "changes": {"newsdid": "sd2"}}})";
  // Names sd2 because in the conversation the update before it has renamed sd1 to sd2.
  const char *del = R"({"msg": "DeleteSDRequest", "content": {"did": "$did", "tsmid": "$tsmid", "spid": "sp1", "sdid": "sd2"}})";
  // The $ placeholders are written literally; the target fills them in and signs at run time, so
  // these seeds hold no nonce or hash.
  write_seed("signed_content", "create_sd", create);
  // The target sets "tbs" members over the standard ones, so nextdsi changes from false to true.
  write_seed("signed_content", "state", R"({"msg": "GetDeviceTEEStateRequest", "tbs": {"nextdsi": true}})");
  write_seed("signed_content", "create_update_delete", std::string("[") + create + ", " + update + ", " + del + "]");
  // No rename comes between the two messages here, so the delete names sd1.
  write_seed("signed_content", "create_delete",
             std::string("[") + create +
                 R"(, {"msg": "DeleteSDRequest", "content": {"did": "$did", "tsmid": "$tsmid", "spid": "sp1", "sdid": "sd1", "deletetas": true}}])");
  write_seed("signed_content", "update_spcert",
             std::string("[") + create +
                 R"(, {"msg": "UpdateeSDRequest", "content": {"did": "$did", "tsmid": "$tsmid", "spid": "sp1", "sdid": "sd1", "changes": {"spcert": "$spcert"}}}])");
  // Cut-off JSON fails to parse, which leads the target to its fallback: the bytes become the raw
  // content of a CreateSDRequest.
  write_seed("signed_content", "raw_text", "{\"did\": ");
  // Replaces the device's stored database and adds a record to it; by now all signed requests have
  // been built.
  plain_seeds();
  return 0;
}
