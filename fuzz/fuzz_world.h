// Shared by the fuzz targets: one simulated device per fuzzing process, put
// back to its first state before every input, the fixed TAM and TEE of
// fuzz/world, and signed requests built the way a TAM builds them.
#pragma once
#include <jansson.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

// Makes a device in a new directory under TMPDIR, opens it, turns the host's
// fuzzing fast mode on and starts the TA. Provisioned: the factory's TAM root
// CA, TEE key and TEE certificate of fuzz/world and a known nonce are stored.
// Aborts when anything fails: a target without its device finds nothing.
void start_device(bool provisioned);
// Puts every file of the device and the TA's state in memory back as
// start_device left them. Aborts when the TA's accounted heap holds more than
// it did then (a leak across commands).
void restore_device();
// The same check of the accounted heap alone, for targets that write nothing.
void check_heap();
// The device directory.
const std::string &device_dir();

// Delivers one command through the runtime; the response text.
std::string deliver(const std::string &request, uint32_t cmd = 0, uint32_t length = 0, uint32_t heap = 0,
                    bool terminate = true);

// A file of fuzz/world (certificates and TEST ONLY keys).
std::string world_text(const char *name);
EVP_PKEY *world_key(const char *name);  // "tam", "tee", "root", "sp"; owned here

// Freshness and addressing of the provisioned device as start_device left it.
const std::string &device_nonce();
const std::string &device_dsihash();   // for requests of the world's TAM
const std::string &device_did();
const char *tam_id();

// A JWE of `text` to the TEE's key (RSA1_5, the JOSE library's default content
// encryption); null when it cannot be made.
json_t *content_jwe(const std::string &text);
// {name: flattened JWS of {tbs_name: tbs}} signed RS256 by the world's TAM
// with its "x5c" chain, as JSON text. tbs is borrowed.
std::string signed_request(const std::string &name, const std::string &tbs_name, json_t *tbs);
// The standard TBS request: "ver", "rid", "tid", "nextdsi" false, "nonce" and "dsihash" of the
// device, and "content" (taken) when not null.
json_t *standard_tbs(json_t *content);

}  // namespace fuzz
