// The request and response envelope, piece by piece, and the handler steps
// driven by a test message description: signer key, identity (signature
// before chain), the TBS request, freshness order, content decryption and
// checks, the response content and its nonce, RSA-OAEP-256 content
// encryption (checked with OpenSSL and the JOSE library's CEK decryption),
// the TEE signature, and the skeleton's codes and answers for each step.
#include <gtest/gtest.h>
#include <jansson.h>
extern "C" {
#include <jose/b64.h>
#include <jose/jwe.h>
#include <jose/jws.h>
}
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "entry/envelope.h"
#include "entry/handler_skeleton.h"
#include "handler_test_util.h"
#include "host/faults.h"
#include "otrp/otrp.h"
#include "platform/dev.h"
#include "platform/tz_crypto.h"
#include "store/km.h"

namespace {

using handler_test::b64_text;
using handler_test::content_jwe;
using handler_test::decrypt_oaep;
using handler_test::current_dsihash;
using handler_test::did;
using handler_test::kProdCa;
using handler_test::kTamId;
using handler_test::world;
using handler_test::World;
using otrp_test::dumps;
using pki::Cert;
using pki::Json;

// Builds requests the way a TAM would, signed and with a certificate chain, against a provisioned
// device. Each helper defaults to a valid input, so a test states only what it spoils.
class EnvelopeTest : public handler_test::ProvisionedTest {
 protected:
  static void save_root(const Cert &ca) { handler_test::save_root(ca); }

  // Removes a file of the key store's persist root from under the TA.
  void remove_persist(const char *name) {
    // An ASSERT in a helper leaves only the helper, so a failed removal is reported but the
    // calling test goes on.
    ASSERT_EQ(std::remove(fs_path(std::string("/mnt/vendor/persist/data/otrp/") + name).c_str()), 0) << name;
  }

  // {"<tbs name>": tbs} signed by `signer` with the leaf's chain.
  static Json request(const char *tbs_name, json_t *tbs, EVP_PKEY *signer = nullptr,
                      const Cert *leaf = nullptr) {
    Json payload(json_object());
    // Adds a reference instead of taking the caller's, so one TBS object can be used for several
    // requests. A null name gives an empty payload.
    if (tbs_name) json_object_set(payload.get(), tbs_name, tbs);
    // The signing key and the certificate are chosen separately. Another signer with the default
    // leaf gives a forged signature, while another leaf with the default key can give a valid
    // signature under a chain that is not trusted.
    World &w = world();
    return Json(pki::signed_request(payload.get(), signer ? signer : pki::key(1),
                                    pki::x5c_of({leaf ? leaf : &w.leaf})));
  }

  static std::string issue_nonce() {
    // Generating a nonce makes it the current one and ends the validity of the one before, so the
    // order of these calls matters in every test that verifies a nonce.
    Json n(otrp_generate_nonce());
    return n ? json_string_value(n.get()) : "";
  }

  // A fresh TBS request with the given content (stolen).
  static Json fresh_tbs(json_t *content, bool nextdsi = false) {
    // Each call issues a new nonce. Of several TBS requests built in a row, only the last one can
    // pass the freshness check.
    Json tbs(json_pack("{s:s,s:s,s:s,s:b,s:s,s:s}", "ver", "2.0", "rid", "r-1", "tid", "t-1",
                       "nextdsi", nextdsi, "dsihash", current_dsihash().c_str(), "nonce",
                       issue_nonce().c_str()));
    if (content) json_object_set_new(tbs.get(), "content", content);
    return tbs;
  }

