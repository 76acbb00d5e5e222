// Import of a directory of Claude Code and Codex transcripts, file by file,
// into a fresh file archive, the way the reconciler does it (the import
// state of every file recorded from its result); then every file grows by
// about 1% and the directory is imported again, resuming each transcript at
// its stored offset.
//
//   build/<dir>/bench/import_bench --benchmark_counters_tabular=true
//
// The synthetic directory (about 520 MB: file sizes spread log-uniformly
// from 4 KB to 50 MB, half Claude Code, half Codex) is generated in a
// temporary directory when the benchmark starts and removed at exit.
// STROVIA_IMPORT_BENCH_MB overrides its size for quick runs.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "core/importer/importer.h"
#include "core/store/sqlite/store.h"
#include "core/store/tables/import_state.h"

namespace strovia::importer {
namespace {

// Times ImportFile over generated transcripts, first into an empty store and then after each file
// has grown. Writer makes the lines, Grow appends whole turns and keeps each file's counts, and
// ImportAll hands in the stored state of a file and saves the new one. Both benchmarks share one
// static Corpus, through which the full run passes its archive path and its time to the
// incremental run. The full run must therefore come first.
constexpr int64_t kMiB = 1 << 20;
// These bound the size drawn for a file, not its final size, because Grow finishes the turn that
// reaches the target.
constexpr int64_t kMinFile = 4 << 10;
constexpr int64_t kMaxFile = 50 * kMiB;

std::vector<std::string> Vocabulary() {
  std::vector<std::string> words;
  const char* stems[] = {"build",  "test",   "parse",  "store",  "index",  "query", "chunk",
                         "error",  "commit", "merge",  "fetch",  "write",  "read",  "socket",
                         "thread", "mutex",  "vector", "string", "buffer", "cache", "the",
                         "a",      "of",     "to",     "and",    "in",     "is",    "it"};
  const char* endings[] = {"",       "s",       "ed",     "ing",    "er",
                           "able",   "Handler", "Impl",   "_test",  "V2",
                           "Config", "Factory", "Result", "Status", "Options"};
  // Pairs each of the 28 stems with each of the 15 endings, 420 words in all; the empty ending
  // keeps the bare stem. The words contain no quotes or backslashes, so they can go into JSON
  // unescaped.
  for (const char* s : stems) {
    for (const char* e : endings) words.push_back(std::string(s) + e);
  }
  return words;
}

// Writes transcripts line by line; each agent's lines continue validly when
// appended to later (same session id, growing times).
class Writer {
 public:
  // The fixed seed makes repeated runs of one build import the same text.
  Writer() : words_(Vocabulary()), rng_(7) {}

  std::string Text(size_t bytes) {
    std::string out;
    // The loop stops at the first word that reaches the size. The longest word has 13 characters
    // and the separator at most 2, so the overshoot fits in the 16 spare bytes.
    out.reserve(bytes + 16);
    std::uniform_int_distribution<size_t> pick(0, words_.size() - 1);
    while (out.size() < bytes) {
      out += words_[pick(rng_)];
      // This adds a backslash and an n, the JSON escape, not a real newline, which would split the
      // record. It happens when the length after a word is a multiple of 89, such as 178.
      out += (out.size() % 89 == 0) ? "\\n" : " ";
    }
    return out;
  }
  // Both bounds are inclusive.
  size_t Size(size_t lo, size_t hi) { return std::uniform_int_distribution<size_t>(lo, hi)(rng_); }

  static std::string Time(int64_t turn) {
    // A turn lasts one second, and all its lines share that time. Turn 90061 leaves 3661 seconds
    // on the second day, giving 2026-02-02T01:01:01. The day wraps after 28, so it stays valid for
    // February.
    int64_t s = turn % 86400;
    return fmt::format("2026-02-{:02d}T{:02d}:{:02d}:{:02d}.000Z", 1 + (turn / 86400) % 28,
                       s / 3600, (s / 60) % 60, s % 60);
  }

