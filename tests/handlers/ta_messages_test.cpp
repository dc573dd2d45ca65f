// The TA messages end to end inside the TA: signed answers and their
// reasons, both transport modes, the content checks, what is stored and
// served back through commands 1 and 2, and the default error responses.
#include <gtest/gtest.h>
#include <jansson.h>

#include <openssl/sha.h>

#include <string>

#include "entry/otrp_err.h"
#include "handler_test_util.h"
#include "handlers/handlers.h"
#include "host/heap.h"
#include "host/ta_context.h"
#include "otrp/otrp.h"
#include "platform/fts.h"
#include "store/db.h"
#include "ta_request_util.h"

namespace {

using handler_test::kTamId;
using handler_test::world;
using pki::Json;

// Where the image JWE goes and what "ta_bin_mode" says. `standard` and `nested` name their own
// placement; `none` and `unknown` both place the image as `standard` does, but `none` sends no
// "ext_info" and `unknown` sends a mode name that is neither of the two.
enum class Mode { standard, nested, none, unknown };

// One row per TA message: `tbs_name` wraps the request's signed payload, the two response names
// are what the answer is opened with, and `handler` is called directly by run().
struct Message {
  const char *tbs_name;
  const char *response_name;
  const char *tbs_response_name;
  int (*handler)(json_t *, cmd_buffer *);
};
const Message kInstall{"InstallTATBSRequest", "InstallTAResponse", "InstallTATBSResponse", OTrPHandleInstallTARequest};
const Message kUpdate{"UpdateTATBSRequest", "UpdateTAResponse", "UpdateTATBSResponse", OTrPHandleUpdateTARequest};
const Message kDelete{"DeleteTATBSRequest", "DeleteTAResponse", "DeleteTATBSResponse", OTrPHandleDeleteTARequest};

// Gives the raw 32 digest bytes, not hex; callers pass the result through pki::b64url to make a
// "ta_hash".
std::string sha256(const std::string &s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char *>(s.data()), s.size(), d);
  return std::string(reinterpret_cast<char *>(d), sizeof d);
}

// Each test builds a request with request(), hands it to run() or, as full message text, to
// send(), then checks three things apart from each other: the answer, the bytes served by fetch(),
// and the version in the database. A failed operation has to leave the last two as they were.
class TaMessagesTest : public handler_test::ProvisionedTest {
 protected:
  std::string image_;
  void SetUp() override {
    ProvisionedTest::SetUp();
    // The SD's JSON below names no TAM, so the id is set first; recorded_version() later looks the
    // SD up under this same id.
    otrp_set_tamid(my_strdup(kTamId));
    Json sd(json_pack("{s:s, s:s, s:s}", "sdid", "sd", "spid", "sp", "spcert", world().sp.pem.c_str()));
    ASSERT_EQ(otrp_create_sd(sd.get()), 0);
    image_ = image(3);
  }
  // `signer` is a key index: images signed with key 3 are accepted for the SD made in SetUp, those
  // signed with key 5 are not. `size` leaves out the 256-byte signature, so image(3, 6000) is 6256
  // bytes long.
  static std::string image(int signer, size_t size = 6000) {
    ta_image::Layout s;
    s.segments = {{6, 64}, {1, 2048}};
    s.size = size;
    return ta_image::make(s, pki::key(signer));
  }
  // Leaves out "did" and "tsmid", which request() adds. As setting a key replaces its old value,
  // one content object can serve for several requests.
  static Json content(const char *taid = "app", int taver = 1) {
    return Json(json_pack("{s:s, s:s, s:s, s:i}", "taid", taid, "sdid", "sd", "spid", "sp", "taver", taver));
  }

