// Every message of the dispatcher's table, the load service's commands, the
// other command ids and the raw entry, delivered through the runtime while
// the Nth allocation the TA makes fails, for N from 1 to the number of
// allocations the command makes when nothing fails (the envelope, the
// libraries' and the C++ library's allocations included; in the normal build
// the buffer heap's too). For each N:
// - the answer is well formed: the message's own answer (signed and
//   verifiable, or plain), the default error response, or an empty answer
//   (the request read as no JSON, or nothing could be written);
// - nothing is left behind: the TA's accounted heap goes back to its level
//   and the buffer heap is empty (LeakSanitizer watches the rest in the
//   sanitizer build);
// - the device's files are byte for byte either as they were or as an
//   unfailed run leaves them (randomness is a fixed stream, so both runs
//   write the same bytes), the new state only with the unfailed answer and
//   the old one never with it; the nonce and the rollback anchor may move on
//   with any answer but must agree; the database in memory is the one on
//   disk.
// The quick form steps over N for the commands that make an RSA key in each
// run; QUORLAN_ALLOC_SWEEP_FULL=1 takes every N. QUORLAN_ALLOC_SWEEP_REPORT=FILE
// appends a line of figures per command.
#include <gtest/gtest.h>
#include <jansson.h>
extern "C" {
#include <jose/b64.h>
#include <jose/jws.h>
}

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "auth_token_util.h"
#include "handler_test_util.h"
#include "host/fault_state.h"
#include "host/faults.h"
#include "host/heap.h"
#include "host/ta_context.h"
#include "platform/fts.h"
#include "provisioning_util.h"
#include "store/anchor.h"
#include "store/db.h"
#include "store/km.h"
#include "store/ta_bin.h"
#include "ta_image.h"
#include "ta_request_util.h"

namespace {

namespace fs = std::filesystem;
using handler_test::kTamId;
using handler_test::world;
using pki::Json;

constexpr uint64_t kSeed = 0x51a7e5eedull;

// -- the device's files -------------------------------------------------------

using Files = std::map<std::string, std::string>;  // path under the device -> bytes

Files files_of(const std::string &dir) {
  Files out;
  for (const char *top : {"fs", "sfs"}) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir + "/" + top, ec); !ec && it != fs::end(it);
         it.increment(ec))
      if (it->is_regular_file()) out[fs::relative(it->path(), dir).string()] = read_file(it->path().string());
  }
  return out;
}

void put_files(const std::string &dir, const Files &want) {
  const Files now = files_of(dir);
  for (const auto &[path, bytes] : now) {
    auto w = want.find(path);
    if (w == want.end()) {
      std::error_code ec;
      fs::remove(dir + "/" + path, ec);
    } else if (w->second != bytes) {
      std::ofstream(dir + "/" + path, std::ios::binary | std::ios::trunc) << w->second;
    }
  }
  for (const auto &[path, bytes] : want)
    if (!now.count(path)) std::ofstream(dir + "/" + path, std::ios::binary | std::ios::trunc) << bytes;
}

// What a file holds: the content of a file-store record (files of the data
// and persist roots are encrypted with a fresh IV at every write, so that
// their bytes change with every save of the same content), else its bytes.
std::string content_of(const std::string &path, const std::string &bytes) {
  static const struct {
    const char *prefix;
    void (*select)();
  } kRoots[] = {{"fs/data/vendor/otrp/", fts_set_root_path_to_data},
                {"fs/mnt/vendor/persist/data/otrp/", fts_set_root_path_to_persist}};
  for (const auto &root : kRoots) {
    if (path.rfind(root.prefix, 0) != 0) continue;
    const std::string name = path.substr(std::strlen(root.prefix));
    if (name.find('/') != std::string::npos) break;
    root.select();
    const uint32_t size = fts_get_file_size(name.c_str());
    std::string buf(size, '\0');
    uint32_t len = size;
    const bool ok = size > 0 && fts_read_file(name.c_str(), reinterpret_cast<uint8_t *>(&buf[0]), &len) == 0;
    fts_set_root_path_to_data();
    if (!ok) break;
    buf.resize(len);
    // The calibration's record begins with the uptime it was made at.
    if (name == "basetime" && len >= 8) buf.replace(0, 8, "<uptime>");
    return "content:" + buf;
    break;
  }
  return "bytes:" + bytes;
}

Files contents_of(const Files &files) {
  Files out;
  for (const auto &[path, bytes] : files) out[path] = content_of(path, bytes);
  return out;
}

// The freshness files: a new nonce is issued with every signed answer,
// failures included, and the anchor follows it.
bool is_freshness(const std::string &path) {
  return path == "fs/data/vendor/otrp/nonce" || (path.rfind("sfs/", 0) == 0 && path.find("anchor") != std::string::npos);
}

