// What one search holds while it reads: a snapshot of the archive, a small
// page cache, and its budget of work.
#include <sqlite3.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>

#include "core/base/memory.h"
#include "core/base/text.h"
#include "core/store/search/search_internal.h"

namespace strovia::sqlite {

const base::Error ErrSearchBudget = base::NewSentinel(
    "search stopped: the query needs more work than one search may do; search for fewer or rarer "
    "words");

namespace {

// How often SQLite reports a search's steps: a call every so many of them
// costs nothing beside the steps themselves.
constexpr int kStepsPerReport = 100;

// A search that took more steps than this has had SQLite allocate for them
// (its sorter, the index's position lists): the memory goes back to the
// system afterwards, so that a server that answered one stays near its idle
// size. Ordinary searches stay well below and pay nothing for it.
constexpr int64_t kStepsWorthGivingBack = 2'000'000;

std::atomic<uint64_t> steps_taken{0};

// The budget tests set for the searches of a process they run: a test reads
// what a search costs by the budget it passes within, not by the clock.
int64_t BudgetFromEnvironment() {
  const char* text = std::getenv("STROVIA_TEST_SEARCH_BUDGET");
  if (text == nullptr) return kSearchBudgetSteps;
  auto steps = base::ParseInt(base::TrimSpace(text));
  return steps && *steps > 0 ? *steps : kSearchBudgetSteps;
}

std::atomic<int64_t> budget_override{0};

int OnSteps(void* arg) {
  auto* budget = static_cast<internal::SearchBudget*>(arg);
  return budget->Spend(kStepsPerReport) ? 0 : 1;
}

}  // namespace

uint64_t SearchSteps() { return steps_taken.load(); }

ScopedSearchBudget::ScopedSearchBudget(int64_t steps)
    : previous_(budget_override.exchange(steps)) {}
ScopedSearchBudget::~ScopedSearchBudget() { budget_override.store(previous_); }

namespace internal {

SearchBudget::SearchBudget() {
  static const int64_t from_environment = BudgetFromEnvironment();
  const int64_t set = budget_override.load();
  limit_ = set > 0 ? set : from_environment;
}

bool SearchBudget::Spend(int64_t steps) {
  steps_ += steps;
  steps_taken.fetch_add(static_cast<uint64_t>(steps));
  if (steps_ > limit_) exceeded_ = true;
  return !exceeded_;
}

base::Result<SearchSnapshot> SearchSnapshot::Begin(Conn& conn, SearchBudget& budget) {
  auto size = conn.db().Prepare("PRAGMA cache_size");
  if (!size) return base::Fail(base::Wrap(size.error(), "search chunks"));
  auto row = size->Step();
  if (!row) return base::Fail(base::Wrap(row.error(), "search chunks"));
  const std::optional<int64_t> before =
      *row ? std::optional<int64_t>(size->ColumnInt64(0)) : std::nullopt;
  base::Status small = conn.db().Exec("PRAGMA cache_size = 64");
  if (!small) return base::Fail(base::Wrap(small.error(), "search chunks"));
  SearchSnapshot snapshot(conn, before, budget);
  // Every statement on the connection counts while the search reads, the
  // full-text index's own included.
  ::sqlite3_progress_handler(conn.db().handle(), kStepsPerReport, OnSteps, &budget);
  auto tx = sql::Transaction::Begin(conn.db(), sql::Transaction::Mode::kRead);
  if (!tx) return base::Fail(base::Wrap(tx.error(), "search chunks"));
  snapshot.tx_.emplace(std::move(*tx));
  return snapshot;
}

SearchSnapshot::SearchSnapshot(SearchSnapshot&& o) noexcept
    : conn_(o.conn_),
      before_(o.before_),
      budget_(o.budget_),
      steps_at_begin_(o.steps_at_begin_),
      tx_(std::move(o.tx_)) {
  o.conn_ = nullptr;
}

SearchSnapshot::~SearchSnapshot() {
  tx_.reset();
  if (conn_ == nullptr) return;
  sqlite3* db = conn_->db().handle();
  ::sqlite3_progress_handler(db, 0, nullptr, nullptr);
  // A failure leaves a smaller cache; the search's outcome stands.
  if (before_) (void)conn_->db().Exec(fmt::format("PRAGMA cache_size = {}", *before_));
  if (budget_->steps() - steps_at_begin_ > kStepsWorthGivingBack) {
    ::sqlite3_db_release_memory(db);
    base::GiveBackFreedMemory();
  }
}

SearchSnapshot::SearchSnapshot(Conn& conn, std::optional<int64_t> before, SearchBudget& budget)
    : conn_(&conn), before_(before), budget_(&budget), steps_at_begin_(budget.steps()) {}

}  // namespace internal

}  // namespace strovia::sqlite
