// TAM identity: the signer key from "x5c", the JWS check, the certificate
// chain check with its codes and messages (chain length, root CA choice,
// forged and untrusted chains, dates against the trusted clock), the TAM
// identifier from the subjectAltName and the development switch, and the
// "did", "tsmid", "spcert" and common-name checks.
#include <gtest/gtest.h>
#include <jansson.h>
extern "C" {
#include <jose/b64.h>
}

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "device_fixture.h"
#include "host/fault_state.h"
#include "host/faults.h"
#include "otrp/otrp.h"
#include "otrp/otrp_codes.h"
#include "otrp_test_util.h"
#include "platform/builtin.h"
#include "platform/dev.h"
#include "platform/fts.h"
#include "platform/tz_crypto.h"
#include "platform/tz_log.h"
#include "platform/tz_mem.h"
#include "store/km.h"
#include "test_pki.h"

namespace {

using pki::Cert;
using pki::CertSpec;
using otrp_test::log_cache;
using pki::Json;

// Serves as the common name of the test root and as the file name it is stored under. The chain
// check looks a root up by the issuer name of the last certificate, so the two must be the same
// text.
const char kProdCa[] = "Orvane TAM Prod CA1";

// The PKI every test of this file shares: a production root, an intermediate
// under it, TAM certificates, and an impostor root with the same name.
struct World {
  // Keys are told apart by number: 0 signs as the production root, 1 as the intermediate, 2
  // belongs to the TAM certificates and 3 to the impostor root. The three TAM certificates share
  // one key and one subject, so they differ in who issued them.
  Cert root, inter, leaf, leaf_via_inter, impostor_root, impostor_leaf;
  World() {
    root = pki::make_cert(pki::subject_cn(kProdCa, true), pki::key(0), nullptr);
    inter = pki::make_cert(pki::subject_cn("Orvane TAM Sub CA", true), pki::key(1), &root);
    CertSpec tam = pki::subject_cn("tam.orvane.example");
    // Two names are given so that a test can tell that the first one becomes the identifier.
    tam.dns = {"tam.orvane.example", "backup.orvane.example"};
    leaf = pki::make_cert(tam, pki::key(2), &root);
    leaf_via_inter = pki::make_cert(tam, pki::key(2), &inter);
    // Same name but another key: the lookup by name finds a root, and the refusal has to come from
    // the signature on the certificate.
    impostor_root = pki::make_cert(pki::subject_cn(kProdCa, true), pki::key(3), nullptr);
    impostor_leaf = pki::make_cert(tam, pki::key(2), &impostor_root);
  }
};

// Built on first use and then shared by the tests of the process. The reference is not const, so a
// test that changed a certificate here would change it for later tests too.
World &world() {
  static World w;
  return w;
}

class TamIdentityTest : public otrp_test::OtrpStateTest {
 protected:

  // The saved length counts the terminating NUL after the PEM text. A failing ASSERT leaves just
  // this helper, and the calling test goes on.
  void store_root(const Cert &ca, const char *name = kProdCa) {
    ASSERT_EQ(km_save_tam_root_crt(name, reinterpret_cast<const uint8_t *>(ca.pem.c_str()),
                                   static_cast<uint32_t>(ca.pem.size() + 1)),
              0);
  }

  // A request signed with `signer` carrying the given "x5c" elements.
  Json request(EVP_PKEY *signer, const std::vector<std::string> &x5c) {
    Json payload(json_pack("{s:{s:s}}", "GetDeviceTEEStateTBSRequest", "rid", "r1"));
    return Json(pki::signed_request(payload.get(), signer, x5c));
  }

  // The request is signed with key 2 whatever chain is passed, which fits the tests because their
  // TAM certificates hold that key. The result is the raw code of the chain check.
  int chain(const std::vector<std::string> &x5c) {
    Json req = request(pki::key(2), x5c);
    return otrp_verify_tam_crt_chain(req.get());
  }