  std::string Blob(size_t bytes) {
    static constexpr char kB64[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out(bytes, 'A');
    // The low six bits index the 64 characters, none of which needs escaping in JSON.
    for (char& c : out) c = kB64[rng_() & 63];
    return out;
  }

  // One Claude Code turn as the agent writes it: a prompt; an answer with
  // its thinking and a command; the command's result, which the agent keeps
  // twice (the tool result and the "toolUseResult" bookkeeping).
  std::string ClaudeTurn(const std::string& session, int64_t turn) {
    const std::string t = Time(turn);
    // Kept in a variable because the same output must appear in the tool result and in the
    // bookkeeping copy.
    const std::string output = Text(Size(500, 4000));
    // Numbered arguments let one turn number build the ids of all three lines, so the tool call
    // and its result match. The texts go in unescaped, which relies on Text and Blob producing
    // JSON-ready characters. The package number cycles: turn 40 tests internal/3.
    return fmt::format(
        R"({{"parentUuid":"p-{0}","isSidechain":false,"userType":"external","cwd":"/home/dev/shop","sessionId":"{1}","version":"2.1.4","gitBranch":"main","type":"user","message":{{"role":"user","content":"{2}"}},"uuid":"u-{0}","timestamp":"{3}"}})"
        "\n"
        R"({{"parentUuid":"u-{0}","isSidechain":false,"userType":"external","cwd":"/home/dev/shop","sessionId":"{1}","version":"2.1.4","gitBranch":"main","type":"assistant","message":{{"id":"msg_{0}","type":"message","role":"assistant","model":"claude-test","content":[{{"type":"thinking","thinking":"{7}","signature":"{8}"}},{{"type":"text","text":"{4}"}},{{"type":"tool_use","id":"toolu_{0}","name":"Bash","input":{{"command":"go test ./internal/{5}/...","description":"run tests"}}}}],"stop_reason":null,"usage":{{"input_tokens":1200,"cache_creation_input_tokens":512,"cache_read_input_tokens":20480,"output_tokens":300,"service_tier":"standard"}}}},"requestId":"req_{0}","uuid":"a-{0}","timestamp":"{3}"}})"
        "\n"
        R"({{"parentUuid":"a-{0}","isSidechain":false,"userType":"external","cwd":"/home/dev/shop","sessionId":"{1}","version":"2.1.4","gitBranch":"main","type":"user","message":{{"role":"user","content":[{{"tool_use_id":"toolu_{0}","type":"tool_result","content":"{6}","is_error":false}}]}},"uuid":"r-{0}","timestamp":"{3}","toolUseResult":{{"stdout":"{6}","stderr":"","interrupted":false,"isImage":false}}}})"
        "\n",
        turn, session, Text(Size(80, 400)), t, Text(Size(200, 1500)), turn % 37, output,
        Text(Size(100, 600)), Blob(Size(300, 800)));
  }

  // Belongs once at the start of a file. CodexTurn does not write it, so the file must have it
  // before Grow adds turns.
  std::string CodexHeader(const std::string& id) {
    return fmt::format(
        R"({{"timestamp":"{0}","type":"session_meta","payload":{{"id":"{1}","timestamp":"{0}","cwd":"/home/dev/shop","originator":"codex_cli_rs","cli_version":"0.50.0","model_provider":"openai","git":{{"commit_hash":"0123abcd","branch":"main","repository_url":"https://example.com/dev/shop.git"}}}}}})"
        "\n",
        Time(0), id);
  }

  // One Codex turn as the agent writes it: the turn context, the prompt (as
  // response item and as event), encrypted reasoning, two commands with
  // their outputs (each output again in the command's end event) and token
  // counts, the answer (as response item and as event).
  std::string CodexTurn(int64_t turn) {
    const std::string t = Time(turn);
    // Drawn before the lines are built, since each of the two is written twice with the same text.
    const std::string prompt = Text(Size(80, 400)), answer = Text(Size(200, 1500));
    std::string out = fmt::format(
        R"({{"timestamp":"{0}","type":"turn_context","payload":{{"turn_id":"turn-{1}","cwd":"/home/dev/shop","approval_policy":"on-request","sandbox_policy":{{"type":"workspace-write","writable_roots":["/home/dev/shop"],"network_access":false}},"model":"gpt-5-codex","effort":"high","summary":"auto","user_instructions":"{2}","truncation_policy":{{"mode":"tokens","limit":10000}}}}}})"
        "\n"
        R"({{"timestamp":"{0}","type":"response_item","payload":{{"type":"message","role":"user","content":[{{"type":"input_text","text":"{3}"}}]}}}})"
        "\n"
        R"({{"timestamp":"{0}","type":"event_msg","payload":{{"type":"user_message","message":"{3}","images":[]}}}})"
        "\n"
        R"({{"timestamp":"{0}","type":"response_item","payload":{{"type":"reasoning","summary":[],"content":null,"encrypted_content":"{4}"}}}})"
        "\n",
        t, turn, Text(Size(300, 900)), prompt, Blob(Size(800, 2500)));
    for (int call = 0; call < 2; ++call) {
      const std::string output = Text(Size(300, 2500));
      // The call id joins turn and call number, so it is unique in the file: turn 30 gives
      // call_30_0 and call_30_1. The backslashes in arguments stay in the output, as that field is
      // a string holding JSON.
      out += fmt::format(
          R"({{"timestamp":"{0}","type":"response_item","payload":{{"type":"function_call","name":"exec_command","arguments":"{{\"cmd\":\"cargo test -p crate{1}\",\"workdir\":\"/home/dev/shop\"}}","call_id":"call_{2}_{3}"}}}})"
          "\n"
          R"({{"timestamp":"{0}","type":"event_msg","payload":{{"type":"exec_command_end","call_id":"call_{2}_{3}","turn_id":"turn-{2}","command":["/bin/zsh","-lc","cargo test -p crate{1}"],"cwd":"/home/dev/shop","aggregated_output":"{4}","exit_code":0,"duration":{{"secs":1,"nanos":5000}},"status":"completed"}}}})"
          "\n"
          R"({{"timestamp":"{0}","type":"response_item","payload":{{"type":"function_call_output","call_id":"call_{2}_{3}","output":"{4}"}}}})"
          "\n"
          R"({{"timestamp":"{0}","type":"event_msg","payload":{{"type":"token_count","info":{{"total_token_usage":{{"input_tokens":{5},"cached_input_tokens":9000,"output_tokens":700,"reasoning_output_tokens":300,"total_tokens":{5}}},"model_context_window":258400}},"rate_limits":{{"primary":{{"used_percent":2.0,"window_minutes":300,"resets_at":1771864834}},"secondary":{{"used_percent":1.0,"window_minutes":10080,"resets_at":1772355702}},"credits":{{"has_credits":false,"unlimited":false,"balance":null}},"plan_type":null}}}}}})"
          "\n",
          t, turn % 29, turn, call, output, 10000 + turn);
    }
    out += fmt::format(
        R"({{"timestamp":"{0}","type":"response_item","payload":{{"type":"message","role":"assistant","content":[{{"type":"output_text","text":"{1}"}}]}}}})"
        "\n"
        R"({{"timestamp":"{0}","type":"event_msg","payload":{{"type":"agent_message","message":"{1}"}}}})"
        "\n",
        t, answer);
    return out;
  }

