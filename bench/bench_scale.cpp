// The scale series: the same commands on devices that hold more. Each point
// is built directly through the store's own operations (dm_creatSD,
// dm_add_spcert, dm_add_pri_aik, dm_install_ta_personal_data), run as the TA
// runs them, and then saved as the TA saves its database after a command;
// nothing goes message by message. The series, each beside what every state
// holds (the bench SP with its SD and the TAs other cases left):
//   "sds"  N more SDs under the bench SP, each with the SP certificate;
//   "sps"  N more SPs, each with its AIK file and one SD with the certificate;
//   "tas"  N TAs recorded in 100 SDs of one more SP (records only: no
//          command measured reads another TA's binary); the TA that
//          command 1 fetches is installed with dm_install_ta, so that it is
//          there also where the device can no longer take an install.
// In a series the floor is the yardstick: the command's floor on the device
// at the series' first point, the same work at every point, timed in the same
// pairs as the command; "x empty" (the report's) is a point's ratio against
// the ratio at size 0, which cancels the machine's load drift from point to
// point. The raw medians stay in the JSON file.
// Every SP made here holds the same AIK, the bench SP's own, so that making
// a thousand of them does not take a thousand key generations.
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "bench_commands.h"
#include "bench_world.h"
#include "host/ta_context.h"
#include "platform/tz_mem.h"
#include "store/db.h"