// The self-tests' own files: the database test's fixture, which it leaves
// for its next run, and the file store test's scratch file, which a test
// stopped half way leaves (its next run starts it afresh).
bool is_self_test_fixture(const std::string &path) {
  return (path.size() > 9 && path.compare(path.size() - 9, 9, ".fts-test") == 0) ||
         path == "fs/data/vendor/otrp/fts_test";
}

// "old", "new" or a description of what differs from both.
std::string state_of(const Files &now, const Files &before, const Files &after) {
  bool old_state = true, new_state = true;
  std::string differs;
  std::map<std::string, int> names;
  for (const Files *f : {&now, &before, &after})
    for (const auto &kv : *f) names[kv.first] = 0;
  for (const auto &kv : names) {
    const std::string &path = kv.first;
    if (is_freshness(path) || is_self_test_fixture(path)) continue;
    auto get = [&](const Files &f) { auto i = f.find(path); return i == f.end() ? std::string("<none>") : i->second; };
    const std::string n = get(now), b = get(before), a = get(after);
    if (n != b) old_state = false;
    if (n != a) new_state = false;
    if (n != b && n != a) differs += " " + path;
  }
  if (old_state) return "old";
  if (new_state) return "new";
  if (!differs.empty()) return "neither old nor new:" + differs;
  std::string still_old;
  for (const auto &kv : names)
    if (!is_freshness(kv.first) && !is_self_test_fixture(kv.first) &&
        (now.count(kv.first) ? now.at(kv.first) : "") != (after.count(kv.first) ? after.at(kv.first) : ""))
      still_old += " " + kv.first;
  return "a mix of old and new files, old:" + still_old;
}

// The content of a file of the store's data root ("<none>" when absent).
std::string stored(const char *name) {
  fts_set_root_path_to_data();
  const uint32_t size = fts_get_file_size(name);
  if (size == 0) return "<none>";
  std::string buf(size, '\0');
  uint32_t len = size;
  if (fts_read_file(name, reinterpret_cast<uint8_t *>(&buf[0]), &len) != 0) return "<unreadable>";
  buf.resize(len);
  return buf;
}

// 1 when the anchor accepts the content of the file (or its absence).
int anchored(int file, const char *name) {
  const std::string content = stored(name);
  if (content == "<none>") return anc_check(file, nullptr);
  uint8_t digest[ANC_DIGEST_LEN];
  if (anc_digest(reinterpret_cast<const uint8_t *>(content.data()), static_cast<uint32_t>(content.size()), digest) != 0)
    return -1;
  return anc_check(file, digest);
}

// -- answers --------------------------------------------------------------------

std::string text_of(json_t *v) {
  char *t = v ? json_dumps(v, JSON_COMPACT | JSON_ENCODE_ANY) : nullptr;
  std::string s = t ? t : "";
  std::free(t);
  return s;
}

// What an answer says.
struct Reading {
  bool formed = false;
  std::string outcome;  // the message's own outcome ("pass", "fail", the text, ...); "" for errors
  std::string kind;     // for the figures: "empty", "default error", "signed", "plain"
  std::string code;     // the default error's code
  std::string why;      // when not formed
};

// The default error response: a "status" object of result "fail" with its
// error code, and nothing that could be taken for the message's answer.
bool is_default_error(json_t *a, const char *response_name) {
  json_t *status = json_object_get(a, "status");
  return json_is_object(status) && json_equal(json_object_get(status, "result"), Json(json_string("fail")).get()) &&
         json_is_string(json_object_get(status, "error-code")) && !json_object_get(a, response_name);
}

