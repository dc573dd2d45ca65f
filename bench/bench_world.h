// The benchmark's device and TAM: one provisioned device with the TA started
// once and kept running (as `quorlan-host session` does), the fixed TAM, TEE,
// SP and root keys of fuzz/world, and requests built as a TAM builds them
// (signed RS256 with the "x5c" chain, content encrypted RSA-OAEP-256 /
// A128CBC-HS256 to the TEE key, the current nonce and device-state hash).
// Requests are built and responses opened outside every timed region.
#pragma once
#include <jansson.h>
#include <openssl/evp.h>

#include <cstdint>
#include <string>

#include "host/runtime.h"

namespace bench {

constexpr char kTamId[] = "tam.orvane.example";
constexpr char kRootName[] = "Orvane TAM Prod CA1";
constexpr char kSp[] = "sp.bench";      // the SP every benchmark uses; its AIK exists
constexpr char kBaseSd[] = "sd.bench";  // its SD, present in every state the benchmarks make

// Makes the device in a new directory under TMPDIR, provisions it, starts the
// TA, gets a first nonce and creates kSp/kBaseSd (its AIK made by the TA).
// false with a message on stderr when any of it fails.
bool world_start();
void world_stop();
const std::string &world_top();  // the directory that holds the device (and the floor's files)
const std::string &world_dir();  // the device directory

// A file of fuzz/world, and its keys ("tam", "tee", "root", "sp"; owned here).
std::string world_text(const char *name);
EVP_PKEY *world_key(const char *name);
// The public AIK of an SP as the device reports it (owned here, cached per SP).
EVP_PKEY *sp_aik(const char *spid);

// Freshness as the device holds it now.
std::string current_nonce();
std::string current_dsihash();
// Length of the canonical text the device hashes for "dsihash".
size_t current_dsi_text_len();

// Delivers one command; false (with the reason in *error) when it could not
// be delivered. heap: the heap region asked for.
bool deliver(const std::string &request, uint32_t cmd, host_result *r, std::string *error, uint32_t heap = 0);

// Requests.
std::string device_state_request();
std::string create_sd_request(const char *spid, const char *sdid);
// A signed ELF image of `size` bytes in total (signature included), different per seed.
std::string ta_image(size_t size, uint32_t seed);
std::string install_ta_request(const char *spid, const char *sdid, const char *taid, const std::string &image,
                               bool nested);
std::string key_check_request();
std::string key_prepare_request();
// The key insert for the session key of a prepare response; "" when the
// response carries none. Inserts the world's root CA, TEE key and certificate.
std::string key_insert_request(const std::string &prepare_response);
// Command 1: the buffer names the TA.
std::string load_request(const char *taid);

// Answers: "" for one that passes (signed answers: the TEE signature checks,
// the content decrypts with the TAM's key and says "pass"), otherwise what
// is wrong.
std::string check_signed(const std::string &text, const char *response, const char *tbs_response);
std::string check_key_prepare(const std::string &text);
std::string check_key_insert(const std::string &text);
// Sizes of the last signed answer checked: its content's plaintext and the
// JWS signing input of its TBS response.
size_t last_content_len();
size_t last_signing_input_len();

// The length of the JWS signing input of request {name: JWS} (0 when it has none).
size_t request_signing_input_len(const std::string &request, const char *name);
// The length of the content plaintext of the last request built.
size_t last_request_content_len();

}  // namespace bench
