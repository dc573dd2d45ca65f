// OTrP operations: TAM identity and certificate checks, freshness, the device
// state document, security-domain and TA operations, TEE/session keys and
// root signatures, authorisation tokens.
#pragma once
#include <jansson.h>
#include <cstddef>
#include <cstdint>
#include <memory>

// TAM identity and certificate checks.
json_t *otrp_get_signer_jwk(json_t *header);
bool otrp_verify_jws(json_t *jws, json_t *jwk);
int otrp_verify_tam_crt_chain(json_t *request);
void otrp_set_tamid(char *tamid);            // takes ownership (tz_malloc'd) or null
const char *otrp_get_tamid(void);
int otrp_verify_did(json_t *content);
int otrp_verify_tsmid(json_t *content);
int otrp_verify_spcert(json_t *content);
char *otrp_get_object_cn(const uint8_t *crt, uint32_t len);   // release with tz_free

// Nonce and device-state freshness.
json_t *otrp_generate_nonce(void);
int otrp_verify_nonce(json_t *nonce);
int otrp_verify_dsihash(json_t *dsihash);
void otrp_set_nextdsi(int32_t value);
int32_t otrp_get_nextdsi(void);

// Device state information document.
json_t *otrp_generate_dsi(void);
// SHA-256 of the canonical text of {"dsi": document} (sorted keys, ", " and
// ": "), the same bytes otrp_generate_dsi and the serialiser would give, made
// without building the document. 0; -1 when the document could not be made
// (logged as otrp_generate_dsi logs it); -2 when the hashing failed.
int otrp_dsi_digest(uint8_t out[32]);

// Security-domain operations.
int otrp_verify_sd_not_exist(json_t *content);
int otrp_create_sd(json_t *content);
int otrp_update_sd(json_t *content);
int otrp_delete_sd(json_t *content);
const char *otrp_get_sdid(json_t *content);
char *otrp_get_teeaik(json_t *content);     // release with tz_free

// TA operations. Mode: 0 standard, 1 nested, 2 neither. Install and update
// give 0 or an OTrP code (7 when the image does not decrypt or verify, 5 when
// it cannot be stored); delete gives 0 or -1.
int otrp_get_ta_bin_mode(json_t *request);
int otrp_install_ta(json_t *tbs, json_t *content);
int otrp_update_ta(json_t *tbs, json_t *content);
int otrp_install_ta_v2(json_t *request, json_t *content);
int otrp_update_ta_v2(json_t *request, json_t *content);
int otrp_delete_ta(json_t *content);

// TEE keys, session key and root signatures.
json_t *otrp_copy_to_jwk(json_t *jwk, const char *alg);
// The key-management algorithm of a JWE ("RSA1_5" when it names none). A name
// from the recipient header is owned by the JWE; one from the protected
// header stays valid until the next call.
const char *otrp_get_alg_from_jwe(json_t *jwe);
json_t *get_jwk_from_rsa(const char *pem, uint32_t len);
json_t *otrp_get_jwk_from_crt(const uint8_t *crt, uint32_t len);
// The TEE key's JWK: loaded from the key store once and kept while the key
// file holds the same record. The JWK is shared: release it with
// otrp_jwk_release and never change it.
json_t *otrp_get_tee_jwk(void);
// Releases what the TA keeps between commands (the TEE key, the TAM root CA);
// the memory is zeroed as it goes back. For shutdown.
void otrp_release_caches(void);
json_t *otrp_get_tee_jwek(const char *alg);
json_t *otrp_get_session_jwk(void);
json_t *otrp_generate_session_key(void);
bool otrp_delete_session_key(void);
json_t *otrp_decrypt_jwe(json_t *jwe, json_t *jwk);
json_t *otrp_decode_payload_object(json_t *jws);
// The same, the base64url-decoded text placed in the caller's scratch area
// (when it fits there) instead of a heap buffer of its own.
json_t *otrp_decode_payload_object_in(json_t *jws, uint8_t *scratch, size_t scratch_len);
int otrp_get_object_value(json_t *obj, const char *name, uint8_t **buf, uint32_t *len, int decode);
int otrp_decode_payload(json_t *obj, uint8_t **buf, uint32_t *len);
json_t *otrp_root_sign(const uint8_t *data, uint32_t len);
int otrp_root_verify(json_t *obj);
// The same check with the development key, leaving the key choice alone.
int otrp_root_verify_dev(json_t *obj);
int otrp_set_fid(const char *text, uint32_t len);
int otrp_set_project(const char *text, uint32_t len);
char *otrp_get_fid(void);                   // release with tz_free
char *otrp_get_project(void);               // release with tz_free
int otrp_verify_cpuid(const char *text);
json_t *otrp_get_did(void);

