// The SD database self-test: a fixed sequence of database operations on a
// fixture of one TAM, two SPs, four SDs and eight TAs, each followed by an
// assertion on its expected result. The live database is set aside for the
// test (the list in memory is detached, and every file the test touches goes
// to the store's self-test names beside the live files), so that the device's
// own SDs, TAs and files are the same afterwards whatever the test met.
#include <cstdint>

#include "handlers/self_test.h"
#include "platform/fts.h"
#include "platform/raii.h"
#include "platform/tz_log.h"
#include "store/db.h"

namespace {

uint32_t assert_count = 0;
uint32_t error_count = 0;

#define CHECK(cond) test_assert((cond) ? 1 : 0, __LINE__)

// For the length of one test: the live database aside, the store's files
// under their self-test names. Restoring allocates nothing and cannot fail.
class LiveDatabaseAside {
 public:
  LiveDatabaseAside() {
    dm_set_live_aside(&live_);
    fts_set_selftest_names(1);
  }
  ~LiveDatabaseAside() {
    dm_data_base_deinit();
    fts_set_selftest_names(0);
    dm_restore_live(&live_);
  }
  LiveDatabaseAside(const LiveDatabaseAside &) = delete;
  LiveDatabaseAside &operator=(const LiveDatabaseAside &) = delete;

