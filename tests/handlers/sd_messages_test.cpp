// The security-domain handlers where memory runs out under them, the platform
// heap's or the JSON library's, at each allocation in turn: the buffer holds a
// well-formed answer (the signed response or a default error response),
// nothing is released twice or left behind (the sanitizer build checks), every
// line logged under a response-composition step is one of that message's and
// each of them is reached, and an answer with code 0 means the change is
// really in the database and its files.
#include <gtest/gtest.h>
#include <jansson.h>

#include <string>

#include "handler_sweep.h"
#include "handlers/handlers.h"
#include "otrp/otrp.h"
#include "store/db.h"

namespace {

using handler_test::kTamId;
using handler_test::world;
using pki::Json;

using handler_sweep::Heap;
using handler_sweep::kJsonRounds;
using handler_sweep::Message;

const Message kCreate{
    "CreateSDResponse",
    "CreateSDTBSRequest",
    OTrPHandleCreateSDRequest,
    {{"ComposeCreateSDTBSResponse",
      {"Compose CreateSD Content Object fail", "init object fail", "init response fail",
       "set response to CreateSDTBSResponse fail", "set jwe to content fail"}},
     {"ComposeCreateSDResponse",
      {"init object fail", "compose create sd tbs responce fail", "sign tbs response fail",
       "set jws to CreateSDResponse fail", "set response ComposeCreateSDResponse to err-log fail",
       "args is invalid."}}}};
const Message kUpdate{
    "UpdateSDResponse",
    "UpdateSDTBSRequest",
    OTrPHandleUpdateSDRequest,
    {{"ComposeUpdateSDTBSResponse",
      {"compose update sd content object fail", "compose common response fail", "init object fail",
       "set response to UpdateSDTBSResponse fail", "set jwe to content fail"}},
     {"ComposeUpdateSDResponse",
      {"compose uopdate sd tbs response fail", "sign tbs response fail", "init object fail",
       "set jws to UpdateSDResponse fail", "set response ComposeUpdateSDResponse to err-log fail"}}}};
const Message kDelete{
    "DeleteSDResponse",
    "DeleteSDTBSRequest",
    OTrPHandleDeleteSDRequest,
    {{"ComposeDeleteSDContentObject", {"compose common content fail", "compose delete sd content object fail"}},
     {"ComposeDeleteSDTBSResponse",
      {"init object fail", "compose common response fail", "set response to DeleteSDTBSResponse fail",
       "set jwe to content fail"}},
     {"ComposeDeleteSDResponse",
      {"init object fail", "compose delete sd tbs resposne fail", "sign tbs reposne fail",
       "set jws to DeleteSDResponse fail", "set response ComposeDeleteSDResponse to err-log fail"}}}};

class SdHandlerTest : public handler_sweep::HandlerSweepTest {
 protected:
  // A fresh request of the message with this content: a new nonce, the hash
  // of the device state as it is now, signed by the TAM.
  static Json request(const Message &m, json_t *content) {
    otrp_set_tamid(my_strdup(kTamId));
    Json nonce(otrp_generate_nonce());
    json_object_set_new(content, "did", json_string(handler_test::did().c_str()));
    json_object_set_new(content, "tsmid", json_string(kTamId));
    Json payload(json_pack("{s:{s:s, s:s, s:s, s:b, s:s, s:O, s:o}}", m.tbs_name, "ver", "2.0", "rid",
                           "r-1", "tid", "t-1", "nextdsi", 0, "dsihash",
                           handler_test::current_dsihash().c_str(), "nonce", nonce.get(), "content",
                           handler_test::content_jwe(content)));
    return Json(pki::signed_request(payload.get(), pki::key(1), pki::x5c_of({&world().leaf})));
  }

