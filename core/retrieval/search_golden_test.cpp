// Search results for a fixed set of queries over a fixed generated archive,
// held against testdata/search_golden.txt: full text alone and fused with the
// vectors of two embedders, chunk hits and session groups, with and without
// filters. Every field of every hit is written out, scores to the last bit,
// so a change anywhere in ranking, fusion, filtering, snippets or grouping
// shows as a changed line.
//
// The archive is built here, through the store, from a generator that
// belongs to this test alone: it must never change, or the expected results
// stop meaning anything. When search output changes on purpose (a fix),
// rewrite the file with STROVIA_UPDATE_GOLDEN=1 and review the difference.
#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/text.h"
#include "core/llm/deterministic_embedder.h"
#include "core/retrieval/embeddings.h"
#include "core/store/search/search.h"
#include "core/store/sqlite/store_testing.h"
#include "core/store/tables/import.h"

namespace strovia::retrieval {
namespace {

const char* const kSources[] = {"codex", "claude_code", "cline", "cursor", "pi"};

const char* const kProse[] = {
    "the",    "a",      "we",    "it",      "is",   "to",     "of",    "and",     "in",
    "that",   "this",   "for",   "with",    "on",   "should", "now",   "then",    "after",
    "before", "again",  "still", "because", "when", "fix",    "check", "update",  "change",
    "value",  "return", "works", "look",    "add",  "remove", "run",   "handle",  "config",
    "output", "result", "call",  "type",    "test", "build",  "file",  "function"};

const char* const kTopics[][6] = {
    {"parser", "offset", "truncated", "line", "transcript", "resume"},
    {"upload", "retry", "backoff", "token", "refresh", "artifact"},
    {"migration", "schema", "column", "index", "sqlite", "archive"},
    {"daemon", "launchd", "systemd", "service", "restart", "logs"},
    {"search", "ranking", "fusion", "snippet", "bm25", "vector"},
    {"redaction", "secret", "marker", "finding", "purge", "scanner"},
    {"restore", "manifest", "staging", "checksum", "download", "decide"},
};

const char* const kPaths[] = {"src/store/search.rs", "internal/parser/offset.go",
                              "cmd/strovia/main.go", "web/app.ts",
                              "scripts/release.py",  "docs/notes.md",
                              "config/settings.yaml"};

const char* const kCommands[] = {"git status",          "git rebase --onto main feature/search",
                                 "cargo test -p store", "go test ./...",
                                 "npm install --save",  "pytest -x tests/test_sync.py"};

const char* const kCode[] = {
    "if err != nil {\n\treturn fmt.Errorf(\"open archive: %w\", err)\n}",
    "for (size_t i = 0; i < rows.size(); ++i) total += rows[i].bytes;",
    "const result = await fetch(`${endpoint}/v1/artifacts`, { method: 'POST' });",
    "def load_config(path):\n    with open(path) as f:\n        return json.load(f)",
    "SELECT id, title FROM sessions WHERE updated_at >= ? ORDER BY updated_at DESC;",
};

const char* const kTraces[] = {
    "Traceback (most recent call last):\n  File \"sync.py\", line 88, in run\n    "
    "raise RuntimeError(\"upload failed\")\nRuntimeError: upload failed",
    "panic: runtime error: index out of range [3] with length 3\n\ngoroutine 1 [running]:\n"
    "main.parseLine(...)\n\tinternal/parser/offset.go:142 +0x1d",
    "thread 'main' panicked at src/store/search.rs:57:9:\ncalled `Result::unwrap()` on an "
    "`Err` value: SqliteFailure(Error { code: DatabaseBusy })",
};

// Words planted in a handful of chunks each, the "rare word" queries.
const char* const kRare[] = {"quokka", "zanzibar", "lighthouse", "marmalade", "xylophone"};

// Deterministic draws: std::mt19937_64 is fully specified by the standard,
// unlike the distributions, so only its raw output is used.
class Draw {
 public:
  explicit Draw(uint64_t seed) : rng_(seed) {}
  size_t Below(size_t n) { return static_cast<size_t>(rng_() % n); }
  bool Percent(size_t p) { return Below(100) < p; }