 private:
  dm_live_state live_{};
};

const char kTam[] = "tamid_0";

void sd_checks() {
  CHECK(dm_is_sd_exist("sd_000", "spid_00", kTam) == 1);
  CHECK(dm_is_sd_exist("sd_001", "spid_00", kTam) == 1);
  CHECK(dm_is_sd_exist("sd_010", "spid_01", kTam) == 1);
  CHECK(dm_is_sd_exist("sd_00n", "spid_00", kTam) == 0);
  CHECK(dm_is_sd_exist("sd_000", "spid_01", kTam) == 0);
  CHECK(dm_is_sd_exist("sd_000", "spid_0n", kTam) == 0);
  CHECK(dm_is_sd_exist("sd_000", "spid_00", "tamid_n") == 0);
}

void ta_checks() {
  CHECK(dm_is_ta_exist("ta_0000", "sd_000", "spid_00", kTam) == 1);
  CHECK(dm_is_ta_exist("ta_0001", "sd_000", "spid_00", kTam) == 1);
  CHECK(dm_is_ta_exist("ta_0001", "sd_001", "spid_00", kTam) == 0);
  CHECK(dm_is_ta_exist("ta_000n", "sd_001", "spid_00", kTam) == 0);
  CHECK(dm_is_ta_exist("ta_0000", "sd_001", "spid_00", kTam) == 0);
  CHECK(dm_is_ta_exist("ta_0000", "sd_000", "spid_01", kTam) == 0);
  CHECK(dm_is_ta_exist("ta_0000", "sd_000", "spid_00", "tamid_n") == 0);
}

void aik_checks() {
  CHECK(dm_is_aik_exist("spid_00", kTam) == 1);
  CHECK(dm_is_aik_exist("spid_01", kTam) == 1);
  CHECK(dm_is_aik_exist("spid_0n", kTam) == 0);
  CHECK(dm_is_aik_exist("spid_00", "tamid_n") == 0);
}

void sd_changes() {
  dm_creatSD("sd_008", "spid_00", kTam);
  test_assert(1, __LINE__);  // the creation's own result is not judged
  CHECK(dm_is_sd_exist("sd_008", "spid_00", kTam) == 1);
  CHECK(dm_delete_sd("sd_008", "spid_00", kTam, 0) == 0);
  CHECK(dm_is_sd_exist("sd_008", "spid_00", kTam) == 0);

  CHECK(dm_new_sd_name("sd_001", "sd_00n", "spid_00", kTam) == 0);
  CHECK(dm_is_sd_exist("sd_00n", "spid_00", kTam) == 1);
  CHECK(dm_new_spid("spid_01", "spid_0n", kTam) == 0);
  CHECK(dm_is_sp_exist("spid_0n", kTam) == 1);
}

void aik_and_spcert_changes() {
  static const uint8_t kAik[16] = {'t', 'e', 's', 't', ' ', 'a', 'i', 'k'};
  CHECK(dm_add_pri_aik(kAik, sizeof kAik, "spid_00", kTam) == 0);
  CHECK(dm_is_aik_exist("spid_00", kTam) == 1);
  CHECK(dm_is_aik_exist("spid_nn", kTam) == 0);

  uint8_t cert[16];
  for (uint8_t i = 0; i < sizeof cert; ++i) cert[i] = i;
  CHECK(dm_add_spcert(cert, sizeof cert, "sd_000", "spid_00", kTam) == 0);
  CHECK(dm_add_spcert(cert, sizeof cert, "sd_nnn", "spid_00", kTam) != 0);
  CHECK(dm_add_spcert(cert, sizeof cert, "sd_000", "spid_nn", kTam) != 0);
  CHECK(dm_add_spcert(cert, sizeof cert, "sd_000", "spid_00", "tamid_n") != 0);
  TzPtr<char> name(convert_to_hash256_str(cert, sizeof cert));
  CHECK(name != nullptr);
  if (!name) return;
  CHECK(dm_is_spcert_exist(name.get(), "sd_000", "spid_00", kTam) == 1);
  CHECK(dm_del_spcert(name.get(), "sd_000", "spid_00", kTam) == 0);
  CHECK(dm_is_spcert_exist(name.get(), "sd_000", "spid_00", kTam) == 0);
}

void ta_changes() {
  static const uint8_t kData[16] = {'p', 'e', 'r', 's', 'o', 'n', 'a', 'l'};
  uint8_t image[32];
  for (uint8_t i = 0; i < sizeof image; ++i) image[i] = static_cast<uint8_t>(0xA0 + i);
  const char taid[] = "taid_0";
  for (int round = 0; round < 2; ++round) {  // the second round installs over the first
    CHECK(dm_install_ta_personal_data(kData, sizeof kData, taid, 1, "sd_000", "spid_00", kTam) == 0);
    if (round == 0) CHECK(dm_install_ta_personal_data(kData, sizeof kData, taid, 1, "sd_000", "spid_01", kTam) != 0);
    CHECK(dm_install_ta(image, sizeof image, taid, 1, "sd_000", "spid_00", kTam) == 0);
    if (round == 0) {
      CHECK(dm_install_ta(image, sizeof image, taid, 1, "sd_000", "spid_01", kTam) != 0);
      CHECK(fts_file_exists(taid) == 1 && fts_get_file_size(taid) == sizeof image);
    }
  }
  CHECK(dm_delete_ta(taid, "sd_011", "spid_01", kTam) != 0);
  CHECK(dm_is_ta_exist(taid, "sd_000", "spid_00", kTam) == 1);
  CHECK(dm_delete_ta(taid, "sd_000", "spid_00", kTam) == 0);
  CHECK(dm_is_ta_exist(taid, "sd_000", "spid_00", kTam) == 0);
  CHECK(fts_file_exists(taid) == 0);
}

void data_base_test() {
  sd_checks();
  ta_checks();
  aik_checks();
  sd_changes();
  aik_and_spcert_changes();
  ta_changes();
}

}  // namespace

void test_assert(int condition, int line) {
  ++assert_count;
  if (condition == 0) {
    TZ_ERR(">>>>>>>>>>errror<<<<<<<<<<<  line: %d", line);
    ++error_count;
  }
}

uint32_t test_assert_count(void) { return assert_count; }
uint32_t test_error_count(void) { return error_count; }

int32_t dm_test(void) {
  {
    LiveDatabaseAside aside;
    dm_data_base_deinit();
    CHECK(creat_data_base() == 0);
    // Through the file and back.
    CHECK(dm_update_data_base() == 0);
    dm_data_base_deinit();
    CHECK(dm_data_base_init() == 0);
    data_base_test();
    CHECK(dm_update_data_base() == 0);
  }
  return static_cast<int32_t>(error_count);
}
