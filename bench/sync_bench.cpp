// The canonical sync view over a whole archive: planning (the view streamed
// through the watermark hasher, never held) and building a batch (the view
// held as the batch's records, then fingerprinted record by record).
//
//   build/sync-bench/bench/sync_bench --benchmark_counters_tabular=true
//
// The synthetic archive holds 10,000 sessions of 100 messages (1,000,000
// messages of about 240 bytes, one in 500 holding a secret the scanner
// redacts), 4 chunks per session and 2 findings per session, in a file under
// a temporary directory that is removed afterwards. STROVIA_SYNC_BENCH_SESSIONS
// scales it down for a quick run.
//
// Counters: messages per second, and the peak resident memory during the
// measured calls (the high-water mark is reset before them) next to the
// resident memory before them.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "core/store/sqlite/store.h"
#include "core/store/tables/import.h"
#include "core/syncbatch/sync_batch.h"

namespace strovia::sqlite {
namespace {

constexpr int kMessagesPerSession = 100;
constexpr int kChunksPerSession = 4;
constexpr size_t kMessageBytes = 240;

int SessionCount() {
  const char* env = std::getenv("STROVIA_SYNC_BENCH_SESSIONS");
  if (env != nullptr && std::atoi(env) > 0) return std::atoi(env);
  return 10000;
}

// A field of /proc/self/status in MiB ("VmRSS", "VmHWM").
double StatusMiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  }
  return 0;
}

// Resets the peak resident size to the current one (Linux 4.0 on).
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

class Generator {
 public:
  Generator() : rng_(7) {
    const char* words[] = {"build",   "test",    "parse",  "store",  "index",  "query",  "chunk",
                           "error",   "commit",  "merge",  "fetch",  "write",  "read",   "socket",
                           "thread",  "mutex",   "vector", "cache",  "config", "retry",  "stream",
                           "handler", "session", "offset", "prefix", "hash",   "cursor", "token"};
    for (const char* w : words) words_.emplace_back(w);
  }

  std::string Text(size_t bytes) {
    std::string out;
    out.reserve(bytes + 16);
    std::uniform_int_distribution<size_t> pick(0, words_.size() - 1);
    while (out.size() < bytes) {
      out += words_[pick(rng_)];
      out.push_back(' ');
    }
    return out;
  }

  SessionImport Session(int n) {
    const std::string id = fmt::format("bench-sync-{:05}", n);
    SessionImport in;
    in.Session.ID = id;
    in.Session.SourceType = "codex";
    in.Session.SourceSessionID = id;
    in.Session.Status = "active";
    in.Session.Title = "refactor the sync <view> & tests";
    in.Session.ProjectPath = "/home/dev/project";
    in.Session.Branch = "main";
    in.Session.StartedAt = base::Time::Unix(1767348000 + n);
    in.Session.UpdatedAt = base::Time::Unix(1767349000 + n);
    in.Session.MessageCount = kMessagesPerSession;
    in.Session.Metadata = {{"source_path", "/home/dev/.codex/" + id + ".jsonl"}};
    for (int i = 0; i < kMessagesPerSession; ++i) {
      schema::Message m;
      m.ID = fmt::format("{}:m{}", id, i);
      m.SessionID = id;
      m.Seq = i;
      m.Role = i % 2 == 0 ? "user" : "assistant";
      m.Text = Text(kMessageBytes);
      if ((n * kMessagesPerSession + i) % 500 == 0) m.Text += " password = 'hunter2hunter2hunter2'";
      m.CreatedAt = base::Time::Unix(1767348000 + n, i * 1000000);
      in.Messages.push_back(std::move(m));
    }
    for (int c = 0; c < kChunksPerSession; ++c) {
      schema::Chunk ch;
      ch.ID = fmt::format("{}:c{}", id, c);
      ch.SessionID = id;
      ch.Type = "conversation";
      ch.Text = Text(600);
      ch.MsgStart = c * 25;
      ch.MsgEnd = c * 25 + 24;
      ch.Symbols = {"SyncView", "Watermark"};
      ch.FilePaths = {"core/store/sqlite/sync_view.cpp"};
      in.Chunks.push_back(std::move(ch));
    }
    for (int f = 0; f < 2; ++f) {
      schema::RedactionFinding fd;
      fd.ID = fmt::format("{}:f{}", id, f);
      fd.SessionID = id;
      fd.RuleID = "sensitive_assignment";
      fd.Severity = "high";
      fd.Span = {10, 40};
      fd.Status = "detected";
      fd.CreatedAt = base::Time::Unix(1767348000 + n + f);
      fd.Metadata = {{"message_id", fmt::format("{}:m{}", id, f)},
                     {"message_seq", std::to_string(f)}};
      in.RedactionFindings.push_back(std::move(fd));
    }
    return in;
  }

