// Encrypted file store: the data and persist roots, the current-root switch
// and the composition of a file's path from the current root and a name that
// must be one plain path component.
#include <cstdio>
#include <cstring>

#include "platform/fts.h"
#include "platform/fts_internal.h"
#include "platform/tz_log.h"
#include "platform/tz_mem.h"

namespace {
// Unset means the data root.
const char *g_root = nullptr;

const char *current_root() { return g_root ? g_root : FTS_DATA_ROOT; }

constexpr char kNewPrefix[] = ".";
constexpr char kNewSuffix[] = ".fts-new";

// While the self-test names are on, every name N stands for the file
// "." N ".fts-test" of the same root: a set of files beside the live ones that
// no live name can reach (names of that form are refused).
bool g_selftest_names = false;
constexpr char kSelfTestPrefix[] = ".";
constexpr char kSelfTestSuffix[] = ".fts-test";

// The form of the names that whole-file writes put beside their file.
bool names_a_new_record(const char *name) {
  size_t n = std::strlen(name), suffix = sizeof kNewSuffix - 1;
  return name[0] == kNewPrefix[0] && n >= suffix && std::strcmp(name + n - suffix, kNewSuffix) == 0;
}

bool names_a_selftest_file(const char *name) {
  size_t n = std::strlen(name), suffix = sizeof kSelfTestSuffix - 1;
  return name[0] == kSelfTestPrefix[0] && n >= suffix &&
         std::strcmp(name + n - suffix, kSelfTestSuffix) == 0;
}

// One plain path component, and not one of the names kept for new records
// or for the self-test's files (a file of such a name would be overwritten
// and removed with another file).
bool plain_component(const char *name) {
  if (!name[0]) return false;
  if (std::strchr(name, '/')) return false;
  if (names_a_new_record(name) || names_a_selftest_file(name)) return false;
  return std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

// root "/" prefix name suffix, in a buffer of the exact size.
char *compose(const char *caller, const char *name, const char *prefix, const char *suffix) {
  if (!name) {
    TZ_ERR_AS(caller, "no file name");
    return nullptr;
  }
  if (!plain_component(name)) {
    TZ_ERR_AS(caller, "illegal file name");
    return nullptr;
  }
  size_t name_len = std::strlen(name);
  TzPtr<char> copy(static_cast<char *>(tz_calloc(name_len + 1, 1)));
  if (!copy) {
    TZ_ERR_AS(caller, "malloc fail");
    return nullptr;
  }
  std::memcpy(copy.get(), name, name_len);
  const char *root = current_root();
  const char *test_prefix = g_selftest_names ? kSelfTestPrefix : "";
  const char *test_suffix = g_selftest_names ? kSelfTestSuffix : "";
  size_t n = std::strlen(root) + std::strlen(prefix) + std::strlen(test_prefix) + name_len +
             std::strlen(test_suffix) + std::strlen(suffix) + 2;
  char *path = static_cast<char *>(tz_malloc(n));
  if (!path) {
    TZ_ERR_AS(caller, "malloc fail");
    return nullptr;
  }
  std::snprintf(path, n, "%s/%s%s%s%s%s", root, prefix, test_prefix, copy.get(), test_suffix, suffix);
  return path;
}
}  // namespace

void fts_set_selftest_names(int on) { g_selftest_names = on != 0; }
int fts_selftest_names_on(void) { return g_selftest_names ? 1 : 0; }

void fts_set_root_path_to_data(void) { g_root = FTS_DATA_ROOT; }
void fts_set_root_path_to_persist(void) { g_root = FTS_PERSIST_ROOT; }

char *fts_compose_path(const char *name) { return compose("_get_filename", name, "", ""); }

char *fts_compose_new_path(const char *name) { return compose("_get_filename", name, kNewPrefix, kNewSuffix); }
