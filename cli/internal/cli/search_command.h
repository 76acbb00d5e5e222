// The `search` command: the archive's best matches for a query, grouped by
// session with up to three pieces of evidence each, or one chunk a line with
// --flat. A vector query joins the full-text search whenever the data
// directory has an embedder, and the store fuses both rankings.
//
//   strovia search flaky test --source codex --from 2026-01-02 --limit 5
//
// Titles and snippets are printed through the standard secret scanner, and a
// snippet's line breaks as blanks, so that each hit keeps its one line.
//
// Arguments are read by hand: every word that is not an option is a word of
// the query. Argument errors are reported before the archive is opened.
// Exit status: 0 (also for no results), 1 failure, 2 usage error.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "cli/internal/cli/cli.h"
#include "core/base/error.h"
#include "core/base/time.h"
#include "core/store/search/search.h"

namespace strovia::cli {

base::Status runSearch(const Args& args, std::ostream& out, std::ostream& err);

struct SearchArgs {
  std::string Query;  // the query words joined by single blanks, trimmed
  std::string DataDir;
  sqlite::SearchOptions Options;  // Limit 10 unless given
};

// Reads the arguments after `search` from left to right. An option that
// takes a value takes the next argument whatever it is; the last occurrence
// of an option wins. Errors: "<option> requires a value", "<option> must be a
// positive integer", the enumeration parsers' "unknown <kind> %q", "<option>:
// <time error>" (base::ParseSearchTime, --to as the end of its day), and the
// usage text for "-h" and "--help".
base::Result<SearchArgs> parseSearchArgs(const Args& args);

}  // namespace strovia::cli
