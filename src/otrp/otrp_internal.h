// Helpers shared by the OTrP operation sources: conversions between the
// platform RSA key record and JWKs, and the wiping of private JWK members.
#pragma once
#include <jansson.h>
#include <cstddef>
#include <cstdint>
#include "platform/tz_crypto.h"

// JWK ({"kty": "RSA", "n", "e" and, for a private key, "d", "p", "q", "dp",
// "dq", "qi"}) of a platform RSA key; null on failure. The temporary big-endian
// bytes of the private values are cleared before they are released.
json_t *otrp_jwk_from_tz_rsa(const tz_rsa_key *key);

// Platform RSA key of an RSA JWK: the public values always, the private ones
// when want_private is set (then "d" is required). Null on failure. Release
// with otrp_tz_rsa_wipe_free.
tz_rsa_key *otrp_tz_rsa_from_jwk(const json_t *jwk, bool want_private);

// Clears the private values of a platform key, then releases it (null is fine).
void otrp_tz_rsa_wipe_free(tz_rsa_key *key);

// Clears a base64url text held by a JSON string in place (jansson keeps it in
// its own heap block), so private JWK members do not linger after release.

// Releases the parsed TAM root CA the chain check keeps (see tam_identity.cpp).
void otrp_release_root_ca(void);