  static json_t *good_content() {
    // Both identifiers match the device and the signer. "x" is there for test_add, which copies
    // its value into the answer as "extra".
    return json_pack("{s:s,s:s,s:s}", "did", did().c_str(), "tsmid", kTamId, "x", "y");
  }
};

// ---- signer key and identity -------------------------------------------------

TEST_F(EnvelopeTest, SignerKeyIsMarkedForRs256) {
  Json tbs(json_object());
  Json req = request("T", tbs.get());
  Json jwk(GetJwkFromRequest(req.get()));
  ASSERT_TRUE(jwk);
  EXPECT_STREQ(json_string_value(json_object_get(jwk.get(), "alg")), "RS256");
  EXPECT_EQ(dumps(json_object_get(jwk.get(), "key_ops")), "[\"sign\", \"verify\"]");
  // A certificate holds only the public key, so the private exponent must be absent from the
  // result.
  EXPECT_EQ(json_object_get(jwk.get(), "d"), nullptr);
  // Ties the result to the default leaf's key by its modulus, so a key taken from some other
  // certificate would be noticed.
  Json expect(pki::jwk_of(pki::key(1)));
  EXPECT_TRUE(json_equal(json_object_get(jwk.get(), "n"), json_object_get(expect.get(), "n")));
}

TEST_F(EnvelopeTest, SignerKeyMissing) {
  Json no_header(json_pack("{s:s}", "payload", "e30"));
  EXPECT_EQ(GetJwkFromRequest(no_header.get()), nullptr);
  EXPECT_NE(log().find("[ERR]GetJwkFromRequest:"), std::string::npos);
  EXPECT_NE(log().find("header is NULL !!!"), std::string::npos);
  tz_clear_log_cache();
  // The header exists but its chain is empty. This fails one step later than a missing header and
  // logs its own line.
  Json empty(json_pack("{s:{s:[]}}", "header", "x5c"));
  EXPECT_EQ(GetJwkFromRequest(empty.get()), nullptr);
  EXPECT_NE(log().find("get jwk from crt fail "), std::string::npos);
}

TEST_F(EnvelopeTest, IdentityChecksSignatureBeforeChain) {
  World &w = world();
  Json tbs(json_object());
  struct Case {
    const char *what;
    Json req;
    int code;
    const char *line;
    bool chain_examined;
  };
  // The forged request has a good chain and the untrusted one a good signature, so each fails
  // exactly one check. That makes the code and the log show which check ran first.
  std::vector<Case> cases;
  cases.push_back({"good", request("T", tbs.get()), 0, nullptr, true});
  cases.push_back({"forged", request("T", tbs.get(), pki::key(5)), ERR_REQUEST_INVALID,
                   "varify siganature fail", false});
  cases.push_back({"untrusted", request("T", tbs.get(), pki::key(1), &w.impostor_leaf),
                   ERR_TAM_NOT_TRUSTED, "verfy certificate fail", true});
  for (Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Plants a known identifier, so the checks below can tell whether verification replaced it.
    otrp_set_tamid(my_strdup("before.example"));
    tz_clear_log_cache();
    Json jwk(GetJwkFromRequest(c.req.get()));
    ASSERT_TRUE(jwk);
    EXPECT_EQ(VerifyRequestIdentity(c.req.get(), jwk.get()), c.code);
    std::string l = log();
    if (c.line) {
      EXPECT_NE(l.find(std::string("[ERR]VerifyRequestIdentity:")), std::string::npos);
      EXPECT_NE(l.find(c.line), std::string::npos);
    }
    // The chain check leaves "verfy_signer" in the log when it fails; success implies that it ran.
    // The forged request must show neither, since an unauthenticated request should not get as far
    // as its certificates.
    EXPECT_EQ(l.find("verfy_signer") != std::string::npos || c.code == 0, c.chain_examined);
    if (c.code == 0) {
      EXPECT_STREQ(otrp_get_tamid(), kTamId);
    }
    // A request with a bad signature must not change the current TAM identifier, because the
    // content check later compares "tsmid" with it.
    if (c.code == ERR_REQUEST_INVALID) {
      EXPECT_STREQ(otrp_get_tamid(), "before.example");
    }
  }
}

// ---- the TBS request --------------------------------------------------------

TEST_F(EnvelopeTest, DecodeTbsRequestRemovesPayloadAndOutlivesTheDocument) {
  Json tbs(json_pack("{s:s}", "rid", "r-9"));
  Json req = request("CreateSDTBSRequest", tbs.get());
  json_t *got = DecodeTBSRequest(req.get(), "CreateSDTBSRequest");
  ASSERT_NE(got, nullptr);
  // The result is a new reference, so the caller has to release it.
  Json owned(got);
  EXPECT_EQ(json_object_get(req.get(), "payload"), nullptr);
  EXPECT_NE(json_object_get(req.get(), "header"), nullptr);
  // Destroys the request document. The TBS object must still be readable afterwards, which a
  // reference borrowed from the document would not be.
  req.reset();
  EXPECT_STREQ(json_string_value(json_object_get(got, "rid")), "r-9");
}

TEST_F(EnvelopeTest, DecodeTbsRequestThroughTheCommandBuffer) {
  // The 5000-character member makes the decoded text fit the 8192-byte area but not the 100-byte
  // one used further down.
  Json tbs(json_pack("{s:s, s:s}", "rid", "r-9", "big", std::string(5000, 'q').c_str()));
  std::vector<uint8_t> area(8192, 0xA5);
  cmd_buffer scratch{area.data(), static_cast<uint32_t>(area.size())};
  Json req = request("CreateSDTBSRequest", tbs.get());
  // Taken before the call, because decoding removes "payload" from the request.
  const std::string decoded = b64_text(json_object_get(req.get(), "payload"));
  Json got(DecodeTBSRequestIn(req.get(), "CreateSDTBSRequest", &scratch));
  ASSERT_TRUE(got);
  EXPECT_EQ(dumps(got.get()), dumps(tbs.get()));
  EXPECT_EQ(json_object_get(req.get(), "payload"), nullptr);
  // The buffer holds the decoded text the TAM sent, nothing else changed.
  EXPECT_EQ(std::string(area.begin(), area.begin() + decoded.size()), decoded);
  // The bytes directly behind the text keep their 0xA5, so not even a terminating NUL is added;
  // the text's length has to be carried separately.
  EXPECT_TRUE(std::all_of(area.begin() + decoded.size(), area.end(), [](uint8_t b) { return b == 0xA5; }));

  // A buffer too small for the text is left alone.
  std::vector<uint8_t> small(100, 0xA5);
  cmd_buffer tiny{small.data(), static_cast<uint32_t>(small.size())};
  Json req2 = request("CreateSDTBSRequest", tbs.get());
  Json got2(DecodeTBSRequestIn(req2.get(), "CreateSDTBSRequest", &tiny));
  // If the scratch area is too small, decoding still succeeds with the same result and without
  // touching the area. The buffer saves memory but is not a condition for success.
  ASSERT_TRUE(got2);
  EXPECT_EQ(dumps(got2.get()), dumps(tbs.get()));
  EXPECT_TRUE(std::all_of(small.begin(), small.end(), [](uint8_t b) { return b == 0xA5; }));

  tz_clear_log_cache();
  // Valid base64url around text that is not JSON, so decoding into the area works and parsing
  // fails. The failure is logged under the name DecodeTBSRequest, also when it is reached through
  // DecodeTBSRequestIn.
  Json bad(json_pack("{s:s}", "payload", pki::b64url("not json").c_str()));
  EXPECT_EQ(DecodeTBSRequestIn(bad.get(), "T", &scratch), nullptr);
  EXPECT_NE(log().find("[ERR]DecodeTBSRequest:"), std::string::npos);
  EXPECT_NE(log().find("decode payload fail"), std::string::npos);
}

TEST_F(EnvelopeTest, DecodeTbsRequestFailures) {
  Json tbs(json_object());
  EXPECT_EQ(DecodeTBSRequest(request("T", tbs.get()).get(), nullptr), nullptr);
  EXPECT_NE(log().find("[ERR]DecodeTBSRequest:"), std::string::npos);
  EXPECT_NE(log().find("args is invalid."), std::string::npos);

  Json other = request("OtherTBSRequest", tbs.get());
  // The payload decodes, but the expected member is missing. It is removed from the request even
  // so, so a caller cannot retry with another name on the same document.
  EXPECT_EQ(DecodeTBSRequest(other.get(), "T"), nullptr);
  EXPECT_EQ(json_object_get(other.get(), "payload"), nullptr);   // removed all the same

  tz_clear_log_cache();
  Json bad(json_pack("{s:s}", "payload", "@@not base64url@@"));
  EXPECT_EQ(DecodeTBSRequest(bad.get(), "T"), nullptr);
  EXPECT_NE(log().find("decode payload fail"), std::string::npos);
}

// ---- freshness ----------------------------------------------------------------

TEST_F(EnvelopeTest, FreshnessCodesInOrder) {
  struct Case {
    const char *what;
    bool nextdsi_present, good_hash, good_nonce;
    int code;
    const char *line;
    const char *not_line;
  };
  // The order is presence of "nextdsi", then the device state hash, then the nonce. The second row
  // spoils both hash and nonce and must report only the hash; `not_line` proves that the later or
  // the other check left no message.
  const Case cases[] = {
      {"no nextdsi", false, true, true, ERR_TAM_NOT_TRUSTED, "nextdsi is null", "verify dsi fail"},
      {"wrong hash before wrong nonce", true, false, false, ERR_DEV_STATE_MISMATCH,
       "verify dsi fail", "verify nonce fail"},
      {"wrong nonce", true, true, false, ERR_NONCE_MISMATCH, "verify nonce fail", "verify dsi fail"},
      {"fresh", true, true, true, 0, nullptr, "[ERR]VerifyRequest:"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Json tbs = fresh_tbs(nullptr);
    if (!c.nextdsi_present) json_object_del(tbs.get(), "nextdsi");
    if (!c.good_hash) json_object_set_new(tbs.get(), "dsihash", json_string("AAAA"));
    // 64 lowercase hex digits have the form of a real nonce, so the refusal rests on the value and
    // not on the format.
    if (!c.good_nonce) json_object_set_new(tbs.get(), "nonce", json_string(std::string(64, 'a').c_str()));
    tz_clear_log_cache();
    EXPECT_EQ(VerifyRequest(tbs.get()), c.code);
    if (c.line) {
      EXPECT_NE(log().find(c.line), std::string::npos);
    }
    EXPECT_EQ(log().find(c.not_line), std::string::npos);
  }
}

TEST_F(EnvelopeTest, NextDsiFlagRisesOnlyOnTrueAndNeverFalls) {
  struct Step {
    json_t *value;
    int32_t flag_after;
  };
  // The steps share one flag, so their order matters. The string "true" and the integer 1 leave it
  // at 0, a JSON true raises it, and the final false shows that it is not lowered again.
  const Step steps[] = {{json_false(), 0}, {json_string("true"), 0}, {json_integer(1), 0},
                        {json_true(), 1}, {json_false(), 1}};
  for (const Step &s : steps) {
    Json tbs = fresh_tbs(nullptr);
    json_object_set_new(tbs.get(), "nextdsi", s.value);
    // The type of "nextdsi" does not affect freshness: once the member is present, a string or an
    // integer is accepted too.
    EXPECT_EQ(VerifyRequest(tbs.get()), 0);
    EXPECT_EQ(otrp_get_nextdsi(), s.flag_after);
  }
}

// ---- content --------------------------------------------------------------------

TEST_F(EnvelopeTest, DecryptContentWithTheTeeKey) {
  Json plain(json_pack("{s:s,s:i}", "hello", "world", "n", 3));
  Json tbs(json_object());
  json_object_set_new(tbs.get(), "content", content_jwe(plain.get()));
  Json got(DecryptContent(tbs.get()));
  ASSERT_TRUE(got);
  EXPECT_TRUE(json_equal(got.get(), plain.get()));

  // RSA-OAEP-256, as TAMs usually send it
  Json pub(pki::jwk_of(world().tee.key));
  // The copy carries the algorithm name that the encryption expects in the key.
  Json marked(otrp_copy_to_jwk(pub.get(), "RSA-OAEP-256"));
  std::string text = dumps(plain.get());
  json_t *oaep = otrp_jwe_encrypt_oaep256(marked.get(), reinterpret_cast<const uint8_t *>(text.data()),
                                          text.size());
  ASSERT_NE(oaep, nullptr);
  // Replaces the earlier content and takes over the new reference, so the second decryption cannot
  // succeed on the first ciphertext.
  json_object_set_new(tbs.get(), "content", oaep);
  got.reset(DecryptContent(tbs.get()));
  ASSERT_TRUE(got);
  EXPECT_TRUE(json_equal(got.get(), plain.get()));
}

TEST_F(EnvelopeTest, DecryptContentFailures) {
  Json plain(json_pack("{s:s}", "a", "b"));
  Json none(json_object());
  EXPECT_EQ(DecryptContent(none.get()), nullptr);
  EXPECT_NE(log().find("[ERR]DecryptContent:"), std::string::npos);
  EXPECT_NE(log().find("jwe is NULL"), std::string::npos);

  tz_clear_log_cache();
  Json other(json_object());
  // Encrypted for a key other than the TEE's. It logs the same line as missing content, so the two
  // cannot be told apart in the log.
  json_object_set_new(other.get(), "content", content_jwe(plain.get(), pki::key(5)));
  EXPECT_EQ(DecryptContent(other.get()), nullptr);
  EXPECT_NE(log().find("jwe is NULL"), std::string::npos);

  // Comes last because nothing can be decrypted on this device afterwards. The missing key gets
  // its own message, although the content itself is good.
  remove_persist("tee_priv_key");
  tz_clear_log_cache();
  Json mine(json_object());
  json_object_set_new(mine.get(), "content", content_jwe(plain.get()));
  EXPECT_EQ(DecryptContent(mine.get()), nullptr);
  EXPECT_NE(log().find("get tee jwek fail"), std::string::npos);
}

TEST_F(EnvelopeTest, CommonContentChecks) {
  // the chain check of a request sets the current TAM identifier
  Json tbs(json_object());
  Json req = request("T", tbs.get());
  Json jwk(GetJwkFromRequest(req.get()));
  ASSERT_EQ(VerifyRequestIdentity(req.get(), jwk.get()), 0);
  struct Case {
    const char *what;
    std::string did;
    const char *tsmid;
    int code;
    const char *line;
  };
  // 43 characters is the length of 32 bytes in unpadded base64url (256 / 6, rounded up), so this
  // is a well-formed identifier that merely belongs to no device here.
  std::string other_did(43, 'A');
  const Case cases[] = {
      {"matching", did(), kTamId, 0, nullptr},
      {"another device", other_did, kTamId, ERR_REQUEST_INVALID, "verify did fail"},
      {"another TAM", did(), "tam2.orvane.example", ERR_REQUEST_INVALID,
       "tsm id is not match the TAM certificate's TSM ID attribute"},
      {"no tsmid", did(), nullptr, ERR_REQUEST_INVALID, "tsm id is not match"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Json content(json_pack("{s:s}", "did", c.did.c_str()));
    // Without a `tsmid` value the member is left out altogether; a missing identifier must be
    // refused in the same way as a wrong one.
    if (c.tsmid) json_object_set_new(content.get(), "tsmid", json_string(c.tsmid));
    tz_clear_log_cache();
    EXPECT_EQ(VerifyCommonContent(content.get()), c.code);
    if (c.line) {
      EXPECT_NE(log().find("[ERR]VerifyCommonContent:"), std::string::npos);
      EXPECT_NE(log().find(c.line), std::string::npos);
    }
  }
}

// ---- the response -----------------------------------------------------------------

TEST_F(EnvelopeTest, ComposeCommonContentIssuesANewNonce) {
  std::string old = issue_nonce();
  Json pass(ComposeCommonContent(0));
  ASSERT_TRUE(pass);
  // Exactly "status", "did" and "nextnonce": a pass carries no "reason", and no "dsi" while the
  // flag is down.
  EXPECT_EQ(json_object_size(pass.get()), 3u);
  EXPECT_STREQ(json_string_value(json_object_get(pass.get(), "status")), "pass");
  EXPECT_EQ(json_string_value(json_object_get(pass.get(), "did")), did());
  const char *nonce = json_string_value(json_object_get(pass.get(), "nextnonce"));
  ASSERT_NE(nonce, nullptr);
  EXPECT_EQ(std::strlen(nonce), 64u);
  EXPECT_EQ(std::strspn(nonce, "0123456789abcdef"), 64u);
  Json old_j(json_string(old.c_str()));
  // Composing the content issues a new nonce, which ends the old one. The TAM has to use
  // "nextnonce" for its next request.
  EXPECT_NE(otrp_verify_nonce(old_j.get()), 0);
  EXPECT_EQ(otrp_verify_nonce(json_object_get(pass.get(), "nextnonce")), 0);

  Json fail(ComposeCommonContent(ERR_NONCE_MISMATCH));
  ASSERT_TRUE(fail);
  EXPECT_STREQ(json_string_value(json_object_get(fail.get(), "status")), "fail");
  EXPECT_STREQ(json_string_value(json_object_get(fail.get(), "reason")), "ERR_NONCE_MISMATCH");
  EXPECT_EQ(json_object_get(fail.get(), "dsi"), nullptr);

  // Raised only after the checks above, which rely on "dsi" being absent.
  otrp_set_nextdsi(1);
  Json with_dsi(ComposeCommonContent(0));
  ASSERT_TRUE(with_dsi);
  Json expect_dsi(otrp_generate_dsi());
  EXPECT_TRUE(json_equal(json_object_get(with_dsi.get(), "dsi"), expect_dsi.get()));
}

TEST_F(EnvelopeTest, ComposeCommonContentWithoutTeeCertificate) {
  // The device identifier cannot be had without the TEE certificate, so no content is composed at
  // all rather than one lacking "did".
  remove_persist("tee_crt");
  EXPECT_EQ(ComposeCommonContent(0), nullptr);
  EXPECT_NE(log().find("[ERR]ComposeCommonContent:"), std::string::npos);
  EXPECT_NE(log().find("get did fail"), std::string::npos);
}

TEST_F(EnvelopeTest, EncryptContentWrapsWithOaep256ForTheTam) {
  // Non-ASCII text and members out of alphabetical order make the later comparison with dumps()
  // sensitive to any change of the serialised bytes.
  Json content(json_pack("{s:s,s:[i,i]}", "z", "\xc3\xa9t\xc3\xa9", "a", 1, 2));
  Json signer(pki::jwk_of(pki::key(1)));
  // Encryption must work with the public half alone, which is what a TAM's certificate provides.
  json_object_del(signer.get(), "d");
  Json enc_jwk(otrp_copy_to_jwk(signer.get(), "RSA-OAEP-256"));
  Json jwe(EncryptContent(content.get(), enc_jwk.get()));
  ASSERT_TRUE(jwe);
  EXPECT_EQ(dumps(json_object_get(jwe.get(), "header")), "{\"alg\": \"RSA-OAEP-256\"}");
  Json prot(jose_b64_dec_load(json_object_get(jwe.get(), "protected")));
  EXPECT_STREQ(json_string_value(json_object_get(prot.get(), "enc")), "A128CBC-HS256");
  for (const char *m : {"encrypted_key", "iv", "ciphertext", "tag"})
    EXPECT_TRUE(json_is_string(json_object_get(jwe.get(), m))) << m;
  EXPECT_EQ(decrypt_oaep(jwe.get(), pki::key(1)), dumps(content.get()));
  // not for anyone else
  EXPECT_EQ(decrypt_oaep(jwe.get(), pki::key(2)), "<cek not unwrapped>");

  EXPECT_EQ(EncryptContent(content.get(), nullptr), nullptr);
  EXPECT_NE(log().find("[ERR]EncryptContent:"), std::string::npos);
  EXPECT_NE(log().find("encrypt content fail"), std::string::npos);
}

TEST_F(EnvelopeTest, SignResponseMessageWithTheTeeKey) {
  Json doc(json_pack("{s:{s:s,s:s}}", "XTBSResponse", "ver", "2.0", "b", "\xc3\xa9"));
  Json jws(SignResponseMessage(doc.get()));
  ASSERT_TRUE(jws);
  Json pub(pki::jwk_of(world().tee.key));
  // Strips the private members, so the signature is checked with nothing but what a TAM would
  // know.
  for (const char *m : {"d", "p", "q", "dp", "dq", "qi"}) json_object_del(pub.get(), m);
  EXPECT_TRUE(jose_jws_ver(nullptr, jws.get(), nullptr, pub.get(), false));
  Json other(pki::jwk_of(pki::key(5)));
  EXPECT_FALSE(jose_jws_ver(nullptr, jws.get(), nullptr, other.get(), false));
  Json prot(jose_b64_dec_load(json_object_get(jws.get(), "protected")));
  EXPECT_EQ(dumps(prot.get()), "{\"alg\": \"RS256\"}");
  // The signed bytes are the exact serialisation of the document, so a receiver can compare or
  // parse them without conversion.
  EXPECT_EQ(b64_text(json_object_get(jws.get(), "payload")), dumps(doc.get()));
  // No unprotected header is added; the algorithm stands in the protected part, which the
  // signature covers.
  EXPECT_EQ(json_object_get(jws.get(), "header"), nullptr);

  EXPECT_EQ(SignMessage("x", nullptr), nullptr);
  EXPECT_NE(log().find("[ERR]SignMessage:"), std::string::npos);
  EXPECT_NE(log().find("sign message fail"), std::string::npos);

  remove_persist("tee_priv_key");
  tz_clear_log_cache();
  EXPECT_EQ(SignResponseMessage(doc.get()), nullptr);
  EXPECT_NE(log().find("[ERR]SignResponseMessage:"), std::string::npos);
  EXPECT_NE(log().find("get tee jwk fail"), std::string::npos);
}

// ---- the handler skeleton ---------------------------------------------------------

struct Calls {
  // Names of the callbacks in the order they ran. Tests compare the whole list, so a step that was
  // skipped, repeated or moved shows up.
  std::vector<std::string> order;
  int32_t verify_code = 0;
  int32_t operate_code = 0;
  int add_rc = 0;
  bool saw_request_without_payload = false;
};

// The content check comes before the configured code, so a foreign "tsmid" gives
// ERR_REQUEST_INVALID even while verify_code is 0.
int32_t test_verify(otrp_handler_ctx *ctx) {
  auto *c = static_cast<Calls *>(ctx->user);
  c->order.push_back("verify");
  // By the time a callback runs, the encoded payload must be gone from the request and the decoded
  // TBS object must be available in its place.
  c->saw_request_without_payload = json_object_get(ctx->request, "payload") == nullptr &&
                                   json_object_get(ctx->tbs, "rid") != nullptr;
  if (VerifyCommonContent(ctx->content) != 0) return ERR_REQUEST_INVALID;
  return c->verify_code;
}
int32_t test_operate(otrp_handler_ctx *ctx) {
  auto *c = static_cast<Calls *>(ctx->user);
  c->order.push_back("operate");
  return c->operate_code;
}
// Called for failures as well as successes; `code` is the outcome that the answer will report. A
// nonzero return makes the skeleton give up the signed answer.
int test_add(otrp_handler_ctx *ctx, json_t *content, int32_t code) {
  auto *c = static_cast<Calls *>(ctx->user);
  c->order.push_back("add:" + std::to_string(code));
  if (c->add_rc != 0) return c->add_rc;
  // Copying "x" from the request proves that the decrypted content is still alive while the answer
  // is being composed, even after a failed check.
  return json_object_set_new(content, "extra", json_string(json_string_value(json_object_get(ctx->content, "x"))));
}

otrp_handler_desc test_desc() {
  otrp_handler_desc d;
  d.handler_name = "OTrPHandleTestRequest";
  d.tbs_name = "TestTBSRequest";
  d.tbs_response_name = "TestTBSResponse";
  d.response_name = "TestResponse";
  // The codes for a missing TBS request and for unreadable content are set to different values, so
  // a test can tell from the answer which of the two steps failed.
  d.code_no_tbs = ERR_GENERAL_ERROR;
  d.code_no_content = ERR_TA_INVALID;
  d.decrypt_fail_text = "decrypt test content fail";
  d.verify = test_verify;
  d.verify_fail_text = "verify test content fail";
  d.operate = test_operate;
  d.add_content = test_add;
  d.texts.content_fn = "ComposeTestContentObject";
  d.texts.content_fail = "compose test content object fail";
  d.args_invalid_fn = "ComposeTestResponse";
  return d;
}

class SkeletonTest : public EnvelopeTest {
 protected:
  Calls calls_;
  // A copy for each test, so a test can replace the whole description without affecting others.
  otrp_handler_desc desc_ = test_desc();

  // Runs the handler on a request; the answer parsed.
  Json run(json_t *msg, int *rc) {
    // Limits log() and any "err-log" in the answer to this one run.
    tz_clear_log_cache();
    *rc = otrp_run_handler(&desc_, msg, &buf_, &calls_);
    // An empty text does not parse and gives a null result, which callers use to recognise that
    // nothing was answered.
    return Json(json_loads(reinterpret_cast<char *>(mem_.data()), 0, nullptr));
  }

  Json good_request(json_t *content = nullptr, bool nextdsi = false) {
    // Takes ownership of `content`: the temporary wrapper frees it once encryption is done. The
    // caller must not use the pointer afterwards.
    Json tbs = fresh_tbs(content_jwe(Json(content ? content : good_content()).get()), nextdsi);
    return request("TestTBSRequest", tbs.get());
  }

  // The decrypted content of a signed answer (checked on the way).
  Json open_signed(json_t *answer, json_t **tbs_out = nullptr) {
    json_t *jws = json_object_get(answer, "TestResponse");
    EXPECT_NE(jws, nullptr);
    if (!jws) return Json();
    Json pub(pki::jwk_of(world().tee.key));
    for (const char *m : {"d", "p", "q", "dp", "dq", "qi"}) json_object_del(pub.get(), m);
    EXPECT_TRUE(jose_jws_ver(nullptr, jws, nullptr, pub.get(), false));
    Json doc(jose_b64_dec_load(json_object_get(jws, "payload")));
    json_t *tbs = json_object_get(doc.get(), "TestTBSResponse");
    EXPECT_NE(tbs, nullptr);
    if (!tbs) return Json();
    EXPECT_STREQ(json_string_value(json_object_get(tbs, "ver")), "2.0");
    EXPECT_STREQ(json_string_value(json_object_get(tbs, "rid")), "r-1");
    EXPECT_STREQ(json_string_value(json_object_get(tbs, "tid")), "t-1");
    // `tbs` is borrowed from `doc`, which is freed on return, so a caller that wants it gets a
    // reference of its own and has to release it.
    if (tbs_out) *tbs_out = json_incref(tbs);
    // The answer is encrypted for the key that signed the request, so the TAM's private key opens
    // it.
    std::string text = decrypt_oaep(json_object_get(tbs, "content"), pki::key(1));
    return Json(json_loads(text.c_str(), 0, nullptr));
  }

  void expect_default_error(json_t *answer, const char *code, bool with_ids) {
    ASSERT_NE(answer, nullptr);
    json_t *status = json_object_get(answer, "status");
    EXPECT_STREQ(json_string_value(json_object_get(status, "result")), "fail");
    EXPECT_STREQ(json_string_value(json_object_get(status, "error-code")), code);
    EXPECT_EQ(json_object_get(answer, "TestResponse"), nullptr);
    EXPECT_NE(json_object_get(answer, "err-log"), nullptr);
    // "rid", "tid" and "ver" are copied or added only once the TBS request has been decoded, so
    // their presence shows how far the handler got.
    EXPECT_EQ(json_object_get(answer, "rid") != nullptr, with_ids);
    EXPECT_EQ(json_object_get(answer, "tid") != nullptr, with_ids);
    EXPECT_EQ(json_object_get(answer, "ver") != nullptr, with_ids);
  }
};

TEST_F(SkeletonTest, SuccessIsASignedAnswerWithTheHandlersMembers) {
  Json req = good_request();
  int rc = -1;
  Json answer = run(req.get(), &rc);
  EXPECT_EQ(rc, 0);
  ASSERT_TRUE(answer);
  EXPECT_EQ(json_object_size(answer.get()), 1u);      // no err-log
  Json content = open_signed(answer.get());
  ASSERT_TRUE(content);
  EXPECT_STREQ(json_string_value(json_object_get(content.get(), "status")), "pass");
  EXPECT_EQ(json_object_get(content.get(), "reason"), nullptr);
  EXPECT_STREQ(json_string_value(json_object_get(content.get(), "extra")), "y");
  EXPECT_EQ(json_string_value(json_object_get(content.get(), "did")), did());
  // The nonce in the answer is the current one, so the next request can be built on it.
  EXPECT_EQ(otrp_verify_nonce(json_object_get(content.get(), "nextnonce")), 0);
  EXPECT_EQ(calls_.order, (std::vector<std::string>{"verify", "operate", "add:0"}));
  EXPECT_TRUE(calls_.saw_request_without_payload);
  // the text in the buffer is the canonical serialisation
  EXPECT_EQ(std::string(reinterpret_cast<char *>(mem_.data())), dumps(answer.get()));
}

TEST_F(SkeletonTest, FailedChecksAndOperationsAreSignedWithReason) {
  struct Case {
    const char *what;
    int32_t verify_code, operate_code;
    bool foreign_tsmid;
    int32_t rc;
    const char *reason;
    std::vector<std::string> order;
  };
  // A failed check skips "operate", but "add" still runs and receives the failing code: 14, 7 or 5
  // here. All three outcomes are reported in a signed answer, because the request was
  // authenticated and fresh.
  const Case cases[] = {
      {"check fails", ERR_SD_ALREADY_EXIST, 0, false, ERR_SD_ALREADY_EXIST, "ERR_SD_ALREADY_EXIST",
       {"verify", "add:14"}},
      {"foreign tsmid", 0, 0, true, ERR_REQUEST_INVALID, "ERR_REQUEST_INVALID", {"verify", "add:7"}},
      {"operation fails", 0, ERR_GENERAL_ERROR, false, ERR_GENERAL_ERROR, "ERR_GENERAL_ERROR",
       {"verify", "operate", "add:5"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The call list grows with every run, so each case needs an empty one.
    calls_ = Calls();
    calls_.verify_code = c.verify_code;
    calls_.operate_code = c.operate_code;
    json_t *content = good_content();
    if (c.foreign_tsmid) json_object_set_new(content, "tsmid", json_string("tam2.orvane.example"));
    Json req = good_request(content);
    int rc = -1;
    Json answer = run(req.get(), &rc);
    EXPECT_EQ(rc, c.rc);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(json_is_string(json_object_get(answer.get(), "err-log")));
    Json got = open_signed(answer.get());
    ASSERT_TRUE(got);
    EXPECT_STREQ(json_string_value(json_object_get(got.get(), "status")), "fail");
    EXPECT_STREQ(json_string_value(json_object_get(got.get(), "reason")), c.reason);
    EXPECT_STREQ(json_string_value(json_object_get(got.get(), "extra")), "y");
    EXPECT_EQ(calls_.order, c.order);
    // Only a failed check logs the verify text. A failed operation must not, or the log would
    // blame the wrong step.
    bool check_failed = c.verify_code != 0 || c.foreign_tsmid;
    EXPECT_EQ(log().find("[ERR]OTrPHandleTestRequest:") != std::string::npos &&
                  log().find("verify test content fail") != std::string::npos,
              check_failed);
  }
}

TEST_F(SkeletonTest, EarlyFailuresGetTheDefaultErrorResponse) {
  World &w = world();
  struct Case {
    const char *what;
    Json msg;
    const char *code;
    bool with_ids;
    const char *line;
  };
  std::vector<Case> cases;
  cases.push_back({"not an object", Json(json_string("x")), "ERR_REQUEST_INVALID", false,
                   "request is not json object"});
  cases.push_back({"no signer key", Json(json_pack("{s:s,s:{}}", "payload", "e30", "header")),
                   "ERR_REQUEST_INVALID", false, "get jwk from crt fail "});
  {
    // The three requests share one TBS object and its nonce. That does no harm, as each of them is
    // refused before freshness is examined.
    Json tbs = fresh_tbs(content_jwe(Json(good_content()).get()));
    cases.push_back({"forged", request("TestTBSRequest", tbs.get(), pki::key(5)), "ERR_REQUEST_INVALID",
                     false, "request identity is invalid"});
    cases.push_back({"untrusted", request("TestTBSRequest", tbs.get(), pki::key(1), &w.impostor_leaf),
                     "ERR_TAM_NOT_TRUSTED", false, "request identity is invalid"});
    cases.push_back({"no TBS request", request("OtherTBSRequest", tbs.get()), "ERR_GENERAL_ERROR", false,
                     "get tbs request fail"});
  }
  {
    Json tbs = fresh_tbs(content_jwe(Json(good_content()).get()));
    // Replaces the issued nonce after the fact, so everything except the nonce is valid and the
    // refusal can come from that check alone.
    json_object_set_new(tbs.get(), "nonce", json_string("stale"));
    cases.push_back({"stale nonce", request("TestTBSRequest", tbs.get()), "ERR_NONCE_MISMATCH", true,
                     "request is invalid"});
  }
  {
    // This must be the last TBS request built: its nonce has to be the current one when the loop
    // runs, or the case would stop at the nonce and not reach decryption.
    Json tbs = fresh_tbs(content_jwe(Json(good_content()).get(), pki::key(5)));
    cases.push_back({"content for another key", request("TestTBSRequest", tbs.get()), "ERR_TA_INVALID",
                     true, "decrypt test content fail"});
  }
  for (Case &c : cases) {
    SCOPED_TRACE(c.what);
    calls_ = Calls();
    int rc = -1;
    Json answer = run(c.msg.get(), &rc);
    expect_default_error(answer.get(), c.code, c.with_ids);
    EXPECT_EQ(std::string(otrp_strerror(static_cast<uint32_t>(rc))), c.code);
    // None of these failures may reach a callback, since the request has not been fully accepted
    // at that point.
    EXPECT_TRUE(calls_.order.empty());
    EXPECT_NE(log().find(std::string("[ERR]OTrPHandleTestRequest:")), std::string::npos);
    EXPECT_NE(log().find(c.line), std::string::npos);
    EXPECT_NE(log().find("[ERR]ComposeTestResponse:"), std::string::npos);
  }
}

TEST_F(SkeletonTest, EarlyFailureLeavesTheNonceValid) {
  Json tbs = fresh_tbs(content_jwe(Json(good_content()).get(), pki::key(5)));
  // Borrowed from `tbs`, which stays alive here; the handler works on its own decoded copy.
  json_t *nonce = json_object_get(tbs.get(), "nonce");
  Json req = request("TestTBSRequest", tbs.get());
  int rc = -1;
  run(req.get(), &rc);
  EXPECT_EQ(rc, ERR_TA_INVALID);
  // A default error response issues no new nonce, so the TAM can send a corrected request with the
  // one it already has.
  EXPECT_EQ(otrp_verify_nonce(nonce), 0);
}

TEST_F(SkeletonTest, ReplayedRequestIsRefused) {
  Json tbs = fresh_tbs(content_jwe(Json(good_content()).get()));
  Json first = request("TestTBSRequest", tbs.get());
  // Both requests are validly signed over the same nonce. The first success issues a new one, so
  // the second is refused by the nonce check although nothing else is wrong with it.
  Json again = request("TestTBSRequest", tbs.get());
  int rc = -1;
  run(first.get(), &rc);
  EXPECT_EQ(rc, 0);
  Json answer = run(again.get(), &rc);
  EXPECT_EQ(rc, ERR_NONCE_MISMATCH);
  expect_default_error(answer.get(), "ERR_NONCE_MISMATCH", true);
}

TEST_F(SkeletonTest, NextDsiTrueBringsTheDocumentIntoLaterAnswers) {
  int rc = -1;
  Json with = good_request(nullptr, true);
  Json a = run(with.get(), &rc);
  Json ca = open_signed(a.get());
  ASSERT_TRUE(ca);
  EXPECT_NE(json_object_get(ca.get(), "dsi"), nullptr);
  // Built after the first run, because that run's answer replaced the current nonce. This request
  // asks for no document, but the flag raised by the first one stays up and the answer includes it
  // all the same.
  Json without = good_request(nullptr, false);
  Json b = run(without.get(), &rc);
  Json cb = open_signed(b.get());
  ASSERT_TRUE(cb);
  EXPECT_NE(json_object_get(cb.get(), "dsi"), nullptr);
}

TEST_F(SkeletonTest, ContentMembersThatCannotBeAddedFallBackToTheDefaultError) {
  calls_.add_rc = -1;
  Json req = good_request();
  int rc = -1;
  Json answer = run(req.get(), &rc);
  // The content is composed after verify and operate have run, so this code says that the answer
  // could not be built and not that the operation was undone.
  EXPECT_EQ(rc, ERR_COMPOSE_MESSAGE_ERROR);
  expect_default_error(answer.get(), "ERR_COMPOSE_MESSAGE_ERROR", true);
  EXPECT_NE(log().find("[ERR]ComposeTestContentObject:"), std::string::npos);
  EXPECT_NE(log().find("compose test content object fail"), std::string::npos);
  EXPECT_NE(log().find("[ERR]ComposeTestResponse:"), std::string::npos);
  EXPECT_NE(log().find("compose tbs response fail"), std::string::npos);
}

TEST_F(SkeletonTest, DefaultsWithoutCallbacks) {
  // No callbacks are set in this description. The skeleton then still applies the common content
  // check, and a wrong "did" is refused in a signed answer without any extra members.
  otrp_handler_desc bare;
  bare.handler_name = "OTrPHandleBareRequest";
  bare.tbs_name = "TestTBSRequest";
  bare.tbs_response_name = "TestTBSResponse";
  bare.response_name = "TestResponse";
  bare.code_no_tbs = ERR_COMPOSE_MESSAGE_ERROR;
  bare.code_no_content = ERR_GENERAL_ERROR;
  desc_ = bare;
  json_t *content = good_content();
  // Replaces the matching identifier that good_content() put in.
  json_object_set_new(content, "did", json_string(std::string(43, 'A').c_str()));
  Json req = good_request(content);
  int rc = -1;
  Json answer = run(req.get(), &rc);
  EXPECT_EQ(rc, ERR_REQUEST_INVALID);
  Json got = open_signed(answer.get());
  ASSERT_TRUE(got);
  EXPECT_STREQ(json_string_value(json_object_get(got.get(), "reason")), "ERR_REQUEST_INVALID");
  EXPECT_EQ(json_object_get(got.get(), "extra"), nullptr);
  EXPECT_NE(log().find("verify did fail"), std::string::npos);
}

TEST_F(SkeletonTest, HeapExhaustionAnywhereStillAnswers) {
  int signed_answers = 0, refusals = 0;
  // Fails the n-th allocation after arming, for each n in turn. The request is built before that,
  // so the count starts inside run(). Three outcomes are allowed: an empty text, a default error
  // with a nonzero code, or a signed answer that agrees with the returned code.
  for (long n = 1; n <= 150; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    calls_ = Calls();
    Json req = good_request();
    host_fault_alloc_fail_at(n);
    int rc = -1;
    Json answer = run(req.get(), &rc);
    // Faults are switched off before the answer is opened, because verifying and decrypting
    // allocate memory too.
    host_faults_reset();
    if (!answer) {
      EXPECT_EQ(mem_[0], 0);      // an empty text is the only other answer
      continue;
    }
    if (json_object_get(answer.get(), "TestResponse")) {
      // a signed answer tells the outcome the handler returned
      Json content = open_signed(answer.get());
      ASSERT_TRUE(content);
      if (rc == 0) {
        EXPECT_STREQ(json_string_value(json_object_get(content.get(), "status")), "pass");
      } else {
        // A failure met on the way may still be reported in a signed answer, but its reason must
        // name the code that the handler returned.
        EXPECT_STREQ(json_string_value(json_object_get(content.get(), "reason")),
                     otrp_strerror(static_cast<uint32_t>(rc)));
      }
      ++signed_answers;
    } else {
      json_t *status = json_object_get(answer.get(), "status");
      EXPECT_STREQ(json_string_value(json_object_get(status, "result")), "fail");
      EXPECT_NE(rc, 0);
      ++refusals;
    }
  }
  // Both counters have to move; otherwise the range of n would have tested only one of the two
  // kinds of answer.
  EXPECT_GT(refusals, 0);
  EXPECT_GT(signed_answers, 0);
}

}  // namespace