namespace bench {
namespace {

constexpr char kTaSp[] = "sp.tas";
constexpr int kTaSds = 100;

struct Population {
  std::string series;
  long n = 0;
};
Population g_now;

std::string name(const char *prefix, long i) { return prefix + std::to_string(i); }

const std::string &spcert() {
  static const std::string pem = world_text("sp.crt.pem");
  return pem;
}

int add_cert(const std::string &sd, const char *sp) {
  return dm_add_spcert(reinterpret_cast<const uint8_t *>(spcert().c_str()), static_cast<uint32_t>(spcert().size() + 1),
                       sd.c_str(), sp, kTamId);
}

// The bench SP's AIK as the TA stored it (PEM text with its NUL).
bool bench_aik(std::string *pem) {
  uint8_t *buf = nullptr;
  uint32_t len = 0;
  if (dm_get_pri_aik(&buf, &len, kSp, kTamId) != 0) return false;
  pem->assign(reinterpret_cast<char *>(buf), len);
  tz_free(buf);
  return !pem->empty();
}

bool add_sp(const std::string &sp, const std::string &sd, const std::string &aik) {
  return dm_creatSD(sd.c_str(), sp.c_str(), kTamId) == 0 && add_cert(sd, sp.c_str()) == 0 &&
         dm_add_pri_aik(reinterpret_cast<const uint8_t *>(aik.data()), static_cast<uint32_t>(aik.size()), sp.c_str(),
                        kTamId) == 0;
}

// Adds what takes `series` from `from` to `to`.
bool grow(const std::string &series, long from, long to) {
  std::string aik;
  if (series != "sds" && !bench_aik(&aik)) return false;
  if (series == "sds") {
    for (long i = from; i < to; ++i)
      if (dm_creatSD(name("sd.s", i).c_str(), kSp, kTamId) != 0 || add_cert(name("sd.s", i), kSp) != 0) return false;
  } else if (series == "sps") {
    for (long i = from; i < to; ++i)
      if (!add_sp(name("sp.p", i), name("sd.p", i), aik)) return false;
  } else if (series == "tas" && to > from) {
    // The SDs come with the first TAs; later growth adds TA records only.
    if (from == 0) {
      if (!add_sp(kTaSp, name("sd.t", 0), aik)) return false;
      for (int j = 1; j < kTaSds; ++j)
        if (dm_creatSD(name("sd.t", j).c_str(), kTaSp, kTamId) != 0 || add_cert(name("sd.t", j), kTaSp) != 0)
          return false;
    }
    for (long i = from; i < to; ++i)
      if (dm_install_ta_personal_data(nullptr, 0, name("ta.t", i).c_str(), 1, name("sd.t", i % kTaSds).c_str(), kTaSp,
                                      kTamId) != 0)
        return false;
  }
  return true;
}

// Removes everything the series added (SPs go with their last SD).
bool shrink(const std::string &series, long n) {
  if (series == "sds") {
    for (long i = 0; i < n; ++i)
      if (dm_delete_sd(name("sd.s", i).c_str(), kSp, kTamId, 1) != 0) return false;
  } else if (series == "sps") {
    for (long i = 0; i < n; ++i)
      if (dm_delete_sd(name("sd.p", i).c_str(), name("sp.p", i).c_str(), kTamId, 1) != 0) return false;
  } else if (series == "tas") {
    for (long i = 0; i < kTaSds && i < n; ++i)
      if (dm_delete_sd(name("sd.t", i).c_str(), kTaSp, kTamId, 1) != 0) return false;
  }
  return true;
}

// Brings the device to `n` of `series` and saves the database.
bool populate(const std::string &series, long n) {
  if (g_now.series == series && g_now.n == n) return true;
  host_ta_scope ta;
  long from = 0;
  if (g_now.series == series && g_now.n < n) {
    from = g_now.n;
  } else if (!shrink(g_now.series, g_now.n)) {
    std::fprintf(stderr, "quorlan-bench: cannot take the device back from %s=%ld\n", g_now.series.c_str(), g_now.n);
    return false;
  }
  g_now = {series, from};
  if (!grow(series, from, n)) {
    std::fprintf(stderr, "quorlan-bench: cannot bring the device to %s=%ld\n", series.c_str(), n);
    return false;
  }
  g_now.n = n;
  return dm_update_data_base() == 0;
}

// The yardstick of a command in a series: its floor as made at the first
// point measured (size 0 when the whole series runs), kept for every later
// point, so that each point's ratio is against the same work, timed in the
// same pairs as the command.
using Yardsticks = std::map<std::string, std::shared_ptr<Floor>>;

Case at(Yardsticks &sticks, const std::string &command_name, const std::string &series, long n, Command c) {
  std::function<bool()> own = c.setup;
  c.setup = [series, n, own] { return populate(series, n) && (!own || own()); };
  std::shared_ptr<Floor> &stick = sticks[command_name + "/" + series];
  if (!stick) stick = std::make_shared<Floor>();
  std::function<Floor()> make = c.floor;
  std::shared_ptr<Floor> kept = stick;
  c.floor = [make, kept] {
    if (kept->empty()) *kept = make();
    return *kept;
  };
  return {command_name, series, n, c};
}

}  // namespace

std::vector<Case> scale_cases() {
  const bool small = quick();
  std::vector<Case> cases;
  Yardsticks sticks;
  for (const char *series : {"sds", "sps"}) {
    for (long n : {0L, 10L, 100L, 1000L}) {
      if (small && n > 100) continue;
      cases.push_back(at(sticks, "GetDeviceTEEStateRequest", series, n, device_state_command()));
      cases.push_back(at(sticks, "CreateSDRequest", series, n, create_sd_command(kSp)));
    }
  }
  for (long n : {0L, 100L, 1000L, 10000L}) {
    if (small && n > 100) continue;
    cases.push_back(at(sticks, "GetDeviceTEEStateRequest", "tas", n, device_state_command()));
    cases.push_back(at(sticks, "InstallTARequest 64 KiB standard", "tas", n, install_command(kSp, kBaseSd, 64u << 10, false)));
    cases.push_back(at(sticks, "InstallTARequest 1 MiB standard", "tas", n, install_command(kSp, kBaseSd, 1u << 20, false)));
    cases.push_back(at(sticks, "command 1, TA of 64 KiB", "tas", n, load_command(kSp, kBaseSd, "ta.load64", 64u << 10, true)));
  }
  return cases;
}

}  // namespace bench