  // Turns a null identifier into a visible text, so tests can compare and print it without
  // handling null themselves.
  std::string tamid() const {
    const char *t = otrp_get_tamid();
    return t ? t : "<absent>";
  }
};

TEST_F(TamIdentityTest, SignerJwkIsTheFirstCertificatesKey) {
  World &w = world();
  Json req = request(pki::key(2), pki::x5c_of({&w.leaf, &w.root}));
  Json jwk(otrp_get_signer_jwk(json_object_get(req.get(), "header")));
  ASSERT_TRUE(jwk);
  Json expect(pki::jwk_of(pki::key(2)));
  EXPECT_TRUE(json_equal(json_object_get(jwk.get(), "n"), json_object_get(expect.get(), "n")));
  EXPECT_STREQ(json_string_value(json_object_get(jwk.get(), "e")), "AQAB");
  // A certificate holds the public half alone, so a private exponent in the result would be wrong.
  EXPECT_EQ(json_object_get(jwk.get(), "d"), nullptr);
}

TEST_F(TamIdentityTest, SignerJwkAbsentWithoutUsableFirstElement) {
  EXPECT_EQ(otrp_get_signer_jwk(nullptr), nullptr);
  Json no_x5c(json_pack("{s:s}", "kid", "x"));
  EXPECT_EQ(otrp_get_signer_jwk(no_x5c.get()), nullptr);
  Json empty(json_pack("{s:[]}", "x5c"));
  EXPECT_EQ(otrp_get_signer_jwk(empty.get()), nullptr);
  // This element decodes without error but is no certificate, so it gets past base64 and fails at
  // the key. The "@@@@" element below has characters outside the base64url alphabet and fails
  // earlier.
  Json not_cert(json_pack("{s:[s]}", "x5c", pki::b64url("not a certificate\n").c_str()));
  EXPECT_EQ(otrp_get_signer_jwk(not_cert.get()), nullptr);
  EXPECT_NE(log_cache().find("get rsa key from crt fail"), std::string::npos);
  Json bad_b64(json_pack("{s:[s]}", "x5c", "@@@@"));
  EXPECT_EQ(otrp_get_signer_jwk(bad_b64.get()), nullptr);
}

TEST_F(TamIdentityTest, JwsVerifiesOnlyWithTheSignersKey) {
  World &w = world();
  Json req = request(pki::key(2), pki::x5c_of({&w.leaf}));
  // The signer key sits in a temporary that ends with this statement, while the copy made from it
  // is used in the rest of the test.
  Json good(otrp_copy_to_jwk(Json(otrp_get_signer_jwk(json_object_get(req.get(), "header"))).get(), "RS256"));
  ASSERT_TRUE(good);
  EXPECT_TRUE(otrp_verify_jws(req.get(), good.get()));

  // Signed by another key than the one its certificate holds.
  Json forged = request(pki::key(4), pki::x5c_of({&w.leaf}));
  // The certificate in the request is the genuine one, and key 4 made the signature. Carrying the
  // right certificate must not be enough.
  EXPECT_FALSE(otrp_verify_jws(forged.get(), good.get()));
  EXPECT_FALSE(otrp_verify_jws(nullptr, good.get()));
  EXPECT_FALSE(otrp_verify_jws(req.get(), nullptr));
}

// The chain is given as a function because the table is initialised before main runs. The
// certificates are thus made when a test calls it, not while static objects are still being set
// up.
struct ChainCase {
  const char *name;
  std::vector<std::string> (*x5c)(World &);
  int expect;
  const char *log;  // text the log cache must hold, or null
};

// The last element decides which root is looked up. With the intermediate missing, the last issuer
// is "Orvane TAM Sub CA", which has no file; with three certificates it is the self-signed root,
// which names itself. Three elements pass and four are refused. A single "A" carries 6 bits and
// cannot form a byte, so it fails on length, whereas "@@@" has a possible length and fails on its
// characters, with another code.
const ChainCase kChainCases[] = {
    {"signer_under_root", [](World &w) { return pki::x5c_of({&w.leaf}); }, 0, nullptr},
    {"signer_and_intermediate", [](World &w) { return pki::x5c_of({&w.leaf_via_inter, &w.inter}); }, 0,
     nullptr},
    {"three_certificates", [](World &w) { return pki::x5c_of({&w.leaf_via_inter, &w.inter, &w.root}); },
     0, nullptr},
    {"four_certificates",
     [](World &w) { return pki::x5c_of({&w.leaf_via_inter, &w.inter, &w.root, &w.root}); },
     ERR_REQUEST_INVALID, nullptr},
    {"untrusted_root_of_same_name", [](World &w) { return pki::x5c_of({&w.impostor_leaf}); },
     ERR_GENERAL_ERROR, "verfy_signer"},
    {"intermediate_missing", [](World &w) { return pki::x5c_of({&w.leaf_via_inter}); },
     ERR_GENERAL_ERROR, "get root ca Orvane TAM Sub CAfail"},
    {"no_x5c", [](World &) { return std::vector<std::string>{}; }, ERR_GENERAL_ERROR,
     "get root ca fail"},
    {"der_element", [](World &w) { return std::vector<std::string>{pki::b64url(w.leaf.der)}; },
     ERR_GENERAL_ERROR, "x509 verfy fail "},
    {"undecodable_element", [](World &) { return std::vector<std::string>{"@@@"}; }, ERR_REQUEST_INVALID,
     "b64 dec fail"},
    {"impossible_length", [](World &) { return std::vector<std::string>{"A"}; }, ERR_GENERAL_ERROR,
     "malloc fail"},
    {"two_certificates_in_one_element",
     [](World &w) { return std::vector<std::string>{pki::b64url(w.leaf.pem + w.root.pem)}; },
     ERR_GENERAL_ERROR, "x509 parse signer certificate fail "},
};

class ChainTest : public TamIdentityTest, public ::testing::WithParamInterface<ChainCase> {};

TEST_P(ChainTest, CodeAndMessage) {
  const ChainCase &c = GetParam();
  // The device ends every decoded element with a NUL in place of its last
  // byte, so DER text is cut; a certificate whose DER already ends in 0 (one
  // key in 256) stays whole and is then no refusal to test.
  if (std::string_view(c.name) == "der_element" && !world().leaf.der.empty() &&
      world().leaf.der.back() == 0) {
    GTEST_SKIP() << "this run's leaf certificate ends in a 0 byte";
  }
  // The right root is stored for the refused cases too, so a refusal comes from the chain under
  // test and not from an empty store.
  store_root(world().root);
  // Seeds an identifier, so that a failed check that cleared it could be told from one that left
  // it alone.
  otrp_set_tamid(my_strdup("previous.tam"));
  // Cleared last, so that the text searched below comes from the chain check and not from the
  // preparation.
  tz_clear_log_cache();
  EXPECT_EQ(chain(c.x5c(world())), c.expect);
  std::string log = log_cache();
  if (c.log) {
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
  }
  // Covers the accepted chains and also the one with four certificates, which is refused without a
  // signer verification message.
  if (!c.log) {
    EXPECT_EQ(log.find("verfy_signer"), std::string::npos) << log;
  }
  if (c.expect == 0) {
    EXPECT_EQ(tamid(), "tam.orvane.example");
  } else {
    EXPECT_EQ(tamid(), "previous.tam");  // a failed check leaves the identifier
  }
}

// The case name becomes the test name suffix. GoogleTest accepts letters, digits and underscores
// there and wants the names to be unique, which new table rows must respect.
INSTANTIATE_TEST_SUITE_P(Cases, ChainTest, ::testing::ValuesIn(kChainCases),
                         [](const ::testing::TestParamInfo<ChainCase> &i) { return i.param.name; });

// The table above looks for the function name in the log of this chain; this test looks for the
// message itself.
TEST_F(TamIdentityTest, UntrustedChainLogsVerifyFailure) {
  store_root(world().root);
  EXPECT_EQ(chain(pki::x5c_of({&world().impostor_leaf})), ERR_GENERAL_ERROR);
  EXPECT_NE(log_cache().find("x509 verfy fail "), std::string::npos);
}

// The root CA is parsed once and kept while its file holds the same record:
// a root put in its place, a damaged file or a missing one is seen at the
// next chain check, with the results and log lines of a load.
TEST_F(TamIdentityTest, KeptRootCaFollowsItsFile) {
  World &w = world();
  store_root(w.root);
  EXPECT_EQ(chain(pki::x5c_of({&w.leaf})), 0);
  // The second call can use the root kept by the first, and must give the same answer. The
  // impostor on the next line shows that a kept root still refuses foreign signatures.
  EXPECT_EQ(chain(pki::x5c_of({&w.leaf})), 0);
  EXPECT_EQ(chain(pki::x5c_of({&w.impostor_leaf})), ERR_GENERAL_ERROR);

  // The new root goes under the same file name, so a copy kept by name alone would go stale. The
  // two leaves must now swap results: the genuine one fails and the impostor passes.
  store_root(w.impostor_root);
  tz_clear_log_cache();
  EXPECT_EQ(chain(pki::x5c_of({&w.leaf})), ERR_GENERAL_ERROR);
  EXPECT_NE(log_cache().find("x509 verfy fail "), std::string::npos);
  EXPECT_EQ(chain(pki::x5c_of({&w.impostor_leaf})), 0);

  const char junk[] = "not a certificate";
  ASSERT_EQ(km_save_tam_root_crt(kProdCa, reinterpret_cast<const uint8_t *>(junk), sizeof(junk)), 0);
  tz_clear_log_cache();
  // This leaf passed a moment ago, so accepting it now would mean the old parsed root was still in
  // use.
  EXPECT_EQ(chain(pki::x5c_of({&w.impostor_leaf})), ERR_GENERAL_ERROR);
  EXPECT_NE(log_cache().find("x509 parse root crt fail"), std::string::npos);

  store_root(w.root);
  // This check brings the good root back into use before its file is deleted, which gives the next
  // step something stale to catch.
  EXPECT_EQ(chain(pki::x5c_of({&w.leaf})), 0);
  // Removes the file directly instead of through the key store, so nothing but the file itself
  // shows that the root is gone.
  ASSERT_EQ(std::remove(fs_path(std::string(FTS_PERSIST_ROOT) + "/" + kProdCa).c_str()), 0);
  tz_clear_log_cache();
  EXPECT_EQ(chain(pki::x5c_of({&w.leaf})), ERR_GENERAL_ERROR);
  EXPECT_NE(log_cache().find("get root ca Orvane TAM Prod CA1fail"), std::string::npos);
}

// Memory running out while the root CA is loaded and kept: every round
// answers as a chain check does, and the next check without faults passes.
TEST_F(TamIdentityTest, KeptRootCaUnderHeapExhaustion) {
  World &w = world();
  store_root(w.root);
  long fired = 0;
  for (long n = 1; n < 5000; ++n) {
    // Without this, the root kept by the previous round would be reused and the allocations of
    // loading it would not be exercised again.
    otrp_release_caches();
    host_fault_alloc_fail_at(n);
    int rc = chain(pki::x5c_of({&w.leaf}));
    // Zero means the armed failure has gone off. It must be read before the reset on the next
    // line, which disarms the fault.
    const bool reached = host_fault::alloc_fail_at == 0;
    host_faults_reset();
    // Success is allowed, since a failed allocation need not spoil the answer. A code outside
    // these three is an error.
    EXPECT_TRUE(rc == 0 || rc == ERR_GENERAL_ERROR || rc == ERR_REQUEST_INVALID) << n << ": " << rc;
    EXPECT_EQ(chain(pki::x5c_of({&w.leaf})), 0) << n;
    // A load cut short must not leave a state in which a foreign chain passes.
    EXPECT_EQ(chain(pki::x5c_of({&w.impostor_leaf})), ERR_GENERAL_ERROR) << n;
    // The first round that ends with its fault still armed has gone past the last allocation, so
    // larger values of n would add nothing. The bound of 5000 just keeps the loop finite.
    if (!reached) break;
    ++fired;
  }
  // Guards against an empty proof: if the faults stopped firing, the loop would end at once and
  // the checks above would still pass.
  EXPECT_GT(fired, 5);
}

TEST_F(TamIdentityTest, HeaderMissing) {
  Json req(json_pack("{s:s}", "payload", "e30"));
  // A missing header gives plain -1, not one of the ERR_ codes that the chain cases return.
  EXPECT_EQ(otrp_verify_tam_crt_chain(req.get()), -1);
  EXPECT_NE(log_cache().find("header is NULL !!!"), std::string::npos);
}

TEST_F(TamIdentityTest, MissingRootCaFile) {
  // Nothing stored at all.
  EXPECT_EQ(chain(pki::x5c_of({&world().leaf})), ERR_GENERAL_ERROR);
  EXPECT_NE(log_cache().find("get root ca Orvane TAM Prod CA1fail"), std::string::npos);
}

TEST_F(TamIdentityTest, RootChosenByLastIssuerEvenWhenAnotherWouldVerify) {
  // The intermediate's issuer is the production root; storing the
  // intermediate under its own name does not help a chain that ends with it.
  World &w = world();
  store_root(w.inter, "Orvane TAM Sub CA");
  // The chain ends with the intermediate, whose issuer is the production root. No file of that
  // name is stored, so the check fails at the lookup, as the log line confirms.
  EXPECT_EQ(chain(pki::x5c_of({&w.leaf_via_inter, &w.inter})), ERR_GENERAL_ERROR);
  EXPECT_NE(log_cache().find("get root ca Orvane TAM Prod CA1fail"), std::string::npos);
}

TEST_F(TamIdentityTest, RootCaFileThatIsNotACertificate) {
  const char junk[] = "not a certificate";
  ASSERT_EQ(km_save_tam_root_crt(kProdCa, reinterpret_cast<const uint8_t *>(junk), sizeof(junk)), 0);
  EXPECT_EQ(chain(pki::x5c_of({&world().leaf})), ERR_GENERAL_ERROR);
  EXPECT_NE(log_cache().find("x509 parse root crt fail"), std::string::npos);
}

TEST_F(TamIdentityTest, IssuerNameThatIsAPathIsRefused) {
  // An issuer common name naming another file: never looked up.
  Cert odd_root = pki::make_cert(pki::subject_cn("../persist/tee_priv_key", true), pki::key(0), nullptr);
  // The path reaches the check as the issuer name inside this leaf. The root that bears it is
  // neither sent nor stored.
  Cert leaf = pki::make_cert(pki::subject_cn("x"), pki::key(2), &odd_root);
  EXPECT_EQ(chain(pki::x5c_of({&leaf})), ERR_GENERAL_ERROR);
  EXPECT_NE(log_cache().find("get root ca ../persist/tee_priv_keyfail"), std::string::npos);
}

// Times are offsets in seconds from now, and 86400 is one day. A negative value lies in the past.
struct DateCase {
  const char *name;
  long leaf_from, leaf_to, root_from, root_to;
};

// One certificate per row is outside its dates and the other is valid, so the row shows which one
// was looked at. In "root_expired" the leaf runs from yesterday to tomorrow while its root ended
// two days ago.
const DateCase kDateCases[] = {
    {"leaf_expired", -2 * 86400, -86400, -86400 * 10, 86400 * 10},
    {"leaf_not_yet_valid", 86400, 2 * 86400, -86400 * 10, 86400 * 10},
    {"root_expired", -86400, 86400, -86400 * 10, -86400 * 2},
};

class DateTest : public TamIdentityTest, public ::testing::WithParamInterface<DateCase> {};

TEST_P(DateTest, OutsideValidityFails) {
  const DateCase &c = GetParam();
  CertSpec rs = pki::subject_cn(kProdCa, true);
  rs.not_before = c.root_from;
  rs.not_after = c.root_to;
  // Made anew with the name and key of the shared root but with the dates of the case, then stored
  // in its place.
  Cert root = pki::make_cert(rs, pki::key(0), nullptr);
  CertSpec ls = pki::subject_cn("tam.orvane.example");
  ls.dns = {"tam.orvane.example"};
  ls.not_before = c.leaf_from;
  ls.not_after = c.leaf_to;
  Cert leaf = pki::make_cert(ls, pki::key(2), &root);
  store_root(root);
  EXPECT_EQ(chain(pki::x5c_of({&leaf})), ERR_GENERAL_ERROR);
  EXPECT_NE(log_cache().find("x509 verfy fail "), std::string::npos);
  // The test starts without an identifier, and a certificate outside its dates must not set one.
  EXPECT_EQ(tamid(), "<absent>");
}

INSTANTIATE_TEST_SUITE_P(Cases, DateTest, ::testing::ValuesIn(kDateCases),
                         [](const ::testing::TestParamInfo<DateCase> &i) { return i.param.name; });

TEST_F(TamIdentityTest, UnreadableTrustedClockFailsEveryChain) {
  store_root(world().root);
  // The certificates are within their dates here, so the unreadable clock is the one thing that
  // can make the check fail. It must refuse and not skip the date test.
  host_fault_clock(true);
  EXPECT_EQ(chain(pki::x5c_of({&world().leaf})), ERR_GENERAL_ERROR);
  std::string log = log_cache();
  EXPECT_NE(log.find("[mbedtls] get system time falied"), std::string::npos) << log;
  EXPECT_NE(log.find("x509 verfy fail "), std::string::npos);
  host_fault_clock(false);
  // The same chain passes once the clock is back, so the earlier failure was due to the clock and
  // was not remembered.
  EXPECT_EQ(chain(pki::x5c_of({&world().leaf})), 0);
}

TEST_F(TamIdentityTest, WeakSignatureHashRefusedByDefaultProfile) {
  World &w = world();
  CertSpec ls = pki::subject_cn("tam.orvane.example");
  ls.dns = {"tam.orvane.example"};
  // Signed by the stored root and within its dates; the SHA-1 signature is what sets it apart from
  // the accepted leaves.
  Cert sha1_leaf = pki::make_cert(ls, pki::key(2), &w.root, EVP_sha1());
  store_root(w.root);
  EXPECT_EQ(chain(pki::x5c_of({&sha1_leaf})), ERR_GENERAL_ERROR);
}

// A null "expect" means the first DNS name, which spares writing out the long one. It is not the
// same as "<absent>", which means that no identifier may be set.
struct SanCase {
  const char *name;
  std::vector<std::string> dns;
  bool ip;
  bool with_ext;
  const char *expect;  // identifier, or "<absent>"
  const char *log;
};

// The length limit counts the names together: 60 + 65 = 125 bytes pass and 60 + 66 = 126 fail,
// though the first name, the one that would be used, is the same in both. The name with a NUL
// needs its explicit length, because building from a C string would stop at the NUL. It must be
// refused whole, not cut to the part before it.
const SanCase kSanCases[] = {
    {"first_of_two", {"a.example", "b.example"}, false, true, "a.example", nullptr},
    {"ip_entry_skipped", {"c.example"}, true, true, "c.example", nullptr},
    {"no_extension", {}, false, false, "<absent>", "crt not support sunject alt type"},
    {"only_ip_entry", {}, true, true, "<absent>", nullptr},
    {"fits_127", {std::string(60, 'a'), std::string(65, 'b')}, false, true, nullptr, nullptr},
    {"exceeds_127", {std::string(60, 'a'), std::string(66, 'b')}, false, true, "<absent>",
     "pasre subjct alt name fail"},
    {"nul_inside_name", {std::string("tam.dev.quorlan.test\0.other.example", 34)}, false, true, "<absent>",
     "pasre subjct alt name fail"},
};

class SanTest : public TamIdentityTest, public ::testing::WithParamInterface<SanCase> {};

TEST_P(SanTest, TamIdentifierFromSignerCertificate) {
  const SanCase &c = GetParam();
  CertSpec ls = pki::subject_cn("tam");
  ls.dns = c.dns;
  ls.with_ip_san = c.ip;
  Cert leaf = pki::make_cert(ls, pki::key(2), &world().root);
  store_root(world().root);
  otrp_set_tamid(my_strdup("previous.tam"));
  // The chain check succeeds in each of these cases, even when no identifier can be read. The old
  // identifier is then dropped, unlike after a failed chain, where it stays.
  EXPECT_EQ(chain(pki::x5c_of({&leaf})), 0);
  std::string want = c.expect ? c.expect : c.dns[0];
  EXPECT_EQ(tamid(), want);
  EXPECT_EQ(ec_get_env(), 0u);
  if (c.log) {
    EXPECT_NE(log_cache().find(c.log), std::string::npos);
  }
  // Without an identifier the "tsmid" check of the same request fails.
  Json content(json_pack("{s:s}", "tsmid", want.c_str()));
  // Compares two truth values: the check must pass exactly when an identifier is expected. In the
  // absent cases the request carries the text "<absent>", which must not match a missing
  // identifier.
  EXPECT_EQ(otrp_verify_tsmid(content.get()) == 0, want != "<absent>");
}

INSTANTIATE_TEST_SUITE_P(Cases, SanTest, ::testing::ValuesIn(kSanCases),
                         [](const ::testing::TestParamInfo<SanCase> &i) { return i.param.name; });

TEST_F(TamIdentityTest, DevelopmentTamSwitchesEnvironmentForGood) {
  CertSpec ls = pki::subject_cn("dev tam");
  ls.dns = {g_dev_tamid};
  Cert dev_leaf = pki::make_cert(ls, pki::key(2), &world().root);
  store_root(world().root);
  EXPECT_EQ(ec_get_env(), 0u);
  // The production leaf goes first, to show that a successful check alone does not switch the
  // environment. The development leaf has the same root and key, so its DNS name is what makes the
  // difference.
  EXPECT_EQ(chain(pki::x5c_of({&world().leaf})), 0);
  EXPECT_EQ(ec_get_env(), 0u);
  EXPECT_EQ(chain(pki::x5c_of({&dev_leaf})), 0);
  EXPECT_EQ(tamid(), g_dev_tamid);
  EXPECT_EQ(ec_get_env(), 1u);
  // A later production TAM leaves the flag set (the development root CA name
  // is now the expected one, but the chain check looks at the issuer only).
  otrp_set_tamid(my_strdup("tam.orvane.example"));
  EXPECT_EQ(ec_get_env(), 1u);
}

TEST_F(TamIdentityTest, SetTamidComparesExactly) {
  std::string upper = g_dev_tamid;
  // Changes nothing but letter case. DNS names ignore case, but this comparison must not, so the
  // environment stays at 0.
  for (char &ch : upper) ch = static_cast<char>(toupper(ch));
  otrp_set_tamid(my_strdup(upper.c_str()));
  EXPECT_EQ(ec_get_env(), 0u);
  // Null is a valid argument that clears the identifier, and it must not touch the environment.
  otrp_set_tamid(nullptr);
  EXPECT_EQ(otrp_get_tamid(), nullptr);
  EXPECT_EQ(ec_get_env(), 0u);
}

class DidTest : public TamIdentityTest {
 protected:
  void SetUp() override {
    // The base set-up goes first, so that the certificate is saved into the state it prepares and
    // not into one it then resets.
    TamIdentityTest::SetUp();
    const std::string &pem = world().leaf.pem;
    ASSERT_EQ(km_save_tee_crt(reinterpret_cast<const uint8_t *>(pem.c_str()),
                              static_cast<uint32_t>(pem.size() + 1)),
              0);
    uint8_t out[32];
    uint32_t len = sizeof(out);
    // The expected identifier is the SHA-256 of the PEM text without its NUL, although the file
    // was saved with it. Hashing size() + 1 bytes would give another value, and the exact match
    // below would fail.
    ASSERT_EQ(tz_hash_256(reinterpret_cast<const uint8_t *>(pem.c_str()), static_cast<uint32_t>(pem.size()),
                          out, &len),
              0);
    // The length is given because a hash may contain zero bytes, at which a C string would end.
    did_.assign(reinterpret_cast<char *>(out), 32);
  }
  int check(const std::string &bytes) {
    Json content(json_pack("{s:s}", "did", pki::b64url(bytes).c_str()));
    return otrp_verify_did(content.get());
  }
  std::string did_;
};

TEST_F(DidTest, MatchesOnlyTheExactIdentifier) {
  EXPECT_EQ(check(did_), 0);
  // One byte short, one byte long and one flipped bit: a comparison that stops at the shorter
  // length would let one of the first two through.
  EXPECT_NE(check(did_.substr(0, 31)), 0);
  EXPECT_NE(check(did_ + "x"), 0);
  std::string flipped = did_;
  flipped[7] ^= 1;
  EXPECT_NE(check(flipped), 0);
}

TEST_F(DidTest, ErrorsGiveMinusOne) {
  Json none(json_object());
  EXPECT_EQ(otrp_verify_did(none.get()), -1);
  EXPECT_NE(log_cache().find("check_did"), std::string::npos);
  EXPECT_NE(log_cache().find("input fail"), std::string::npos);
  // A single character cannot be a base64 length, so this fails before decoding. "@@@" has a
  // possible length and fails in the decoder, with its own message.
  Json bad(json_pack("{s:s}", "did", "A"));
  EXPECT_EQ(otrp_verify_did(bad.get()), -1);
  EXPECT_NE(log_cache().find("decode did len fail"), std::string::npos);
  Json bad_chars(json_pack("{s:s}", "did", "@@@"));
  EXPECT_EQ(otrp_verify_did(bad_chars.get()), -1);
  EXPECT_NE(log_cache().find("b64 dec fail"), std::string::npos);
  Json number(json_pack("{s:i}", "did", 5));
  EXPECT_EQ(otrp_verify_did(number.get()), -1);
}

TEST_F(TamIdentityTest, DidWithoutTeeCertificate) {
  // Uses the plain fixture, which stores no TEE certificate. The value is a well-formed 32 bytes,
  // so the failure lies on the device side and not in the request.
  Json content(json_pack("{s:s}", "did", pki::b64url(std::string(32, 'a')).c_str()));
  EXPECT_EQ(otrp_verify_did(content.get()), -1);
  EXPECT_NE(log_cache().find("get did fail"), std::string::npos);
}

TEST_F(TamIdentityTest, TsmidChecks) {
  Json content(json_pack("{s:s}", "tsmid", "tam.a"));
  EXPECT_NE(otrp_verify_tsmid(content.get()), 0);  // no current identifier
  otrp_set_tamid(my_strdup("tam.a"));
  EXPECT_EQ(otrp_verify_tsmid(content.get()), 0);
  otrp_set_tamid(my_strdup("tam.ab"));
  // "tam.a" is a prefix of "tam.ab", so a comparison limited to the length of the request's value
  // would wrongly accept it.
  EXPECT_NE(otrp_verify_tsmid(content.get()), 0);
  Json missing(json_object());
  EXPECT_EQ(otrp_verify_tsmid(missing.get()), -1);
  Json number(json_pack("{s:i}", "tsmid", 1));
  EXPECT_EQ(otrp_verify_tsmid(number.get()), -1);
}

TEST_F(TamIdentityTest, SpcertParsesOnly) {
  // Signed by nobody known: still accepted.
  Json good(json_pack("{s:s}", "spcert", world().impostor_leaf.pem.c_str()));
  EXPECT_EQ(otrp_verify_spcert(good.get()), 0);
  // The PEM frame is right but the body is no certificate, so the parser's own negative code comes
  // back, not the -1 of a missing or mistyped value.
  Json bad(json_pack("{s:s}", "spcert", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"));
  int rc = otrp_verify_spcert(bad.get());
  EXPECT_LT(rc, 0);
  char hex[16];
  // The log prints the negative code as unsigned hex, so the cast is needed to build the same
  // text; -1, for example, would read ffffffff. Eight digits and the NUL fit in the buffer.
  std::snprintf(hex, sizeof(hex), "%x", static_cast<unsigned>(rc));
  EXPECT_NE(log_cache().find(std::string("x509 parse crt fail, ret = ") + hex), std::string::npos);
  EXPECT_NE(log_cache().find("check_spcert"), std::string::npos);
  Json missing(json_object());
  EXPECT_EQ(otrp_verify_spcert(missing.get()), -1);
  Json number(json_pack("{s:i}", "spcert", 3));
  EXPECT_EQ(otrp_verify_spcert(number.get()), -1);
}

struct CnCase {
  const char *name;
  // Kept as an ordered list because the position of the common name in the subject changes the
  // result.
  std::vector<std::pair<std::string, std::string>> subject;
  const char *expect;  // null: no common name
};

// A common name is found only after another component: "Orvane TAM CA1" is returned behind the
// organisation but not in front of it, and not when it stands alone. An empty name counts as none.
// In "no_cn" the letters CN are the value of the country and must not be taken for the attribute.
const CnCase kCnCases[] = {
    {"empty_cn", {{"O", "Orvane"}, {"CN", ""}}, nullptr},
    {"after_organisation", {{"O", "Orvane"}, {"CN", "Orvane TAM CA1"}}, "Orvane TAM CA1"},
    {"first_component", {{"CN", "Orvane TAM CA1"}, {"O", "Orvane"}}, nullptr},
    {"only_cn", {{"CN", "Lonely"}}, nullptr},
    {"no_cn", {{"C", "CN"}, {"O", "Orvane"}}, nullptr},
    {"first_of_two_cns", {{"O", "Orvane"}, {"CN", "one"}, {"CN", "two"}}, "one"},
};

class CnTest : public TamIdentityTest, public ::testing::WithParamInterface<CnCase> {};

TEST_P(CnTest, SubjectCommonName) {
  const CnCase &c = GetParam();
  CertSpec s;
  s.subject = c.subject;
  Cert cert = pki::make_cert(s, pki::key(0), nullptr);
  // The length includes the NUL, which the mbedtls parser needs in order to recognise PEM input.
  char *cn = otrp_get_object_cn(reinterpret_cast<const uint8_t *>(cert.pem.c_str()),
                                static_cast<uint32_t>(cert.pem.size() + 1));
  if (c.expect) {
    ASSERT_NE(cn, nullptr);
    EXPECT_STREQ(cn, c.expect);
  } else {
    EXPECT_EQ(cn, nullptr);
  }
  // The returned string belongs to the caller. This line is also reached with null in the cases
  // without a common name.
  tz_free(cn);
}

INSTANTIATE_TEST_SUITE_P(Cases, CnTest, ::testing::ValuesIn(kCnCases),
                         [](const ::testing::TestParamInfo<CnCase> &i) { return i.param.name; });

TEST_F(TamIdentityTest, CommonNameOfUnparsableCertificate) {
  const char junk[] = "junk";
  // The parse failure gives null, the same result as a certificate without a usable common name,
  // so the log is what tells the two apart.
  EXPECT_EQ(otrp_get_object_cn(reinterpret_cast<const uint8_t *>(junk), sizeof(junk)), nullptr);
  std::string log = log_cache();
  EXPECT_NE(log.find("otrp_get_subject_name"), std::string::npos);
  EXPECT_NE(log.find("crt parse fail"), std::string::npos);
}

}  // namespace