  // A request of the message: a new nonce, the hash of the device state as it
  // is now, the content with "did" and "tsmid", signed by the TAM; the image
  // JWE where the mode puts it (none for a delete).
  static Json request(const Message &m, json_t *content, const std::string *img, Mode mode = Mode::standard,
                      json_t *content_jwe = nullptr) {
    otrp_set_tamid(my_strdup(kTamId));
    Json nonce(otrp_generate_nonce());
    json_object_set_new(content, "did", json_string(handler_test::did().c_str()));
    json_object_set_new(content, "tsmid", json_string(kTamId));
    // With a ready-made `content_jwe` the fields just set in `content` are not sent: the caller
    // decides what is encrypted and to which key.
    json_t *enc_content = content_jwe ? content_jwe : handler_test::content_jwe(content);
    // The device state hash is taken while the request is built, so build a request only after the
    // one before it has run. "s:O" adds a reference to the nonce, which its Json still releases,
    // while "s:o" hands `enc_content` over to the new object.
    Json tbs(json_pack("{s:s, s:s, s:s, s:b, s:s, s:O, s:o}", "ver", "2.0", "rid", "r-1", "tid", "t-1",
                       "nextdsi", 0, "dsihash", handler_test::current_dsihash().c_str(), "nonce", nonce.get(),
                       "content", enc_content));
    json_t *ta_jwe = nullptr;
    if (img) {
      // The image is encrypted to the AIK of SP "sp", the SP that SetUp makes, so a request with
      // an image needs that SD to be created first.
      auto aik = ta_request::sp_aik("sp");
      ta_jwe = ta_request::image_jwe(*img, aik.get());
    }
    // Must come before the signing below: in this placement the image JWE is part of the signed
    // payload.
    if (ta_jwe && mode != Mode::nested) json_object_set_new(tbs.get(), "encrypted_ta_bin", ta_jwe);
    Json payload(json_pack("{s:O}", m.tbs_name, tbs.get()));
    Json req(pki::signed_request(payload.get(), pki::key(1), pki::x5c_of({&world().leaf})));
    // `none` also ends up with the last name here, but the condition below keeps it from being
    // sent.
    const char *mode_name = mode == Mode::standard ? "STANDARD" : mode == Mode::nested ? "NESTED" : "ZIPPED";
    if (mode != Mode::none && img) {
      json_object_set_new(req.get(), "ext_info", json_pack("{s:s}", "ta_bin_mode", mode_name));
    }
    // Added after signing, so the TAM's signature does not cover this copy of the image; what ties
    // the two together is the "ta_hash" inside the signed content.
    if (ta_jwe && mode == Mode::nested) json_object_set_new(req.get(), "encrypted_ta_bin", ta_jwe);
    return req;
  }

  // Takes the inner request object, without the outer "InstallTARequest" key, and goes past the
  // command entry. The log and the buffer are cleared first, so that log() and outcome() show this
  // call alone.
  int run(const Message &m, json_t *req) {
    tz_clear_log_cache();
    scrub_buffer();
    return m.handler(req, &buf_);
  }
  // The answer's content: its "status" and its "reason" ("" when none).
  std::string outcome(const Message &m, bool *err_log = nullptr) {
    Json a = answer();
    return outcome_of(m, a.get(), err_log);
  }
  // Also used on answers that came back through send(). "err-log" is looked up in the outer
  // answer, beside the signed response, whereas status and reason come from the opened content,
  // giving for example "pass" or "fail ERR_TA_INVALID".
  static std::string outcome_of(const Message &m, json_t *a, bool *err_log = nullptr) {
    if (err_log) *err_log = json_object_get(a, "err-log") != nullptr;
    Json c = handler_test::open_signed_answer(a, m.response_name, m.tbs_response_name);
    const char *status = json_string_value(json_object_get(c.get(), "status"));
    const char *reason = json_string_value(json_object_get(c.get(), "reason"));
    return std::string(status ? status : "<no status>") + (reason ? std::string(" ") + reason : "");
  }
  // For failures answered without a signed response: the code then stands in the plain "status"
  // object of the answer.
  std::string default_error() {
    Json a = answer();
    EXPECT_EQ(json_object_get(a.get(), kInstall.response_name), nullptr);
    const char *code = json_string_value(json_object_get(json_object_get(a.get(), "status"), "error-code"));
    return code ? code : "<none>";
  }
  // The TA binary as commands 1 and 2 serve it ("<refused>" when refused).
  std::string fetch(const std::string &taid, uint32_t cmd = 1) {
    host_result r = send(taid, cmd);
    if (r.status != 0) {
      EXPECT_EQ(r.length, 0u);
      return "<refused>";
    }
    return std::string(r.buffer.begin(), r.buffer.begin() + r.length);
  }
  // Reads the first SD of the first SP, which is enough because the fixture makes just one of
  // each. The TAM must exist. -1 means no record; the tests install versions from 1 up, so the two
  // cannot be confused.
  static int recorded_version(const char *taid) {
    sd_record *sd = dm_search_tam(kTamId)->sp_list->sd_list;
    ta_record *ta = db_search_ta(sd, taid);
    return ta ? ta->version : -1;
  }
};

