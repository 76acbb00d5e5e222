#include "core/store/layout/integrity.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>

#include "core/base/sql/sql.h"
#include "core/store/layout/internal.h"
#include "core/store/sqlite/committer.h"

namespace strovia::sqlite {

namespace {

struct checkBound {
  std::chrono::steady_clock::time_point deadline;
  const base::Context* ctx;
};

int InterruptPastBound(void* arg) {
  const auto* bound = static_cast<const checkBound*>(arg);
  return std::chrono::steady_clock::now() >= bound->deadline || bound->ctx->Done() ? 1 : 0;
}

// SQLite heads the first finding with the database's name on a line of its
// own; one line holds each finding.
std::string OneLine(std::string_view finding) {
  std::string line(finding);
  if (line.starts_with("*** ")) {
    const size_t newline = line.find('\n');
    if (newline != std::string::npos) line.erase(0, newline + 1);
  }
  for (char& c : line) {
    if (c == '\n') c = ' ';
  }
  return line;
}

}  // namespace

std::string QuickCheckResult::Found() const {
  if (Problems.empty()) return "";
  if (Problems.size() == 1) return Problems.front();
  return fmt::format("{} (and {} more)", Problems.front(), Problems.size() - 1);
}

namespace {

enum class TableKind { kOther, kFullText, kEmbeddings };

// The full-text index's tables (the module's shadow tables) and the
// embeddings with their search copy: what the chunks can give again.
TableKind KindOf(std::string_view table) {
  if (table == "chunks_fts" || table.starts_with("chunks_fts_")) return TableKind::kFullText;
  if (table == "chunk_embeddings" || table == "chunk_vector_blocks") return TableKind::kEmbeddings;
  return TableKind::kOther;
}

// The quick check's findings, on the bound's connection; an interruption
// sets `cut_short`, a file too damaged to be walked is one finding.
base::Status RunQuickCheck(sql::Connection& db, const std::string& pragma,
                           std::vector<std::string>& findings, bool& cut_short) {
  base::Status ran = [&]() -> base::Status {
    sql::Statement st = TRY(db.Prepare(pragma));
    while (TRY(st.Step())) {
      std::string line = OneLine(st.ColumnText(0));
      if (line != "ok") findings.push_back(std::move(line));
    }
    return base::Ok();
  }();
  if (ran) return ran;
  const int code = sql::ErrorCode(ran.error());
  if (code == SQLITE_INTERRUPT) {
    cut_short = true;
    return base::Ok();
  }
  if (code == SQLITE_CORRUPT || code == SQLITE_NOTADB) {
    findings.push_back(OneLine(ran.error().message()));
    return base::Ok();
  }
  return ran;
}

// Where the quick check's findings lie: each table checked on its own, with
// its indexes. When every table outside the full-text index and the
// embeddings is whole, the findings are moved to those two; otherwise (or
// when the bound or a failure stops this first) they stay Problems.
void SortRebuildable(sql::Connection& db, QuickCheckResult& result) {
  std::vector<std::string> tables;
  {
    // The full-text table too: SQLite's check reads a virtual table through
    // the table's own check, which finds what its pages' check cannot.
    auto st = db.Prepare(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND (rootpage > 0 OR name = "
        "'chunks_fts')");
    if (!st) return;
    while (true) {
      auto row = st->Step();
      if (!row || !*row) break;
      tables.emplace_back(st->ColumnText(0));
    }
  }
  std::vector<std::string> full_text, embeddings;
  for (const std::string& table : tables) {
    std::vector<std::string> findings;
    bool cut_short = false;
    std::string quoted = "\"";
    for (char c : table) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    quoted += "\"";
    if (!RunQuickCheck(db, "PRAGMA quick_check(" + quoted + ")", findings, cut_short) ||
        cut_short) {
      return;
    }
    if (findings.empty()) continue;
    switch (KindOf(table)) {
      case TableKind::kOther:
        return;
      case TableKind::kFullText:
        for (std::string& f : findings) full_text.push_back(table + ": " + std::move(f));
        break;
      case TableKind::kEmbeddings:
        for (std::string& f : findings) embeddings.push_back(table + ": " + std::move(f));
        break;
    }
  }
  if (full_text.empty() && embeddings.empty()) return;
  result.Problems.clear();
  result.FullText = std::move(full_text);
  result.Embeddings = std::move(embeddings);
}

// FTS5's own check of the full-text index against the chunks, on a writable
// connection of its own (SQLite runs it as a write), within the bound.
base::Status CheckFullText(const std::string& file, checkBound& bound, QuickCheckResult& result) {
  const auto left = bound.deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) {
    result.FullTextCutShort = true;
    return base::Ok();
  }
  sql::OpenOptions options;
  options.flags = SQLITE_OPEN_READWRITE;
  options.busy_timeout_ms = static_cast<int>(
      std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(left).count()));
  auto db = sql::Connection::Open(file, options);
  if (!db) {
    // An archive this process may only read is checked as far as it can be.
    result.FullTextCutShort = true;
    return base::Ok();
  }
  {
    auto st =
        db->Prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'chunks_fts'");
    if (!st) return base::Ok();
    auto row = st->Step();
    if (!row || !*row) return base::Ok();  // an archive without the index yet
  }
  ::sqlite3_progress_handler(db->handle(), 1000, InterruptPastBound, &bound);
  base::Status ran =
      db->Exec("INSERT INTO chunks_fts(chunks_fts, rank) VALUES('integrity-check', 1)");
  ::sqlite3_progress_handler(db->handle(), 0, nullptr, nullptr);
  if (ran) return base::Ok();
  switch (sql::ErrorCode(ran.error())) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      result.FullText.push_back("chunks_fts: " + OneLine(ran.error().message()));
      return base::Ok();
    case SQLITE_INTERRUPT:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
    case SQLITE_FULL:
      result.FullTextCutShort = true;
      return base::Ok();
    default:
      return base::Fail(base::Wrap(ran.error(), "check full-text index"));
  }
}

