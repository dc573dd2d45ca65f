// Command and floor in pairs (see bench_pairs.h).
#include "bench_pairs.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "bench_world.h"

namespace bench {
namespace {

// The q-quantile (0 to 1) with linear interpolation between ranks.
double quantile(std::vector<double> v, double q) {
  // With no values the figure is 0, which is how the ratio of a case with an empty floor comes
  // out. v is a by-value copy, so sorting leaves the caller's order alone.
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // With 21 values and q 0.25, at is 5 and v[5] is the answer; with 4 values it is 0.75, three
  // quarters of the way from v[0] to v[1].
  const double at = q * static_cast<double>(v.size() - 1);
  const size_t lo = static_cast<size_t>(at);
  // At the top rank there is no next element, so hi stays on lo and the interpolation adds
  // nothing.
  const size_t hi = lo + 1 < v.size() ? lo + 1 : lo;
  return v[lo] + (v[hi] - v[lo]) * (at - static_cast<double>(lo));
}

double median(const std::vector<double> &v) { return quantile(v, 0.5); }

using Clock = std::chrono::steady_clock;

// Clock is steady, so a change of the system time during a run cannot distort a difference.
double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// One delivery: the command's time, or a negative value with *why set.
double timed_command(const Command &c, const std::string &request, host_result *r, std::string *why) {
  std::string error;
  const Clock::time_point t0 = Clock::now();
  const bool sent = deliver(request, c.id, r, &error);
  const Clock::time_point t1 = Clock::now();
  if (!sent) {
    *why = "not delivered: " + error;
    // A measured time is never below 0, so callers test tc >= 0 to tell a failed delivery from a
    // very short one.
    return -1;
  }
  return seconds(t0, t1);
}

// The floor once: each step's time (and their sum), or false when a step failed.
bool timed_floor(const Floor &f, std::vector<double> *steps, double *total, std::string *why) {
  // The caller reuses one vector for every pair, so old figures are cleared and the size is
  // matched to the floor first.
  steps->assign(f.size(), 0);
  *total = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    // Preparation stays outside the clock readings; only run() counts towards the step and the
    // total.
    if (f[i].prepare && !f[i].prepare()) {
      *why = "floor step could not be prepared: " + f[i].what;
      return false;
    }
    const Clock::time_point t0 = Clock::now();
    const bool ok = f[i].run();
    const Clock::time_point t1 = Clock::now();
    if (!ok) {
      *why = "floor step failed: " + f[i].what;
      return false;
    }
    (*steps)[i] = seconds(t0, t1);
    *total += (*steps)[i];
  }
  return true;
}

// Delivers a fresh request and checks the answer, untimed.
bool delivered(const Command &c, host_result *r, std::string *why, uint32_t heap = 0) {
  // An empty request means it could not be made, so nothing is delivered.
  const std::string req = c.request();
  if (req.empty()) {
    *why = "request not made";
    return false;
  }
  std::string error;
  if (!deliver(req, c.id, r, &error, heap)) {
    *why = "not delivered: " + error;
    return false;
  }
  *why = c.check(*r);
  if (!why->empty()) {
    *why += " (the TA's heap peak " + std::to_string(r->heap_peak - r->heap_before) + " bytes above " +
            std::to_string(r->heap_before) + " live before)";
    return false;
  }
  // Reached only when the answer passed its check; a failed delivery leaves the device as the
  // command left it.
  if (c.after && !c.after()) {
    *why = "device not put back after the command";
    return false;
  }
  return true;
}

}  // namespace

// One list for the whole program, in the order the cases ran. A push_back may move the elements,
// so keep no pointers into it while cases still run.
std::vector<Result> &results() {
  static std::vector<Result> r;
  return r;
}

bool quick() {
  const char *q = std::getenv("BENCH_QUICK");
  // Unset, empty and "0" all mean a full run; any other value, even "no", means a quick one.
  return q && *q && std::string(q) != "0";
}

int pairs_per_case() {
  if (const char *p = std::getenv("BENCH_PAIRS")) {
    int n = std::atoi(p);
    // Text that is not a number becomes 0 in atoi and, like a negative count, falls through to the
    // defaults.
    if (n > 0) return n;
  }
  return quick() ? 5 : 21;
}

