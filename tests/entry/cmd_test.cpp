// The command entry point through the runtime: records, the command buffer,
// the 2 MiB rule, heap installation and restoring, dumps, commands 0 to 3,
// unknown ids, the failures of the shared-buffer calls, and the answer when
// the database cannot be saved after a command.
#include <gtest/gtest.h>

#include <jansson.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "entry/cmd.h"
#include "entry_support.h"
#include "host/faults.h"
#include "host/heap.h"
#include "host/shared_buffer.h"
#include "platform/raii.h"
#include "platform/tz_mem.h"
#include "qsee/qsee_heap.h"
#include "qsee/qsee_shared_buffer.h"
#include "store/db.h"

namespace {
// 2 * 1024 * 1024 bytes. It is the smallest data area a command gets here, and so also the offset
// of the heap region whenever a test sends a length of 2 MiB or less.
constexpr uint32_t k2M = 2097152;

// A response record of twelve 0xEE bytes. A 32-bit field that the handler leaves alone then reads
// back as 0xEEEEEEEE, which tells "not written" apart from a written 0 or -1.
std::array<uint8_t, 12> pattern_record() {
  std::array<uint8_t, 12> r;
  r.fill(0xEE);
  return r;
}

// Checks the half-open range [from, to). The index is not bounds-checked, so `to` must not exceed
// b.size().
bool all_zero(const std::vector<uint8_t> &b, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i)
    if (b[i] != 0) return false;
  return true;
}

class Cmd : public EntryTest {};

TEST_F(Cmd, ManifestValues) {
  EXPECT_STREQ(TA_APP_NAME, "quorlan");
  EXPECT_STREQ(ta_version, "1.0");
  EXPECT_STREQ(ta_description, "None");
  EXPECT_EQ(ta_acceptBufSize, 4096u);
  EXPECT_EQ(ta_stackSize, 65536u);
  EXPECT_EQ(ta_heapSize, 4194304u);
  EXPECT_EQ(ta_cryptoSelfTest, 0u);
  EXPECT_EQ(ta_multiSession, 1u);
  EXPECT_EQ(ta_filesNoPersist, 0u);
  EXPECT_EQ(TA_MAX_STORAGE_FILES, 60u);
  EXPECT_EQ(ta_minExecTimeout, 800u);
  EXPECT_EQ(ta_minWaitTimeout, 50u);
  EXPECT_EQ(TA_CUSTOM_PROPERTIES_NUM, 0u);
  EXPECT_STREQ(TA_METADATA, "B=true;m=x;n=quorlan;p=8:c47728cf3e4081,61,84:1001,b4,10a:9024,157:db104e,45726f6c");
  EXPECT_EQ(host_heap_limit(), 4194304u) << "the runtime applies ta_heapSize";
}

TEST_F(Cmd, RegisteredLengthFollowsTheTwoMebibyteRule) {
  struct Case { uint32_t length, heap, registered; };
  // The registered length is max(length, 2 MiB) + heap. Length 0 with heap 4096 gives 2097152 +
  // 4096 = 2101248, and 4194304 with heap 65536 gives 4259840. The rows one byte below, at and one
  // byte above 2 MiB pin the point where the requested length takes over.
  const Case cases[] = {
      {0, 0, k2M},          {1, 0, k2M},           {k2M - 1, 0, k2M},  {k2M, 0, k2M},
      {k2M + 1, 0, k2M + 1}, {4194304, 0, 4194304}, {0, 4096, k2M + 4096},
      {4194304, 65536, 4194304 + 65536},
  };
  for (const Case &c : cases) {
    // Command 3 leaves the buffer alone, so only the handling of the region varies between the
    // rows.
    host_result r = send("", 3, c.length, c.heap);
    EXPECT_EQ(host_shared_buffer_last_register_len(), c.registered) << c.length << "+" << c.heap;
    // The data area leaves out the heap bytes, which lie behind it in the same registered region.
    EXPECT_EQ(r.data_area, c.length > k2M ? c.length : k2M);
    EXPECT_EQ(host_shared_buffer_count(), 0u) << "handed back after the command";
  }
}