std::string FirstOf(const std::vector<std::string>& findings) {
  if (findings.size() <= 1) return findings.empty() ? "" : findings.front();
  return fmt::format("{} (and {} more)", findings.front(), findings.size() - 1);
}

}  // namespace

base::Result<QuickCheckResult> QuickCheckArchive(const std::string& file, base::Duration limit,
                                                 const base::Context& ctx) {
  sql::OpenOptions options;
  options.flags = SQLITE_OPEN_READONLY;
  options.busy_timeout_ms = 5000;
  auto db = TRY(sql::Connection::Open(file, options));
  checkBound bound{std::chrono::steady_clock::now() + std::chrono::nanoseconds(limit), &ctx};
  ::sqlite3_progress_handler(db.handle(), 1000, InterruptPastBound, &bound);
  QuickCheckResult result;
  base::Status ran = RunQuickCheck(db, "PRAGMA quick_check(10)", result.Problems, result.CutShort);
  if (ran && !result.CutShort && !result.Problems.empty()) SortRebuildable(db, result);
  ::sqlite3_progress_handler(db.handle(), 0, nullptr, nullptr);
  if (!ran) return base::Fail(ran.error());
  // The index's own check reads what the quick check cannot see (a damaged
  // page of the index's own format); on an archive whose pages are damaged
  // it has nothing sound to read.
  if (!result.CutShort && result.Problems.empty() && result.FullText.empty()) {
    TRY(CheckFullText(file, bound, result));
  }
  return result;
}

std::string RebuildableDamageText(const QuickCheckResult& checked) {
  std::string text;
  auto add = [&](std::string_view what, const std::vector<std::string>& findings) {
    if (findings.empty()) return;
    if (!text.empty()) text += "; ";
    text += fmt::format("{} damaged ({}); rebuild it with: {}", what, FirstOf(findings),
                        kRebuildCommand);
  };
  add("full-text index", checked.FullText);
  add("embeddings", checked.Embeddings);
  return text;
}

