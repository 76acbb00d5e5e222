// The query side of archive search, apart from the database: cutting a query
// into search tokens, the FTS5 MATCH text built from them, the class of a
// query that decides how much full-text and vector rankings count, and
// weighted reciprocal-rank fusion of ranked id lists.
//
// Every function is pure and thread-safe.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace strovia::searchcore {

// The search tokens of a text, lower-cased, left to right: maximal runs of
// Unicode letters, digits, private-use characters, combining marks and the
// underscore. Everything else only separates tokens. May be empty.
std::vector<std::string> Tokens(std::string_view text);

// What a query may hold. Every term costs the index a walk of its postings
// (and the snippet and ranking a pass each), so a pasted blob would keep a
// search busy for minutes: past either bound a query is refused, and a
// term given again counts once.
inline constexpr size_t kMaxQueryBytes = 16 * 1024;
inline constexpr size_t kMaxQueryTerms = 64;

// The MATCH text for a query: each distinct token (its first place kept) as
// an FTS5 string (in double quotes), joined by single spaces, so every token
// is a required term and nothing a user types can act as FTS5 syntax. The
// full-text index's own tokenizer then cuts each string the way it cut the
// indexed text. Fails with "query must contain at least one searchable
// token", "query is too long: %d bytes (at most %d)" or "query has too many
// distinct words: %d (at most %d)".
base::Result<std::string> FTS5Query(std::string_view query);

// The MATCH text that any one word of the query satisfies: the words are the
// query's runs of non-blank characters, each one's tokens an FTS5 phrase (in
// double quotes, so adjacent as in the text: "src/auth.go" is the phrase
// src auth go), the distinct phrases joined by OR. Words without a token are
// left out. Fails as FTS5Query does when no word has a token, the query is
// too long or its distinct phrases are too many.
base::Result<std::string> FTS5AnyQuery(std::string_view query);

// How a query's class weighs the two rankings of a fused search.
struct QueryClass {
  std::string name;  // "path", "command", "forensic", "vague" or "exact"
  double lexical_weight = 0;
  double vector_weight = 0;
  double k = 0;
};
QueryClass ClassifyQuery(std::string_view query);

// One ranked input of fusion: ids best first.
struct RankedList {
  std::string Name;
  double Weight = 0;
  std::vector<std::string> IDs;
};

struct FusedResult {
  std::string ID;
  double Score = 0;  // higher is better
  // 1-based position at which the id was counted, per list name.
  std::map<std::string, int> Ranks;
};

// Sums weight / (k + position) over the lists an id appears in. Lists with a
// weight of 0 or less count nothing; k <= 0 means 60; blank and repeated
// entries of a list are skipped but still take a position. Best first, equal
// scores by id.
std::vector<FusedResult> ReciprocalRankFusion(const std::vector<RankedList>& lists, double k);

}  // namespace strovia::searchcore