TEST_F(Cmd, NullBufferAddress) {
  host_command c;
  c.request = "{}";
  c.null_buffer = true;
  c.rsp_init = pattern_record();
  // Taken before the command, so that an equal count afterwards shows that no registration was
  // even attempted, not just that none was left over.
  unsigned long calls = host_shared_buffer_register_calls();
  host_result r = deliver(c);
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.length, 0xEEEEEEEEu) << "response length untouched";
  EXPECT_EQ(r.rsp_record[0], 0xEE);
  EXPECT_EQ(host_shared_buffer_register_calls(), calls);
  EXPECT_TRUE(logged_since_mark("[ERR]tz_app_cmd_handler:"));
  EXPECT_TRUE(logged_since_mark(" invalid parameters"));
  EXPECT_FALSE(logged_since_mark("recevice:"));
  EXPECT_EQ(std::string(reinterpret_cast<char *>(r.buffer.data())), "{}") << "buffer untouched";
}

TEST_F(Cmd, ShortRecordsAreNotReadOrWrittenBeyondTheirEnds) {
  struct Case { uint32_t req_len, rsp_len; bool status_written; };
  // The request record needs 24 bytes and the response record 12; 23 and 11 are each one short.
  // With room for a response, a short request record is still answered with status -1. With a
  // short response record there is nowhere to put a status, so nothing is written at all.
  const Case cases[] = {{23, 12, true}, {0, 12, true}, {24, 11, false}, {24, 0, false}, {3, 4, false}};
  for (const Case &c : cases) {
    host_command cmd;
    cmd.request = "{}";
    cmd.req_record_len = c.req_len;
    cmd.rsp_record_len = c.rsp_len;
    cmd.rsp_init = pattern_record();
    mark_log();
    host_result r = deliver(cmd);
    if (c.status_written) {
      EXPECT_EQ(r.status, -1) << c.req_len << "/" << c.rsp_len;
    } else {
      // Compares all twelve bytes, so a partial write into a record that is too short is caught as
      // well.
      EXPECT_EQ(r.rsp_record, pattern_record()) << c.req_len << "/" << c.rsp_len;
    }
    EXPECT_EQ(r.length, 0xEEEEEEEEu);
    EXPECT_TRUE(logged_since_mark(" invalid parameters"));
    EXPECT_FALSE(logged_since_mark("recevice:"));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(r.buffer.data())), "{}");
  }
}

TEST_F(Cmd, RequestsThatAreNotJsonObjects) {
  // Longer than the 1024 bytes that a refusal clears, so 3000 - 1024 = 1976 characters must
  // survive behind the cleared part.
  std::string long_bad(3000, 'x');
  // The list mixes text that is no JSON at all, JSON values that are not objects, an object cut
  // short, an empty request and an object with a second one behind it. All of them take the same
  // refusal path.
  const std::string cases[] = {"[1]", "hello", "{\"a\":", "", "\"text\"", "17", "{} {}", long_bad};
  for (const std::string &req : cases) {
    mark_log();
    host_result r = send(req);
    EXPECT_EQ(r.status, -1) << req.substr(0, 20);
    EXPECT_EQ(r.length, 0u);
    EXPECT_TRUE(all_zero(r.buffer, 0, 1024)) << req.substr(0, 20);
    if (req.size() > 1024) {
      EXPECT_EQ(std::string(reinterpret_cast<char *>(r.buffer.data()) + 1024), req.substr(1024))
          << "only the first 1024 bytes are cleared";
    }
    EXPECT_TRUE(logged_since_mark("[ERR]handle_message:"));
    EXPECT_TRUE(logged_since_mark(" request is not json format!!!"));
  }
}

TEST_F(Cmd, RequestWithoutNulInTheDataAreaIsRefused) {
  host_command c;
  c.request = "{\"GetTAVersonRequest\": {}}";
  // The area behind the request is filled with spaces, as the check of byte 1024 shows. JSON
  // allows trailing spaces, so the refusal has to come from the missing NUL and not from the text
  // itself.
  c.terminate = false;  // the whole data area is text
  host_result r = deliver(c);
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.length, 0u);
  EXPECT_TRUE(all_zero(r.buffer, 0, 1024));
  EXPECT_EQ(r.buffer[1024], ' ');
  EXPECT_TRUE(logged_since_mark(" request is not json format!!!"));
  // The dump stops at the end of the data area: 2 MiB in pieces of 64.
  EXPECT_TRUE(logged_since_mark(" recevice:: 2097152"));
}

