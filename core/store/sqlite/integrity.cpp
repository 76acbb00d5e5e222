/*
 * Runs SQLite's quick check over an archive file under a time limit, and remembers the verdict.
 * ArchiveWatch::Check decides whether a check is due, has QuickCheckArchive read the file on a
 * read-only connection of its own, and keeps the text DamageText makes of the findings. Once
 * damage is recorded it stays for the watch's lifetime, and later calls return it without reading
 * the file.
 */
#include "core/store/sqlite/integrity.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <chrono>

#include "core/base/sql/sql.h"

namespace strovia::sqlite {

namespace {

struct checkBound {
  std::chrono::steady_clock::time_point deadline;
  const base::Context* ctx;
};

// A nonzero return makes SQLite abort the running statement with SQLITE_INTERRUPT.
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
  // Three findings read as the first followed by "(and 2 more)".
  return fmt::format("{} (and {} more)", Problems.front(), Problems.size() - 1);
}

base::Result<QuickCheckResult> QuickCheckArchive(const std::string& file, base::Duration limit,
                                                 const base::Context& ctx) {
  sql::OpenOptions options;
  options.flags = SQLITE_OPEN_READONLY;
  options.busy_timeout_ms = 5000;
  auto db = TRY(sql::Connection::Open(file, options));
  checkBound bound{std::chrono::steady_clock::now() + std::chrono::nanoseconds(limit), &ctx};
  ::sqlite3_progress_handler(db.handle(), 1000, InterruptPastBound, &bound);
  QuickCheckResult result;
  // In a lambda so that a failing TRY lands in `ran`: the handler, which points at the local
  // `bound`, is then removed on every path.
  base::Status ran = [&]() -> base::Status {
    sql::Statement st = TRY(db.Prepare("PRAGMA quick_check(10)"));
    while (TRY(st.Step())) {
      std::string line = OneLine(st.ColumnText(0));
      if (line != "ok") result.Problems.push_back(std::move(line));
    }
    return base::Ok();
  }();
  ::sqlite3_progress_handler(db.handle(), 0, nullptr, nullptr);
  if (ran) return result;
  const int code = sql::ErrorCode(ran.error());
  if (code == SQLITE_INTERRUPT) {
    // Findings made before the interruption stay in the result.
    result.CutShort = true;
    return result;
  }
  // Damage that stops the check itself is a finding, not a failure of the call.
  if (code == SQLITE_CORRUPT || code == SQLITE_NOTADB) {
    result.Problems.push_back(OneLine(ran.error().message()));
    return result;
  }
  return base::Fail(ran.error());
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

// `checking_` is held throughout, so callers check in turn; `mu_` is released while the file is
// read, so Damage() need not wait for that. An empty string also means that no check was due.
base::Result<std::string> ArchiveWatch::Check(bool suspect, const base::Context& ctx) {
  std::lock_guard<std::mutex> one_at_a_time(checking_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!damage_.empty()) return damage_;
    if (!last_.IsZero()) {
      const base::Duration since = Now().Sub(last_);
      // With Every at 60 minutes and SuspectEvery at 1, a call 5 minutes after the last check runs
      // one only if `suspect`.
      const bool due = since >= options_.Every || (suspect && since >= options_.SuspectEvery);
      if (!due) return std::string();
    }
  }
  const QuickCheckResult checked = TRY(QuickCheckArchive(file_, options_.Limit, ctx));
  std::lock_guard<std::mutex> lock(mu_);
  // Reached only when the check returned a result, cut short or not; after a failure the next call
  // is not held back by this one.
  last_ = Now();
  if (checked.Damaged()) damage_ = DamageText(file_, checked);
  return damage_;
}

std::string ArchiveWatch::Damage() const {
  std::lock_guard<std::mutex> lock(mu_);
  return damage_;
}

}  // namespace strovia::sqlite
