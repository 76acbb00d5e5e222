// Session import into a file archive: one transaction per session with its
// messages, events, chunks and their full-text rows. Reports messages per
// second and chunk text bytes indexed per second.
//
//   build/bench/bench/store_bench --benchmark_counters_tabular=true
//
// Each iteration imports one synthetic session of 200 messages of about 2 KB,
// 50 events and 20 chunks of 10 messages each; 1,000 iterations fill an
// archive of 1,000 sessions. The archive lives in a temporary directory that
// is removed afterwards.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "core/redact/redact.h"
#include "core/store/sqlite/committer.h"
#include "core/store/sqlite/store.h"
#include "core/store/tables/chunks.h"
#include "core/store/tables/import.h"

namespace strovia::sqlite {
namespace {

constexpr int kMessages = 200;
constexpr size_t kMessageBytes = 2048;
constexpr int kEvents = 50;
constexpr int kMessagesPerChunk = 10;

// A few hundred words of code-session vocabulary, so the full-text index sees
// a realistic spread of terms rather than one repeated token.
std::vector<std::string> Vocabulary() {
  std::vector<std::string> words;
  const char* stems[] = {"build",  "test",   "parse",  "store",  "index",  "query", "chunk",
                         "error",  "commit", "merge",  "fetch",  "write",  "read",  "socket",
                         "thread", "mutex",  "vector", "string", "buffer", "cache"};
  const char* endings[] = {"",       "s",       "ed",     "ing",    "er",
                           "able",   "Handler", "Impl",   "_test",  "V2",
                           "Config", "Factory", "Result", "Status", "Options"};
  for (const char* s : stems) {
    for (const char* e : endings) words.push_back(std::string(s) + e);
  }
  return words;
}

class Generator {
 public:
  Generator() : words_(Vocabulary()), rng_(42) {}

  std::string Text(size_t bytes) {
    std::string out;
    out.reserve(bytes + 16);
    std::uniform_int_distribution<size_t> pick(0, words_.size() - 1);
    while (out.size() < bytes) {
      out += words_[pick(rng_)];
      out.push_back(out.size() % 97 == 0 ? '\n' : ' ');
    }
    return out;
  }

  SessionImport Session(int n) {
    const std::string id = fmt::format("bench-session-{}", n);
    SessionImport in;
    in.Session.ID = id;
    in.Session.SourceType = "codex";
    in.Session.SourceSessionID = id;
    in.Session.Status = "active";
    in.Session.Title = "benchmark session";
    in.Session.StartedAt = base::Time::Unix(1767348000 + n);
    in.Session.UpdatedAt = base::Time::Unix(1767349000 + n);
    in.Session.MessageCount = kMessages;
    in.Session.EventCount = kEvents;
    in.Session.Metadata = {{"cwd", "/home/dev/project"}, {"model", "bench"}};
    for (int i = 0; i < kMessages; ++i) {
      schema::Message m;
      m.ID = fmt::format("{}:m{}", id, i);
      m.SessionID = id;
      m.Seq = i;
      m.Role = i % 2 == 0 ? "user" : "assistant";
      m.Text = Text(kMessageBytes);
      m.CreatedAt = base::Time::Unix(1767348000 + n + i);
      in.Messages.push_back(std::move(m));
    }
    for (int i = 0; i < kEvents; ++i) {
      schema::Event e;
      e.ID = fmt::format("{}:e{}", id, i);
      e.SessionID = id;
      e.MessageID = in.Messages[static_cast<size_t>(i * 4 + 1)].ID;
      e.Type = "shell_command";
      e.Command = "go test ./... -run " + words_[static_cast<size_t>(i) % words_.size()];
      e.Text = Text(256);
      e.Risk = "low";
      e.At = base::Time::Unix(1767348000 + n + i);
      in.Events.push_back(std::move(e));
    }
    for (int start = 0; start < kMessages; start += kMessagesPerChunk) {
      schema::Chunk c;
      c.ID = fmt::format("{}:c{}", id, start / kMessagesPerChunk);
      c.SessionID = id;
      c.Type = "conversation";
      c.MsgStart = start;
      c.MsgEnd = start + kMessagesPerChunk - 1;
      for (int i = start; i <= c.MsgEnd; ++i) {
        c.Text += in.Messages[static_cast<size_t>(i)].Text;
        c.Text.push_back('\n');
      }
      c.FilePaths = {"core/store/sqlite/import.cpp", "core/base/sql/sql.h"};
      c.Commands = {"ninja store_test"};
      c.Symbols = {"Store::ImportSession"};
      in.Chunks.push_back(std::move(c));
    }
    return in;
  }