 private:
  std::mt19937_64 rng_;
};

std::string ChunkText(Draw& d, size_t topic, size_t target, bool with_error) {
  std::string out;
  bool error_said = false;
  while (out.size() < target) {
    const size_t p = d.Below(100);
    if (p < 4) {
      out += kCode[d.Below(std::size(kCode))];
      out += "\n";
    } else if (p < 6) {
      out += kTraces[d.Below(std::size(kTraces))];
      out += "\n";
    } else if (p < 8) {
      out += "$ ";
      out += kCommands[d.Below(std::size(kCommands))];
      out += "\n";
    } else if (p < 10) {
      out += kPaths[d.Below(std::size(kPaths))];
      out += " ";
    } else if (p < 22) {
      out += kTopics[topic][d.Below(6)];
      out += " ";
    } else if (with_error && !error_said && p < 30) {
      out += "error ";
      error_said = true;
    } else {
      out += kProse[d.Below(std::size(kProse))];
      out += d.Below(10) == 0 ? ".\n" : " ";
    }
  }
  if (with_error && !error_said) out += " error";
  return out;
}

// 120 sessions of 4 to 24 chunks over five sources, two machines, two
// accounts and two months; messages behind every chunk and a few risky
// events, some tied to a message and some to none.
std::vector<sqlite::SessionImport> Archive() {
  Draw d(20260214);
  std::vector<sqlite::SessionImport> out;
  for (int s = 0; s < 120; ++s) {
    sqlite::SessionImport in;
    schema::Session& sess = in.Session;
    sess.ID = fmt::format("sess-{:03}", s);
    sess.SourceType = kSources[s % std::size(kSources)];
    sess.SourceSessionID = "src-" + sess.ID;
    sess.Status = "active";
    sess.Title = s % 17 == 0 ? "" : fmt::format("Session {} about {}", s, kTopics[s % 7][0]);
    sess.MachineID = s % 3 == 0 ? "machine-b" : "machine-a";
    sess.AccountHint = s % 4 == 0 ? "work" : "personal";
    sess.StartedAt = base::Time::Unix(1767225600 + int64_t{s} * 43200);  // from 2026-01-01
    sess.UpdatedAt = sess.StartedAt.Add(3600 * base::kSecond);
    const size_t topic = d.Below(std::size(kTopics));
    const size_t chunks = 4 + d.Below(21);
    for (size_t c = 0; c < chunks; ++c) {
      schema::Chunk chunk;
      chunk.ID = fmt::format("{}:chunk:{:04}", sess.ID, c);
      chunk.SessionID = sess.ID;
      static const char* const kTypes[] = {"conversation", "conversation", "command", "error",
                                           "diff"};
      chunk.Type = kTypes[d.Below(std::size(kTypes))];
      chunk.Text = ChunkText(d, topic, 120 + d.Below(900), d.Percent(70));
      if (d.Below(40) == 0) chunk.Text += std::string(" ") + kRare[d.Below(std::size(kRare))];
      chunk.MsgStart = static_cast<int64_t>(c) * 4;
      chunk.MsgEnd = chunk.MsgStart + 3;
      if (chunk.Type == "command") {
        chunk.Commands = {kCommands[d.Below(std::size(kCommands))]};
        if (d.Percent(50)) chunk.Commands.push_back("git status");
      }
      if (d.Percent(30)) chunk.FilePaths = {kPaths[d.Below(std::size(kPaths))]};
      for (int64_t m = chunk.MsgStart; m <= chunk.MsgEnd; ++m) {
        schema::Message msg;
        msg.ID = fmt::format("{}:m{}", sess.ID, m);
        msg.SessionID = sess.ID;
        msg.Seq = m;
        msg.Role = m % 2 == 0 ? "user" : "assistant";
        msg.Text = "message " + std::to_string(m);
        msg.CreatedAt = sess.StartedAt.Add(m * base::kSecond);
        in.Messages.push_back(std::move(msg));
      }
      in.Chunks.push_back(std::move(chunk));
    }
    for (int e = 0; e < 3; ++e) {
      if (!d.Percent(25)) continue;
      schema::Event ev;
      ev.ID = fmt::format("{}:e{}", sess.ID, e);
      ev.SessionID = sess.ID;
      ev.Type = "shell_command";
      ev.Command = "rm -rf build";
      static const char* const kRisks[] = {"high", "critical", "medium", "low"};
      ev.Risk = kRisks[d.Below(std::size(kRisks))];
      // One in four events is tied to no message and counts for every chunk.
      if (!d.Percent(25)) {
        ev.MessageID = fmt::format("{}:m{}", sess.ID, d.Below(chunks * 4));
      }
      ev.At = sess.StartedAt;
      in.Events.push_back(std::move(ev));
    }
    out.push_back(std::move(in));
  }
  return out;
}

std::string List(const schema::TextList& items) {
  std::vector<std::string> quoted;
  for (const std::string& s : items) quoted.push_back(base::Quote(s));
  return "[" + base::Join(quoted, ",") + "]";
}

std::string Score(double v) { return fmt::format("{:.17g}", v); }

std::string Updated(const base::Time& t) {
  auto text = base::FormatRFC3339Nano(t);
  return text ? *text : "<bad time>";
}

// FNV-1a: the stored text is held by its length and hash, not printed whole.
std::string TextDigest(std::string_view text) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return fmt::format("{}:{:016x}", text.size(), h);
}

// Snippets repeat across cases (the same hit found in several modes); each
// is written out once and named by its number afterwards.
class Snippets {
 public:
  std::string Name(const std::string& snippet) {
    auto [it, added] = names_.emplace(snippet, names_.size() + 1);
    if (!added) return fmt::format("#{}", it->second);
    return fmt::format("#{} {}", it->second, base::Quote(snippet));
  }

