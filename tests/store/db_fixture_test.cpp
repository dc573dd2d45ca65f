// The self-test's database sequence on its fixture: every check gives the
// result the built-in database test expects of it.
#include <gtest/gtest.h>

#include <string>

#include "store_test_util.h"

using namespace store_test;

namespace {

// Replays one long database scenario on the store fixture and compares the results at the end. The
// database is created, saved, closed and opened again, and then a list of checks is filled by
// calling the dm_ functions: first lookups, then changes to domains, keys, certificates and
// applications, with lookups in between. The calls run while the list is being built, so their
// order is part of the test and later entries depend on what earlier ones changed.
class DbFixtureTest : public StoreFixture {};

TEST_F(DbFixtureTest, SelfTestSequenceHoldsOnTheFixture) {
  ASSERT_EQ(creat_data_base(), 0);
  ASSERT_EQ(dm_update_data_base(), 0);
  // Closing and reopening before the first lookup means the checks run on a database that has been
  // through a save, not on the one just created.
  ASSERT_EQ(dm_data_base_deinit(), 0);
  ASSERT_EQ(dm_data_base_init(), 0);

  struct Check {
    const char *what;
    int got, want;
  };
  const char *T = "tamid_0";
  // The elements of a braced list are evaluated from left to right, so got holds the answer from
  // that moment. That is why "sd_00n" can be expected as 0 here and as 1 after the rename.
  std::vector<Check> checks = {
      {"sd_000", dm_is_sd_exist("sd_000", "spid_00", T), 1},
      {"sd_001", dm_is_sd_exist("sd_001", "spid_00", T), 1},
      {"sd_010", dm_is_sd_exist("sd_010", "spid_01", T), 1},
      {"sd_00n", dm_is_sd_exist("sd_00n", "spid_00", T), 0},
      {"sd_000 spid_01", dm_is_sd_exist("sd_000", "spid_01", T), 0},
      {"sd_000 spid_0n", dm_is_sd_exist("sd_000", "spid_0n", T), 0},
      {"sd_000 tamid_n", dm_is_sd_exist("sd_000", "spid_00", "tamid_n"), 0},
      {"ta_0000", dm_is_ta_exist("ta_0000", "sd_000", "spid_00", T), 1},
      {"ta_0001", dm_is_ta_exist("ta_0001", "sd_000", "spid_00", T), 1},
      {"ta_0001 sd_001", dm_is_ta_exist("ta_0001", "sd_001", "spid_00", T), 0},
      {"ta_000n sd_001", dm_is_ta_exist("ta_000n", "sd_001", "spid_00", T), 0},
      {"ta_0000 wrong sd", dm_is_ta_exist("ta_0000", "sd_00n", "spid_00", T), 0},
      {"ta_0000 wrong sp", dm_is_ta_exist("ta_0000", "sd_000", "spid_01", T), 0},
      {"ta_0000 wrong tam", dm_is_ta_exist("ta_0000", "sd_000", "spid_00", "tamid_n"), 0},
      {"aik spid_00", dm_is_aik_exist("spid_00", T), 1},
      {"aik spid_01", dm_is_aik_exist("spid_01", T), 1},
      {"aik spid_0n", dm_is_aik_exist("spid_0n", T), 0},
      {"aik tamid_n", dm_is_aik_exist("spid_00", "tamid_n"), 0},
  };
  // The return value is not kept; the lookup that follows tells whether the domain was made.
  dm_creatSD("sd_008", "spid_00", T);
  checks.push_back({"sd_008 made", dm_is_sd_exist("sd_008", "spid_00", T), 1});
  checks.push_back({"sd_008 removed", dm_delete_sd("sd_008", "spid_00", T, 0), 0});
  checks.push_back({"sd_008 gone", dm_is_sd_exist("sd_008", "spid_00", T), 0});
  // The new name was reported absent in the first table, so finding it in the next check can only
  // come from this rename.
  checks.push_back({"rename sd", dm_new_sd_name("sd_001", "sd_00n", "spid_00", T), 0});
  checks.push_back({"sd_00n", dm_is_sd_exist("sd_00n", "spid_00", T), 1});
  checks.push_back({"rename sp", dm_new_spid("spid_01", "spid_0n", T), 0});
  checks.push_back({"spid_0n", dm_is_sp_exist("spid_0n", T), 1});
  uint8_t key[16] = {0};
  checks.push_back({"add aik", dm_add_pri_aik(key, 16, "spid_00", T), 0});
  checks.push_back({"aik", dm_is_aik_exist("spid_00", T), 1});
  checks.push_back({"aik spid_nn", dm_is_aik_exist("spid_nn", T), 0});
  uint8_t crt[16];
  for (int i = 0; i < 16; ++i) crt[i] = static_cast<uint8_t>(i);
  checks.push_back({"add spcert", dm_add_spcert(crt, 16, "sd_000", "spid_00", T), 0});
  // The three refusals change one part of the path at a time, domain, provider, then tam, so each
  // part is shown to be checked.
  checks.push_back({"spcert sd_nnn", dm_add_spcert(crt, 16, "sd_nnn", "spid_00", T), -1});
  checks.push_back({"spcert spid_nn", dm_add_spcert(crt, 16, "sd_000", "spid_nn", T), -1});
  checks.push_back({"spcert tamid_n", dm_add_spcert(crt, 16, "sd_000", "spid_00", "tamid_n"), -1});
  // The entry is taken from the node after the one returned, so both must exist, which relies on
  // the successful add above. Copying the name into a string keeps it usable after dm_del_spcert
  // removes the entry.
  std::string name = dm_get_spcert("sd_000", "spid_00", T)->next->name;
  checks.push_back({"spcert exists", dm_is_spcert_exist(name.c_str(), "sd_000", "spid_00", T), 1});
  checks.push_back({"del spcert", dm_del_spcert(name.c_str(), "sd_000", "spid_00", T), 0});
  checks.push_back({"spcert gone", dm_is_spcert_exist(name.c_str(), "sd_000", "spid_00", T), 0});
  uint8_t image[32] = {1};
  // Personal data is accepted before the application itself is installed, and both calls are
  // repeated further down, where they must succeed again on an existing entry.
  checks.push_back({"pd", dm_install_ta_personal_data(image, 32, "taid_0", 1, "sd_000", "spid_00", T), 0});
  checks.push_back({"pd spid_01", dm_install_ta_personal_data(image, 32, "taid_0", 1, "sd_000", "spid_01", T), -1});
  checks.push_back({"install", dm_install_ta(image, 32, "taid_0", 1, "sd_000", "spid_00", T), 0});
  checks.push_back({"install spid_01", dm_install_ta(image, 32, "taid_0", 1, "sd_000", "spid_01", T), -1});
  // The installed image is stored in a file named after the application, with the 32 bytes passed
  // in as its size.
  checks.push_back({"file size", static_cast<int>(fts_get_file_size("taid_0")), 32});
  checks.push_back({"pd again", dm_install_ta_personal_data(image, 32, "taid_0", 1, "sd_000", "spid_00", T), 0});
  checks.push_back({"install again", dm_install_ta(image, 32, "taid_0", 1, "sd_000", "spid_00", T), 0});
  // Deleting under the wrong domain or provider has to fail and leave the application in place,
  // which "ta exists" confirms before the real deletion.
  checks.push_back({"delete sd_011", dm_delete_ta("taid_0", "sd_011", "spid_00", T), -1});
  checks.push_back({"delete spid_01", dm_delete_ta("taid_0", "sd_000", "spid_01", T), -1});
  checks.push_back({"ta exists", dm_is_ta_exist("taid_0", "sd_000", "spid_00", T), 1});
  checks.push_back({"delete", dm_delete_ta("taid_0", "sd_000", "spid_00", T), 0});
  checks.push_back({"ta gone", dm_is_ta_exist("taid_0", "sd_000", "spid_00", T), 0});
  // Looks for the record in the tree itself, besides asking dm_is_ta_exist. The tam and its
  // sp_list must not be null here, as they are dereferenced without a test.
  checks.push_back({"record gone",
                    db_search_ta(dm_search_tam(T)->sp_list->sd_list, "taid_0") == nullptr ? 1 : 0, 1});
  // Deletion has to remove the stored file as well as the record.
  checks.push_back({"file gone", raw_exists("taid_0") ? 1 : 0, 0});
  checks.push_back({"save", dm_update_data_base(), 0});
  // Comparing only now, with EXPECT, lets one run report every mismatch by its label.
  for (const Check &c : checks) EXPECT_EQ(c.got, c.want) << c.what;
}

}  // namespace
