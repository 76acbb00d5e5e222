#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/context.h"
#include "core/base/sql/sql.h"
#include "core/importer/importer.h"
#include "core/importer/importer_testing.h"
#include "core/internal/crashhook/crashhook.h"
#include "core/store/sqlite/store_testing.h"
#include "core/store/tables/chunks.h"

namespace strovia::importer {
namespace {

using namespace testing;

// Every row of every table of the archive at `path`, rowid first where the
// table has one, as sorted text: two archives are the same exactly when
// these are. The full-text index is compared by what it holds (every term
// at every position of every row), not by how its segments are laid out,
// which depends on how the writes were grouped into transactions.
std::vector<std::string> ArchiveRows(const std::string& path) {
  std::vector<std::string> rows;
  auto db = sql::Connection::OpenReadOnly(path);
  EXPECT_TRUE(db) << db.error().message();
  if (!db) return rows;
  std::vector<std::string> tables;
  {
    auto st = db->Prepare("SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name");
    EXPECT_TRUE(st);
    while (st && st->Step().value_or(false)) tables.emplace_back(st->ColumnText(0));
  }
  EXPECT_FALSE(tables.empty());
  std::erase_if(
      tables, [](const std::string& t) { return t == "chunks_fts_data" || t == "chunks_fts_idx"; });
  EXPECT_TRUE(
      db->Exec("CREATE VIRTUAL TABLE temp.fts_terms USING "
               "fts5vocab(main, chunks_fts, instance)"));
  tables.push_back("fts_terms");
  for (const std::string& table : tables) {
    auto st = db->Prepare(fmt::format("SELECT rowid, * FROM \"{}\"", table));
    if (!st) st = db->Prepare(fmt::format("SELECT * FROM \"{}\"", table));
    EXPECT_TRUE(st) << table;
    if (!st) continue;
    for (;;) {
      auto more = st->Step();
      EXPECT_TRUE(more) << table;
      if (!more || !*more) break;
      std::string row = table;
      for (int c = 0; c < st->ColumnCount(); ++c) {
        row += st->ColumnIsNull(c) ? "|NULL" : "|" + std::string(st->ColumnBlob(c));
      }
      rows.push_back(std::move(row));
    }
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

// What a batch reported for each source, in order.
std::string Describe(const base::Result<ImportResult>& r) {
  if (!r) return "error: " + r.error().message();
  return fmt::format("{} messages={} events={} chunks={} offset={} hash={} replace={}",
                     r->SessionID, r->Messages, r->Events, r->Chunks, r->ParseOffset, r->PrefixHash,
                     r->Replace);
}

std::string ClaudeFile(const std::string& session, int turns, const std::string& topic) {
  std::string out;
  for (int i = 0; i < turns; ++i) {
    out += ClaudeUser(session, 2 * i, fmt::format("{} question {}", topic, i));
    out += ClaudeCommand(session, 2 * i + 1, fmt::format("{} answer {}", topic, i), "make test");
  }
  return out;
}

std::string CodexFile(const std::string& thread, int turns, const std::string& topic) {
  std::string out = CodexMeta(thread);
  for (int i = 0; i < turns; ++i) {
    out += CodexMessage(3 * i + 1, "user", fmt::format("{} request {}", topic, i));
    out += CodexCommand(3 * i + 2, fmt::format("call_{}", i), "cargo build");
    out += CodexMessage(3 * i + 3, "assistant", fmt::format("{} reply {}", topic, i));
  }
  return out;
}

std::string Thread(int n) { return fmt::format("0194a1b2-c3d4-7e5f-8a9b-{:012d}", n); }
std::string ClaudeSession(int n) { return fmt::format("7f1c2a9e-0b6d-4c1e-9a53-{:012d}", n); }

// One source of a batch: a file written before the batch runs.
struct Source {
  std::string type;
  std::string name;     // under the case's directory; blank: no path
  std::string content;  // not written when blank
};

// A case: batches run one after another on one archive; a source of a later
// batch resumes from the state the previous batch left for its path.
struct Case {
  std::string name;
  std::vector<std::vector<Source>> batches;
  int cancel_after = -1;  // the last batch's context ends after this source
};

struct Outcome {
  std::vector<std::string> results;
  std::vector<std::string> rows;
};

Outcome RunCase(const Case& c, const TempDir& dir, const std::string& archive,
                const BatchOptions& options) {
  Outcome out;
  auto store = sqlite::Store::Open(archive, sqlite::testing::TestClock());
  EXPECT_TRUE(store) << store.error().message();
  if (!store) return out;
  std::map<std::string, sqlite::ImportState> states;
  for (size_t b = 0; b < c.batches.size(); ++b) {
    std::vector<ImportOptions> sources;
    for (const Source& s : c.batches[b]) {
      const std::string path = s.name.empty() ? "" : dir.File(s.name);
      if (!s.content.empty()) WriteText(path, s.content);
      ImportOptions o;
      o.SourceType = s.type;
      o.Path = path;
      o.MachineID = "machine_test";
      if (auto it = states.find(path); it != states.end()) o.ImportState = it->second;
      sources.push_back(std::move(o));
    }
    const bool last = b + 1 == c.batches.size();
    base::Context ctx = base::Context::Background().WithCancel();
    std::vector<std::string> paths;
    for (const ImportOptions& o : sources) paths.push_back(o.Path);
    size_t next = 0;
    ImportFiles(ctx, store->get(), std::move(sources), options,
                [&](size_t i, base::Result<ImportResult> r) {
                  EXPECT_EQ(i, next++) << "out of order";
                  if (last) out.results.push_back(Describe(r));
                  if (r && !r->SessionID.empty()) {
                    sqlite::ImportState& st = states[paths[i]];
                    st.SourcePath = paths[i];
                    st.ParserVersion = r->ParserVersion;
                    st.ParseOffset = r->ParseOffset;
                    st.PrefixHash = r->PrefixHash;
                    st.SessionID = r->SessionID;
                  }
                  if (last && static_cast<int>(i) == c.cancel_after) ctx.Cancel();
                });
    EXPECT_EQ(next, c.batches[b].size());
  }
  EXPECT_TRUE((*store)->Close());
  out.rows = ArchiveRows(archive);
  return out;
}

std::vector<Case> Cases() {
  std::vector<Case> cases;
  {
    Case c;
    c.name = "transcripts of both agents";
    std::vector<Source> batch;
    for (int i = 0; i < 12; ++i) {
      batch.push_back({"claude_code", fmt::format("claude/{}.jsonl", ClaudeSession(i)),
                       ClaudeFile(ClaudeSession(i), 1 + i % 5, fmt::format("topic{}", i))});
      batch.push_back({"codex",
                       fmt::format("codex/rollout-2026-01-05T10-00-00-{}.jsonl", Thread(i)),
                       CodexFile(Thread(i), 1 + (i * 7) % 4, fmt::format("area{}", i))});
    }
    c.batches.push_back(batch);
    cases.push_back(c);
  }
  {
    // The later file replaces what the earlier wrote: order decides.
    Case c;
    c.name = "one session in several files";
    std::vector<Source> batch;
    for (int i = 0; i < 4; ++i) {
      batch.push_back({"claude_code", fmt::format("claude/part{}.jsonl", i),
                       ClaudeFile(ClaudeSession(99), 2 + i, fmt::format("version{}", i))});
      batch.push_back({"codex",
                       fmt::format("codex/rollout-2026-01-05T10-00-00-{}.jsonl", Thread(i)),
                       CodexFile(Thread(i), 2, "between")});
    }
    c.batches.push_back(batch);
    cases.push_back(c);
  }
  {
    Case c;
    c.name = "failures among the files";
    c.batches.push_back({
        {"codex", fmt::format("codex/rollout-2026-01-05T10-00-00-{}.jsonl", Thread(1)),
         CodexFile(Thread(1), 2, "good")},
        {"codex", fmt::format("codex/rollout-2026-01-05T10-00-00-{}.jsonl", Thread(2)),
         "this is not json\n"},
        {"codex", "codex/missing.jsonl", ""},
        {"no-such-agent", "other/file.jsonl", "{}\n"},
        {"claude_code", "", ""},
        {"claude_code", fmt::format("claude/{}.jsonl", ClaudeSession(3)),
         ClaudeFile(ClaudeSession(3), 3, "after")},
    });
    cases.push_back(c);
  }
  {
    // The resumed file's plan reads its session, which the file before it
    // in the same batch rewrites.
    Case c;
    c.name = "resume after an earlier file rewrote the session";
    const std::string grown = ClaudeFile(ClaudeSession(7), 2, "first");
    c.batches.push_back({{"claude_code", "claude/grown.jsonl", grown}});
    c.batches.push_back({
        {"claude_code", "claude/other.jsonl", ClaudeFile(ClaudeSession(7), 5, "other")},
        {"claude_code", "claude/grown.jsonl", grown + ClaudeUser(ClaudeSession(7), 40, "more")},
    });
    cases.push_back(c);
  }
  {
    Case c;
    c.name = "context ends mid-batch";
    c.cancel_after = 2;
    std::vector<Source> batch;
    for (int i = 0; i < 8; ++i) {
      batch.push_back({"codex",
                       fmt::format("codex/rollout-2026-01-05T10-00-00-{}.jsonl", Thread(i)),
                       CodexFile(Thread(i), 2, fmt::format("part{}", i))});
    }
    c.batches.push_back(batch);
    cases.push_back(c);
  }
  return cases;
}

TEST(ImportFilesTest, ArchiveMatchesOneThreadImport) {
  const BatchOptions parallel[] = {
      {.Threads = 2},
      {.Threads = 8},
      // Nothing may be read ahead: each file waits for the writer.
      {.Threads = 4, .MaxBytesAhead = 1},
  };
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const Outcome serial = RunCase(c, dir, dir.File("serial.db"), {.Threads = 1});
    ASSERT_FALSE(serial.rows.empty());
    for (const BatchOptions& options : parallel) {
      SCOPED_TRACE(fmt::format("threads={} ahead={}", options.Threads, options.MaxBytesAhead));
      const std::string archive =
          dir.File(fmt::format("parallel-{}-{}.db", options.Threads, options.MaxBytesAhead));
      const Outcome got = RunCase(c, dir, archive, options);
      if (c.cancel_after < 0) {
        EXPECT_EQ(got.results, serial.results);
        EXPECT_TRUE(got.rows == serial.rows) << "archives differ";
        continue;
      }
      // Files written as a group are finished together: the context takes
      // effect at the end of the group under way, so at least the files up
      // to the cancelling one are imported, then none. The archive is that
      // of a one-thread import cancelled at the same file.
      const auto imported = static_cast<int>(
          std::find(got.results.begin(), got.results.end(), "error: context canceled") -
          got.results.begin());
      EXPECT_GT(imported, c.cancel_after);
      for (size_t i = static_cast<size_t>(imported); i < got.results.size(); ++i) {
        EXPECT_EQ(got.results[i], "error: context canceled") << i;
      }
      Case same = c;
      same.cancel_after = imported - 1;
      const Outcome reference = RunCase(same, dir, archive + ".serial", {.Threads = 1});
      EXPECT_EQ(got.results, reference.results);
      EXPECT_TRUE(got.rows == reference.rows) << "archives differ";
    }
  }
}

// The comparison above is only as good as the cases: these say what the
// one-thread import itself gave.
TEST(ImportFilesTest, OneThreadOutcomes) {
  TempDir dir;
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    const Outcome o = RunCase(c, dir, dir.File(c.name + ".db"), {.Threads = 1});
    if (c.name == "failures among the files") {
      ASSERT_EQ(o.results.size(), 6u);
      EXPECT_THAT(o.results[0], ::testing::StartsWith("codex:"));
      EXPECT_THAT(o.results[1], ::testing::StartsWith("error: "));
      EXPECT_THAT(o.results[2], ::testing::HasSubstr("no such file"));
      EXPECT_EQ(o.results[3], "error: unsupported source \"no-such-agent\"");
      EXPECT_EQ(o.results[4], "error: path is required");
      EXPECT_THAT(o.results[5], ::testing::StartsWith("claude_code:"));
    } else if (c.name == "context ends mid-batch") {
      ASSERT_EQ(o.results.size(), 8u);
      EXPECT_THAT(o.results[2], ::testing::StartsWith("codex:"));
      EXPECT_EQ(o.results[3], "error: context canceled");
      EXPECT_EQ(o.results[7], "error: context canceled");
    } else if (c.name == "resume after an earlier file rewrote the session") {
      ASSERT_EQ(o.results.size(), 2u);
      // Another file holds the session: its import read the grown one
      // whole, what it grew by included, and moved its state there; the
      // grown file's own import then finds nothing more to read.
      EXPECT_THAT(o.results[1], ::testing::HasSubstr("messages=0 "));
      EXPECT_THAT(o.results[1], ::testing::HasSubstr("replace=false"));
    }
  }
}

// Four small Codex transcripts, written under `dir`, about `topic`: small
// enough to be written as one group.
std::vector<ImportOptions> SmallCodexFiles(const TempDir& dir, const std::string& topic) {
  std::vector<ImportOptions> sources;
  for (int i = 0; i < 4; ++i) {
    ImportOptions o;
    o.SourceType = "codex";
    o.Path = dir.File(fmt::format("codex/rollout-2026-01-05T10-00-00-{}.jsonl", Thread(i)));
    o.MachineID = "machine_test";
    WriteText(o.Path, CodexFile(Thread(i), 2, fmt::format("{}{}", topic, i)));
    sources.push_back(std::move(o));
  }
  return sources;
}

// A crash after a group's session rows, before its commit, keeps nothing of
// the group; the next import redoes it all, to what an import without the
// crash gives.
TEST(ImportFilesTest, CrashInsideAGroupsCommitIsRedoneWhole) {
  TempDir dir;
  const std::vector<ImportOptions> sources = SmallCodexFiles(dir, "crash");
  auto import = [&](const std::string& db) {
    auto store = sqlite::Store::Open(db, sqlite::testing::TestClock());
    EXPECT_TRUE(store) << store.error().message();
    std::vector<std::string> ids;
    ImportFiles(base::Context::Background(), store->get(), sources, {.Threads = 4},
                [&](size_t, base::Result<ImportResult> r) {
                  EXPECT_TRUE(r) << r.error().message();
                  if (r) ids.push_back(r->SessionID);
                });
    return ids;
  };
  const std::string db = dir.File("crash.db"), crash_dir = dir.File("crash");
  { ASSERT_TRUE(sqlite::Store::Open(db)); }

  CrashAt("importer.after_session_import", crash_dir, [&] { (void)import(db); });
  {
    auto store = sqlite::Store::Open(db);
    ASSERT_TRUE(store);
    auto stats = (*store)->DiagnosticsStats();
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->Sessions, 0) << "nothing of the group is kept";
    EXPECT_EQ(stats->Messages, 0);
    EXPECT_EQ(stats->Chunks, 0);
  }

