// Identifier checks of the SD database. Identifiers arrive from a TAM, and TA
// and SP identifiers double as file names of the data root (TA binaries,
// personal data, AIK keys); these checks keep such a name from reaching any
// file but its own entry's, and keep every identifier inside its name field.
#include <cstring>
#include <string_view>

#include "platform/tz_log.h"
#include "store/db.h"

namespace {

// Names the store and its neighbours keep in the encrypted file store.
constexpr std::string_view kReservedNames[] = {
    "sd_data_base",   "nonce",          "tee_session_key", "basetime",
    "fid",            "project",        "fts_test",        "tee_priv_key",
    "test_tee_priv_key", "tee_crt",     "test_tee_crt",    "Orvane TAM CA1",
    "Orvane TAM Prod CA1",
};

// Prefix of the database file and of the copies kept beside it.
constexpr std::string_view kDataBasePrefix = "sd_data_base";

// A whole-file write of the store puts its new record in "." name ".fts-new".
constexpr std::string_view kStoreNewSuffix = ".fts-new";
// The database self-test's files are "." name ".fts-test".
constexpr std::string_view kStoreSelfTestSuffix = ".fts-test";

bool is_lower_hex_64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

bool starts_with(std::string_view s, std::string_view head) {
  return s.size() >= head.size() && s.substr(0, head.size()) == head;
}

}  // namespace

int db_id_fits(const char *op, const char *id, uint32_t field_len) {
  if (id == nullptr) return 0;
  size_t n = strnlen(id, field_len);
  if (n >= field_len) {
    tz_log(2, "[ERR]%s:%d identifier %.*s... too long, at most %u characters", op, __LINE__, 16,
           id, static_cast<unsigned>(field_len - 1));
    return 0;
  }
  return 1;
}

const char *db_file_id_problem(const char *id) {
  if (id == nullptr) return "missing";
  std::string_view s(id, strnlen(id, DB_NAME_LEN));
  if (s.empty()) return "empty";
  if (s.size() >= DB_NAME_LEN) return "too long";
  if (s.find('/') != std::string_view::npos) return "contains '/'";
  if (s == "." || s == "..") return "is a directory name";
  if (ends_with(s, "_pd")) return "ends in _pd";
  if (starts_with(s, kDataBasePrefix)) return "names the database file";
  if (starts_with(s, ".") && ends_with(s, kStoreNewSuffix)) return "names a record being written";
  if (starts_with(s, ".") && ends_with(s, kStoreSelfTestSuffix)) return "names a self-test file";
  for (std::string_view r : kReservedNames) {
    if (s == r) return "is a name the store keeps";
  }
  if (is_lower_hex_64(s)) return "has the form of an SP certificate name";
  return nullptr;
}

int db_is_safe_file_id(const char *op, const char *id) {
  const char *why = db_file_id_problem(id);
  if (why == nullptr) return 1;
  tz_log(2, "[ERR]%s:%d identifier %.48s refused: %s", op, __LINE__, id ? id : "NULL", why);
  return 0;
}
