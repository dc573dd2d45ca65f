// SD database costs: loading "sd_data_base" at start-up and the whole-image
// save after every command, for databases of growing size (TAMs x 5 SPs x
// 5 SDs, each SD with one SP certificate record and one TA).
#include <benchmark/benchmark.h>

#include <cstdio>

#include "platform/platform.h"
#include "store/store.h"

namespace {

constexpr int kSps = 5;
constexpr int kSds = 5;

// Fills the in-memory database with tams x 5 x 5 SDs and saves it; no entry
// files are written (the records alone make the image).
bool build_database(int tams) {
  dm_data_base_deinit();
  char tam[48], sp[48], sd[48], ta[48];
  for (int t = 0; t < tams; ++t) {
    snprintf(tam, sizeof tam, "tam%03d.bench.example", t);
    for (int s = 0; s < kSps; ++s) {
      snprintf(sp, sizeof sp, "sp%03d_%d", t, s);
      for (int d = 0; d < kSds; ++d) {
        snprintf(sd, sizeof sd, "sd%03d_%d_%d", t, s, d);
        snprintf(ta, sizeof ta, "ta%03d_%d_%d", t, s, d);
        if (dm_creatSD(sd, sp, tam) != 0) return false;
        if (dm_install_ta_personal_data(nullptr, 0, ta, 1, sd, sp, tam) != 0) return false;
      }
    }
  }
  // One certificate record per SD, linked directly (a file each is not needed
  // to load or save the image).
  int n = 0;
  for (tam_record *t = dm_get_tam_list(); t; t = t->next)
    for (sp_record *s = t->sp_list; s; s = s->next)
      for (sd_record *d = s->sd_list; d; d = d->next) {
        spcert_record *c = static_cast<spcert_record *>(tz_calloc(1, sizeof(spcert_record)));
        if (c == nullptr) return false;
        snprintf(c->name, sizeof c->name, "%064x", n++);
        c->next = d->spcert_list;
        d->spcert_list = c;
        d->spcert_count += 1;
      }
  return dm_update_data_base() == 0;
}

// Builds the database of state.range(0) TAMs and runs op once per iteration;
// the image size is reported with the figures.
template <class Op> void run_on_database(benchmark::State &state, Op op) {
  fts_set_root_path_to_data();
  if (!build_database(static_cast<int>(state.range(0)))) {
    state.SkipWithError("database not built");
    return;
  }
  const uint32_t size = fts_get_file_size("sd_data_base");
  for (auto _ : state) {
    if (!op()) state.SkipWithError("operation failed");
  }
  dm_data_base_deinit();
  state.counters["image_bytes"] = size;
  state.SetBytesProcessed(state.iterations() * int64_t(size));
}

// Start-up: the whole file loaded into an empty database.
void BM_DbLoad(benchmark::State &state) {
  run_on_database(state, [] {
    dm_data_base_deinit();
    return dm_data_base_init() == 0;
  });
}
BENCHMARK(BM_DbLoad)->Arg(2)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);

// The save after every command.
void BM_DbSave(benchmark::State &state) {
  run_on_database(state, [] { return dm_update_data_base() == 0; });
}
BENCHMARK(BM_DbSave)->Arg(2)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);

}  // namespace
