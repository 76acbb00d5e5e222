// Internals of the archive search shared by its files: the filter
// conditions and the vector ranking. Not for use outside core/store/sqlite.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/base/sql/sql.h"
#include "core/store/search/search.h"
#include "core/store/sqlite/internal.h"
#include "core/store/tables/vector_blocks.h"

namespace strovia::sqlite::internal {

// The search filters as conditions over the aliases c (chunks) and sess
// (sessions), each " AND <condition>" with its one text argument. The SQL is
// made of constants only, so the statement cache holds one entry per
// combination of filters in use.
struct SearchFilters {
  std::string sql;
  std::vector<std::string> args;
  // Every condition names only the session (sess), none the chunk.
  bool session_only = true;

  bool empty() const { return args.empty(); }
  void Add(const char* condition, std::string arg) {
    sql.append(" AND ");
    sql.append(condition);
    args.push_back(std::move(arg));
  }
  // Binds the arguments from parameter `first` on; returns the next index.
  int Bind(sql::Statement& st, int first) const {
    for (const std::string& arg : args) st.BindTextRef(first++, arg);
    return first;
  }
};

SearchFilters AppendSearchFilters(const SearchOptions& o);

// The cosine similarity of two vectors of the same, non-zero length, neither
// all zeros, with sums in double precision in index order; none otherwise.
std::optional<double> CosineSimilarity(const std::vector<float>& a, const std::vector<float>& b);

// The query in 16-bit codes, in units of its Euclidean norm |b|:
// b[i] / |b| ~ scale * codes[i], each within `error`.
struct QueryCodes {
  std::vector<int16_t> codes;
  double scale = 0;
  double error = 0;
};

// False when the query cannot be bounded: all zeros or not finite (then
// nothing is similar, or the exact comparison decides), or so long that its
// integer dot products could overflow.
bool EncodeQuery(const std::vector<float>& b, QueryCodes& q);

// Bounds of the cosine similarity that CosineSimilarity gives for the query
// and the block's vector i. REQUIRES: the vector has the query's length.
struct SimilarityBounds {
  double lower;
  double upper;
};
SimilarityBounds BoundSimilarity(const VectorBlockView& view, size_t i, const QueryCodes& q);

// The vector ranking of a fused search: the chunk ids of at most
// `candidates` chunks that have a vector of o.EmbeddingVersion and pass the
// filters, by cosine similarity with o.QueryVector (highest first, then chunk
// id). Vectors of another length, or all zeros, take no part.
base::Result<std::vector<std::string>> SearchVectorChunkIDs(Conn& conn, const SearchOptions& o,
                                                            const SearchFilters& filters,
                                                            int64_t candidates);

// The work of one search and its budget: SQLite's virtual-machine steps on
// the search's connection while it reads (the full-text index's own
// statements included), which count what the index runs for the query
// whatever the machine's load. Shared by the snapshots a search begins (one
// that decides a session's secrets in its read ranks twice). One thread.
class SearchBudget {
 public:
  SearchBudget();  // the process's budget (kSearchBudgetSteps, or a test's)
  SearchBudget(const SearchBudget&) = delete;
  SearchBudget& operator=(const SearchBudget&) = delete;

  // Counts `steps`; false once the budget is spent, which ends the search's
  // statement (SQLite's interrupt).
  bool Spend(int64_t steps);
  int64_t steps() const { return steps_; }
  bool exceeded() const { return exceeded_; }

  // A search's outcome: ErrSearchBudget in place of the interrupt's failure
  // once the budget is spent.
  template <typename T>
  base::Result<T> Outcome(base::Result<T> r) const {
    if (!r && exceeded_) return base::Fail(ErrSearchBudget);
    return r;
  }

 private:
  int64_t limit_ = 0;
  int64_t steps_ = 0;
  bool exceeded_ = false;
};

// A search reads in several statements; one read transaction keeps them on
// one state of the archive while other processes write. It also reads far
// more pages than it reads twice (a common word's document sizes, the
// vector blocks): a small page cache recycles its pages, where the store's
// large one would grow the process by every page read, and fresh memory
// costs more to map than a page costs to read. The cache is counted in pages,
// not bytes, so that the index's inner pages stay whatever the archive's page
// size (a byte budget holds a quarter as many 16 KiB pages, and those are then
// read again and again). The connection's own size comes back afterwards,
// and a search that worked long gives its memory back to the system.
// While it lives, every step on the connection is spent from `budget`,
// which must outlive it.
class SearchSnapshot {
 public:
  static base::Result<SearchSnapshot> Begin(Conn& conn, SearchBudget& budget);
  // Begin bound to `budget`, as ReadDecided takes it.
  static auto Beginner(SearchBudget& budget) {
    return [&budget](Conn& conn) { return Begin(conn, budget); };
  }
  SearchSnapshot(SearchSnapshot&& o) noexcept;
  SearchSnapshot& operator=(SearchSnapshot&&) = delete;
  ~SearchSnapshot();

 private:
  SearchSnapshot(Conn& conn, std::optional<int64_t> before, SearchBudget& budget);
  Conn* conn_;
  std::optional<int64_t> before_;
  SearchBudget* budget_;
  int64_t steps_at_begin_;
  std::optional<sql::Transaction> tx_;
};

}  // namespace strovia::sqlite::internal
