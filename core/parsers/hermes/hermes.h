// Hermes's state database (sessions and their messages; one per home or
// profile) read into parsed sessions of source type "hermes", parser version
// "hermes-sqlite-v1", each with a source snapshot of its own rows attached,
// and the replay of such a snapshot. Messages that Hermes marked inactive
// are left out. The database is opened read-only and never written.
#pragma once

#include <string_view>

#include "core/base/error.h"
#include "core/parsers/parser.h"
#include "core/parsers/snapshot.h"

namespace strovia::parsers::hermes {

// The version word this parser stamps into ParsedSession::ParserVersion and
// the session metadata "parser_version"; a tracked file whose stored word
// differs is parsed again in full.
inline constexpr std::string_view kParserVersion = "hermes-sqlite-v1";

// Calls `visitor` once per session row, in the order of start time then id;
// `options.Progress`, when given, with (0, n) first and (i, n) after the
// i-th session. `source_path` becomes every session's RawPath and
// "source_path" (made absolute; blank means the database's own absolute
// path).
//
// Plain failures: "Hermes session visitor is required", "resolve Hermes
// database path: ...", "stat Hermes database: ...", "Hermes database path is
// not a regular file", "begin Hermes read transaction: ..." (also for a
// database that cannot be opened), "release Hermes read transaction: ...",
// "read Hermes sessions: ...", "read Hermes messages: ...". Malformed:
// "parse Hermes database: <t> table missing <c> column".
//
// A session that cannot be built (the malformed "parse Hermes database:
// session row missing id", e.g. an id stored as an integer) costs only
// itself: the others are still visited, then that first failure is
// returned. A visitor error ends the walk and is returned unchanged.
base::Status WalkDatabase(std::string_view database_path, std::string_view source_path,
                          const SessionVisitor& visitor, const ParseOptions& options);

// Rebuilds a session from the Hermes rows kept in its snapshot, by the walk's
// own code path, with `options` exactly as given. RawPath and "source_path"
// are the canonical "source_path" (else `path`), ParseOffset the snapshot
// file's size; no snapshot is attached to the result.
// Malformed: "parse Hermes snapshot: source type is <quoted>", "parse Hermes
// snapshot: invalid source-native payload", "parse Hermes snapshot: session
// row missing id", "parse Hermes snapshot: canonical session id does not
// match source row".
base::Result<ParsedSession> ParseSourceSnapshot(std::string_view path,
                                                const DecodedSourceSnapshot& snapshot,
                                                const ParseOptions& options);

}  // namespace strovia::parsers::hermes
