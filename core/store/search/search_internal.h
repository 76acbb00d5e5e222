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

}  // namespace strovia::sqlite::internal
