// "TestRequest" where the TA's inside shows what the answer cannot: which test
// a testcase ran (made visible by a failing allocation), and the database
// test leaving the live database alone in memory and in every live file,
// also when an allocation or a write fails in the middle of it, after which
// every later run of it fails.
//
// The assertion counters live for the whole process and are never reset: the
// tests that make an assertion fail come last (CTest runs every test in a
// process of its own anyway).
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdlib>
#include <map>
#include <string>

#include "../store/store_test_util.h"
#include "handler_test_util.h"
#include "handlers/handlers.h"
#include "handlers/self_test.h"
#include "host/faults.h"
#include "platform/fts.h"
#include "store/db.h"

namespace {

using handler_test::HandlerTest;

std::string test_request(const std::string &testcase) {
  return R"({"TestRequest": {"testcase": ")" + testcase + R"("}})";
}

std::string test_response(const char *status, const std::string &testcase) {
  return std::string(R"({"TestResponse": {"ver": "1.0", "status": ")") + status +
         R"(", "testcase": ")" + testcase + R"("}})";
}

class SelfTestTest : public HandlerTest {
 protected:
  std::string data_root() const { return fs_path(FTS_DATA_ROOT); }

  // Every live file of the data root with its bytes (the self-test's own
  // files, "." name ".fts-test", left out).
  std::map<std::string, std::string> live_files() const {
    std::map<std::string, std::string> out;
    DIR *d = opendir(data_root().c_str());
    if (!d) return out;
    while (dirent *e = readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      if (n.size() > 9 && n[0] == '.' && n.compare(n.size() - 9, 9, ".fts-test") == 0) continue;
      out[n] = read_file(data_root() + "/" + n);
    }
    closedir(d);
    return out;
  }

  // A live database whose names are the fixture's own: a TAM with SP
  // "spid_00" (and its AIK file), SD "sd_000" and TA "taid_0" with its
  // binary, saved to "sd_data_base".
  void make_live_database() {
    static const uint8_t kImage[] = "live TA image";
    static const uint8_t kData[] = "live personal data";
    static const uint8_t kAik[] = "live AIK";
    ASSERT_EQ(dm_creatSD("sd_000", "spid_00", "tam.live"), 0);
    ASSERT_EQ(dm_creatSD("sd_live", "spid_00", "tam.live"), 0);
    ASSERT_EQ(dm_add_pri_aik(kAik, sizeof kAik, "spid_00", "tam.live"), 0);
    ASSERT_EQ(dm_install_ta(kImage, sizeof kImage, "taid_0", 3, "sd_000", "spid_00", "tam.live"), 0);
    ASSERT_EQ(dm_install_ta_personal_data(kData, sizeof kData, "taid_0", 3, "sd_000", "spid_00", "tam.live"), 0);
    ASSERT_EQ(dm_install_ta(kImage, sizeof kImage, "ta_0000", 1, "sd_live", "spid_00", "tam.live"), 0);
    ASSERT_EQ(dm_update_data_base(), 0);
  }
};

TEST_F(SelfTestTest, EveryTestPassesOnAFreshDeviceAndAnswersInTheMembersOrder) {
  for (const char *name : {"jose_test", "mbedtls test", "fts_test", "heap test ", "time_unit_test",
                           "dm_sd_unit_test", "reset", "all", "all of them", "heap test", "mbedtls",
                           "", "time"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(send(test_request(name)).response, test_response("pass", name));
  }
  // With a heap region the buffer heap's own test runs, and passes.
  EXPECT_EQ(send(test_request("heap"), 0, 0, 1 << 20).response, test_response("pass", "heap"));
  EXPECT_EQ(test_error_count(), 0u);
  EXPECT_GT(test_assert_count(), 60u);
}

long g_json_fail_at = 0;  // countdown to the failing JSON allocation; 0 off
void *json_malloc_failing(size_t n) {
  if (g_json_fail_at > 0 && --g_json_fail_at == 0) return nullptr;
  return std::malloc(n);
}

TEST_F(SelfTestTest, ATestcaseRunsTheFirstTestItsNameBeginsWith) {
  // The first JSON or platform allocation of whichever test runs fails: its
  // own lines tell which test it was.
  struct Case {
    const char *testcase, *line;
    bool json;
  } cases[] = {
      {"", "base64 api test fail", true},
      {"jose", "base64 api test fail", true},
      {"fts", "open fts test fail", false},
      {"fts_test", "open fts test fail", false},
  };
  json_malloc_t old_malloc;
  json_free_t old_free;
  json_get_alloc_funcs(&old_malloc, &old_free);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.testcase);
    tz_clear_log_cache();
    json_t *req = json_pack("{s:s}", "testcase", c.testcase);
    if (c.json) {
      json_set_alloc_funcs(json_malloc_failing, old_free);
      g_json_fail_at = 1;
    } else {
      host_fault_alloc_fail_at(1);
    }
    test_handle_message(req, &buf_);
    host_faults_reset();
    g_json_fail_at = 0;
    json_set_alloc_funcs(old_malloc, old_free);
    json_decref(req);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(mem_.data())), test_response("fail", c.testcase));
    EXPECT_TRUE(otrp_test::logged(c.line)) << otrp_test::log_cache();
  }
}