void run_pairs(benchmark::State &state, const std::string &name, const std::string &series, long scale,
               const Command &c) {
  Result res;
  res.name = name;
  res.series = series;
  res.scale = scale;
  // Used before the loop starts. res.pairs is still 0 here, and that is what makes the report
  // print the case as failed.
  auto give_up = [&](const std::string &why) {
    res.error = why;
    state.SkipWithError(why.c_str());
    results().push_back(res);
  };
  // Warm-up: the first command of a kind fills what the TA keeps between
  // commands; the pairs measure the commands that follow it.
  host_result r;
  std::string why;
  if (c.setup && !c.setup()) return give_up("device not set up for the case");
  // A benchmark skipped before its loop does not run the loop.
  if (!delivered(c, &r, &why)) return give_up(why);
  // Made after the warm-up delivery because its sizes may come from that request and answer. A
  // case without a floor gets an empty one, whose total is 0.
  const Floor floor = c.floor ? c.floor() : Floor{};
  std::vector<double> step_times;
  double floor_total = 0;
  // An untimed-in-effect first pass: its figures are overwritten by the first pair, but a floor
  // that cannot run ends the case here.
  if (!timed_floor(floor, &step_times, &floor_total, &why)) return give_up(why);

  std::vector<double> cmd_t, floor_t, ratios;
  std::vector<std::vector<double>> per_step(floor.size());
  int pair = 0;
  for (auto _ : state) {
    // Made before either clock starts, so building the request counts for neither side.
    const std::string req = c.request();
    if (req.empty()) {
      why = "request not made";
      state.SkipWithError(why.c_str());
      break;
    }
    double tc = 0, tf = 0;
    bool ok = true;
    // Even pairs run the command first, odd pairs the floor: 21 pairs give 11 and 10. Whichever
    // side fails first, the other is not run after it.
    if (pair % 2 == 0) {
      tc = timed_command(c, req, &r, &why);
      ok = tc >= 0 && timed_floor(floor, &step_times, &tf, &why);
    } else {
      ok = timed_floor(floor, &step_times, &tf, &why);
      if (ok) tc = timed_command(c, req, &r, &why);
      ok = ok && tc >= 0;
    }
    if (ok) {
      // The answer is checked only after both sides are timed, so the check cannot come between
      // them. Success also leaves why empty, which the test after the loop relies on.
      why = c.check(r);
      ok = why.empty();
      if (!ok)
        why += " (the TA's heap peak " + std::to_string(r.heap_peak - r.heap_before) + " bytes above " +
               std::to_string(r.heap_before) + " live before)";
    }
    if (ok && c.after && !c.after()) {
      why = "device not put back after the command";
      ok = false;
    }
    if (!ok) {
      state.SkipWithError(why.c_str());
      break;
    }
    // Only the command's time goes to Google Benchmark; the floor appears as a counter.
    state.SetIterationTime(tc);
    cmd_t.push_back(tc);
    floor_t.push_back(tf);
    // An empty floor totals 0 and yields no ratio, which avoids a division by zero.
    if (tf > 0) ratios.push_back(tc / tf);
    for (size_t i = 0; i < floor.size(); ++i) per_step[i].push_back(step_times[i]);
    res.heap_peak = std::max(res.heap_peak, r.heap_peak - r.heap_before);
    res.heap_live = std::max(res.heap_live, r.heap_before);
    ++pair;
  }
  // A non-empty why means the loop broke off. The pairs already measured are dropped, and
  // res.pairs stays 0.
  if (!why.empty()) {
    res.error = why;
    results().push_back(res);
    return;
  }
  // The memory with a heap region, from one more fresh request.
  if (delivered(c, &r, &why, kRegion)) {
    res.heap_peak_region = r.heap_peak - r.heap_before;
    res.buffer_heap_peak = r.buffer_heap_peak;
  } else {
    // The timed figures are still valid, so the case is kept with its pairs and the report shows
    // this text as a note.
    res.error = "with a heap region of " + std::to_string(kRegion) + " bytes: " + why;
  }
  res.pairs = pair;
  res.command_s = median(cmd_t);
  res.floor_s = median(floor_t);
  // The median of the per-pair ratios, not command_s / floor_s: ratios 2, 2 and 5 give 2, whatever
  // the two medians divide to.
  res.ratio = median(ratios);
  res.ratio_q1 = quantile(ratios, 0.25);
  res.ratio_q3 = quantile(ratios, 0.75);
  for (size_t i = 0; i < floor.size(); ++i) res.steps.push_back({floor[i].what, median(per_step[i])});
  state.counters["floor_us"] = res.floor_s * 1e6;
  state.counters["ratio"] = res.ratio;
  state.counters["heap_peak"] = static_cast<double>(res.heap_peak);
  state.counters["buf_heap_peak"] = static_cast<double>(res.buffer_heap_peak);
  results().push_back(res);
}

}  // namespace bench