// A signed answer: the TEE's signature verifies, the TBS response carries
// the request's header, and the content decrypts for the TAM; the outcome
// is the content's "status".
std::string signed_outcome(json_t *a, const char *response_name, const char *tbs_response_name, std::string *why) {
  json_t *jws = json_object_get(a, response_name);
  Json pub(pki::jwk_of(world().tee.key));
  for (const char *m : {"d", "p", "q", "dp", "dq", "qi"}) json_object_del(pub.get(), m);
  if (!jose_jws_ver(nullptr, jws, nullptr, pub.get(), false)) {
    *why = "the signature does not verify";
    return "";
  }
  Json doc(jose_b64_dec_load(json_object_get(jws, "payload")));
  json_t *tbs = json_object_get(doc.get(), tbs_response_name);
  if (!json_is_object(tbs) || text_of(json_object_get(tbs, "rid")) != "\"r-1\"" ||
      text_of(json_object_get(tbs, "tid")) != "\"t-1\"") {
    *why = "no TBS response with the request's header";
    return "";
  }
  const bool errlog = json_object_get(a, "err-log") != nullptr;
  if (!json_object_get(tbs, "content")) {
    // The root CA update answers its status in the TBS response itself.
    const char *status = json_string_value(json_object_get(tbs, "status"));
    if (!status) *why = "TBS response without content or status";
    return status ? status : "";
  }
  std::string text = handler_test::decrypt_oaep(json_object_get(tbs, "content"), pki::key(1));
  Json content(json_loads(text.c_str(), 0, nullptr));
  // The device state's content is the report itself, without a status.
  const char *status = json_object_get(content.get(), "dsi") ? "pass"
                                                              : json_string_value(json_object_get(content.get(), "status"));
  if (!status || !json_is_string(json_object_get(content.get(), "nextnonce"))) {
    *why = "content without status or next nonce: " + text;
    return "";
  }
  if (errlog != (std::string(status) != "pass")) {
    *why = "\"err-log\" does not agree with the status";
    return "";
  }
  return status;
}

// -- the commands ---------------------------------------------------------------

class AllocSweep;
struct Row;
void PrintTo(const Row &row, std::ostream *os);

enum class Start { fresh, prepared, provisioned, with_sd, with_ta };

struct Row {
  const char *name;
  Start start;
  // The command; built after the start state is made (it may issue a nonce).
  host_command (*command)(AllocSweep &);
  // Signed answers: the response names. Null: a plain answer, whose outcome
  // is its text.
  const char *response_name;
  const char *tbs_response_name;
  long quick_step;  // every Nth round in the quick form
  // A plain failure of the message's own (besides the default error and an
  // empty answer): true when the parsed answer is one (the unfailed answer
  // given).
  bool (*own_failure)(json_t *answer, json_t *unfailed);
  // A text the unfailed answer holds.
  const char *unfailed;
  // The message makes its change in several steps without one that makes
  // them a single change (files written one after the other; an SD that
  // stays recorded when a later step fails, as the create gives it): a
  // failure part way may leave the steps made so far.
  bool partial_files = false;
};

class AllocSweep : public handler_test::HandlerTest, public ::testing::WithParamInterface<Row> {
 public:
  // Requests -----------------------------------------------------------------
  static host_command message(json_t *request) {
    host_command c;
    c.request = text_of(request);
    json_decref(request);
    return c;
  }
  // {name: JWS({tbs_name: tbs})} signed by the world's TAM, the members of
  // `outer` added to the JWS.
  static host_command tam_message(const char *name, const char *tbs_name, json_t *tbs, json_t *outer = nullptr) {
    Json payload(json_pack("{s:o}", tbs_name, tbs));
    json_t *jws = pki::signed_request(payload.get(), pki::key(1), pki::x5c_of({&world().leaf}));
    if (outer) json_object_update(jws, outer);
    json_decref(outer);
    return message(json_pack("{s:o}", name, jws));
  }
  // The standard TBS request: a nonce issued now, the hash of the device
  // state as the TAM sees it, and the content (with "did" and "tsmid") as a
  // JWE to the TEE.
  static json_t *standard_tbs(json_t *content, bool freshness = true) {
    otrp_set_tamid(my_strdup(kTamId));
    json_object_set_new(content, "did", json_string(handler_test::did().c_str()));
    json_object_set_new(content, "tsmid", json_string(kTamId));
    json_t *tbs = json_pack("{s:s, s:s, s:s}", "ver", "2.0", "rid", "r-1", "tid", "t-1");
    if (freshness) {
      json_object_set_new(tbs, "nextdsi", json_false());
      json_object_set_new(tbs, "dsihash", json_string(handler_test::current_dsihash().c_str()));
    }
    json_object_set_new(tbs, "nonce", otrp_generate_nonce());
    json_object_set_new(tbs, "content", handler_test::content_jwe(content));
    json_decref(content);
    otrp_set_tamid(nullptr);
    return tbs;
  }