 private:
  std::vector<std::string> words_;
  // Shared by Text, Size and Blob, each of which advances it, so the order of calls decides the
  // text.
  std::mt19937_64 rng_;
};

// Describes a file on disk. The counts must keep matching its content, because later growth starts
// from them instead of reading the file.
struct Transcript {
  std::string type;  // "claude_code" or "codex"
  std::string path;
  std::string session;  // the agent's own session id
  // Also the number of the next turn, which keeps ids and times rising when the file grows.
  int64_t turns = 0;
  int64_t bytes = 0;
};

// Appends turns to the transcript until it holds at least `target` bytes.
void Grow(Writer& w, Transcript& t, int64_t target) {
  // Append mode keeps the header and earlier turns, and creates a Claude Code file on first use.
  // The stream is flushed and closed on return, before an import reads the file.
  std::ofstream out(t.path, std::ios::binary | std::ios::app);
  std::string buf;
  // Only whole turns are written, so the file may pass the target. A target already reached adds
  // nothing.
  while (t.bytes < target) {
    buf = t.type == "claude_code" ? w.ClaudeTurn(t.session, t.turns) : w.CodexTurn(t.turns);
    out << buf;
    t.bytes += static_cast<int64_t>(buf.size());
    ++t.turns;
  }
}

struct Corpus {
  std::string root;
  std::vector<Transcript> files;
  int64_t bytes = 0;
  Writer writer;
  // Set by the full import, read by the incremental one.
  std::string archive;
  double full_seconds = 0;