std::string DamageText(const std::string& file, const QuickCheckResult& checked) {
  return "archive damaged (" + file + ": " + checked.Found() + ")";
}

bool IsCorruption(const base::Error& err) {
  const int code = sql::ErrorCode(err);
  return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

base::Time ArchiveWatch::Now() const {
  return (options_.Clock != nullptr ? *options_.Clock : base::SystemClock()).Now();
}

base::Result<std::string> ArchiveWatch::Check(bool suspect, const base::Context& ctx) {
  std::lock_guard<std::mutex> one_at_a_time(checking_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!damage_.empty()) return damage_;
    if (!last_.IsZero()) {
      const base::Duration since = Now().Sub(last_);
      const bool due = since >= options_.Every || (suspect && since >= options_.SuspectEvery);
      if (!due) return std::string();
    }
  }
  const QuickCheckResult checked = TRY(QuickCheckArchive(file_, options_.Limit, ctx));
  std::lock_guard<std::mutex> lock(mu_);
  last_ = Now();
  if (checked.Damaged()) damage_ = DamageText(file_, checked);
  rebuildable_ = RebuildableDamageText(checked);
  return damage_;
}

base::Result<std::string> ArchiveWatch::Recheck(const base::Context& ctx) {
  std::lock_guard<std::mutex> one_at_a_time(checking_);
  const QuickCheckResult checked = TRY(QuickCheckArchive(file_, options_.Limit, ctx));
  std::lock_guard<std::mutex> lock(mu_);
  last_ = Now();
  damage_ = checked.Damaged() ? DamageText(file_, checked) : std::string();
  rebuildable_ = RebuildableDamageText(checked);
  return damage_;
}

std::string ArchiveWatch::Damage() const {
  std::lock_guard<std::mutex> lock(mu_);
  return damage_;
}

std::string ArchiveWatch::RebuildableDamage() const {
  std::lock_guard<std::mutex> lock(mu_);
  return rebuildable_;
}

}  // namespace strovia::sqlite

// Making the embeddings' tables anew when their pages are damaged: the
// vectors come again from the chunks, through the embedder.

namespace strovia::sqlite {

base::Result<bool> EmbeddingTablesDamaged(Store& store) {
  auto lease = TRY(internal::StoreAccess::pool(store).Acquire());
  for (const char* table : {"chunk_embeddings", "chunk_vector_blocks"}) {
    if (!TRY(internal::HasTable(*lease, table))) continue;
    auto st = lease->db().Prepare(std::string("PRAGMA quick_check(") + table + ")");
    if (!st) {
      if (IsCorruption(st.error())) return true;
      return base::Fail(base::Wrap(st.error(), "check embeddings"));
    }
    while (true) {
      auto row = st->Step();
      if (!row) {
        if (IsCorruption(row.error())) return true;
        return base::Fail(base::Wrap(row.error(), "check embeddings"));
      }
      if (!*row) break;
      if (st->ColumnText(0) != "ok") return true;
    }
  }
  return false;
}

base::Status ResetEmbeddings(Store& store) {
  TRY(CommitWrite(store, "reset embeddings", [&](Tx& tx) -> base::Status {
    internal::Conn& conn = internal::StoreAccess::conn(tx);
    // The search copy first: its triggers live on the embeddings.
    for (const char* table : {"chunk_vector_blocks", "chunk_embeddings"}) {
      base::Status st = conn.db().Exec(std::string("DROP TABLE IF EXISTS ") + table);
      if (!st) return base::Fail(base::Wrapf(st.error(), "drop {}", table));
    }
    return base::Ok();
  }));
  // The tables, their indexes and triggers come back as a new archive has
  // them.
  return store.Migrate();
}

}  // namespace strovia::sqlite
