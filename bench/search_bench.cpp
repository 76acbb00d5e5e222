// Archive search latency over a synthetic archive of 200,000 chunks (1-3 KB
// of mixed English and code each, 10,000 sessions of 20 chunks): full-text
// chunk search and session-grouped search for one-, two- and five-word
// queries, with and without filters. Each iteration is one query.
//
// The archive is built once per run in a temporary directory and removed at
// exit; set STROVIA_SEARCH_BENCH_DB to a path to build it there once and
// reuse it on later runs.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/store/search/search.h"
#include "core/store/sqlite/store.h"
#include "core/store/tables/import.h"

namespace {

using namespace strovia;

constexpr int kSessions = 10000;
constexpr int kChunksPerSession = 20;

const char* const kSources[] = {"codex", "claude_code", "cline", "cursor", "pi"};

// Topic words give queries something to find at realistic frequencies.
const char* const kTopics[][6] = {
    {"parser", "token", "offset", "truncated", "line", "transcript"},
    {"upload", "retry", "refresh", "token", "backoff", "artifact"},
    {"migration", "schema", "column", "index", "sqlite", "archive"},
    {"daemon", "launchd", "systemd", "service", "restart", "logs"},
    {"search", "ranking", "fusion", "snippet", "bm25", "vector"},
    {"redaction", "secret", "marker", "finding", "purge", "scanner"},
    {"restore", "manifest", "staging", "checksum", "download", "resume"},
    {"login", "device", "credentials", "keychain", "whoami", "logout"},
};

const char* const kCommon[] = {
    "the",     "a",     "to",     "of",       "and",    "in",     "is",     "for",
    "that",    "this",  "we",     "it",       "with",   "on",     "be",     "should",
    "when",    "error", "file",   "function", "test",   "fix",    "change", "value",
    "return",  "need",  "now",    "check",    "update", "case",   "failed", "works",
    "because", "after", "before", "again",    "also",   "then",   "still",  "build",
    "run",     "look",  "add",    "remove",   "code",   "handle", "path",   "config",
    "output",  "input", "result", "data",     "call",   "type",   "struct"};

const char* const kCode[] = {
    "if err != nil {\n\treturn fmt.Errorf(\"open archive: %w\", err)\n}\n",
    "for (size_t i = 0; i < rows.size(); ++i) total += rows[i].bytes;\n",
    "const result = await fetch(`${endpoint}/v1/artifacts`, { method: 'POST' });\n",
    "def load_config(path):\n    with open(path) as f:\n        return json.load(f)\n",
    "SELECT id, title FROM sessions WHERE updated_at >= ? ORDER BY updated_at DESC;\n",
    "$ git rebase --onto main feature/search-fusion\n",
    "$ cargo test -p store -- --nocapture\n",
    "src/store/sqlite/search.go:142: undefined: normalizeSearchOptions\n",
};

constexpr int kTopicCount = 64;  // the named topics above, then generated ones

// A pronounceable made-up word for rank r of the technical vocabulary.
std::string PseudoWord(uint64_t r) {
  static const char* const kSyllables[] = {"ka",  "lo",  "mi",  "ter", "sun", "dra", "vel", "po",
                                           "nex", "qui", "bar", "zen", "tor", "fi",  "gal", "ru"};
  std::string w;
  do {
    w += kSyllables[r % 16];
    r /= 16;
  } while (r > 0);
  return w;
}

std::string TopicWord(std::mt19937_64& rng, int topic) {
  if (topic < static_cast<int>(std::size(kTopics))) return kTopics[topic][rng() % 6];
  return PseudoWord(100000 + static_cast<uint64_t>(topic) * 6 + rng() % 6);
}

// Words with Zipf-like frequencies: a few function words make up half the
// text, a large technical vocabulary most of the rest, and each session's
// topic words a few per cent, with a little leakage from other topics.
std::string ChunkText(std::mt19937_64& rng, int topic, size_t target) {
  std::string out;
  out.reserve(target + 200);
  std::uniform_real_distribution<double> u(0, 1);
  while (out.size() < target) {
    const double p = u(rng);
    if (p < 0.02) {
      out += kCode[rng() % std::size(kCode)];
      continue;
    }
    if (p < 0.06) {
      out += TopicWord(rng, topic);
    } else if (p < 0.063) {
      out += TopicWord(rng, static_cast<int>(rng() % kTopicCount));
    } else if (p < 0.45) {
      // Rank r with probability about 1/r over 30,000 words.
      out += PseudoWord(static_cast<uint64_t>(std::exp(u(rng) * std::log(30000.0))));
    } else {
      const size_t n = std::size(kCommon);
      out += kCommon[static_cast<size_t>(std::pow(u(rng), 2.5) * n) % n];
    }
    out += (rng() % 12 == 0) ? ".\n" : " ";
  }
  return out;
}

class Archive {
 public:
  static Archive& Get() {
    static Archive archive;
    return archive;
  }
  sqlite::Store& store() { return *store_; }