  static EVP_PKEY *aik_key() { return pki::key(5); }
  static const std::string &image(uint8_t fill) {
    static std::map<uint8_t, std::string> made;
    std::string &img = made[fill];
    if (img.empty()) {
      ta_image::Layout s;
      s.segments = {{1, 128}};
      s.size = 600;
      s.fill = fill;
      img = ta_image::make(s, pki::key(3));
    }
    return img;
  }
  static json_t *ta_content(int taver) {
    return json_pack("{s:s, s:s, s:s, s:i}", "taid", "ta", "sdid", "sd", "spid", "sp", "taver", taver);
  }
  static host_command raw(uint32_t id, const std::string &text) {
    host_command c;
    c.id = id;
    c.request = text;
    return c;
  }

 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    make_start(GetParam().start);
    ASSERT_FALSE(HasFatalFailure());
  }

  // The start states, each built on the one before it.
  void make_start(Start s) {
    build_start(s);
    if (HasFatalFailure()) return;
    // Every start state has its database file as the TA saves it.
    host_command nothing;
    nothing.id = 3;
    ASSERT_EQ(deliver(nothing).status, 0);
    reset_ta();
  }
  void build_start(Start s) {
    if (s == Start::fresh) return;
    if (s == Start::prepared) {
      ASSERT_EQ(otrp_set_fid("F-1", 3), 0);
      ASSERT_EQ(otrp_set_project("P-1", 3), 0);
      const std::string pem = pki::private_pem(pki::key(6));
      ASSERT_EQ(km_save_session_key(reinterpret_cast<const uint8_t *>(pem.c_str()),
                                    static_cast<uint32_t>(pem.size() + 1)),
                0);
      return;
    }
    handler_test::provision_world();
    dm_data_base_init();
    if (s == Start::provisioned) return;
    // The SD "sd" of SP "sp", whose AIK is a test key (no key generation).
    ASSERT_EQ(dm_creatSD("sd", "sp", kTamId), 0);
    const std::string aik = pki::private_pem(aik_key());
    ASSERT_EQ(dm_add_pri_aik(reinterpret_cast<const uint8_t *>(aik.c_str()), static_cast<uint32_t>(aik.size() + 1),
                             "sp", kTamId),
              0);
    const std::string &pem = world().sp.pem;
    dm_add_spcert(reinterpret_cast<const uint8_t *>(pem.c_str()), static_cast<uint32_t>(pem.size() + 1), "sd", "sp",
                  kTamId);
    if (s == Start::with_ta) {
      const std::string &img = image(1);
      ASSERT_EQ(dm_install_ta(reinterpret_cast<const uint8_t *>(img.data()), static_cast<uint32_t>(img.size()), "ta",
                              1, "sd", "sp", kTamId),
                0);
    }
    ASSERT_EQ(dm_update_data_base(), 0);
  }

  // The TA as a new start finds it, but for its files: the in-memory state
  // of the start put back.
  void reset_ta() {
    otrp_set_tamid(nullptr);
    otrp_set_nextdsi(0);
    ec_set_env(0);
    fts_set_root_path_to_data();
    dm_data_base_deinit();
  }

  struct Run {
    host_result r;
    Files files;
    std::string log;  // the TA's log cache after the command
    bool fired = false;
    long allocations = 0;  // made by the command (when nothing failed)
  };

  // Delivers the command from the start files with the nth allocation
  // failing (0: none). Leaves the TA reset, its database not loaded.
  Run run(const host_command &c, const Files &start, long nth) {
    Run out;
    put_files(device_dir(), start);
    reset_ta();
    dm_data_base_init();
    tz_clear_log_cache();
    host_fault_fixed_random(kSeed);
    host_fault_alloc_fail_at(nth > 0 ? nth : LONG_MAX);
    out.r = deliver(c);
    out.log = otrp_test::log_cache();
    out.fired = nth > 0 && host_fault::alloc_fail_at == 0;
    out.allocations = nth > 0 ? 0 : LONG_MAX - host_fault::alloc_fail_at;
    host_faults_reset();
    out.files = contents_of(files_of(device_dir()));
    EXPECT_EQ(anchored(ANC_NONCE, "nonce"), 1) << "the anchor does not hold the nonce";
    EXPECT_EQ(anchored(ANC_DB, "sd_data_base"), 1) << "the anchor does not hold the database";
    // The database in memory must be the one on disk: saving it again
    // changes no content.
    const std::string db = stored("sd_data_base");
    EXPECT_EQ(dm_update_data_base(), 0);
    EXPECT_TRUE(stored("sd_data_base") == db) << "the database in memory is not the one on disk";
    reset_ta();
    return out;
  }

  // The answer to the command c of the row; `unfailed` is the unfailed
  // run's answer (for plain answers and binaries, the one outcome that is
  // not a failure).
  static Reading read(const Row &row, const host_command &c, const host_result &r, const std::string &unfailed) {
    Reading out;
    if (r.length == 0) {
      out.kind = "empty";
      out.formed = r.response.empty() && (r.status == 0 || r.status == -1);
      if (!out.formed) out.why = "status " + std::to_string(r.status);
      if (out.formed && unfailed.empty()) out.outcome = "<empty, status " + std::to_string(r.status) + ">";
      return out;
    }
    if (c.id == 1 || c.id == 2) {
      // A TA binary: the bytes stored, or nothing with status -1.
      out.kind = "binary";
      out.formed = r.status == 0 && r.response == unfailed;
      out.outcome = out.formed ? "<binary>" : "";
      if (!out.formed) out.why = "not the stored binary";
      return out;
    }
    Json a(json_loads(r.response.c_str(), 0, nullptr));
    if (!json_is_object(a.get())) {
      out.why = "not a JSON object";
      return out;
    }
    if (r.status != 0) {
      out.why = "status " + std::to_string(r.status) + " with an answer";
      return out;
    }
    if (row.response_name && json_object_get(a.get(), row.response_name)) {
      out.kind = "signed";
      out.outcome = signed_outcome(a.get(), row.response_name, row.tbs_response_name, &out.why);
      out.formed = !out.outcome.empty();
      return out;
    }
    if (!row.response_name && r.response == unfailed) {
      out.kind = "plain";
      out.outcome = r.response;
      out.formed = true;
      return out;
    }
    if (is_default_error(a.get(), row.response_name ? row.response_name : "<none>")) {
      out.kind = "default error";
      out.code = json_string_value(json_object_get(json_object_get(a.get(), "status"), "error-code"));
      out.formed = true;
      return out;
    }
    Json u(json_loads(unfailed.c_str(), 0, nullptr));
    if (row.own_failure && row.own_failure(a.get(), u.get())) {
      out.kind = "own failure";
      out.formed = true;
      return out;
    }
    out.why = "neither the message's answer nor the default error";
    return out;
  }
};

