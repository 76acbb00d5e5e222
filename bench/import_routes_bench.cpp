// Import of an OpenCode database of 2,000 sessions into a fresh archive, then
// the re-import that the next reconciler pass makes after an agent wrote one
// more message into one session: the walk reads every row again, but only
// the changed session is built and written.
//
//   build/<dir>/bench/import_routes_bench --benchmark_counters_tabular=true
//
// The database is generated in a temporary directory when the benchmark
// starts and removed at exit. STROVIA_ROUTES_BENCH_SESSIONS overrides the
// number of sessions.
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "core/importer/importer.h"
#include "core/importer/routes_testing.h"
#include "core/store/sqlite/store.h"

namespace strovia::importer {
namespace {

namespace fs = std::filesystem;

struct Fixture {
  std::string dir;
  std::string db;  // the agent's database as generated; copied per run
  int sessions = 2000;
  double first_seconds = 0;

  Fixture() {
    if (const char* n = getenv("STROVIA_ROUTES_BENCH_SESSIONS"); n != nullptr && atoi(n) > 0) {
      sessions = atoi(n);
    }
    char tmpl[] = "/tmp/import_routes_bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    dir = tmpl;
    db = dir + "/base-opencode.db";
    auto made = testing::ExecSQL(db, testing::OpenCodeDatabaseSQL(sessions));
    if (!made) db.clear();
  }
  ~Fixture() {
    if (dir.rfind("/tmp/import_routes_bench.", 0) != 0) return;
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Fixture& TheFixture() {
  static Fixture f;
  return f;
}

// A fresh archive and a fresh copy of the agent's database, both removed
// before the next run makes them again.
struct Run {
  std::string archive, db;
  std::unique_ptr<sqlite::Store> store;

  base::Status Start(const Fixture& f) {
    archive = f.dir + "/strovia.db";
    db = f.dir + "/opencode.db";
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::error_code ec;
      fs::remove(archive + suffix, ec);
      fs::remove(db + suffix, ec);
    }
    std::error_code ec;
    fs::copy_file(f.db, db, ec);
    if (ec) return base::Fail(base::Errorf("copy database: {}", ec.message()));
    store = TRY(sqlite::Store::Open(archive));
    return base::Ok();
  }

  base::Result<ImportResult> Import() {
    ImportOptions o;
    o.SourceType = "opencode";
    o.Path = db;
    o.AccountHint = "local";
    return ImportFile(base::Context::Background(), store.get(), std::move(o));
  }
};

void BM_FirstImport(benchmark::State& state) {
  Fixture& f = TheFixture();
  if (f.db.empty()) return state.SkipWithError("could not generate the OpenCode database");
  double seconds = 0;
  int64_t sessions = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Run run;
    if (auto s = run.Start(f); !s) return state.SkipWithError(s.error().message().c_str());
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    auto r = run.Import();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!r) return state.SkipWithError(r.error().message().c_str());
    sessions = r->Sessions;
  }
  f.first_seconds = seconds / static_cast<double>(state.iterations());
  state.counters["sessions"] = static_cast<double>(sessions);
  state.counters["sessions/s"] = benchmark::Counter(static_cast<double>(sessions),
                                                    benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ReimportAfterOneMessage(benchmark::State& state) {
  Fixture& f = TheFixture();
  if (f.db.empty()) return state.SkipWithError("could not generate the OpenCode database");
  if (f.first_seconds <= 0) return state.SkipWithError("run with BM_FirstImport first");
  double seconds = 0;
  int64_t rewritten = 0;
  PhaseTimings timings;
  for (auto _ : state) {
    state.PauseTiming();
    Run run;
    if (auto s = run.Start(f); !s) return state.SkipWithError(s.error().message().c_str());
    if (auto r = run.Import(); !r) return state.SkipWithError(r.error().message().c_str());
    const std::string session = fmt::format("ses_{:05d}", f.sessions / 2);
    auto grown = testing::ExecSQL(
        run.db,
        testing::OpenCodeMessageSQL(session, session + "-m9", testing::kOpenCodeT0 + 9000000000,
                                    "user", "and one more thing about the tokenizer"));
    if (!grown) return state.SkipWithError(grown.error().message().c_str());
    const int64_t before = run.store->SessionRevision().value_or(-1);
    state.ResumeTiming();

    auto start = std::chrono::steady_clock::now();
    auto r = run.Import();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    state.PauseTiming();
    if (!r) return state.SkipWithError(r.error().message().c_str());
    // Every session import advances the revision by one.
    rewritten = run.store->SessionRevision().value_or(-1) - before;
    timings.Add(r->Timings);
    state.ResumeTiming();
  }
  const double per_run = seconds / static_cast<double>(state.iterations());
  const double n = static_cast<double>(state.iterations()) * 1e9;
  state.counters["walk_s"] = static_cast<double>(timings.Parse) / n;
  state.counters["compare_s"] = static_cast<double>(timings.Store) / n;
  state.counters["chunk_s"] = static_cast<double>(timings.Chunk) / n;
  state.counters["sessions_rewritten"] = static_cast<double>(rewritten);
  state.counters["first_import_s"] = f.first_seconds;
  state.counters["speedup_vs_first"] = per_run > 0 ? f.first_seconds / per_run : 0;
}

BENCHMARK(BM_FirstImport)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReimportAfterOneMessage)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace strovia::importer