 private:
  Archive() {
    const char* keep = std::getenv("STROVIA_SEARCH_BENCH_DB");
    if (keep != nullptr && *keep != '\0') {
      path_ = keep;
    } else {
      char tmpl[] = "/tmp/search_bench.XXXXXX";
      const char* dir = mkdtemp(tmpl);
      if (dir == nullptr) std::abort();
      dir_ = dir;
      path_ = dir_ + "/strovia.db";
    }
    const bool exists = std::filesystem::exists(path_);
    auto store = sqlite::Store::Open(path_);
    if (!store) {
      fprintf(stderr, "open: %s\n", store.error().message().c_str());
      std::abort();
    }
    store_ = std::move(*store);
    if (!exists) Fill();
  }
  ~Archive() {
    store_.reset();
    if (!dir_.empty() && dir_.rfind("/tmp/search_bench.", 0) == 0) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  void Fill() {
    std::mt19937_64 rng(42);
    for (int s = 0; s < kSessions; ++s) {
      sqlite::SessionImport in;
      schema::Session& sess = in.Session;
      sess.ID = "session-" + std::to_string(s);
      sess.SourceType = kSources[s % std::size(kSources)];
      sess.SourceSessionID = "src-" + std::to_string(s);
      sess.Status = "active";
      sess.Title = "Session " + std::to_string(s);
      sess.MachineID = s % 3 == 0 ? "machine-b" : "machine-a";
      sess.StartedAt = base::Time::Unix(1735689600 + int64_t{s} * 3000);
      sess.UpdatedAt = base::Time::Unix(1735689600 + int64_t{s} * 3000 + 1800);
      const int topic = static_cast<int>(rng() % kTopicCount);
      for (int c = 0; c < kChunksPerSession; ++c) {
        schema::Chunk chunk;
        chunk.ID = sess.ID + ":c" + std::to_string(c);
        chunk.SessionID = sess.ID;
        chunk.Type = c % 5 == 4 ? "command" : "conversation";
        chunk.Text = ChunkText(rng, topic, 1024 + rng() % 2048);
        chunk.MsgStart = c * 4;
        chunk.MsgEnd = c * 4 + 3;
        if (chunk.Type == "command") chunk.Commands = {"git status", "go test ./..."};
        in.Chunks.push_back(std::move(chunk));
      }
      auto st = sqlite::ImportSession(*store_, in);
      if (!st) {
        fprintf(stderr, "import: %s\n", st.error().message().c_str());
        std::abort();
      }
    }
  }

  std::string dir_;
  std::string path_;
  std::unique_ptr<sqlite::Store> store_;
};

const char* const kQueries[] = {
    "truncated",                         // one word, one topic
    "parser offset",                     // two words
    "retry upload after refresh token",  // five words
    "error",                             // one common word: the worst case
};

enum Filter { kNoFilter, kSourceAndTime, kChunkTypeAndCommand };

sqlite::SearchOptions Options(Filter filter) {
  sqlite::SearchOptions o;
  o.Limit = 20;
  if (filter == kSourceAndTime) {
    o.SourceType = "codex";
    o.From = base::Time::Unix(1735689600 + int64_t{kSessions} * 3000 / 2);
  } else if (filter == kChunkTypeAndCommand) {
    o.ChunkType = "command";
    o.Command = "git status";
  }
  return o;
}

void SetLabel(benchmark::State& state, const char* query, Filter filter, size_t hits) {
  static const char* const kFilterNames[] = {"no filter", "source+from", "chunk type+command"};
  state.SetLabel(std::string("\"") + query + "\", " + kFilterNames[filter] + ", " +
                 std::to_string(hits) + " hits");
}

void BM_SearchChunks(benchmark::State& state) {
  sqlite::Store& store = Archive::Get().store();
  const char* query = kQueries[state.range(0)];
  const Filter filter = static_cast<Filter>(state.range(1));
  const sqlite::SearchOptions o = Options(filter);
  size_t hits = 0;
  for (auto _ : state) {
    auto got = sqlite::SearchChunksWithOptions(store, query, o);
    if (!got) {
      state.SkipWithError(got.error().message().c_str());
      return;
    }
    hits = got->size();
    benchmark::DoNotOptimize(got);
  }
  SetLabel(state, query, filter, hits);
}

void BM_SearchSessions(benchmark::State& state) {
  sqlite::Store& store = Archive::Get().store();
  const char* query = kQueries[state.range(0)];
  const Filter filter = static_cast<Filter>(state.range(1));
  const sqlite::SearchOptions o = Options(filter);
  size_t hits = 0;
  for (auto _ : state) {
    auto got = sqlite::SearchSessionsWithOptions(store, query, 3, o);
    if (!got) {
      state.SkipWithError(got.error().message().c_str());
      return;
    }
    hits = got->size();
    benchmark::DoNotOptimize(got);
  }
  SetLabel(state, query, filter, hits);
}

void Args(benchmark::internal::Benchmark* b) {
  for (int q = 0; q < static_cast<int>(std::size(kQueries)); ++q) {
    for (int f : {kNoFilter, kSourceAndTime, kChunkTypeAndCommand}) b->Args({q, f});
  }
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_SearchChunks)->Apply(Args);
BENCHMARK(BM_SearchSessions)->Apply(Args);

}  // namespace