TEST_P(AllocSweep, EveryAllocationFailsInTurn) {
  const Row &row = GetParam();
  dm_data_base_init();
  host_command c = row.command(*this);
  reset_ta();
  ASSERT_FALSE(c.request.empty() && c.id == 0) << "no request";
  const Files start = files_of(device_dir());
  const Files before = contents_of(start);

  // The unfailed run: the new state, the answer and the allocations to sweep.
  Run plain = run(c, start, 0);
  const Reading want = read(row, c, plain.r, plain.r.response);
  ASSERT_TRUE(want.formed) << want.why << ": " << plain.r.response.substr(0, 400);
  ASSERT_FALSE(want.outcome.empty()) << "the unfailed run answered " << plain.r.response.substr(0, 400);
  if (row.response_name) {
    EXPECT_EQ(want.outcome, row.unfailed) << "the unfailed run's outcome";
  } else {
    EXPECT_NE(plain.r.response.find(row.unfailed), std::string::npos) << plain.r.response.substr(0, 400);
  }
  ASSERT_GT(plain.allocations, 0);
  const Files &after = plain.files;
  const bool mutates = state_of(after, before, before) != "old";
  // A second unfailed run writes the same bytes: the comparison is sound.
  // (The number of allocations may differ by a few: the log lines carry the
  // time, and a longer text may take one more step to grow.)
  long fewest = plain.allocations;
  {
    Run again = run(c, start, 0);
    ASSERT_EQ(state_of(again.files, before, after), mutates ? "new" : "old");
    ASSERT_EQ(read(row, c, again.r, plain.r.response).outcome, want.outcome);
    fewest = std::min(fewest, again.allocations);
  }
  const size_t level = host_heap_live_bytes() - host_library_bytes();
  const size_t library_level = host_library_bytes();

  const bool full = std::getenv("QUORLAN_ALLOC_SWEEP_FULL") != nullptr;
  const long step = full ? 1 : row.quick_step;
  std::map<std::string, long> kinds;
  long rounds = 0, new_states = 0, lost_answers = 0, unsaved_mixes = 0, partial_mixes = 0;
  for (long n = 1; n <= plain.allocations; n += step) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(plain.allocations));
    Run f = run(c, start, n);
    ++rounds;
    if (!f.fired && n > fewest) break;
    ASSERT_TRUE(f.fired) << "the failing allocation was not reached";
    // OpenSSL keeps caches and its error queue on the heap of whoever calls
    // it first, the TA's here (working for the JOSE library), and both
    // libraries keep a block now and then when an allocation fails inside
    // them: their own blocks are counted apart, and bounded below.
    EXPECT_EQ(host_heap_live_bytes() - host_library_bytes(), level)
        << "the TA's heap did not return to its level";
    EXPECT_EQ(f.r.buffer_heap_left, 0u) << "the buffer heap was not emptied";
    Reading got = read(row, c, f.r, plain.r.response);
    EXPECT_TRUE(got.formed) << got.why << ": " << f.r.response.substr(0, 400);
    ++kinds[got.kind];
    const bool reports_unfailed = got.formed && !got.outcome.empty() && got.outcome == want.outcome;
    const std::string state = state_of(f.files, before, after);
    const bool unsaved = f.log.find("save data base failed, changes dropped") != std::string::npos;
    if (!mutates) {
      EXPECT_EQ(state, "old");
    } else if (state == "new") {
      ++new_states;
      // Made, but its answer could not be composed or written: the TAM learns
      // nothing of the outcome (as when the answer is lost), never a failure.
      const bool answer_lost = got.kind == "empty" || got.code == "ERR_COMPOSE_MESSAGE_ERROR";
      if (answer_lost) ++lost_answers;
      if (!reports_unfailed && !answer_lost && (unsaved || row.partial_files)) {
        // Made in files of its own, then the database save failed, or the
        // message's later steps failed (reported).
        ++(unsaved ? unsaved_mixes : partial_mixes);
      } else {
        EXPECT_TRUE(reports_unfailed || answer_lost) << "the change was made but answered " << f.r.response.substr(0, 400);
      }
    } else {
      // Left as they are (and reported): the files an operation wrote or
      // removed before the database save at the end of the command failed,
      // whose changes are dropped; and a message of several files stopped
      // part way.
      if (state != "old" && (unsaved || row.partial_files)) {
        ++(unsaved ? unsaved_mixes : partial_mixes);
      } else {
        EXPECT_EQ(state, "old");
      }
      // (A key insert whose session key could not be removed at its very
      // end answers its receipt with that key left on disk.)
      if (!row.partial_files) {
        EXPECT_FALSE(reports_unfailed) << "answered as the unfailed run without its change";
      }
    }
    if (::testing::Test::HasFailure() && !full) break;  // one round's story is enough
  }
  std::string figures = std::string(row.name) + ": allocations=" + std::to_string(plain.allocations) +
                        " rounds=" + std::to_string(rounds) + " step=" + std::to_string(step) +
                        " new_state=" + std::to_string(new_states) + " of_which_answer_lost=" +
                        std::to_string(lost_answers) + " unsaved_mix=" + std::to_string(unsaved_mixes) +
                        " partial_mix=" + std::to_string(partial_mixes) + " library_growth=" +
                        std::to_string(host_library_bytes() - library_level);
  for (const auto &[kind, count] : kinds) figures += " " + (kind.empty() ? std::string("?") : kind) + "=" + std::to_string(count);
  RecordProperty("figures", figures);
  std::printf("%s\n", figures.c_str());
  if (const char *report = std::getenv("QUORLAN_ALLOC_SWEEP_REPORT"))
    std::ofstream(report, std::ios::app) << figures << (host_process_allocator_built() ? "" : " (sanitizer build)")
                                         << "\n";
  EXPECT_GT(rounds, 0);
  EXPECT_LE(host_library_bytes(), library_level + 65536) << "the libraries' own blocks grow without bound";
}

