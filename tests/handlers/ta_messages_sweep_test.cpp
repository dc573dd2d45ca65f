// The TA handlers where memory runs out under them, the platform heap's or
// the JSON library's, at each allocation in turn: a well-formed answer, every
// composition line one of the message's own (their typos included) and each
// of them reached, and an answer with code 0 only when the TA is stored and
// recorded as asked; any other answer leaves the TA as it was.
#include <gtest/gtest.h>
#include <jansson.h>

#include <string>

#include "handler_sweep.h"
#include "handlers/handlers.h"
#include "platform/fts.h"
#include "store/db.h"
#include "ta_request_util.h"

namespace {

using handler_sweep::Message;
using handler_test::kTamId;
using handler_test::world;
using pki::Json;

const Message kInstall{
    "InstallTAResponse",
    "InstallTATBSRequest",
    OTrPHandleInstallTARequest,
    {{"ComposeInstallTAContentObject", {"compose common content fail"}},
     {"ComposeInstallTATBSResponse",
      {"init objece fail", "compose common response fail", "set response to InstallTATBSResponse fail",
       "compsoe install ta content object fail", "set jwe to contetn fail"}},
     {"ComposeInstallTAResponse",
      {"init object fail", "compose install ta tbs response fail", "sign tbs response fail",
       "set jws to InstallTAResponse fail", "set response ComposeInstallTAResponse to err-log fail"}}}};
const Message kUpdate{
    "UpdateTAResponse",
    "UpdateTATBSRequest",
    OTrPHandleUpdateTARequest,
    {{"ComposeUpdateTAContentObject", {"compose common content fail"}},
     {"ComposeUpdateTATBSResponse",
      {"init object fail", "compose common response", "set response UpdateTATBSResponse fail",
       "compose update ta content object fail", "set we to content fail"}},
     {"ComposeUpdateTAResponse",
      {"init object fail", "compose update ta tbs response fail", "sign response fail",
       "set jws to UpdateTAResponse fail", "set response ComposeUpdateTAResponse to err-log fail"}}}};
const Message kDelete{
    "DeleteTAResponse",
    "DeleteTATBSRequest",
    OTrPHandleDeleteTARequest,
    {{"ComposeDeleteTAContentObject", {"compose common content fail"}},
     {"ComposeDeleteTATBSResponse",
      {"init object fail", "compose common response fail", "set response to DeleteTATBSResponse fail",
       "compose delete ta content object fail", "set jwe to content fail"}},
     {"ComposeDeleteTAResponse",
      {"init object fail", "compose delete ta tbs response fail", "sign response fail",
       "set jws to DeleteTAResponse fail", "set response ComposeDeleteTAResponse to err-log fail"}}}};

// The SP's AIK is a test key stored directly, so that rounds need no key
// generation; images are signed by the SD's SP certificate key.
EVP_PKEY *aik_key() { return pki::key(5); }

std::string make_image(uint8_t fill) {
  ta_image::Layout s;
  s.segments = {{1, 128}};
  s.size = 600;
  s.fill = fill;
  return ta_image::make(s, pki::key(3));
}
const std::string &old_image() {
  static const std::string img = make_image(1);
  return img;
}
const std::string &new_image() {
  static const std::string img = make_image(2);
  return img;
}

std::string stored(const std::string &name) {
  const uint32_t size = fts_get_file_size(name.c_str());
  if (size == 0) return "<none>";
  std::string buf(size, '\0');
  uint32_t len = size;
  if (fts_read_file(name.c_str(), reinterpret_cast<uint8_t *>(&buf[0]), &len) != 0) return "<unreadable>";
  buf.resize(len);
  return buf;
}

int version_of(const std::string &taid) {
  sd_record *sd = dm_search_tam(kTamId) ? dm_search_tam(kTamId)->sp_list->sd_list : nullptr;
  ta_record *ta = sd ? db_search_ta(sd, taid.c_str()) : nullptr;
  return ta ? ta->version : -1;
}

std::string taid_of(long r) { return "ta" + std::to_string(r); }

class TaHandlerSweepTest : public handler_sweep::HandlerSweepTest {
 protected:
  // The SD "sd" of SP "sp" with its certificate and AIK, made afresh for
  // every round (the sweep empties the database between rounds).
  static void make_sd() {
    ASSERT_EQ(dm_creatSD("sd", "sp", kTamId), 0);
    const std::string aik = pki::private_pem(aik_key());
    ASSERT_EQ(dm_add_pri_aik(reinterpret_cast<const uint8_t *>(aik.c_str()), static_cast<uint32_t>(aik.size() + 1),
                             "sp", kTamId),
              0);
    const std::string &pem = world().sp.pem;
    dm_add_spcert(reinterpret_cast<const uint8_t *>(pem.c_str()), static_cast<uint32_t>(pem.size() + 1), "sd",
                  "sp", kTamId);
  }
  // The SD with the old image installed at version 1 under round r's name.
  static void install_old(long r) {
    make_sd();
    const std::string &img = old_image();
    EXPECT_EQ(dm_install_ta(reinterpret_cast<const uint8_t *>(img.data()), static_cast<uint32_t>(img.size()),
                            taid_of(r).c_str(), 1, "sd", "sp", kTamId),
              0);
  }
  static Json content(long r, int taver) {
    return Json(json_pack("{s:s, s:s, s:s, s:i}", "taid", taid_of(r).c_str(), "sdid", "sd", "spid", "sp",
                          "taver", taver));
  }