TEST_F(TaMessagesTest, StandardInstallIsServedByCommandsOneAndTwo) {
  Json c = content("app", 3);
  Json req = request(kInstall, c.get(), &image_);
  EXPECT_EQ(run(kInstall, req.get()), 0);
  // Starts as true, so the check below also shows that outcome() has set it.
  bool err_log = true;
  EXPECT_EQ(outcome(kInstall, &err_log), "pass");
  EXPECT_FALSE(err_log);
  EXPECT_TRUE(fetch("app", 1) == image_) << "served bytes differ";
  EXPECT_TRUE(fetch("app", 2) == image_) << "served bytes differ";
  EXPECT_EQ(recorded_version("app"), 3);
  // None of these is an installed TA. "nonce" does exist as a stored file (the delete test reads
  // its size), so being in storage is not enough to be served.
  for (const char *name : {"nonce", "tee_session_key", "other", "sp/app", "sd_data_base"}) {
    SCOPED_TRACE(name);
    host_result r = send(name, 1);
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.length, 0u);
    // The buffer still holds the name that was sent, so a refusal writes no file content into it.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(r.buffer.data())), name);
  }
}

TEST_F(TaMessagesTest, NestedInstallAndUpdate) {
  Json c = content("app", 1);
  // The digest is taken over the plain signed image, before encryption, and sent as base64url of
  // the raw bytes.
  json_object_set_new(c.get(), "ta_info",
                      json_pack("{s:s, s:s}", "ta_hash", pki::b64url(sha256(image_)).c_str(), "alg",
                                "BASE64_OVER_SHA256"));
  Json req = request(kInstall, c.get(), &image_, Mode::nested);
  EXPECT_EQ(run(kInstall, req.get()), 0);
  EXPECT_EQ(outcome(kInstall), "pass");
  EXPECT_TRUE(fetch("app") == image_) << "served bytes differ";

  // A different size from `image_`, so that serving the old image after the update would show up.
  const std::string v2 = image(3, 7000);
  Json u = content("app", 2);
  // Without an "alg" beside it this "ta_hash", which is no digest of v2, does not stop the update;
  // the wrong digest further down is therefore sent with its "alg".
  json_object_set_new(u.get(), "ta_info", json_pack("{s:s}", "ta_hash", pki::b64url(std::string(32, '\0')).c_str()));
  Json upd = request(kUpdate, u.get(), &v2, Mode::nested);
  EXPECT_EQ(run(kUpdate, upd.get()), 0);
  EXPECT_EQ(outcome(kUpdate), "pass");
  EXPECT_TRUE(fetch("app") == v2) << "served bytes differ";
  EXPECT_EQ(recorded_version("app"), 2);

  // A wrong digest: the update fails and changes nothing.
  Json w = content("app", 3);
  json_object_set_new(w.get(), "ta_info",
                      json_pack("{s:s, s:s}", "ta_hash", pki::b64url(sha256(v2)).c_str(), "alg",
                                "BASE64_OVER_SHA256"));
  // `image_` itself is correctly signed and passed before, so the digest of v2 sent with it is the
  // one thing that does not match.
  Json bad = request(kUpdate, w.get(), &image_, Mode::nested);
  EXPECT_EQ(run(kUpdate, bad.get()), ERR_GENERAL_ERROR);
  EXPECT_EQ(outcome(kUpdate), "fail ERR_GENERAL_ERROR");
  EXPECT_NE(log().find("update nested ta bin fail"), std::string::npos);
  EXPECT_TRUE(fetch("app") == v2) << "served bytes differ";
  EXPECT_EQ(recorded_version("app"), 2);
}