// -- the table ------------------------------------------------------------------

// The answer as far as it could be built: the unfailed answer's one member
// with some of its members left out.
bool partial_answer(json_t *a, json_t *unfailed) {
  const char *name = json_object_iter_key(json_object_iter(unfailed));
  json_t *inner = json_object_get(a, name ? name : "");
  json_t *whole = json_object_get(unfailed, name ? name : "");
  if (json_object_size(a) != 1 || !json_is_object(inner) || json_object_size(inner) >= json_object_size(whole))
    return false;
  const char *key;
  json_t *v;
  json_object_foreach(inner, key, v) {
    if (!json_equal(v, json_object_get(whole, key))) return false;
  }
  return true;
}

bool test_failed(json_t *a, json_t *) {
  json_t *r = json_object_get(a, "TestResponse");
  return json_is_object(r) && text_of(json_object_get(r, "status")) == "\"fail\"";
}

// A key prepare or insert that answered its own response as far as it was
// built (an empty object when nothing of it could be): no members but the
// response and "err-log", and not the unfailed answer.
bool only_members(json_t *a, const char *response_name) {
  const char *key;
  json_t *v;
  json_object_foreach(a, key, v) {
    if (std::strcmp(key, response_name) != 0 && std::strcmp(key, "err-log") != 0) return false;
  }
  return true;
}
bool prepare_failed(json_t *a, json_t *) { return only_members(a, "TEEKeyPrepareResponse"); }
bool insert_failed(json_t *a, json_t *) { return only_members(a, "InsertTEEKeyResponse"); }

host_command self_test(const char *testcase) {
  return AllocSweep::message(json_pack("{s:{s:s}}", "TestRequest", "testcase", testcase));
}

