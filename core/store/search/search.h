// Archive search: full-text and vector ranking of chunks, and their hits
// grouped by session; the options (filters) of a search and its chunk and
// session hits. Scores are lower-is-better in every mode.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/time.h"
#include "core/schema/schema.h"
#include "core/store/sqlite/not_found.h"

namespace strovia::sqlite {

// An empty text, the zero time and an empty vector set no condition.
struct SearchOptions {
  int64_t Limit = 0;       // < 1: 20
  std::string SourceType;  // SourceType of the session
  std::string ChunkType;   // ChunkType
  std::string AccountHint;
  std::string MachineID;
  base::Time From;       // session updated at or after
  base::Time To;         // session updated at or before
  std::string Command;   // an exact element of the chunk's commands
  std::string FilePath;  // an exact element of the chunk's file paths
  std::string Risk;      // RiskLevel: an event of exactly this level within the chunk's messages
  // The chunk holds any word of the query (searchcore::FTS5AnyQuery) rather
  // than every token of it.
  bool MatchAny = false;
  // Both set: full-text and vector rankings are fused.
  std::string EmbeddingVersion;
  std::vector<float> QueryVector;
};

// A hit's texts (Text, Snippet, FilePaths, Commands, and the evidence's)
// leave the store with the secrets of the chunk's messages redacted; the
// session title is as stored.
struct SearchResult {
  std::string ChunkID;
  std::string SessionID;
  std::string SessionTitle;
  std::string SourceType;  // the session's
  base::Time UpdatedAt;    // the session's
  std::string Type;        // ChunkType
  int64_t MsgStart = 0;
  int64_t MsgEnd = 0;
  std::string Text;
  std::string Snippet;
  double Score = 0;
  schema::TextList FilePaths;
  schema::TextList Commands;
};

struct SearchEvidence {
  std::string ChunkID;
  int64_t MsgStart = 0;
  int64_t MsgEnd = 0;
  std::string Snippet;
  double Score = 0;
  schema::TextList FilePaths;
  schema::TextList Commands;
};

struct SessionSearchResult {
  std::string SessionID;
  std::string Title;
  std::string SourceType;
  base::Time UpdatedAt;
  double BestScore = 0;
  int64_t HitCount = 0;  // every admitted hit, beyond the evidence kept
  std::vector<SearchEvidence> Evidence;
};

// A search that its query made do more work than one search may (a query
// that matches most of a large archive, say): "search stopped: the query
// needs more work than one search may do; search for fewer or rarer words".
// Tested by identity; the query's fault, not the archive's.
extern const base::Error ErrSearchBudget;
// The work one search may do, in SQLite's virtual-machine steps on its
// connection (the full-text index's own statements included): a count of
// what the index runs, the same on a busy machine as on a quiet one.
inline constexpr int64_t kSearchBudgetSteps = 400'000'000;
// The steps the searches of this process have taken. Thread-safe.
uint64_t SearchSteps();
// Sets the budget of the searches that begin while it lives (0: the
// standard one); a test's. The variable STROVIA_TEST_SEARCH_BUDGET sets it
// for a whole process (an end-to-end test's). Not nestable across threads.
class ScopedSearchBudget {
 public:
  explicit ScopedSearchBudget(int64_t steps);
  ScopedSearchBudget(const ScopedSearchBudget&) = delete;
  ScopedSearchBudget& operator=(const ScopedSearchBudget&) = delete;
  ~ScopedSearchBudget();

 private:
  int64_t previous_;
};

// At most min(200, max(4 * limit, limit + 20)) candidates per ranking.
int64_t SearchCandidateCount(int64_t limit);

// SearchChunksWithOptions with no filter and that limit.
base::Result<std::vector<SearchResult>> SearchChunks(Store& store, std::string_view query,
                                                     int64_t limit);
// Chunks matching every token of the query and every filter, best first:
// by bm25, or by fused full-text and vector ranks when the options carry an
// embedding version and a query vector. A query past searchcore's bounds is
// refused with its error; one whose work passes the budget is ended with
// ErrSearchBudget.
base::Result<std::vector<SearchResult>> SearchChunksWithOptions(Store& store,
                                                                std::string_view query,
                                                                const SearchOptions& options);
// The chunk hits grouped by session in the order of each session's best
// hit: at most options.Limit sessions (< 1: 20), each with at most
// evidence_limit (<= 0: 3) pieces of evidence.
base::Result<std::vector<SessionSearchResult>> SearchSessionsWithOptions(
    Store& store, std::string_view query, int64_t evidence_limit, const SearchOptions& options);

}  // namespace strovia::sqlite