  const std::vector<std::string> ids = import(db);
  const std::vector<std::string> clean_ids = import(dir.File("clean.db"));
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_EQ(ids, clean_ids);
  auto redone = sqlite::Store::Open(db);
  auto clean = sqlite::Store::Open(dir.File("clean.db"));
  ASSERT_TRUE(redone && clean);
  for (const std::string& id : ids) {
    auto got = sqlite::ListChunks(**redone, id, 100);
    auto want = sqlite::ListChunks(**clean, id, 100);
    ASSERT_TRUE(got && want);
    EXPECT_FALSE(want->empty());
    ASSERT_EQ(got->size(), want->size()) << id;
    for (size_t i = 0; i < got->size(); ++i) {
      EXPECT_EQ((*got)[i].ID, (*want)[i].ID);
      EXPECT_EQ((*got)[i].Text, (*want)[i].Text);
    }
  }
}

// A file is reported only once its writes are committed: what the caller
// does then (records it as imported, tells listeners that read the archive
// on other connections) must find its chunks there.
TEST(ImportFilesTest, ReportedFilesAreCommitted) {
  TempDir dir;
  const std::vector<ImportOptions> sources = SmallCodexFiles(dir, "seen");
  auto store = sqlite::Store::Open(dir.File("archive.db"), sqlite::testing::TestClock());
  ASSERT_TRUE(store) << store.error().message();
  size_t reported = 0;
  ImportFiles(base::Context::Background(), store->get(), sources, {.Threads = 4},
              [&](size_t i, base::Result<ImportResult> r) {
                ++reported;
                ASSERT_TRUE(r) << r.error().message();
                // Another thread reads through another connection.
                size_t seen = 0;
                std::thread reader([&] {
                  auto chunks = sqlite::ListChunks(**store, r->SessionID, 100);
                  if (chunks) seen = chunks->size();
                });
                reader.join();
                EXPECT_EQ(seen, static_cast<size_t>(r->Chunks)) << "source " << i;
                EXPECT_GT(seen, 0u);
              });
  EXPECT_EQ(reported, sources.size());
}

}  // namespace
}  // namespace strovia::importer