TEST_F(TaMessagesTest, FailedOperationsAnswerTheirMessagesCode) {
  // Signed with a key other than that of the SD's SP certificate, so every case below gets as far
  // as the signature check and fails there.
  const std::string stranger = image(5);
  struct Case {
    const char *name;
    const Message *m;
    Mode mode;
    const char *outcome;
    const char *line;
  };
  // A missing or unknown mode is handled as standard, as the logged line shows. The updates run
  // with no TA installed and still reach the check of the image.
  const Case cases[] = {
      {"install, standard", &kInstall, Mode::standard, "fail ERR_TA_INVALID", "install standard ta bin fail"},
      {"install, no mode", &kInstall, Mode::none, "fail ERR_TA_INVALID", "install standard ta bin fail"},
      {"install, unknown mode", &kInstall, Mode::unknown, "fail ERR_TA_INVALID", "install standard ta bin fail"},
      {"install, nested", &kInstall, Mode::nested, "fail ERR_TA_INVALID", "install nested ta bin fail"},
      {"update, standard", &kUpdate, Mode::standard, "fail ERR_GENERAL_ERROR", "update standard ta bin fail"},
      {"update, nested", &kUpdate, Mode::nested, "fail ERR_GENERAL_ERROR", "update nested ta bin fail"},
  };
  for (const Case &cs : cases) {
    SCOPED_TRACE(cs.name);
    Json c = content("app");
    json_object_set_new(c.get(), "ta_info", json_pack("{s:s}", "ta_hash", ""));
    Json req = request(*cs.m, c.get(), &stranger, cs.mode);
    EXPECT_NE(run(*cs.m, req.get()), 0);
    // Starts as false, so a true below comes from the answer: a failed operation carries "err-log"
    // next to its signed response.
    bool err_log = false;
    EXPECT_EQ(outcome(*cs.m, &err_log), cs.outcome);
    EXPECT_TRUE(err_log);
    EXPECT_NE(log().find(cs.line), std::string::npos) << log();
    EXPECT_NE(log().find("verify ta bin fail"), std::string::npos);
    EXPECT_EQ(fetch("app"), "<refused>");
  }
}

TEST_F(TaMessagesTest, SpcertIsCheckedOnlyWhenPresent) {
  // Both messages share the texts looked for below: a failing update also logs "verify install ta
  // content fail".
  for (const Message *m : {&kInstall, &kUpdate}) {
    SCOPED_TRACE(m->tbs_name);
    Json c = content("app");
    json_object_set_new(c.get(), "spcert", json_string("not a certificate"));
    Json req = request(*m, c.get(), &image_);
    EXPECT_EQ(run(*m, req.get()), ERR_SPCERT_INVALID);
    EXPECT_EQ(outcome(*m), "fail ERR_SPCERT_INVALID");
    EXPECT_NE(log().find("verify spcert fail"), std::string::npos);
    EXPECT_NE(log().find("verify install ta content fail"), std::string::npos);
    EXPECT_EQ(fetch("app"), "<refused>");
  }
  Json c = content("app");
  // The certificate the SD was created with is accepted. Leaving "spcert" out is covered by the
  // other tests, since content() does not add it.
  json_object_set_new(c.get(), "spcert", json_string(world().sp.pem.c_str()));
  Json req = request(kInstall, c.get(), &image_);
  EXPECT_EQ(run(kInstall, req.get()), 0);
  EXPECT_EQ(outcome(kInstall), "pass");
}

TEST_F(TaMessagesTest, ContentChecksAndUndecryptableContent) {
  // Another device's "did": the content check fails before the operation.
  Json c = content("app");
  // request() would overwrite "did" with the device's own, so the wrong one goes into a second
  // object that is encrypted here and passed in ready-made.
  Json c2 = content("app");
  json_object_set_new(c2.get(), "did", json_string("other"));
  json_object_set_new(c2.get(), "tsmid", json_string(kTamId));
  Json wrong_did = request(kInstall, c.get(), &image_, Mode::standard, handler_test::content_jwe(c2.get()));
  EXPECT_EQ(run(kInstall, wrong_did.get()), ERR_REQUEST_INVALID);
  EXPECT_EQ(outcome(kInstall), "fail ERR_REQUEST_INVALID");
  EXPECT_NE(log().find("[ERR]VerifyInstallTAContent:"), std::string::npos);
  EXPECT_EQ(fetch("app"), "<refused>");

  // Content encrypted to a key that is not the TEE's.
  struct Case {
    const Message *m;
    const char *code;
    const char *line;
  };
  // The three messages differ in code and in log line, so each row has its own; the texts are
  // matched literally, including the space that ends the update's line.
  const Case cases[] = {{&kInstall, "ERR_REQUEST_INVALID", "decrypt content fail"},
                        {&kUpdate, "ERR_REQUEST_INVALID", "get jwk from crt fail "},
                        {&kDelete, "ERR_COMPOSE_MESSAGE_ERROR", "Decrypt content fail"}};
  for (const Case &cs : cases) {
    SCOPED_TRACE(cs.m->tbs_name);
    Json cc = content("app");
    // `cc` is encrypted before request() adds "did" and "tsmid" to it. That makes no difference
    // here, as the content cannot be decrypted in the first place.
    Json r = request(*cs.m, cc.get(), cs.m == &kDelete ? nullptr : &image_, Mode::standard,
                     handler_test::content_jwe(cc.get(), pki::key(6)));
    EXPECT_NE(run(*cs.m, r.get()), 0);
    EXPECT_EQ(default_error(), cs.code);
    EXPECT_NE(log().find(cs.line), std::string::npos);
  }
}