TEST_F(Cmd, EmptyObjectIsAnUnrecognisedMessage) {
  // Empties the cache so that the "err-log" member examined below is built from what this command
  // logs.
  tz_clear_log_cache();
  host_result r = send("{}");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.length, r.response.size());
  // The length in the record counts the text without its terminating NUL.
  EXPECT_EQ(r.length, std::strlen(reinterpret_cast<char *>(r.buffer.data())));
  const std::string tail =
      "\", \"status\": {\"error-code\": \"ERROR_UNKNOW_REQUEST\", \"error-message\": "
      "\"ERROR_UNKNOW_REQUEST\", \"result\": \"fail\"}}";
  // rfind with position 0 matches only at the start, so this is a prefix test. Together with the
  // tail below it fixes the whole response except for the log text in between.
  ASSERT_EQ(r.response.rfind("{\"err-log\": \"", 0), 0u) << r.response;
  ASSERT_GT(r.response.size(), tail.size());
  EXPECT_EQ(r.response.substr(r.response.size() - tail.size()), tail);
  json_error_t e;
  json_t *j = json_loads(r.response.c_str(), 0, &e);
  ASSERT_NE(j, nullptr);
  // The string belongs to the parsed document, so it is copied before json_decref frees it.
  std::string err_log = json_string_value(json_object_get(j, "err-log"));
  json_decref(j);
  EXPECT_NE(err_log.find("[ERR]OTrP_handle_message:"), std::string::npos) << err_log;
  // The newline belongs to the cached copy of the line; the log line itself, checked at the end of
  // the test, is matched without it.
  const std::string line_end = " Unrecognized message key: NULL \n";
  ASSERT_GE(err_log.size(), line_end.size());
  EXPECT_EQ(err_log.substr(err_log.size() - line_end.size()), line_end);
  EXPECT_TRUE(logged_since_mark(" Unrecognized message key: NULL "));
}

TEST_F(Cmd, OnlyTheFirstMemberIsHandled) {
  // The dispatcher tests list UpdateSDRequest among the unrecognised names, so the first member
  // decides the answer. The second must leave no trace in the log, even though the first one
  // failed.
  host_result r = send("{\"UpdateSDRequest\": {}, \"GetTAVersonRequest\": {}}");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.response.find("ERROR_UNKNOW_REQUEST"), std::string::npos) << r.response;
  EXPECT_TRUE(logged_joined_since_mark("Unrecognized message key: UpdateSDRequest "));
  EXPECT_FALSE(logged_joined_since_mark("GetTAVersonRequest "));
}

TEST_F(Cmd, CommandThreeDoesNothing) {
  // The text is a well-formed message, so an attempt to handle it would replace it in the buffer.
  // Finding it unchanged shows that command 3 does not parse the request.
  const std::string req = "{\"CreateSDRequest\": {}}";
  host_result r = send(req, 3);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.length, 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(r.buffer.data())), req);
  EXPECT_FALSE(logged_since_mark("Unknown cmd"));
  EXPECT_FALSE(logged_since_mark("not json"));
}

TEST_F(Cmd, DatabaseIsSavedAfterEveryCommandThatRan) {
  const std::string db = fs_path("/data/vendor/otrp/sd_data_base");
  struct Case { uint32_t id; const char *request; bool null_buffer; int shared_fault; bool saved; };
  // What decides is whether the command ran, not whether it succeeded: refused JSON, the unknown
  // id 7 and a failing command 1 still lead to a save. A null buffer or a failed registration (-3)
  // stops the handler before the command, and then no file appears.
  const Case cases[] = {
      {3, "", false, 0, true},          {0, "{}", false, 0, true},      {0, "[1]", false, 0, true},
      {7, "", false, 0, true},          {1, "nothing", false, 0, true}, {0, "{}", true, 0, false},
      {0, "{}", false, -3, false},
  };
  for (const Case &c : cases) {
    // With the file gone before each row, any content found afterwards was written by that one
    // command. read_file gives "" for the missing file, so "saved" means at least one byte.
    std::remove(db.c_str());
    ASSERT_EQ(read_file(db), "");
    host_command cmd;
    cmd.id = c.id;
    cmd.request = c.request;
    cmd.null_buffer = c.null_buffer;
    host_fault_shared_buf(c.shared_fault, 0, 0, 0);
    deliver(cmd);
    host_faults_reset();
    EXPECT_EQ(!read_file(db).empty(), c.saved) << c.id << " " << c.request << " " << c.null_buffer;
  }
}