TEST_F(SelfTestTest, TheDatabaseTestLeavesTheLiveDatabaseAsItWas) {
  make_live_database();
  const std::string tree = store_test::tree();
  const auto files = live_files();
  ASSERT_EQ(files.count("taid_0"), 1u);
  ASSERT_EQ(files.count("spid_00"), 1u);
  EXPECT_EQ(dm_test(), 0);
  EXPECT_EQ(store_test::tree(), tree);
  EXPECT_EQ(live_files(), files);
  EXPECT_EQ(dm_is_ta_exist("taid_0", "sd_000", "spid_00", "tam.live"), 1);
  EXPECT_EQ(dm_data_base_save_held(), 0);
}

TEST_F(SelfTestTest, AFailedDatabaseAssertionFailsEveryLaterRun) {
  ASSERT_EQ(send(test_request("dm_sd_unit_test")).response, test_response("pass", "dm_sd_unit_test"));
  // The self-test's binary of "taid_0" cannot be written: its name is a directory.
  ASSERT_EQ(mkdir((data_root() + "/.taid_0.fts-test").c_str(), 0700), 0);
  tz_clear_log_cache();
  EXPECT_EQ(send(test_request("dm_sd_unit_test")).response, test_response("fail", "dm_sd_unit_test"));
  EXPECT_TRUE(otrp_test::logged("[ERR]test_assert:"));
  EXPECT_TRUE(otrp_test::logged(">>>>>>>>>>errror<<<<<<<<<<<  line: "));
  ASSERT_EQ(rmdir((data_root() + "/.taid_0.fts-test").c_str()), 0);
  const uint32_t failed = test_error_count();
  EXPECT_GT(failed, 0u);
  EXPECT_EQ(send(test_request("dm_sd_unit_test")).response, test_response("fail", "dm_sd_unit_test"));
  EXPECT_EQ(send(test_request("all")).response, test_response("fail", "all"));
  EXPECT_EQ(test_error_count(), failed) << "the second run passed every assertion of its own";
  EXPECT_EQ(send(test_request("time")).response, test_response("pass", "time"));
}

TEST_F(SelfTestTest, InterruptedDatabaseTestsLeaveTheLiveDatabaseAsItWas) {
  make_live_database();
  const std::string tree = store_test::tree();
  const auto files = live_files();
  // Each allocation in turn fails, then each write after a budget of bytes.
  for (long nth = 1; nth <= 400; nth += 7) {
    SCOPED_TRACE("allocation " + std::to_string(nth));
    host_fault_alloc_fail_at(nth);
    dm_test();
    host_faults_reset();
    ASSERT_EQ(store_test::tree(), tree);
    ASSERT_EQ(live_files(), files);
  }
  for (long budget = 0; budget <= 4000; budget += 211) {
    SCOPED_TRACE("write budget " + std::to_string(budget));
    host_fault_write_budget(budget);
    dm_test();
    host_faults_reset();
    ASSERT_EQ(store_test::tree(), tree);
    ASSERT_EQ(live_files(), files);
  }
  EXPECT_GT(test_error_count(), 0u) << "the faults made assertions fail";
  EXPECT_EQ(dm_data_base_save_held(), 0);
  EXPECT_EQ(dm_update_data_base(), 0);
}

}  // namespace