TEST_F(TaMessagesTest, DeleteRemovesTheTaAndAnUnknownOneIsAGeneralError) {
  Json c = content("app");
  Json req = request(kInstall, c.get(), &image_);
  ASSERT_EQ(run(kInstall, req.get()), 0);
  Json d = content("app");
  Json del = request(kDelete, d.get(), nullptr);
  EXPECT_EQ(run(kDelete, del.get()), 0);
  EXPECT_EQ(outcome(kDelete), "pass");
  EXPECT_EQ(fetch("app"), "<refused>");
  // A refused fetch alone could also mean a lost record, so the stored file and the database entry
  // are checked separately.
  EXPECT_EQ(fts_get_file_size("app"), 0u);
  EXPECT_EQ(recorded_version("app"), -1);

  // Built anew after the first delete, with a fresh nonce and the state hash as it is now, so that
  // the missing TA is what makes it fail.
  Json again = request(kDelete, d.get(), nullptr);
  EXPECT_EQ(run(kDelete, again.get()), ERR_GENERAL_ERROR);
  EXPECT_EQ(outcome(kDelete), "fail ERR_GENERAL_ERROR");
  EXPECT_NE(log().find("delete ta fail"), std::string::npos);

  // A hostile name is never recorded, so never deleted.
  Json hostile = content("nonce");
  Json h = request(kDelete, hostile.get(), nullptr);
  EXPECT_EQ(run(kDelete, h.get()), ERR_GENERAL_ERROR);
  // The file of that name is still there after the failed delete.
  EXPECT_GT(fts_get_file_size("nonce"), 0u);
}

TEST_F(TaMessagesTest, AnImageWithoutRoomIsRefusedAndThePreviousOneStays) {
  Json c = content("app", 1);
  Json req = request(kInstall, c.get(), &image_);
  ASSERT_EQ(run(kInstall, req.get()), 0);
  const std::string big = image(3, 300000);
  for (const Message *m : {&kInstall, &kUpdate}) {
    SCOPED_TRACE(m->tbs_name);
    Json c2 = content("app", 2);
    Json big_req = request(*m, c2.get(), &big);
    const size_t saved = host_heap_limit();
    // Set once the request is built, counting from what is in use at that moment: the 250000 bytes
    // left are fewer than the 300272 the image buffer asks for.
    host_heap_set_limit(host_heap_live_bytes() + 250000);
    const int rc = run(*m, big_req.get());
    // Put back before any check, so the limit bears on the handler alone and not on opening the
    // answer or fetching the image.
    host_heap_set_limit(saved);
    EXPECT_EQ(rc, m == &kInstall ? ERR_TA_INVALID : ERR_GENERAL_ERROR);
    EXPECT_EQ(outcome(*m), m == &kInstall ? "fail ERR_TA_INVALID" : "fail ERR_GENERAL_ERROR");
    // 300000 bytes of image and 256 of signature make 300256; the buffer is 16 bytes larger than
    // that.
    EXPECT_NE(log().find("no memory for a ta bin of 300272 bytes"), std::string::npos) << log();
    EXPECT_TRUE(fetch("app") == image_) << "served bytes differ";
    EXPECT_EQ(recorded_version("app"), 1);
  }
}

// The largest image this fixture sends: 1 MiB, signature included.
constexpr size_t kMiB = 1u << 20;

