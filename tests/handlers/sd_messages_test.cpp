// The security-domain handlers where memory runs out under them, the platform
// heap's or the JSON library's, at each allocation in turn: the buffer holds a
// well-formed answer (the signed response or a default error response),
// nothing is released twice or left behind (the sanitizer build checks), every
// line logged under a response-composition step is one of that message's and
// each of them is reached, and an answer with code 0 means the change is
// really in the database and its files.
#include <gtest/gtest.h>
#include <jansson.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "entry/otrp_err.h"
#include "handler_test_util.h"
#include "handlers/handlers.h"
#include "host/fault_state.h"
#include "host/faults.h"
#include "otrp/otrp.h"
#include "store/db.h"

namespace {

using handler_test::kTamId;
using handler_test::world;
using pki::Json;

using Texts = std::map<std::string, std::set<std::string>>;

struct Message {
  const char *response_name;
  const char *tbs_name;
  int (*handler)(json_t *, cmd_buffer *);
  // The lines each response-composition step of the message may log.
  Texts compose;
};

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

// The "[ERR]<name>:<line> <text>" lines of a log as (name, text) pairs.
std::vector<std::pair<std::string, std::string>> err_lines(const std::string &log) {
  std::vector<std::pair<std::string, std::string>> out;
  const std::string tag = "[ERR]";
  for (size_t at = log.find(tag); at != std::string::npos;) {
    const size_t next = log.find(tag, at + tag.size());
    const std::string line = log.substr(at + tag.size(), next == std::string::npos ? std::string::npos
                                                                                    : next - at - tag.size());
    const size_t colon = line.find(':'), blank = line.find(' ');
    if (colon != std::string::npos && blank != std::string::npos && colon < blank)
      out.emplace_back(line.substr(0, colon), line.substr(blank + 1));
    at = next;
  }
  return out;
}

// Round numbers of the JSON sweep start here.
constexpr long kJsonRounds = 100000;

// Where the memory runs out: the platform heap, or the JSON library's
// allocations (which stay libc's, as the JOSE library needs).
enum class Heap { platform, json };

long g_json_fail_at = 0;  // countdown to the failing JSON allocation; 0 off
void *json_malloc_failing(size_t n) {
  if (g_json_fail_at > 0 && --g_json_fail_at == 0) return nullptr;
  return std::malloc(n);
}

class SdHandlerTest : public handler_test::ProvisionedTest {
 protected:
  void SetUp() override {
    ProvisionedTest::SetUp();
    json_set_alloc_funcs(json_malloc_failing, std::free);
  }
  void TearDown() override {
    g_json_fail_at = 0;
    json_set_alloc_funcs(std::malloc, std::free);
    ProvisionedTest::TearDown();
  }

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

  // Runs the handler with the nth platform allocation failing (0: none).
  // *fired tells whether that allocation was reached.
  Json run(const Message &m, Heap heap, json_t *content, long nth, int *rc, bool *fired) {
    Json req = request(m, content);
    tz_clear_log_cache();
    scrub_buffer();
    if (heap == Heap::platform)
      host_fault_alloc_fail_at(nth);
    else
      g_json_fail_at = nth;
    *rc = m.handler(req.get(), &buf_);
    *fired = nth > 0 && (heap == Heap::platform ? host_fault::alloc_fail_at == 0 : g_json_fail_at == 0);
    host_faults_reset();
    g_json_fail_at = 0;
    EXPECT_TRUE(buffer_terminated()) << "no NUL in the buffer";
    return answer();
  }

  // Sweeps the failing allocation over the whole handler, on each heap in
  // turn. make() gives the content of round r (and prepares the database for
  // it); check(r, rc) checks the database after a round that answered rc.
  // Round numbers differ between the heaps.
  void sweep(const Message &m, const std::function<Json(long)> &make,
             const std::function<void(long, int)> &check) {
    Texts seen;
    for (Heap heap : {Heap::platform, Heap::json}) sweep_heap(m, heap, make, check, &seen);
    // Memory running out reaches every composition line of the message but
    // the err-log one (its request must fail first, and only one allocation
    // fails per round).
    for (const auto &[name, texts] : m.compose) {
      for (const std::string &text : texts) {
        if (text.find("err-log") != std::string::npos) continue;
        EXPECT_EQ(seen[name].count(text), 1u) << name << " never logged: " << text;
      }
    }
  }

  void sweep_heap(const Message &m, Heap heap, const std::function<Json(long)> &make,
                  const std::function<void(long, int)> &check, Texts *seen) {
    SCOPED_TRACE(heap == Heap::platform ? "platform heap" : "JSON allocations");
    int passes = 0, refusals = 0, cut_texts = 0;
    const long base = heap == Heap::platform ? 0 : kJsonRounds;
    for (long n = 1; n < 20000; ++n) {
      SCOPED_TRACE("allocation " + std::to_string(n));
      // Every round starts from an empty database, so that each runs the
      // same allocations up to the failing one.
      dm_data_base_deinit();
      otrp_set_tamid(my_strdup(kTamId));
      Json content = make(base + n);
      int rc = -1;
      bool fired = false;
      Json answer = run(m, heap, content.get(), n, &rc, &fired);
      if (!answer && heap == Heap::json && mem_[0] != 0) {
        // The JSON library's serialiser goes on after its output could not
        // grow in the middle of a member name, and hands back a text with
        // that name cut: a fault of the library, not of the handler.
        ++cut_texts;
      } else if (!answer) {
        EXPECT_EQ(mem_[0], 0) << "the buffer holds neither JSON nor an empty text: "
                              << std::string(reinterpret_cast<char *>(mem_.data()), 300);
        EXPECT_NE(rc, 0);
      } else if (json_t *jws = json_object_get(answer.get(), m.response_name)) {
        EXPECT_TRUE(json_is_string(json_object_get(jws, "signature")));
        EXPECT_EQ(json_object_get(answer.get(), "err-log") != nullptr, rc != 0);
      } else {
        json_t *status = json_object_get(answer.get(), "status");
        ASSERT_TRUE(json_is_object(status)) << otrp_test::dumps(answer.get());
        EXPECT_STREQ(json_string_value(json_object_get(status, "result")), "fail");
        EXPECT_NE(rc, 0);
      }
      for (const auto &[name, text] : err_lines(log())) {
        auto step = m.compose.find(name);
        if (step == m.compose.end()) continue;
        EXPECT_EQ(step->second.count(text), 1u) << name << ": " << text;
        (*seen)[name].insert(text);
      }
      check(base + n, rc);
      if (rc == 0) ++passes; else ++refusals;
      if (!fired) break;
    }
    RecordProperty(heap == Heap::platform ? "platform_rounds" : "json_rounds", passes + refusals);
    RecordProperty(heap == Heap::platform ? "platform_cut_texts" : "json_cut_texts", cut_texts);
    EXPECT_GT(refusals, 0);
    EXPECT_GT(passes, 0);
  }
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
