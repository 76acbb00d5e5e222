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

// One token of a text as the full-text index cuts it.
struct IndexToken {
  std::string text;  // as the index keeps it: case folded, diacritics removed
  size_t begin = 0;  // its bytes in the text given: [begin, end)
  size_t end = 0;
};
// The tokens of a text, left to right, cut by the full-text index's own
// tokenizer (SQLite's unicode61, as the index declares it): runs of letters,
// digits and private-use characters, a diacritic mark inside a word staying
// in it. Everything else, the underscore and every ASCII punctuation
// included, only separates tokens. Every count and cut of a query for the
// index goes through this, so that a query is bounded by what the index
// runs. May be empty.
std::vector<IndexToken> IndexTokens(std::string_view text);
// The texts of IndexTokens.
std::vector<std::string> Tokens(std::string_view text);

// What a query may make the index run. Every term costs the index a walk of
// its postings (and the snippet and ranking a pass each), and a phrase one
// for each of its tokens, so a pasted blob would keep a search busy for
// minutes: a query past either bound is refused, a term given again counts
// once, and a phrase (FTS5AnyQuery) keeps its first kMaxPhraseTokens tokens.
inline constexpr size_t kMaxQueryBytes = 16 * 1024;
inline constexpr size_t kMaxQueryTerms = 64;
inline constexpr size_t kMaxPhraseTokens = 16;

// The MATCH text for a query: each distinct token (its first place kept) as
// an FTS5 string (in double quotes), joined by single spaces, so every token
// is a required term and nothing a user types can act as FTS5 syntax. Fails
// with "query must contain at least one searchable token", "query is too
// long: %d bytes (at most %d)" or "query has too many distinct words: %d (at
// most %d)", the words counted as the index's tokens.
base::Result<std::string> FTS5Query(std::string_view query);

// The MATCH text that any one word of the query satisfies: the words are the
// query's runs of non-blank characters, each one's tokens an FTS5 phrase (in
// double quotes, so adjacent as in the text: "src/auth.go" is the phrase
// src auth go), the distinct phrases joined by OR. Words without a token are
// left out. Fails as FTS5Query does, counting each phrase's tokens.
base::Result<std::string> FTS5AnyQuery(std::string_view query);

// What a match asks of a chunk: every token of the query (FTS5Query), or
// any one of its words (FTS5AnyQuery).
enum class Match { kAll, kAny };

// The part of a text that a query may hold, for a search made from text
// that is not a query (a pack's goal, a question): its first words, as many
// as the bounds allow under `match`, joined by single blanks. A first word
// of more tokens or bytes than a query may hold gives its first tokens.
// Empty when the text has no token.
std::string WithinQueryBounds(std::string_view text, Match match);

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
