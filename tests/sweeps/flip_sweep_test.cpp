// Byte flips of every kind of file the TA stores. Each test builds a device
// as a TAM and a factory leave it: provisioned, two SPs with an SD each, a TA
// in each SD (the first one of 256 KiB), a key prepare waiting for its insert
// and a calibrated time. Then one byte of one file is changed at a time (one
// bit of it, a different bit from byte to byte), the other files put back as
// they were, the TA restarted, and the messages that read the file delivered
// through the runtime. The change is always detected: the answer is the clean
// error of that message (or the recovery the database and the anchor have),
// the changed content is never used or handed out, nothing crashes, the
// other files keep their bytes and the other SDs and TAs are still served.
//
// The quick form flips every byte of the small files and, in the large ones,
// every byte of the record header and of the first and last KiB and a sample
// between; QUORLAN_LONG_SWEEPS=1 flips every byte of every file. Each test
// prints the number of flips it made.
#include <gtest/gtest.h>
#include <jansson.h>
extern "C" {
#include <jose/b64.h>
}
#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "entry/cmd.h"
#include "handler_test_util.h"
#include "host/heap.h"
#include "host/ta_context.h"
#include "otrp/otrp.h"
#include "platform/tm.h"
#include "provisioning_util.h"
#include "store/anchor.h"
#include "store/db.h"
#include "store/km.h"
#include "ta_image.h"
#include "ta_request_util.h"