 private:
  std::vector<std::string> words_;
  std::mt19937_64 rng_;
};

// One archive for every benchmark of the run, built on first use.
class Archive {
 public:
  static Archive& Get() {
    static Archive archive;
    return archive;
  }
  Store& store() { return *store_; }
  int64_t messages() const { return messages_; }
  bool ok() const { return store_ != nullptr; }

  ~Archive() {
    store_.reset();
    // Removes only the directory mkdtemp made.
    if (dir_.rfind("/tmp/sync_bench.", 0) == 0) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

 private:
  Archive() {
    char tmpl[] = "/tmp/sync_bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    auto opened = Store::Open(dir_ + "/strovia.db");
    if (!opened) {
      fmt::print(stderr, "open: {}\n", opened.error().message());
      return;
    }
    Generator gen;
    const int sessions = SessionCount();
    for (int n = 0; n < sessions; ++n) {
      auto st = sqlite::ImportSession(**opened, gen.Session(n));
      if (!st) {
        fmt::print(stderr, "import: {}\n", st.error().message());
        return;
      }
    }
    messages_ = static_cast<int64_t>(sessions) * kMessagesPerSession;
    // Closing merges the import's write-ahead log into the file, so the
    // measured calls do not pay for that checkpoint.
    if (auto closed = (*opened)->Close(); !closed) {
      fmt::print(stderr, "close: {}\n", closed.error().message());
      return;
    }
    opened = Store::Open(dir_ + "/strovia.db");
    if (!opened) {
      fmt::print(stderr, "reopen: {}\n", opened.error().message());
      return;
    }
    store_ = std::move(*opened);
  }

  std::string dir_;
  std::unique_ptr<Store> store_;
  int64_t messages_ = 0;
};

void ReportMemory(benchmark::State& state, double before) {
  state.counters["rss_before_MiB"] = before;
  state.counters["peak_rss_MiB"] = StatusMiB("VmHWM");
}

// Plans the queue: the view streams through the hasher; one queue row is
// written.
void BM_PlanSyncQueue(benchmark::State& state) {
  Archive& archive = Archive::Get();
  if (!archive.ok()) {
    state.SkipWithError("archive setup failed");
    return;
  }
  const double before = StatusMiB("VmRSS");
  ResetPeak();
  for (auto _ : state) {
    auto planned = sqlite::PlanSyncQueue(archive.store());
    if (!planned || planned->size() != 1) {
      state.SkipWithError(planned ? "nothing planned" : planned.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(planned);
  }
  ReportMemory(state, before);
  state.counters["messages_per_s"] = benchmark::Counter(
      static_cast<double>(archive.messages()) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlanSyncQueue)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Builds the planned entry's batch: the whole view held as records, then
// fingerprinted and compared with the plan.
void BM_BuildSyncBatch(benchmark::State& state) {
  Archive& archive = Archive::Get();
  if (!archive.ok()) {
    state.SkipWithError("archive setup failed");
    return;
  }
  auto planned = sqlite::PlanSyncQueue(archive.store());
  if (!planned || planned->size() != 1) {
    state.SkipWithError("planning failed");
    return;
  }
  const SyncQueueEntry entry = (*planned)[0];
  const double before = StatusMiB("VmRSS");
  ResetPeak();
  for (auto _ : state) {
    auto batch = sqlite::BuildSyncBatch(archive.store(), entry, "bench");
    if (!batch) {
      state.SkipWithError(batch.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(batch->Messages.data());
  }
  ReportMemory(state, before);
  state.counters["messages_per_s"] = benchmark::Counter(
      static_cast<double>(archive.messages()) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BuildSyncBatch)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace strovia::sqlite