 private:
  std::vector<std::string> words_;
  std::mt19937_64 rng_;
};

class TempArchive {
 public:
  TempArchive() {
    char tmpl[] = "/tmp/store_bench.XXXXXX";
    const char* made = mkdtemp(tmpl);
    if (made != nullptr) dir_ = made;
  }
  ~TempArchive() {
    if (dir_.rfind("/tmp/store_bench.", 0) != 0) return;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  bool ok() const { return !dir_.empty(); }
  std::string path() const { return dir_ + "/strovia.db"; }

 private:
  std::string dir_;
};

// A store in `dir`, or null with the benchmark skipped and why.
std::unique_ptr<Store> OpenArchive(benchmark::State& state, const TempArchive& dir) {
  if (!dir.ok()) {
    state.SkipWithError("mkdtemp failed");
    return nullptr;
  }
  auto store = Store::Open(dir.path());
  if (!store) {
    state.SkipWithError(store.error().message().c_str());
    return nullptr;
  }
  return std::move(*store);
}

// Arg 0: every session new; arg 1: the capture pipeline's full re-parse, the
// same session imported again with Replace over its earlier rows.
void BM_ImportSession(benchmark::State& state) {
  const bool replace = state.range(0) == 1;
  TempArchive dir;
  std::unique_ptr<Store> store = OpenArchive(state, dir);
  if (!store) return;
  Generator gen;
  int64_t messages = 0;
  int64_t chunk_bytes = 0;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    SessionImport in = gen.Session(replace ? 0 : n);
    in.Replace = replace;
    ++n;
    for (const schema::Chunk& c : in.Chunks) chunk_bytes += static_cast<int64_t>(c.Text.size());
    messages += static_cast<int64_t>(in.Messages.size());
    state.ResumeTiming();

    base::Status st = sqlite::ImportSession(*store, in);
    if (!st) {
      state.SkipWithError(st.error().message().c_str());
      break;
    }
  }
  state.counters["messages"] =
      benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
  state.counters["chunk_bytes"] = benchmark::Counter(
      static_cast<double>(chunk_bytes), benchmark::Counter::kIsRate, benchmark::Counter::kIs1024);
  auto stats = store->DiagnosticsStats();
  if (stats) state.counters["archive_chunks"] = static_cast<double>(stats->Chunks);
  (void)store->Close();
}
BENCHMARK(BM_ImportSession)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The writer's share of an import as the importer hands it over: a new
// session's rows and chunks in one transaction, each chunk's secrets
// decided ahead (none here, as in most chunks), so that what is counted is
// the writing alone. Few iterations, so that an instruction count under
// callgrind stays short.
void BM_ImportSessionGiven(benchmark::State& state) {
  TempArchive dir;
  std::unique_ptr<Store> store = OpenArchive(state, dir);
  if (!store) return;
  Generator gen;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    SessionImport in = gen.Session(n++);
    std::vector<schema::Chunk> chunks = std::move(in.Chunks);
    in.Chunks.clear();
    const std::vector<std::vector<redact::Finding>> secrets(chunks.size());
    state.ResumeTiming();
    base::Status st = CommitWrite(*store, "bench", [&](Tx& tx) -> base::Status {
      TRY(sqlite::ImportSession(tx, in));
      return sqlite::UpsertChunks(tx, chunks, secrets);
    });
    if (!st) {
      state.SkipWithError(st.error().message().c_str());
      break;
    }
  }
  (void)store->Close();
}
BENCHMARK(BM_ImportSessionGiven)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace strovia::sqlite