 private:
  std::map<std::string, size_t> names_;
};

void WriteChunks(std::ostream& out, const std::vector<sqlite::SearchResult>& hits,
                 Snippets& snippets) {
  for (size_t i = 0; i < hits.size(); ++i) {
    const sqlite::SearchResult& r = hits[i];
    out << fmt::format(
        "{} {} session={} title={} source={} updated={} type={} msgs={}-{} score={} files={} "
        "commands={} text={}\n    snippet {}\n",
        i + 1, r.ChunkID, r.SessionID, base::Quote(r.SessionTitle), r.SourceType,
        Updated(r.UpdatedAt), r.Type, r.MsgStart, r.MsgEnd, Score(r.Score), List(r.FilePaths),
        List(r.Commands), TextDigest(r.Text), snippets.Name(r.Snippet));
  }
}

void WriteSessions(std::ostream& out, const std::vector<sqlite::SessionSearchResult>& sessions,
                   Snippets& snippets) {
  for (size_t i = 0; i < sessions.size(); ++i) {
    const sqlite::SessionSearchResult& s = sessions[i];
    out << fmt::format("{} {} title={} source={} updated={} best={} hits={}\n", i + 1, s.SessionID,
                       base::Quote(s.Title), s.SourceType, Updated(s.UpdatedAt), Score(s.BestScore),
                       s.HitCount);
    for (const sqlite::SearchEvidence& e : s.Evidence) {
      out << fmt::format("  - {} msgs={}-{} score={} files={} commands={} snippet {}\n", e.ChunkID,
                         e.MsgStart, e.MsgEnd, Score(e.Score), List(e.FilePaths), List(e.Commands),
                         snippets.Name(e.Snippet));
    }
  }
}

struct Filter {
  const char* name;
  sqlite::SearchOptions options;
};

std::vector<Filter> Filters() {
  std::vector<Filter> out;
  auto add = [&](const char* name, auto set) {
    sqlite::SearchOptions o;
    set(o);
    out.push_back({name, o});
  };
  add("none", [](sqlite::SearchOptions&) {});
  add("limit=3", [](sqlite::SearchOptions& o) { o.Limit = 3; });
  add("limit=25", [](sqlite::SearchOptions& o) { o.Limit = 25; });
  add("source=codex", [](sqlite::SearchOptions& o) { o.SourceType = "codex"; });
  add("type=command", [](sqlite::SearchOptions& o) { o.ChunkType = "command"; });
  add("command=git status", [](sqlite::SearchOptions& o) { o.Command = "git status"; });
  add("file=src/store/search.rs",
      [](sqlite::SearchOptions& o) { o.FilePath = "src/store/search.rs"; });
  add("risk=high", [](sqlite::SearchOptions& o) { o.Risk = "high"; });
  add("machine=machine-b account=work", [](sqlite::SearchOptions& o) {
    o.MachineID = "machine-b";
    o.AccountHint = "work";
  });
  add("from=2026-01-20 to=2026-02-10", [](sqlite::SearchOptions& o) {
    o.From = base::Time::Unix(1768867200);
    o.To = base::Time::Unix(1770681600);
  });
  add("to before from", [](sqlite::SearchOptions& o) {
    o.From = base::Time::Unix(1770681600);
    o.To = base::Time::Unix(1768867200);
  });
  return out;
}

// The queries every mode runs without a filter: common and rare words, the
// five query classes of fusion, nothing found, and no searchable token.
const char* const kQueries[] = {
    "error",
    "the",
    "quokka",
    "zanzibar lighthouse",
    "parser offset truncated",
    "src/store/search.rs",
    "git rebase --onto main",
    "panic in parser",
    "what did we decide about retries?",
    "error failed",
    "nonexistentword",
    "!!!",
};
// The queries that also run under every filter.
const char* const kFilteredQueries[] = {"error", "upload retry"};

// One embedder per fused mode, plus a version with no stored vectors.
struct Mode {
  const char* name;
  const llm::DeterministicEmbedder* embedder;  // nullptr: full text alone
};

class SearchGolden : public ::testing::Test {
 protected:
  static constexpr char kVersion16[] = "deterministic-local-v1";