TEST_F(TaMessagesTest, OneMebibyteTaInstallsInBothModesWithTheDefaultLimits) {
  // `size` excludes the signature, so 1048576 - 256 is passed to get exactly 1 MiB.
  const std::string big = image(3, kMiB - 256);
  ASSERT_EQ(big.size(), kMiB);
  struct Case {
    const char *name;
    Mode mode;
    uint32_t heap;  // heap region of the command (0: none)
  };
  const Case cases[] = {{"standard", Mode::standard, 0},
                        {"nested", Mode::nested, 0},
                        {"standard, buffer heap", Mode::standard, 2 * kMiB},
                        {"nested, buffer heap", Mode::nested, 2 * kMiB}};
  for (const Case &cs : cases) {
    SCOPED_TRACE(cs.name);
    Json c = content("big", 7);
    if (cs.mode == Mode::nested)
      json_object_set_new(c.get(), "ta_info", json_pack("{s:s, s:s}", "ta_hash", pki::b64url(sha256(big)).c_str(),
                                                        "alg", "BASE64_OVER_SHA256"));
    Json req = request(kInstall, c.get(), &big, cs.mode);
    // The full message text goes through command 0 here, so parsing and dispatch have to fit the
    // default limits as well as the handler.
    Json msg(json_pack("{s:O}", "InstallTARequest", req.get()));
    const std::string text = otrp_test::dumps(msg.get(), JSON_COMPACT);
    // Reset after the request and its text are built, so that the peak read below is that of the
    // command.
    host_heap_reset_peak();
    host_result r = send(text, 0, 0, cs.heap);
    const size_t peak = host_heap_peak_bytes();
    // Only reported, not checked against a bound; the name tells the case, for example
    // "platform_heap_peak_nested_buffer_heap".
    RecordProperty(std::string("platform_heap_peak_") + (cs.mode == Mode::nested ? "nested" : "standard") +
                       (cs.heap ? "_buffer_heap" : ""),
                   std::to_string(peak));
    Json a(json_loads(r.response.c_str(), 0, nullptr));
    EXPECT_EQ(outcome_of(kInstall, a.get()), "pass") << r.response.substr(0, 400) << "\n" << cache_text();
    EXPECT_TRUE(fetch("big") == big) << "served bytes differ";
    EXPECT_EQ(recorded_version("big"), 7);

    // Removes the TA so that the next case installs afresh. The content says version 1 while 7 is
    // installed, and the delete is still expected to pass.
    Json d = content("big");
    Json del = request(kDelete, d.get(), nullptr);
    Json del_msg(json_pack("{s:O}", "DeleteTARequest", del.get()));
    host_result dr = send(otrp_test::dumps(del_msg.get()), 0, 0, cs.heap);
    Json da(json_loads(dr.response.c_str(), 0, nullptr));
    EXPECT_EQ(outcome_of(kDelete, da.get()), "pass");
    EXPECT_EQ(fetch("big"), "<refused>");
  }
}

// A request whose largest string does not fit the 4 MiB platform heap (the
// payload of an image of about 2.4 MB in standard mode, the ciphertext of
// one of about 3.2 MB in nested mode) cannot be parsed: it is refused like
// any text that is not JSON, and nothing stored changes.
TEST_F(TaMessagesTest, ARequestTooLargeToParseChangesNothing) {
  if (!host_process_allocator_built()) GTEST_SKIP() << "the sanitizer build keeps its own allocator";
  Json c = content("big", 1);
  Json small = request(kInstall, c.get(), &image_);
  ASSERT_EQ(run(kInstall, small.get()), 0);
  struct Case {
    Mode mode;
    size_t size;
  };
  // Base64 makes 4 characters of 3 bytes. In standard mode the image is encoded twice, as JWE and
  // again in the signed payload: 2600000 * 16 / 9 is about 4.62 million. In nested mode it is
  // encoded once: 3400000 * 4 / 3 is about 4.53 million. Both exceed the 4194304 bytes of the
  // heap.
  for (const Case &cs : {Case{Mode::standard, 2600000}, Case{Mode::nested, 3400000}}) {
    SCOPED_TRACE(cs.size);
    const std::string big = image(3, cs.size - 256);
    Json c2 = content("big", 2);
    json_object_set_new(c2.get(), "ta_info", json_pack("{s:s}", "ta_hash", ""));
    Json req = request(kInstall, c2.get(), &big, cs.mode);
    Json msg(json_pack("{s:O}", "InstallTARequest", req.get()));
    const std::string text = otrp_test::dumps(msg.get(), JSON_COMPACT);
    // send() is used here instead of run(), which clears the log, so a mark limits the search to
    // this request's lines.
    mark_log();
    host_result r = send(text, 0, static_cast<uint32_t>(text.size() + 1));
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.length, 0u);
    EXPECT_TRUE(logged_since_mark("request is not json format!!!"));
    EXPECT_TRUE(fetch("big") == image_) << "served bytes differ";
    EXPECT_EQ(recorded_version("big"), 1);
  }
}

}  // namespace