TEST_F(Cmd, UnknownCommandIds) {
  // 4 is the first id after the known 0 to 3. The two largest values would be negative as signed
  // integers, so they would slip below a signed upper-bound check.
  for (uint32_t id : {7u, 4u, 0xFFFFFFFFu, 0x80000000u}) {
    mark_log();
    host_result r = send("{}", id);
    // An unknown id is reported in the log alone; the record carries status 0 and length 0, and
    // the request text stays in the buffer.
    EXPECT_EQ(r.status, 0) << id;
    EXPECT_EQ(r.length, 0u) << id;
    EXPECT_TRUE(logged_since_mark("[ERR]tz_app_cmd_handler:")) << id;
    EXPECT_TRUE(logged_since_mark(" Unknown cmd")) << id;
    EXPECT_EQ(std::string(reinterpret_cast<char *>(r.buffer.data())), "{}");
  }
}

TEST_F(Cmd, TaBinaryRequestForAnUnknownTa) {
  for (uint32_t id : {1u, 2u}) {
    host_result r = send("no-such-ta", id);
    EXPECT_EQ(r.status, -1) << id;
    EXPECT_EQ(r.length, 0u) << id;
    // Commands 1 and 2 leave the request text standing when they fail, unlike command 0, which
    // clears the first 1024 bytes when it refuses a request.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(r.buffer.data())), "no-such-ta");
  }
}

TEST_F(Cmd, RequestAndResponseAreDumpedInPiecesOf64) {
  struct Case { size_t len; std::vector<size_t> pieces; };
  // An empty text still logs one empty piece, an exact 64 does not add an empty second one, and
  // 130 splits into 64 + 64 + 2.
  const Case cases[] = {{0, {0}}, {63, {63}}, {64, {64}}, {130, {64, 64, 2}}};
  for (const Case &c : cases) {
    std::string text;
    // 26 does not divide 64, so each piece starts with another letter: offset 64 gives 'M' (64 %
    // 26 = 12) and offset 128 gives 'Y' (128 % 26 = 24). A repeated or swapped piece would
    // therefore not match.
    for (size_t i = 0; i < c.len; ++i) text += static_cast<char>('A' + i % 26);
    mark_log();
    send(text, 3);  // command 3 leaves the text, so the response dump repeats it
    std::vector<std::string> lines = new_log_lines();
    std::vector<std::string> want;
    for (const char *title : {" recevice:: ", " rsp:: "}) {
      // Each dump is a title line with the total length, followed by one line per piece. `want`
      // holds both dumps in a row, each 1 + pieces.size() lines long: for 130 bytes that is 4
      // lines for the request and 4 for the response.
      want.push_back(title + std::to_string(c.len));
      size_t off = 0;
      for (size_t n : c.pieces) {
        want.push_back(" " + text.substr(off, n));
        off += n;
      }
    }
    // Other services may log around the dumps; the dumps are contiguous.
    auto it = std::search(lines.begin(), lines.end(), want.begin(), want.begin() + 1 + c.pieces.size());
    ASSERT_NE(it, lines.end()) << c.len;
    EXPECT_TRUE(std::equal(want.begin(), want.begin() + 1 + c.pieces.size(), it));
    auto it2 = std::search(lines.begin(), lines.end(), want.begin() + 1 + c.pieces.size(), want.end());
    EXPECT_NE(it2, lines.end()) << c.len;
  }
}

TEST_F(Cmd, HeapRegionIsInstalledAndRestartedPerCommand) {
  // The heap stays installed after the command and lies inside r1.buffer, so r1 has to outlive
  // every block taken from it below.
  host_result r1 = send("", 3, 0, 1048576);
  EXPECT_EQ(mem_get_alloc_mode(), 1);
  // Length 0 gives a 2 MiB data area, and the heap region follows directly behind it. The first
  // block handed out begins 32 bytes into that region.
  uint8_t *region1 = r1.buffer.data() + k2M;
  void *p = mem_malloc(16);
  EXPECT_EQ(p, region1 + 32) << "an empty heap at the start of the region";
  mem_free(p);
  // Getting the first address again shows that the freed block was reused. Both new blocks are
  // left allocated, so the next heap command meets a heap in use and still has to start an empty
  // one in its own region.
  void *q = mem_malloc(16);
  void *q2 = mem_malloc(16);
  (void)q2;
  EXPECT_EQ(q, region1 + 32);

  host_result r2 = send("", 3, 0, 4096);
  uint8_t *region2 = r2.buffer.data() + k2M;
  p = mem_malloc(16);
  EXPECT_EQ(p, region2 + 32) << "the next heap command starts an empty heap";
}