  void SetUp() override {
    store_ = sqlite::testing::OpenOrDie(dir_.path() + "/strovia.db");
    ASSERT_TRUE(store_);
    const base::Context ctx = base::Context::Background();
    for (sqlite::SessionImport& in : Archive()) {
      auto st = sqlite::ImportSession(*store_, in);
      ASSERT_TRUE(st) << st.error().message();
      // Sessions whose number ends in 0 or 7 carry 32-dimension vectors under
      // the 16-dimension version's name, so a 16-dimension query skips them.
      const llm::DeterministicEmbedder& first =
          in.Session.ID.ends_with("0") || in.Session.ID.ends_with("7") ? e32_ : e16_;
      for (const llm::DeterministicEmbedder* e : {&first, &e384_}) {
        auto embedded = UpsertChunkEmbeddings(ctx, store_.get(), e, in.Chunks);
        ASSERT_TRUE(embedded) << embedded.error().message();
      }
    }
  }

  std::string Run(const Mode& mode, const std::string& query, const Filter& filter) {
    std::ostringstream out;
    sqlite::SearchOptions o = filter.options;
    if (mode.embedder != nullptr) {
      auto added = AddQueryEmbedding(base::Context::Background(), query, mode.embedder, o);
      if (!added) return "embed failed: " + added.error().message() + "\n";
      o = added->Options;
    }
    const std::string head =
        fmt::format("{} {} filter={}", mode.name, base::Quote(query), filter.name);
    // Ten chunks, as the command line asks for, unless the filter sets a limit.
    sqlite::SearchOptions flat_options = o;
    if (flat_options.Limit == 0) flat_options.Limit = 10;
    auto flat = sqlite::SearchChunksWithOptions(*store_, query, flat_options);
    out << "== flat " << head << "\n";
    if (flat) {
      WriteChunks(out, *flat, snippets_);
    } else {
      out << "error: " << flat.error().message() << "\n";
    }
    // Five sessions of three pieces of evidence, unless the filter sets a limit.
    sqlite::SearchOptions grouped_options = o;
    if (grouped_options.Limit == 0) grouped_options.Limit = 5;
    auto grouped = sqlite::SearchSessionsWithOptions(*store_, query, 3, grouped_options);
    out << "== grouped " << head << "\n";
    if (grouped) {
      WriteSessions(out, *grouped, snippets_);
    } else {
      out << "error: " << grouped.error().message() << "\n";
    }
    return out.str();
  }

  sqlite::testing::TempDir dir_;
  std::unique_ptr<sqlite::Store> store_;
  const llm::DeterministicEmbedder e16_{kVersion16, 16};
  const llm::DeterministicEmbedder e32_{kVersion16, 32};
  const llm::DeterministicEmbedder e384_{"golden-384-v1", 384};
  const llm::DeterministicEmbedder absent_{"absent-v1", 16};
  Snippets snippets_;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST_F(SearchGolden, FixedQueriesOverAFixedArchive) {
  const Mode plain{"plain", nullptr}, fused16{"fused16", &e16_}, fused384{"fused384", &e384_},
      no_vectors{"fused-no-vectors", &absent_};
  const std::vector<Filter> filters = Filters();
  std::string got;
  for (const Mode& mode : {plain, fused16, fused384}) {
    for (const char* q : kQueries) got += Run(mode, q, filters.front());
  }
  // Filters narrow both rankings alike, so one vector size covers them.
  for (const Mode& mode : {plain, fused16}) {
    for (const char* q : kFilteredQueries) {
      for (size_t f = 1; f < filters.size(); ++f) got += Run(mode, q, filters[f]);
    }
  }
  for (const char* q : {"error", "quokka"}) got += Run(no_vectors, q, filters.front());

  const std::string path = std::string(STROVIA_TESTDATA_DIR) + "/search_golden.txt";
  const char* update = std::getenv("STROVIA_UPDATE_GOLDEN");
  if (update != nullptr && std::string_view(update) == "1") {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << got;
    GTEST_SKIP() << "wrote " << path;
  }
  const std::string want = sqlite::testing::ReadFile(path);
  ASSERT_FALSE(want.empty()) << "missing " << path;
  const std::vector<std::string> w = Lines(want), g = Lines(got);
  // The first difference with the case it belongs to, rather than two
  // walls of text.
  size_t differing = 0;
  std::string first, header;
  for (size_t i = 0; i < std::max(w.size(), g.size()); ++i) {
    const std::string wl = i < w.size() ? w[i] : "<end>";
    const std::string gl = i < g.size() ? g[i] : "<end>";
    if (wl.starts_with("== ")) header = wl;
    if (wl == gl) continue;
    if (differing++ == 0) {
      first = fmt::format("line {} (in {}):\n  want {}\n  got  {}", i + 1, header, wl, gl);
    }
  }
  EXPECT_EQ(differing, 0u) << first;
  EXPECT_EQ(w.size(), g.size());
}

}  // namespace
}  // namespace strovia::retrieval