namespace {

namespace fs = std::filesystem;
using handler_test::kTamId;
using handler_test::world;
using pki::Json;

const std::string kData = "fs/data/vendor/otrp/";
const std::string kPersist = "fs/mnt/vendor/persist/data/otrp/";
const std::string kAnchor = "sfs/otrp_anchor";
constexpr size_t kRecordHeader = 52;
constexpr size_t kLargeTa = 256 * 1024;

bool long_form() {
  const char *v = std::getenv("QUORLAN_LONG_SWEEPS");
  return v && *v && std::strcmp(v, "0") != 0;
}

// The byte positions flipped in a file of n bytes: every one in the long form
// or when stride is 1; otherwise the record header, the first and the last
// `edge` bytes of the content, and every stride-th byte between.
std::vector<size_t> positions(size_t n, size_t stride = 1, size_t edge = 128) {
  std::vector<size_t> out;
  for (size_t i = 0; i < n; ++i) {
    const bool dense = long_form() || stride <= 1 || i < kRecordHeader + edge || i + edge >= n;
    if (dense || (i - kRecordHeader - edge) % stride == 0) out.push_back(i);
  }
  return out;
}

std::string read_bytes(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_bytes(const fs::path &p, const std::string &bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

using Pkey = std::unique_ptr<EVP_PKEY, pki::PkeyFree>;

// A public key from its PEM text.
Pkey public_key(const std::string &pem) {
  BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY *k = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return Pkey(k);
}

// The certificates and keys beside the handler tests' world: the second SP's
// certificate, and what a second factory run would insert.
struct More {
  pki::Cert sp2 = pki::make_cert(pki::subject_cn("sp two"), pki::key(6), nullptr);
  pki::Cert new_root = pki::make_cert(pki::subject_cn(handler_test::kProdCa, true), pki::key(7), nullptr);
  pki::Cert new_tee = pki::make_cert(pki::subject_cn("QSEE TEE again"), pki::key(8), nullptr);
};
More &more() {
  static More m;
  return m;
}

// "sdid/spid:taid=version,..." for each SD of the document, then "|" and the
// SPs of its AIK list.
std::string summary(json_t *dsi) {
  json_t *tee = json_object_get(dsi, "tee");
  std::string out;
  size_t i;
  json_t *sd;
  json_array_foreach(json_object_get(tee, "sdlist"), i, sd) {
    out += (i ? ";" : "") + std::string(json_string_value(json_object_get(sd, "sdid"))) + "/" +
           json_string_value(json_object_get(sd, "spid")) + ":";
    size_t k;
    json_t *ta;
    json_array_foreach(json_object_get(sd, "talist"), k, ta) {
      out += (k ? "," : "") + std::string(json_string_value(json_object_get(ta, "taid"))) + "=" +
             std::to_string(json_integer_value(json_object_get(ta, "taver")));
    }
  }
  out += "|";
  json_t *aik;
  json_array_foreach(json_object_get(tee, "teeaiklist"), i, aik) {
    const char *pem = json_string_value(json_object_get(aik, "spaik"));
    out += (i ? "," : "") + std::string(json_string_value(json_object_get(aik, "spid"))) +
           (pem && std::strstr(pem, "BEGIN PUBLIC KEY") ? "" : "(no key)");
  }
  return out;
}

const char kFullState[] = "sd1/sp1:app1=1;sd2/sp2:app2=1|sp1,sp2";

class FlipSweepTest : public handler_test::HandlerTest {
 protected:
  std::map<std::string, std::string> snapshot_;  // device-relative path -> bytes
  std::string nonce_;       // the nonce the TAM holds
  std::string base_nonce_;  // the nonce of the snapshot
  std::string did_;
  std::string img1_, img2_, img3_, img4_;
  Pkey aik1_, aik2_, session_;
  std::string state_request_, insert_request_;
  std::string log_;      // what the TA logged since the flip
  std::string flipped_;  // the file being flipped

  void SetUp() override {
    HandlerTest::SetUp();
    handler_test::provision_world();
    restart();
    did_ = handler_test::did();
    ASSERT_FALSE(did_.empty());
    Json payload(json_pack("{s:{s:s,s:s,s:s}}", "GetDeviceTEEStateTBSRequest", "ver", "2.0", "rid", "r-1", "tid",
                           "t-1"));
    Json jws(pki::signed_request(payload.get(), pki::key(1), pki::x5c_of({&world().leaf})));
    state_request_ = otrp_test::dumps(Json(json_pack("{s:O}", "GetDeviceTEEStateRequest", jws.get())).get(), 0);
    img1_ = image(3, kLargeTa);
    img2_ = image(6, 8192);
    img3_ = image(3, 6000);
    img4_ = image(6, 6000);

    ASSERT_EQ(state(), "sd:|");
    ASSERT_EQ(create_sd("sd1", "sp1", world().sp.pem), "pass");
    ASSERT_EQ(create_sd("sd2", "sp2", more().sp2.pem), "pass");
    aik1_ = ta_request::sp_aik("sp1");
    aik2_ = ta_request::sp_aik("sp2");
    ASSERT_TRUE(aik1_ && aik2_);
    ASSERT_EQ(install("app1", "sd1", "sp1", img1_, aik1_.get()), "pass");
    ASSERT_EQ(install("app2", "sd2", "sp2", img2_, aik2_.get()), "pass");
    prepare_keys();
    ASSERT_TRUE(session_);
    Json insert = provisioning_test::insert_request(session_.get(), more().new_root, more().new_tee);
    ASSERT_TRUE(insert);
    insert_request_ = otrp_test::dumps(Json(json_pack("{s:O}", "InsertTEEKeyRequest", insert.get())).get(), 0);
    host_result cal = run(R"({"CalibrateSafetyTimeRequest": {"year": 2026, "month": 11, "day": 24, "hour": 9,)"
                          R"( "minute": 30, "second": 0}})");
    ASSERT_EQ(cal.status, 0);
    ASSERT_EQ(state(), std::string("sd:") + kFullState);
    base_nonce_ = nonce_;
    snapshot_ = files_now();
    for (const char *name : {"nonce", "sd_data_base", "fid", "project", "tee_session_key", "basetime", "sp1", "sp2",
                             "app1", "app2"})
      ASSERT_TRUE(snapshot_.count(kData + name)) << name;
    ASSERT_TRUE(snapshot_.count(kAnchor));
    ASSERT_TRUE(snapshot_.count(kPersist + handler_test::kProdCa));
  }

  static std::string image(int signer, size_t size) {
    ta_image::Layout s;
    s.segments = {{6, 64}, {1, 2048}};
    s.size = size;
    return ta_image::make(s, pki::key(signer));
  }

  // The TA stopped and started again on the device as its files are now, as
  // after a reboot: nothing of the last run kept in memory.
  void restart() {
    {
      host_ta_scope ta;
      tz_app_shutdown();
    }
    otrp_test::reset_otrp_state();
    tz_clear_log_cache();
    host_ta_scope ta;
    tz_app_startup();
  }

  // One command through the runtime; what the TA logs meanwhile goes to log_.
  host_result run(const std::string &request, uint32_t id = 0) {
    mark_log();
    host_result r = send(request, id);
    log_ += new_log_joined();
    return r;
  }
  void restart_logged() {
    mark_log();
    restart();
    log_ += new_log_joined();
  }
  // The failures logged since the flip, one a line (the TA's request and
  // response dumps left out).
  std::string errors() const {
    std::string out;
    for (size_t at = log_.find("[ERR]"); at != std::string::npos;) {
      size_t next = log_.find("[ERR]", at + 5);
      size_t end = std::min(next, log_.find(" rsp:: ", at));
      end = std::min(end, log_.find(" recevice:: ", at));
      out += log_.substr(at, end == std::string::npos ? std::string::npos : end - at) + "\n";
      at = next;
    }
    return out;
  }
  bool logged(const std::string &text) const { return log_.find(text) != std::string::npos; }
  // The file store refused a record: its tag does not match, or its length
  // field claims more than the file holds.
  bool store_refused() const { return logged("decrypt fail, ret: -1") || logged("size is illegal"); }

  // The default error's code, "pass" or "fail REASON" of a signed answer
  // (whose TEE signature and header are checked), or "<...>" for anything
  // else. A signed answer's "nextnonce" becomes the TAM's nonce; *content
  // (when given) receives the decrypted content.
  std::string outcome(const host_result &r, const char *rsp, const char *tbs_rsp, Json *content = nullptr) {
    if (r.status != 0) return "<status " + std::to_string(r.status) + ">";
    Json a(json_loads(r.response.c_str(), 0, nullptr));
    if (!a) return "<not json>";
    if (!json_object_get(a.get(), rsp)) {
      const char *code = json_string_value(json_object_get(json_object_get(a.get(), "status"), "error-code"));
      return std::string("error ") + (code ? code : "<none>");
    }
    Json c = handler_test::open_signed_answer(a.get(), rsp, tbs_rsp);
    if (!c) return "<not opened>";
    if (const char *n = json_string_value(json_object_get(c.get(), "nextnonce"))) nonce_ = n;
    const char *status = json_string_value(json_object_get(c.get(), "status"));
    const char *reason = json_string_value(json_object_get(c.get(), "reason"));
    std::string out = status ? status : "<no status>";
    if (reason) out += std::string(" ") + reason;
    if (content) *content = std::move(c);
    return out;
  }

  // The device state: "sd:" and its summary, or the default error's code.
  std::string state() {
    host_result r = run(state_request_);
    Json c;
    std::string o = outcome(r, "GetDeviceTEEStateResponse", "GetDeviceTEEStateTBSResponse", &c);
    if (!c) return o;
    return "sd:" + summary(json_object_get(c.get(), "dsi"));
  }

  // A TAM request {name: JWS} echoing `nonce` and the hash of the device state
  // as it is now; the content gains "did" and "tsmid" and is encrypted to the
  // TEE key; an image travels in standard mode, encrypted to `aik`.
  std::string tam_request(const char *name, const char *tbs_name, json_t *content, const std::string &nonce,
                          const std::string *img = nullptr, EVP_PKEY *aik = nullptr) {
    otrp_set_tamid(my_strdup(kTamId));
    json_object_set_new(content, "did", json_string(did_.c_str()));
    json_object_set_new(content, "tsmid", json_string(kTamId));
    Json tbs(json_pack("{s:s,s:s,s:s,s:b,s:s,s:s,s:o}", "ver", "2.0", "rid", "r-1", "tid", "t-1", "nextdsi", 0,
                       "dsihash", handler_test::current_dsihash().c_str(), "nonce", nonce.c_str(), "content",
                       handler_test::content_jwe(content)));
    if (img) json_object_set_new(tbs.get(), "encrypted_ta_bin", ta_request::image_jwe(*img, aik));
    Json payload(json_pack("{s:O}", tbs_name, tbs.get()));
    Json jws(pki::signed_request(payload.get(), pki::key(1), pki::x5c_of({&world().leaf})));
    Json req(json_pack("{s:O}", name, jws.get()));
    if (img) json_object_set_new(req.get(), "ext_info", json_pack("{s:s}", "ta_bin_mode", "STANDARD"));
    return otrp_test::dumps(req.get(), 0);
  }

  std::string create_sd(const char *sdid, const char *spid, const std::string &spcert) {
    Json c(json_pack("{s:s,s:s,s:s}", "sdid", sdid, "spid", spid, "spcert", spcert.c_str()));
    return outcome(run(tam_request("CreateSDRequest", "CreateSDTBSRequest", c.get(), nonce_)), "CreateSDResponse",
                   "CreateSDTBSResponse");
  }
  // An SD update that changes nothing, echoing `nonce`.
  std::string update_sd(const std::string &nonce) {
    Json c(json_pack("{s:s,s:s,s:{}}", "sdid", "sd2", "spid", "sp2", "changes"));
    return outcome(run(tam_request("UpdateeSDRequest", "UpdateSDTBSRequest", c.get(), nonce)), "UpdateSDResponse",
                   "UpdateSDTBSResponse");
  }
  std::string install(const char *taid, const char *sdid, const char *spid, const std::string &img, EVP_PKEY *aik) {
    Json c(json_pack("{s:s,s:s,s:s,s:i}", "taid", taid, "sdid", sdid, "spid", spid, "taver", 1));
    return outcome(run(tam_request("InstallTARequest", "InstallTATBSRequest", c.get(), nonce_, &img, aik)),
                   "InstallTAResponse", "InstallTATBSResponse");
  }

  // A key prepare as the factory sends it; session_ becomes the session
  // public key it answers with.
  void prepare_keys() {
    host_result r = run(R"({"TEEKeyPrepareRequest": {"payload": {"fid": "F-1", "project": "P-1"}}})");
    Json a(json_loads(r.response.c_str(), 0, nullptr));
    Json payload(jose_b64_dec_load(json_object_get(json_object_get(a.get(), "TEEKeyPrepareResponse"), "payload")));
    session_ = public_key(handler_test::b64_text(json_object_get(payload.get(), "publickey")));
  }
  // The key insert waiting for the prepare: the receipt's "status", or the
  // default error's code.
  std::string insert_keys() {
    host_result r = run(insert_request_);
    Json a(json_loads(r.response.c_str(), 0, nullptr));
    json_t *inner = json_object_get(a.get(), "InsertTEEKeyResponse");
    if (!inner) {
      const char *code = json_string_value(json_object_get(json_object_get(a.get(), "status"), "error-code"));
      return std::string("error ") + (code ? code : "<none>");
    }
    Json receipt(jose_b64_dec_load(json_object_get(inner, "payload")));
    const char *status = json_string_value(json_object_get(receipt.get(), "status"));
    return std::string("receipt ") + (status ? status : "<none>");
  }

  // A TA binary as command `id` serves it, or "<refused>" (status -1, no
  // length, the request left in the buffer).
  std::string fetch(const std::string &taid, uint32_t id = 1) {
    host_result r = run(taid, id);
    if (r.status != 0) {
      EXPECT_EQ(r.status, -1);
      EXPECT_EQ(r.length, 0u);
      EXPECT_EQ(std::string(reinterpret_cast<const char *>(r.buffer.data())), taid);
      return "<refused>";
    }
    return std::string(r.buffer.begin(), r.buffer.begin() + r.length);
  }
  bool served(const std::string &taid, const std::string &img) { return fetch(taid) == img; }

  std::string key_status() { return run(R"({"CheckTEEKeyRequest": {}})").response; }

  // The regular files of fs/ and sfs/ by device-relative path.
  std::map<std::string, std::string> files_now() const {
    std::map<std::string, std::string> out;
    for (const char *top : {"fs", "sfs"}) {
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(device_dir() + "/" + top, ec); !ec && it != fs::end(it);
           it.increment(ec))
        if (it->is_regular_file()) out[fs::relative(it->path(), device_dir()).string()] = read_bytes(it->path());
    }
    return out;
  }
  // Every file back to its bytes of the snapshot; files made since removed.
  void restore() {
    std::map<std::string, std::string> now = files_now();
    for (const auto &f : now) {
      auto want = snapshot_.find(f.first);
      if (want == snapshot_.end()) {
        std::error_code ec;
        fs::remove(device_dir() + "/" + f.first, ec);
      } else if (want->second != f.second) {
        write_bytes(device_dir() + "/" + f.first, want->second);
      }
    }
    for (const auto &f : snapshot_)
      if (!now.count(f.first)) write_bytes(device_dir() + "/" + f.first, f.second);
  }
  // The file of the snapshot with one bit of byte `at` changed.
  std::string flipped(const std::string &rel, size_t at) const {
    std::string b = snapshot_.at(rel);
    b[at] = static_cast<char>(b[at] ^ (1u << (at % 8)));
    return b;
  }

  // Every file of the snapshot but the flipped one, those named, and those
  // every command may rewrite ("nonce", "sd_data_base", the anchor), holds
  // its bytes.
  void expect_intact(const std::set<std::string> &except = {}) {
    for (const auto &f : snapshot_) {
      if (f.first == flipped_ || except.count(f.first) || f.first == kData + "nonce" ||
          f.first == kData + "sd_data_base" || f.first == kAnchor)
        continue;
      EXPECT_TRUE(read_bytes(device_dir() + "/" + f.first) == f.second) << f.first << " changed";
    }
  }

  // When the byte is changed: while the TA is down; while it runs, just
  // started; or while it runs after a device state, which has filled what the
  // TA keeps of its files between commands (the TEE key, the root CA, the
  // public AIKs).
  enum class When { down, running, warm };

  // Flips each byte `at` of the file in turn: the device's files as in the
  // snapshot, the one byte changed, then `flow`. Stops at the first byte whose flow fails. The accounted heap
  // must not grow from one flip to the next. Returns the number of flips.
  size_t sweep(const std::string &rel, const std::vector<size_t> &at, const std::function<void(size_t)> &flow,
               When when = When::down) {
    size_t n = 0, heap_first = 0;
    flipped_ = rel;
    for (size_t pos : at) {
      SCOPED_TRACE(rel + " byte " + std::to_string(pos) + " of " + std::to_string(snapshot_.at(rel).size()));
      restore();
      nonce_ = base_nonce_;
      log_.clear();
      if (when != When::down) restart();
      if (when == When::warm) {
        EXPECT_EQ(state(), std::string("sd:") + kFullState);
      }
      write_bytes(device_dir() + "/" + rel, flipped(rel, pos));
      if (when == When::down) restart_logged();
      flow(pos);
      ++n;
      {
        // OpenSSL keeps the texts of its latest errors (a ring of 16) in
        // blocks of the TA's heap from one command to the next.
        host_ta_scope ta;
        ERR_clear_error();
      }
      const size_t live = host_heap_live_bytes();
      if (n == 1) heap_first = live;
      EXPECT_LE(live, heap_first) << "the TA's heap grew";
      if (HasFailure()) {
        ADD_FAILURE() << "logged since the flip:\n" << errors();
        break;
      }
    }
    std::printf("[  flips   ] %s: %zu of %zu bytes%s\n", rel.c_str(), n, snapshot_.at(rel).size(),
                long_form() ? " (long form)" : "");
    RecordProperty("flips", static_cast<int>(n));
    return n;
  }
  size_t sweep(const std::string &rel, size_t stride, const std::function<void(size_t)> &flow,
               When when = When::down, size_t edge = 128) {
    return sweep(rel, positions(snapshot_.at(rel).size(), stride, edge), flow, when);
  }

  // The factory material: every message that needs it is refused cleanly,
  // the TA binaries are still served.
  void sweep_factory_file(const std::string &name, When when = When::down) {
    sweep(kPersist + name, 7, [&](size_t) {
      EXPECT_EQ(state(), "error ERR_COMPOSE_MESSAGE_ERROR");
      EXPECT_TRUE(store_refused());
      EXPECT_TRUE(logged("read file failed"));
      // Provisioning is told by presence alone.
      EXPECT_EQ(key_status(), "{\"key_status\": 1}");
      EXPECT_TRUE(served("app2", img2_));
      expect_intact();
    }, when);
  }
};

TEST_F(FlipSweepTest, TamRootCa) { sweep_factory_file(handler_test::kProdCa); }
TEST_F(FlipSweepTest, TeePrivateKey) { sweep_factory_file("tee_priv_key"); }
TEST_F(FlipSweepTest, TeeCertificate) { sweep_factory_file("tee_crt"); }
// The TEE key and the root CA the TA keeps stand for their files only while
// the files hold the records they came from.
TEST_F(FlipSweepTest, TamRootCaWhileKept) { sweep_factory_file(handler_test::kProdCa, When::warm); }
TEST_F(FlipSweepTest, TeePrivateKeyWhileKept) { sweep_factory_file("tee_priv_key", When::warm); }

// A nonce that does not read back is never accepted; the next device state
// issues a fresh one, with which the TAM goes on.
TEST_F(FlipSweepTest, Nonce) {
  sweep(kData + "nonce", 1, [&](size_t) {
    EXPECT_TRUE(store_refused());
    EXPECT_EQ(update_sd(base_nonce_), "error ERR_NONCE_MISMATCH");
    EXPECT_TRUE(logged("load last nonce fail"));
    EXPECT_EQ(state(), std::string("sd:") + kFullState);
    EXPECT_NE(nonce_, base_nonce_);
    EXPECT_EQ(update_sd(nonce_), "pass");
    expect_intact();
  });
}

// A database that does not load is kept aside byte for byte and the device
// goes on from an empty one, which it then saves and loads again.
TEST_F(FlipSweepTest, Database) {
  const std::string rel = kData + "sd_data_base";
  sweep(rel, 3, [&](size_t pos) {
    EXPECT_TRUE(store_refused());
    EXPECT_TRUE(logged("sd_data_base not loaded completely: its bytes are kept in sd_data_base.unloaded"));
    EXPECT_TRUE(read_bytes(device_dir() + "/" + kData + "sd_data_base.unloaded") == flipped(rel, pos));
    EXPECT_EQ(state(), "sd:|");
    EXPECT_EQ(fetch("app2"), "<refused>");
    EXPECT_TRUE(logged("get file size is 0"));
    expect_intact();
    log_.clear();
    restart_logged();
    EXPECT_FALSE(logged("sd_data_base")) << log_;
    EXPECT_EQ(state(), "sd:|");
  });
}

// An SP whose AIK does not read back: the AIK list ends before it, a TA for
// it is refused, the other SP's TAs still install.
TEST_F(FlipSweepTest, AikFile) {
  sweep(kData + "sp1", 11, [&](size_t) {
    EXPECT_EQ(state(), "sd:sd1/sp1:app1=1;sd2/sp2:app2=1|");
    EXPECT_TRUE(store_refused());
    EXPECT_EQ(install("app4", "sd2", "sp2", img4_, aik2_.get()), "pass");
    EXPECT_EQ(install("app3", "sd1", "sp1", img3_, aik1_.get()), "fail ERR_TA_INVALID");
    EXPECT_TRUE(logged("get jwek form aik fail"));
    EXPECT_EQ(fetch("app3"), "<refused>");
    EXPECT_TRUE(served("app1", img1_));
    expect_intact();
  });
}

// The public AIK the TA keeps was derived from the file before it changed:
// the AIK list still names both SPs, but no image for the SP is decrypted.
TEST_F(FlipSweepTest, AikFileWhileKept) {
  sweep(
      kData + "sp1", 11,
      [&](size_t) {
        EXPECT_EQ(state(), std::string("sd:") + kFullState);
        EXPECT_EQ(install("app4", "sd2", "sp2", img4_, aik2_.get()), "pass");
        EXPECT_EQ(install("app3", "sd1", "sp1", img3_, aik1_.get()), "fail ERR_TA_INVALID");
        EXPECT_TRUE(store_refused());
        EXPECT_TRUE(logged("get jwek form aik fail"));
        EXPECT_EQ(fetch("app3"), "<refused>");
        expect_intact();
      },
      When::warm);
}

// An SP certificate that does not read back verifies no image; the other
// SD's certificate still does.
TEST_F(FlipSweepTest, SpCertificate) {
  spcert_record *cert = dm_get_spcert("sd1", "sp1", kTamId);
  ASSERT_NE(cert, nullptr);
  const std::string rel = kData + cert->name;
  sweep(rel, 7, [&](size_t) {
    EXPECT_EQ(install("app3", "sd1", "sp1", img3_, aik1_.get()), "fail ERR_TA_INVALID");
    EXPECT_TRUE(store_refused());
    EXPECT_TRUE(logged("verify ta bin fail"));
    EXPECT_EQ(fetch("app3"), "<refused>");
    EXPECT_EQ(install("app4", "sd2", "sp2", img4_, aik2_.get()), "pass");
    EXPECT_TRUE(served("app4", img4_));
    expect_intact();
  });
}

// A TA binary that does not read back is refused by commands 1 and 2; the
// other TA is served as installed.
TEST_F(FlipSweepTest, TaBinary) {
  sweep(
      kData + "app1", 509,
      [&](size_t) {
        EXPECT_EQ(fetch("app1", 1), "<refused>");
        EXPECT_TRUE(store_refused());
        EXPECT_TRUE(logged("fts_read failed"));
        EXPECT_EQ(fetch("app1", 2), "<refused>");
        EXPECT_TRUE(served("app2", img2_));
        expect_intact();
      },
      When::down, 256);
}

// Key insert after a prepare whose factory identifier does not read back:
// refused before anything is stored; the session key stays for a new try.
TEST_F(FlipSweepTest, FactoryIdentifier) {
  sweep(kData + "fid", 1, [&](size_t) {
    EXPECT_EQ(insert_keys(), "error ERR_GENERAL_ERROR");
    EXPECT_TRUE(store_refused());
    EXPECT_TRUE(logged("get fid fail"));
    expect_intact();
    EXPECT_EQ(state(), std::string("sd:") + kFullState);
  });
}

// Key insert whose session key does not read back: a receipt saying "fail",
// nothing stored, the session key gone.
TEST_F(FlipSweepTest, SessionKey) {
  sweep(kData + "tee_session_key", 5, [&](size_t) {
    EXPECT_EQ(insert_keys(), "receipt fail");
    EXPECT_TRUE(store_refused());
    EXPECT_TRUE(logged("get jwk of seesion "));
    EXPECT_FALSE(fs::exists(device_dir() + "/" + kData + "tee_session_key"));
    expect_intact();
    EXPECT_EQ(state(), std::string("sd:") + kFullState);
  });
}

// Key insert whose project does not read back: the keys are stored as the
// insert asks, but no receipt can be signed, which the answer says.
TEST_F(FlipSweepTest, Project) {
  sweep(kData + "project", 1, [&](size_t) {
    EXPECT_EQ(insert_keys(), "error ERR_COMPOSE_MESSAGE_ERROR");
    EXPECT_TRUE(store_refused());
    EXPECT_TRUE(logged("get project string fail"));
    uint8_t *crt = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(km_load_tee_crt(&crt, &len), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(crt)), more().new_tee.pem);
    tz_free(crt);
    expect_intact({kPersist + handler_test::kProdCa, kPersist + "tee_priv_key",
                   kPersist + "tee_crt"});
  });
}

// A time base that does not read back gives no trusted time; a calibration
// makes a new one.
TEST_F(FlipSweepTest, TimeBase) {
  sweep(kData + "basetime", 1, [&](size_t) {
    {
      host_ta_scope ta;
      EXPECT_EQ(tm_get_time(), 0);
    }
    log_ += new_log_joined();
    EXPECT_TRUE(store_refused());
    EXPECT_TRUE(logged("fts read file  basetime failed"));
    EXPECT_EQ(run(R"({"CalibrateSafetyTimeRequest": {"year": 2026, "month": 11, "day": 24, "hour": 9,)"
                  R"( "minute": 30, "second": 0}})").status, 0);
    {
      host_ta_scope ta;
      EXPECT_GT(tm_get_time(), 0);
    }
    expect_intact();
  });
}

// A damaged anchor found at start-up is made again from the files: the
// database stays, the nonce is replaced, and the TAM goes on after a device
// state.
TEST_F(FlipSweepTest, AnchorAtStartUp) {
  sweep(kAnchor, 1, [&](size_t) {
    EXPECT_TRUE(logged("anchor is damaged, it is made again from the files as they are"));
    EXPECT_EQ(update_sd(base_nonce_), "error ERR_NONCE_MISMATCH");
    EXPECT_EQ(state(), std::string("sd:") + kFullState);
    EXPECT_EQ(update_sd(nonce_), "pass");
    EXPECT_GT(anc_counter(), 0u);
    expect_intact();
  });
}

// A damaged anchor found while the TA runs is made again from the files it
// holds, the nonce it issued last among them.
TEST_F(FlipSweepTest, AnchorWhileRunning) {
  sweep(
      kAnchor, 1,
      [&](size_t) {
        EXPECT_EQ(update_sd(base_nonce_), "pass");
        EXPECT_TRUE(logged("anchor is damaged, it is made again from the files as they are"));
        EXPECT_EQ(state(), std::string("sd:") + kFullState);
        expect_intact();
        log_.clear();
        restart_logged();
        EXPECT_FALSE(logged("anchor")) << log_;
        EXPECT_EQ(update_sd(nonce_), "pass");
      },
      When::running);
}

}  // namespace