TEST_F(Cmd, CommandWithoutHeapRestoresThePlatformAllocator) {
  host_result r1 = send("", 3, 0, 1048576);
  ASSERT_EQ(mem_get_alloc_mode(), 1);
  host_result r2 = send("{}", 0, 0, 0);
  EXPECT_EQ(r2.status, 0);
  EXPECT_EQ(mem_get_alloc_mode(), 0);
  uint8_t *region1 = r1.buffer.data() + k2M;
  size_t live = host_heap_live_bytes();
  // The braced list is evaluated before the loop body runs, so both blocks are live at once and
  // come from two different entry points of the allocator.
  for (void *p : {mem_malloc(24), mem_calloc(3, 8)}) {
    ASSERT_NE(p, nullptr);
    EXPECT_FALSE(p >= region1 && p < region1 + 1048576) << "not from the old region";
    mem_free(p);
  }
  void *p = mem_malloc(24);
  EXPECT_EQ(host_heap_live_bytes(), live + 24 + TZ_BLOCK_OVERHEAD) << "from the platform heap";
  // Both blocks now count: 24 + 48 = 72 payload bytes and two overheads. The old block is not
  // released by the resize, which is why p and p2 are each freed below before the total returns to
  // its starting value.
  void *p2 = mem_realloc(p, 48);
  EXPECT_EQ(host_heap_live_bytes(), live + 72 + 2 * TZ_BLOCK_OVERHEAD) << "tz_realloc keeps the old block";
  mem_free(p2);
  mem_free(p);
  EXPECT_EQ(host_heap_live_bytes(), live);
}

TEST_F(Cmd, SharedBufferFailures) {
  struct Case {
    int reg, sread, nsread, dereg;
    const char *log;
    bool ran;          // the command ran and the record was written
    size_t registered; // regions left registered afterwards
  };
  // The first two faults strike before the command, so the request text is left as it was. The
  // last two strike after it, so the answer is already in place, but one region stays registered.
  const Case cases[] = {
      {-5, 0, 0, 0, "[ERR]prepare_tee_share_men:%d register shared buffer error: -5", false, 0},
      {0, -6, 0, 0, "[ERR]prepare_tee_share_men:%d prepare shared buf for secure read error: -6", false, 0},
      {0, 0, -7, 0, "[ERR]prepare_ree_share_men:%d prepare for non secure read failed, ret = -7", true, 1},
      {0, 0, 0, -8, "[ERR]prepare_ree_share_men:%d dereqister share mem failed, ret = -8", true, 1},
  };
  for (const Case &c : cases) {
    // The later rows leave a region registered; without this reset it would be counted again in
    // the next row.
    host_shared_buffer_reset();
    host_fault_shared_buf(c.reg, c.sread, c.nsread, c.dereg);
    host_command cmd;
    cmd.request = "{}";
    cmd.rsp_init = pattern_record();
    mark_log();
    host_result r = deliver(cmd);
    host_faults_reset();
    std::string log = c.log;
    // The "%d" stands for a number that varies, so the expected text is split around it: for the
    // first row "[ERR]prepare_tee_share_men:" and " register shared buffer error: -5" are looked
    // for separately.
    std::string before = log.substr(0, log.find("%d")), after = log.substr(log.find("%d") + 2);
    after = after.substr(after.find(' '));
    EXPECT_TRUE(logged_since_mark(before)) << c.log;
    EXPECT_TRUE(logged_joined_since_mark(after)) << c.log;
    // The record was preset to 0xEE, so this 0 was really written, even in the rows where the
    // command did not run. There only the untouched length shows the difference.
    EXPECT_EQ(r.status, 0) << c.log;
    if (c.ran) {
      EXPECT_EQ(r.length, r.response.size());
      EXPECT_NE(r.response.find("ERROR_UNKNOW_REQUEST"), std::string::npos);
      EXPECT_TRUE(logged_since_mark(" rsp:: "));
    } else {
      EXPECT_EQ(r.length, 0xEEEEEEEEu) << "response length not written";
      EXPECT_FALSE(logged_since_mark("recevice:"));
      EXPECT_EQ(std::string(reinterpret_cast<char *>(r.buffer.data())), "{}");
    }
    EXPECT_EQ(host_shared_buffer_count(), c.registered) << c.log;
  }
  host_shared_buffer_reset();
}