  // Install and update carry the new image: install in standard mode,
  // update in nested mode; a delete carries none.
  Json build_request(const Message &m, json_t *content) override {
    otrp_set_tamid(my_strdup(kTamId));
    Json nonce(otrp_generate_nonce());
    json_object_set_new(content, "did", json_string(handler_test::did().c_str()));
    json_object_set_new(content, "tsmid", json_string(kTamId));
    const bool nested = &m == &kUpdate;
    if (nested) json_object_set_new(content, "ta_info", json_pack("{s:s}", "ta_hash", ""));
    Json tbs(json_pack("{s:s, s:s, s:s, s:b, s:s, s:O, s:o}", "ver", "2.0", "rid", "r-1", "tid", "t-1", "nextdsi",
                       0, "dsihash", handler_test::current_dsihash().c_str(), "nonce", nonce.get(), "content",
                       handler_test::content_jwe(content)));
    json_t *ta_jwe = &m == &kDelete ? nullptr : ta_request::image_jwe(new_image(), aik_key());
    if (ta_jwe && !nested) json_object_set_new(tbs.get(), "encrypted_ta_bin", ta_jwe);
    Json payload(json_pack("{s:O}", m.tbs_name, tbs.get()));
    Json req(pki::signed_request(payload.get(), pki::key(1), pki::x5c_of({&world().leaf})));
    if (nested) {
      json_object_set_new(req.get(), "ext_info", json_pack("{s:s}", "ta_bin_mode", "NESTED"));
      json_object_set_new(req.get(), "encrypted_ta_bin", ta_jwe);
    }
    return req;
  }
};

TEST_F(TaHandlerSweepTest, InstallUnderHeapExhaustion) {
  sweep(
      kInstall,
      [&](long r) {
        make_sd();
        return content(r, 4);
      },
      [&](long r, int rc) {
        // A failed answer may follow an install that was done: the TA is
        // then recorded with its image; otherwise there is neither.
        const int version = version_of(taid_of(r));
        if (rc == 0) {
          EXPECT_EQ(version, 4);
        }
        if (version == 4) {
          EXPECT_TRUE(stored(taid_of(r)) == new_image());
        } else {
          EXPECT_EQ(version, -1);
          EXPECT_EQ(stored(taid_of(r)), "<none>");
        }
      });
}

TEST_F(TaHandlerSweepTest, UpdateUnderHeapExhaustion) {
  sweep(
      kUpdate,
      [&](long r) {
        install_old(r);
        return content(r, 2);
      },
      [&](long r, int rc) {
        // The image and the version always belong together.
        const int version = version_of(taid_of(r));
        if (rc == 0) {
          EXPECT_EQ(version, 2);
        }
        ASSERT_TRUE(version == 1 || version == 2) << version;
        EXPECT_TRUE(stored(taid_of(r)) == (version == 2 ? new_image() : old_image()));
      });
}

TEST_F(TaHandlerSweepTest, DeleteUnderHeapExhaustion) {
  sweep(
      kDelete,
      [&](long r) {
        install_old(r);
        return content(r, 1);
      },
      [&](long r, int rc) {
        const int version = version_of(taid_of(r));
        if (rc == 0) {
          EXPECT_EQ(version, -1);
        }
        if (version == -1) {
          EXPECT_EQ(stored(taid_of(r)), "<none>");
        } else {
          EXPECT_TRUE(stored(taid_of(r)) == old_image());
        }
      });
}

}  // namespace