const Row kRows[] = {
    {"DeviceState", Start::provisioned,
     [](AllocSweep &) {
       return AllocSweep::tam_message("GetDeviceTEEStateRequest", "GetDeviceTEEStateTBSRequest",
                                      json_pack("{s:s, s:s, s:s}", "ver", "2.0", "rid", "r-1", "tid", "t-1"));
     },
     "GetDeviceTEEStateResponse", "GetDeviceTEEStateTBSResponse", 2, nullptr, "pass"},
    {"CreateSdOfAKnownSp", Start::with_sd,
     [](AllocSweep &) {
       return AllocSweep::tam_message(
           "CreateSDRequest", "CreateSDTBSRequest",
           AllocSweep::standard_tbs(json_pack("{s:s, s:s, s:s}", "spid", "sp", "sdid", "sd2", "spcert",
                                              world().sp.pem.c_str())));
     },
     "CreateSDResponse", "CreateSDTBSResponse", 2, nullptr, "pass", true},
    {"UpdateSd", Start::with_sd,
     [](AllocSweep &) {
       return AllocSweep::tam_message(
           "UpdateeSDRequest", "UpdateSDTBSRequest",
           AllocSweep::standard_tbs(json_pack("{s:s, s:s, s:{s:s}}", "spid", "sp", "sdid", "sd", "changes",
                                              "newsdid", "renamed")));
     },
     "UpdateSDResponse", "UpdateSDTBSResponse", 2, nullptr, "pass"},
    {"DeleteSdWithItsTa", Start::with_ta,
     [](AllocSweep &) {
       return AllocSweep::tam_message(
           "DeleteSDRequest", "DeleteSDTBSRequest",
           AllocSweep::standard_tbs(json_pack("{s:s, s:s, s:b}", "spid", "sp", "sdid", "sd", "deletetas", 1)));
     },
     "DeleteSDResponse", "DeleteSDTBSResponse", 2, nullptr, "pass"},
    {"InstallTa", Start::with_sd,
     [](AllocSweep &) {
       json_t *tbs = AllocSweep::standard_tbs(AllocSweep::ta_content(3));
       json_object_set_new(tbs, "encrypted_ta_bin", ta_request::image_jwe(AllocSweep::image(2), AllocSweep::aik_key()));
       return AllocSweep::tam_message("InstallTARequest", "InstallTATBSRequest", tbs);
     },
     "InstallTAResponse", "InstallTATBSResponse", 3, nullptr, "pass"},
    {"UpdateTaNested", Start::with_ta,
     [](AllocSweep &) {
       json_t *content = AllocSweep::ta_content(2);
       json_object_set_new(content, "ta_info", json_pack("{s:s}", "ta_hash", ""));
       return AllocSweep::tam_message(
           "UpdateTARequest", "UpdateTATBSRequest", AllocSweep::standard_tbs(content),
           json_pack("{s:{s:s}, s:o}", "ext_info", "ta_bin_mode", "NESTED", "encrypted_ta_bin",
                     ta_request::image_jwe(AllocSweep::image(2), AllocSweep::aik_key())));
     },
     "UpdateTAResponse", "UpdateTATBSResponse", 3, nullptr, "pass"},
    {"DeleteTa", Start::with_ta,
     [](AllocSweep &) {
       return AllocSweep::tam_message("DeleteTARequest", "DeleteTATBSRequest",
                                      AllocSweep::standard_tbs(AllocSweep::ta_content(1)));
     },
     "DeleteTAResponse", "DeleteTATBSResponse", 2, nullptr, "pass"},
    {"UpdateRootCa", Start::provisioned,
     [](AllocSweep &) {
       return AllocSweep::tam_message(
           "UpdateRootCaRequest", "TBSRequest",
           AllocSweep::standard_tbs(json_pack("{s:s}", "rootca", world().root.pem.c_str()), false));
     },
     "UpdateRootCAResponse", "UpdateRootCATBSResponse", 2, nullptr, "fail"},
    {"TaInformation", Start::with_ta,
     [](AllocSweep &) {
       return AllocSweep::message(
           json_pack("{s:{s:s, s:s, s:s}}", "GetTAInformationRequest", "ver", "1.0", "taid", "ta", "spid", "sp"));
     },
     nullptr, nullptr, 1, partial_answer, "\"sdid\": \"sd\""},
    {"TaVersion", Start::fresh,
     [](AllocSweep &) { return AllocSweep::message(json_pack("{s:{}}", "GetTAVersonRequest")); }, nullptr, nullptr,
     1, partial_answer, "Response"},
    {"Calibration", Start::fresh,
     [](AllocSweep &) {
       return AllocSweep::message(json_pack("{s:{s:i, s:i, s:i, s:i, s:i, s:i}}", "CalibrateSafetyTimeRequest", "year",
                                            2026, "month", 0, "day", 1, "hour", 0, "minute", 0, "second", 0));
     },
     nullptr, nullptr, 1,
     [](json_t *a, json_t *) {
       json_t *r = json_object_get(a, "CalibrateSafetyTimeResponse");
       return json_is_object(r) && text_of(json_object_get(r, "status")) == "\"fail\"";
     }, "\"status\": \"pass\""},
    {"CheckKey", Start::provisioned,
     [](AllocSweep &) { return AllocSweep::message(json_pack("{s:{}}", "CheckTEEKeyRequest")); }, nullptr, nullptr, 1,
     nullptr, "key_status"},
    {"VerifyToken", Start::fresh,
     [](AllocSweep &) {
       Json claims(json_pack("{s:s, s:s}", "sub", "app", "cpuid", token_test::cpuid().c_str()));
       return AllocSweep::message(
           json_pack("{s:{s:s}}", "VerifyAuthTokenRequest", "token", token_test::token(claims.get()).c_str()));
     },
     nullptr, nullptr, 1, nullptr, "\"result\": \"pass\""},
    {"FactoryReset", Start::provisioned,
     [](AllocSweep &) { return AllocSweep::message(json_pack("{s:{}}", "FactoryResetRequest")); }, nullptr, nullptr,
     1, nullptr, ""},
    {"UnknownMessage", Start::fresh,
     [](AllocSweep &) { return AllocSweep::message(json_pack("{s:{s:[i,i]}}", "Nothing", "a", 1, 2)); }, nullptr,
     nullptr, 1, nullptr, "ERROR_UNKNOW_REQUEST"},
    {"NotJson", Start::fresh, [](AllocSweep &) { return AllocSweep::raw(0, "[1, 2, 3]"); }, nullptr, nullptr, 1,
     nullptr, ""},
    {"LoadTaBinary", Start::with_ta, [](AllocSweep &) { return AllocSweep::raw(1, "ta"); }, nullptr, nullptr, 1,
     nullptr, "ELF"},
    {"LoadTaBinaryAgain", Start::with_ta, [](AllocSweep &) { return AllocSweep::raw(2, "ta"); }, nullptr, nullptr, 1,
     nullptr, "ELF"},
    {"NoOpCommand", Start::with_sd, [](AllocSweep &) { return AllocSweep::raw(3, ""); }, nullptr, nullptr, 1,
     nullptr, ""},
    {"UnknownCommand", Start::fresh, [](AllocSweep &) { return AllocSweep::raw(9, "{}"); }, nullptr, nullptr, 1,
     nullptr, ""},
    {"SelfTestMbedtls", Start::fresh, [](AllocSweep &) { return self_test("mbedtls"); }, nullptr, nullptr, 1,
     test_failed, "\"status\": \"pass\""},
    {"SelfTestFileStore", Start::fresh, [](AllocSweep &) { return self_test("fts_test"); }, nullptr, nullptr, 1,
     test_failed, "\"status\": \"pass\""},
    {"SelfTestTime", Start::fresh, [](AllocSweep &) { return self_test("time_unit_test"); }, nullptr, nullptr, 1,
     test_failed, "\"status\": \"pass\""},
    {"SelfTestDatabase", Start::with_ta, [](AllocSweep &) { return self_test("dm_sd_unit_test"); }, nullptr, nullptr,
     1, test_failed, "\"status\": \"pass\""},
    {"SelfTestReset", Start::provisioned, [](AllocSweep &) { return self_test("reset"); }, nullptr, nullptr, 1,
     test_failed, "\"status\": \"pass\""},
    {"KeyPrepare", Start::fresh,
     [](AllocSweep &) {
       return AllocSweep::message(
           json_pack("{s:{s:{s:s, s:s}}}", "TEEKeyPrepareRequest", "payload", "fid", "F-2", "project", "P-2"));
     },
     nullptr, nullptr, 37, prepare_failed, "\"signature\"", true},
    {"KeyInsert", Start::prepared,
     [](AllocSweep &) {
       static const pki::Cert tee = pki::make_cert(pki::subject_cn("QSEE TEE t"), pki::key(2), nullptr);
       Json value = provisioning_test::insert_request(pki::key(6), world().root, tee);
       return AllocSweep::message(json_pack("{s:O}", "InsertTEEKeyRequest", value.get()));
     },
     nullptr, nullptr, 1, insert_failed, "InsertTEEKeyResponse", true},
};

void PrintTo(const Row &row, std::ostream *os) { *os << row.name; }

std::string row_name(const ::testing::TestParamInfo<Row> &info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Commands, AllocSweep, ::testing::ValuesIn(kRows), row_name);

}  // namespace