  Corpus() {
    // mkdtemp replaces the X characters in place, so this has to be a writable array.
    char tmpl[] = "/tmp/import_bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    root = tmpl;
    int64_t want = 520 * kMiB;
    // The override counts in MiB. Text that does not start with a number reads as 0, and then no
    // file is generated.
    if (const char* mb = std::getenv("STROVIA_IMPORT_BENCH_MB")) want = std::atoll(mb) * kMiB;
    // Sizes have their own generator, so the sequence of sizes does not depend on how much text
    // Writer has drawn.
    std::mt19937_64 rng(11);
    // A uniform draw of the logarithm makes each doubling of size equally likely. About half the
    // draws fall below 453 KiB, the geometric mean of 4 KiB and 50 MiB.
    std::uniform_real_distribution<double> logsize(std::log(double(kMinFile)),
                                                   std::log(double(kMaxFile)));
    // The total is checked only between files, so the last one can carry it well past the wanted
    // size.
    for (int i = 0; bytes < want; ++i) {
      Transcript t;
      t.type = i % 2 == 0 ? "claude_code" : "codex";
      // The index alone makes the session id unique: file 1 begins with 00000001 and ends with
      // 000000001eef.
      t.session = fmt::format("{:08x}-1111-4222-8333-{:012x}", i, i * 7919);
      if (t.type == "claude_code") {
        std::filesystem::create_directories(root + "/claude/projects/-home-dev-shop");
        t.path = root + "/claude/projects/-home-dev-shop/" + t.session + ".jsonl";
      } else {
        std::filesystem::create_directories(root + "/codex/sessions/2026/02/01");
        t.path =
            root + "/codex/sessions/2026/02/01/rollout-2026-02-01T00-00-00-" + t.session + ".jsonl";
        std::string header = writer.CodexHeader(t.session);
        // The temporary stream closes at the end of this statement, so the header is on disk
        // before Grow opens the file to append.
        std::ofstream(t.path, std::ios::binary) << header;
        t.bytes = static_cast<int64_t>(header.size());
      }
      Grow(writer, t, static_cast<int64_t>(std::exp(logsize(rng))));
      bytes += t.bytes;
      files.push_back(std::move(t));
    }
  }
  ~Corpus() {
    // Recursive removal runs only on a path with the prefix made above, never on an empty or
    // unrelated one.
    if (root.rfind("/tmp/import_bench.", 0) != 0) return;
    // With an error code the removal reports failure without throwing, which matters inside a
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

Corpus& TheCorpus() {
  // Built on the first call and destroyed at normal exit. The benchmarks call this before their
  // timed loops, so generation is not measured.
  static Corpus corpus;
  return corpus;
}

// Imports every file like the reconciler: the stored state in, the new
// state recorded. Returns the sessions written.
int64_t ImportAll(benchmark::State& state, sqlite::Store& store, Corpus& corpus,
                  PhaseTimings& timings) {
  int64_t sessions = 0;
  const base::Context ctx = base::Context::Background();
  // One map, left empty here, is shared by the options of all files.
  auto titles = std::make_shared<schema::StringMap>();
  for (const Transcript& t : corpus.files) {
    ImportOptions o;
    o.SourceType = t.type;
    o.Path = t.path;
    o.AccountHint = "local";
    o.CodexTitles = titles;
    // When no state is found, the option keeps its default and the file is imported without one.
    // After an earlier pass the saved offset and prefix hash are handed back.
    auto prior = sqlite::GetImportState(store, t.type, t.path);
    if (prior) o.ImportState = *prior;
    auto r = ImportFile(ctx, &store, o);
    if (!r) {
      // A failure marks the benchmark as skipped and ends the pass. The count so far is returned,
      // and this file's state is not updated.
      state.SkipWithError(r.error().message().c_str());
      return sessions;
    }
    sessions += r->Sessions;
    timings.Add(r->Timings);
    // Filled from the result and saved only after the import succeeded, so the stored offset never
    // runs ahead of what was imported.
    sqlite::ImportState next;
    next.SourceType = t.type;
    next.SourcePath = t.path;
    next.ParserVersion = r->ParserVersion;
    next.ParseOffset = r->ParseOffset;
    next.PrefixHash = r->PrefixHash;
    next.SessionID = r->SessionID;
    if (auto st = sqlite::UpsertImportState(store, next); !st) {
      state.SkipWithError(st.error().message().c_str());
      return sessions;
    }
  }
  return sessions;
}

using Clock = std::chrono::steady_clock;

// Seconds spent in each phase, summed over the files.
void ReportPhases(benchmark::State& state, const PhaseTimings& t) {
  // The phase times are in nanoseconds: 2,500,000,000 becomes 2.5 seconds.
  state.counters["parse_s"] = static_cast<double>(t.Parse) / 1e9;
  state.counters["store_s"] = static_cast<double>(t.Store) / 1e9;
  state.counters["chunk_s"] = static_cast<double>(t.Chunk) / 1e9;
}

void BM_FullImport(benchmark::State& state) {
  Corpus& corpus = TheCorpus();
  int run = 0;
  int64_t sessions = 0;
  PhaseTimings timings;
  for (auto _ : state) {
    // The run number gives each iteration its own archive path, so no earlier import state is
    // found. The last path stays in the corpus for the incremental run.
    corpus.archive = fmt::format("{}/archive-{}/strovia.db", corpus.root, run++);
    auto store = sqlite::Store::Open(corpus.archive);
    if (!store) {
      state.SkipWithError(store.error().message().c_str());
      return;
    }
    // This clock starts after the store is open, so full_seconds covers the import alone, although
    // the benchmark's own time includes the opening.
    auto start = Clock::now();
    sessions += ImportAll(state, **store, corpus, timings);
    corpus.full_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  }
  state.SetBytesProcessed(state.iterations() * corpus.bytes);
  state.counters["files"] = static_cast<double>(corpus.files.size());
  ReportPhases(state, timings);
  state.counters["MB"] = static_cast<double>(corpus.bytes) / kMiB;
  // The rate counter divides the session total by the elapsed time.
  state.counters["sessions/s"] =
      benchmark::Counter(static_cast<double>(sessions), benchmark::Counter::kIsRate);
}

// Runs after BM_FullImport, on the archive it left.
void BM_IncrementalImport(benchmark::State& state) {
  Corpus& corpus = TheCorpus();
  // Without an archive there is no stored state to resume from, for example when a filter selects
  // only this benchmark.
  if (corpus.archive.empty()) {
    state.SkipWithError("run with BM_FullImport first");
    return;
  }
  auto store = sqlite::Store::Open(corpus.archive);
  if (!store) {
    state.SkipWithError(store.error().message().c_str());
    return;
  }
  int64_t grown = 0, sessions = 0;
  double seconds = 0;
  PhaseTimings timings;
  for (auto _ : state) {
    // Growing the files is preparation, so it is kept out of the measured time.
    state.PauseTiming();
    for (Transcript& t : corpus.files) {
      const int64_t before = t.bytes;
      // The minimum of one byte forces at least one new turn. A file of 1,000,000 bytes aims for
      // 1,010,000, while a small one grows by far more than 1%, since a turn is written whole.
      Grow(corpus.writer, t, t.bytes + std::max<int64_t>(1, t.bytes / 100));
      grown += t.bytes - before;
    }
    state.ResumeTiming();
    auto start = Clock::now();
    sessions += ImportAll(state, **store, corpus, timings);
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  }
  // Only the appended bytes count, so the throughput is for new data, not for the whole directory.
  state.SetBytesProcessed(grown);
  state.counters["appended_MB"] = static_cast<double>(grown) / kMiB;
  ReportPhases(state, timings);
  state.counters["sessions/s"] =
      benchmark::Counter(static_cast<double>(sessions), benchmark::Counter::kIsRate);
  // Compares the last pass of each kind: 30 seconds against 0.5 gives 60. The check avoids
  // dividing by zero.
  state.counters["speedup_vs_full"] = seconds > 0 ? corpus.full_seconds / seconds : 0;
}

// Registered before the incremental benchmark because that one needs its archive. Real time makes
// the rates follow the wall clock instead of CPU time.
BENCHMARK(BM_FullImport)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_IncrementalImport)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace strovia::importer