  Json build_request(const Message &m, json_t *content) override { return request(m, content); }
};

std::string nth(const char *prefix, long n) { return prefix + std::to_string(n); }

TEST_F(SdHandlerTest, CreateUnderHeapExhaustion) {
  const std::string pem = world().sp.pem;
  // The JSON sweep creates SDs of an SP whose AIK is there already (the
  // platform sweep makes one in every round).
  const std::string aik = pki::private_pem(pki::key(5));
  auto sp_of = [](long r) { return r >= kJsonRounds ? std::string("spj") : nth("sp", r); };
  sweep(
      kCreate,
      [&](long r) {
        if (r >= kJsonRounds) {
          EXPECT_EQ(dm_creatSD("seed", "spj", kTamId), 0);
          EXPECT_EQ(dm_add_pri_aik(reinterpret_cast<const uint8_t *>(aik.c_str()),
                                   static_cast<uint32_t>(aik.size() + 1), "spj", kTamId),
                    0);
        }
        return Json(json_pack("{s:s, s:s, s:s}", "spid", sp_of(r).c_str(), "sdid", nth("sd", r).c_str(),
                              "spcert", pem.c_str()));
      },
      [&](long r, int rc) {
        std::string sp = sp_of(r), sd = nth("sd", r);
        if (rc == 0) {
          EXPECT_EQ(dm_is_sd_exist(sd.c_str(), sp.c_str(), kTamId), 1);
          spcert_record *c = dm_get_spcert(sd.c_str(), sp.c_str(), kTamId);
          ASSERT_NE(c, nullptr);
          EXPECT_EQ(dm_is_spcert_exist(c->name, sd.c_str(), sp.c_str(), kTamId), 1);
          EXPECT_EQ(dm_is_aik_exist(sp.c_str(), kTamId), 1);
        }
      });
}

TEST_F(SdHandlerTest, UpdateUnderHeapExhaustion) {
  const std::string der = world().sp.der;
  const std::string b64 = pki::b64url(der);
  sweep(
      kUpdate,
      [&](long n) {
        std::string sd = nth("sd", n);
        EXPECT_EQ(dm_creatSD(sd.c_str(), "sp", kTamId), 0);
        return Json(json_pack("{s:s, s:s, s:{s:s, s:s}}", "spid", "sp", "sdid", sd.c_str(), "changes",
                              "newsdid", nth("renamed", n).c_str(), "spcert", b64.c_str()));
      },
      [&](long n, int rc) {
        std::string renamed = nth("renamed", n);
        if (rc == 0) {
          EXPECT_EQ(dm_is_sd_exist(nth("sd", n).c_str(), "sp", kTamId), 0);
          spcert_record *c = dm_get_spcert(renamed.c_str(), "sp", kTamId);
          ASSERT_NE(c, nullptr);
          EXPECT_EQ(dm_is_spcert_exist(c->name, renamed.c_str(), "sp", kTamId), 1);
        }
      });
}

TEST_F(SdHandlerTest, DeleteUnderHeapExhaustion) {
  const uint8_t image[] = {7, 7, 7};
  sweep(
      kDelete,
      [&](long n) {
        std::string sd = nth("sd", n), ta = nth("ta", n);
        EXPECT_EQ(dm_creatSD(sd.c_str(), "sp", kTamId), 0);
        EXPECT_EQ(dm_install_ta(image, sizeof image, ta.c_str(), 1, sd.c_str(), "sp", kTamId), 0);
        return Json(json_pack("{s:s, s:b}", "sdid", sd.c_str(), "deletetas", 1));
      },
      [&](long n, int rc) {
        std::string sd = nth("sd", n), ta = nth("ta", n);
        if (rc == 0) {
          EXPECT_EQ(dm_is_sd_exist(sd.c_str(), "sp", kTamId), 0);
          EXPECT_EQ(dm_is_ta_exist(ta.c_str(), sd.c_str(), "sp", kTamId), 0);
        } else if (dm_is_sd_exist(sd.c_str(), "sp", kTamId) == 1) {
          // Refused before the operation: the SD keeps its TA and its file.
          EXPECT_EQ(dm_is_ta_exist(ta.c_str(), sd.c_str(), "sp", kTamId), 1);
        }
      });
}

}  // namespace