// Authorisation tokens (compact JWTs signed with RS256).
// {"protected", "payload", "signature"}: the first three non-empty segments of
// the token, in this order (fewer when it has fewer). Null when a segment is
// not UTF-8 or for a null token.
json_t *jwt_decode(const char *token);
// The claims: the decoded "payload" parsed as JSON (whatever the signature),
// or null.
json_t *jwt_decode_payload(json_t *token);
bool jwt_verify(json_t *token, json_t *jwk);
// jwt_verify with the JWK, or with the built-in token key when it is null.
bool at_verify(json_t *token, json_t *jwk);

// Maintenance. The root CA update stores nothing and always gives -1 (a TAM
// may not replace the anchor that authenticates TAMs); the factory reset
// clears nothing and gives 0.
int otrp_update_root_ca(json_t *content);
int fr_clean_all_data(void);

// The JOSE library's self-test: base64url, signing, encryption, JWE, JWS, in
// that order. 0 when every step passed.
int jose_test(void);

// Releases a JWK that may hold private members, clearing them first when this
// is the last reference (plain json_decref leaves them in freed memory).
void otrp_jwk_release(json_t *jwk);
// Holder of such a JWK (or of a content-encryption key JWK).
struct JwkRelease {
  void operator()(json_t *jwk) const { otrp_jwk_release(jwk); }
};
using JwkPtr = std::unique_ptr<json_t, JwkRelease>;

// RSA-OAEP-256 key wrapping over the platform RSA (the JOSE library has none):
// whole-JWE helpers used where the algorithm is RSA-OAEP-256.
// A new flattened JWE: recipient "header" {"alg": "RSA-OAEP-256"},
// "encrypted_key", "protected" {"enc": ...} (chosen from the modulus size as the
// JOSE library does), "iv", "ciphertext", "tag". Null on failure.
json_t *otrp_jwe_encrypt_oaep256(json_t *jwk, const uint8_t *pt, size_t len);
// Plaintext of an RSA-OAEP-256 JWE (zero-terminated one byte past *len), or
// null. Release with tz_free after clearing it when it holds secrets.
uint8_t *otrp_jwe_decrypt_oaep256(json_t *jwe, json_t *jwk, size_t *len);

// The plaintext of an A128CBC-HS256 JWE of the plain flattened form (no
// "aad", "unprotected" or "recipients"; a protected header of "enc", and
// "alg" there or as the only member of "header") under the content key
// {"kty": "oct", "k"}, written into
// `out` (cap bytes, at least the ciphertext's length): true and its length
// in *out_len when the tag and padding check; false, with `out` cleared,
// for any other JWE or any failure, which the caller then leaves to the
// JOSE library. Nothing is logged.
bool otrp_jwe_dec_a128cbc_hs256(const json_t *jwe, const json_t *cek, uint8_t *out, size_t cap,
                                size_t *out_len);
// jose_jwe_enc / jose_jwe_dec with the system's RSA-OAEP-256 added: the same
// arguments and results (no configuration, flattened form). otrp_jwe_enc
// wraps with RSA-OAEP-256 when the recipient header (or the JWK) names it;
// otrp_jwe_dec when the JWE names it. Anything else goes to the JOSE library.
// otrp_jwe_dec sets *ptl (it does not add to it) and returns a libc buffer
// (release with free() after clearing).
bool otrp_jwe_enc(json_t *jwe, json_t *rcp, json_t *jwk, const void *pt, size_t len);
void *otrp_jwe_dec(json_t *jwe, json_t *jwk, size_t *ptl);
// The first step of otrp_jwe_dec alone: the content-encryption key the JWE's
// recipient holds for this JWK, as a JWK (release with otrp_jwk_release), or
// null. The content is then decrypted with the JOSE library's
// jose_jwe_dec_cek or jose_jwe_dec_cek_io.
json_t *otrp_jwe_unwrap_cek(json_t *jwe, json_t *jwk);