TEST_F(Cmd, RuntimeRefusesARegionBeyondThe32BitLength) {
  host_command cmd;
  cmd.request = "{}";
  // 0xFFFFFFFF - 0x200000 + 1 = 0xFFE00000. Adding the 2 MiB data area gives exactly 2^32, the
  // smallest total that no longer fits in 32 bits and would wrap to 0.
  cmd.heap = 0xFFFFFFFFu - k2M + 1;
  host_result r;
  std::string error;
  // Called directly because deliver() expects success. The refusal must come with an error text
  // and leave no buffer in the result.
  EXPECT_EQ(host_runtime_deliver(cmd, &r, &error), -1);
  EXPECT_NE(error.find("32-bit"), std::string::npos) << error;
  EXPECT_TRUE(r.buffer.empty());
}

TEST_F(Cmd, HeapLengthThatWrapsTheRegisteredLengthIsRefused) {
  // Sent by hand: the runtime would have to provide the region.
  std::vector<uint8_t> area(k2M, 0);
  uint8_t req[24] = {0};
  uint64_t addr = reinterpret_cast<uintptr_t>(area.data());
  // In the 24-byte request record the buffer address takes bytes 8 to 15 and the heap length bytes
  // 20 to 23; the remaining bytes stay zero. memcpy is used because a byte array promises no
  // alignment for wider types.
  std::memcpy(req + 8, &addr, 8);
  uint32_t heap = 0xFFFFFFFFu - k2M + 1;
  std::memcpy(req + 20, &heap, 4);
  uint8_t rsp[12];
  std::memset(rsp, 0xEE, sizeof rsp);
  tz_app_cmd_handler(req, 24, rsp, 12);
  int32_t status;
  std::memcpy(&status, rsp + 8, 4);
  EXPECT_EQ(status, -1);
  // The wrapped length must be caught before the heap is installed; otherwise the allocator would
  // already have been switched to a region that does not exist.
  EXPECT_EQ(mem_get_alloc_mode(), 0);
  EXPECT_TRUE(logged_since_mark(" invalid parameters"));
}
// A save that fails after a command: the change in memory is dropped (the
// database is what its file holds again), and an OTrP message's answer becomes
// the general error, logged, with the answer of the command itself gone.
TEST_F(Cmd, FailedSaveDropsTheChangeAndAnswersTheGeneralError) {
  ASSERT_EQ(send("", 3).status, 0);  // the database file exists (empty)
  // Only command 0 has a message answer to replace. Command 3 has none, so its log line lacks
  // "response replaced" and its length stays 0.
  struct Case {
    uint32_t id;
    const char *request;
    const char *line;
  } cases[] = {
      {0, R"({"NoSuchMessage":{}})", "save data base failed, changes dropped, response replaced"},
      {3, "", "save data base failed, changes dropped"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.id);
    // Changes the database in memory only, so the save after the next command is the first to
    // carry it. That save fails, and the list must then be empty again.
    ASSERT_EQ(dm_creatSD("sd_lost", "sp_lost", "tam_lost"), 0);  // what a handler would change
    mark_log();
    host_fault_write_budget(0);
    host_result r = send(c.request, c.id);
    host_faults_reset();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(dm_get_tam_list(), nullptr) << "the change stays dropped";
    EXPECT_TRUE(logged_joined_since_mark(std::string("[ERR]tz_app_cmd_handler:")));
    EXPECT_TRUE(logged_joined_since_mark(c.line)) << new_log_joined();
    if (c.id != 0) {
      EXPECT_EQ(r.length, 0u);
      continue;
    }
    json_error_t err;
    JsonPtr doc(json_loads(r.response.c_str(), 0, &err));
    ASSERT_TRUE(doc) << r.response;
    json_t *status = json_object_get(doc.get(), "status");
    EXPECT_STREQ(json_string_value(json_object_get(status, "result")), "fail");
    EXPECT_STREQ(json_string_value(json_object_get(status, "error-code")), "ERR_GENERAL_ERROR");
    EXPECT_NE(std::string(json_string_value(json_object_get(doc.get(), "err-log")))
                  .find("response replaced"),
              std::string::npos);
    EXPECT_EQ(r.response.find("ERROR_UNKNOW_REQUEST"), std::string::npos) << r.response;
  }
  // Saves work again once the store does: the next command writes the file.
  ASSERT_EQ(dm_creatSD("sd_kept", "sp_kept", "tam_kept"), 0);
  ASSERT_EQ(send("", 3).status, 0);
  // Dropping the database from memory and loading it again makes the name checked below come from
  // the file.
  dm_data_base_deinit();
  ASSERT_EQ(dm_data_base_init(), 0);
  ASSERT_NE(dm_get_tam_list(), nullptr);
  EXPECT_STREQ(dm_get_tam_list()->name, "tam_kept");
}
}  // namespace
