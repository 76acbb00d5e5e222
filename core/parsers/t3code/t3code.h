// T3 Code's working state (state.sqlite: projects, threads, thread messages,
// thread activities and provider sessions) read into parsed sessions of
// source type "t3_code", parser version "t3-code-sqlite-v1", one per thread,
// each with a source snapshot of exactly the rows it was built from; the
// replay of such a snapshot; and the failure bundle that keeps a
// self-contained copy of a database that failed to parse.
//
// Agent databases, and databases written back from bundles, are opened
// read-only, defensively and with trusted_schema off, and never written.
// Everything here runs on the caller's thread and keeps no state.
#pragma once

#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/parsers/parser.h"
#include "core/parsers/snapshot.h"
#include "core/parsers/storage.h"

namespace strovia::parsers::t3code {

inline constexpr std::string_view kParserVersion = "t3-code-sqlite-v1";
inline constexpr std::string_view kSessionFormat = "t3_code_sqlite";
inline constexpr std::string_view kFailureBundleFormat = "strovia_t3_code_failure_bundle_v1";

// Calls `visitor` once per thread row, in the order of creation time then
// thread id. `source_path` becomes every session's RawPath and "source_path"
// (made absolute; blank means the database's own absolute path); ParseOffset
// is the database's size plus its "-wal" file's.
//
// Plain failures (tried again on a later pass), nothing visited: "T3 Code
// session visitor is required", "T3 Code database path is required",
// "resolve T3 Code database path: ...", "stat T3 Code database: ...",
// "T3 Code database path is a directory", "open T3 Code database: ...",
// "begin/release T3 Code read transaction: ...", "inspect T3 Code table
// <t>[ columns]: ...", "read T3 Code projects|threads|messages|activities|
// provider sessions: ...". Malformed, nothing visited: "T3 Code database is
// missing required table <t>", "T3 Code table <t> is missing required column
// <c>".
//
// A thread that cannot be built costs only itself: the other threads are
// still visited, then the first such failure is returned as "parse T3 Code
// thread row <1-based position>: <cause>", keeping its kind (a missing id or
// a missing or non-RFC 3339 time is malformed; "encode T3 Code source
// snapshot: ..." is plain). A visitor error ends the walk and is returned
// unchanged.
base::Status WalkDatabase(std::string_view database_path, std::string_view source_path,
                          const SessionVisitor& visitor, const ParseOptions& options);

// Rebuilds one thread's session from the rows kept in its snapshot, by the
// walk's own thread normalization, without the database. Empty AccountHint,
// MachineID, ProjectPath, RepoRemote and Branch of `options` take the
// canonical session's. RawPath and "source_path" are the canonical
// "source_path" (else `path`, else the decoded RawPath); ParseOffset the
// snapshot file's size (else the payload's); the metadata gains
// "snapshot_parser_version" (the envelope's, or "unknown"); a fresh snapshot
// of the same rows is attached (without that key).
//
// Rows read back exactly as the walk read them: integer and real columns stay
// numbers, so the replay of a walk's snapshot gives the walk's session.
//
// Malformed, with <name> the final element of `path` ("source snapshot" when
// there is none): "parse T3 Code snapshot <name>: source type is <quoted>",
// "...: missing source-native payload", "...: invalid source-native payload"
// (not one JSON object of the members project, thread, session, messages,
// activities), "...: thread row is missing thread_id", "...: canonical session
// id does not match source row", "...: message belongs to another thread",
// "...: activity belongs to another thread"; and the thread normalization's
// own failures, unchanged.
base::Result<ParsedSession> ParseSourceSnapshot(std::string_view path,
                                                const DecodedSourceSnapshot& snapshot,
                                                const ParseOptions& options);

// The failure bundle of the database at `database_path`: an indented JSON
// document (one trailing newline) {"format", "original_source_path",
// "database": {"name", "data"}} whose data is the standard base64 of a
// consistent copy of the database taken with VACUUM INTO (30 s at most) in a
// private temporary directory "strovia-t3-code-snapshot-*", gone when this
// returns. Plain failures: "T3 Code database path is required", "resolve T3
// Code database path: ...", "create T3 Code failure snapshot directory: ...",
// "open T3 Code database for failure snapshot: ...", "snapshot T3 Code
// database for failure bundle: ..." (a missing file, a directory, or the
// deadline), "close T3 Code failure snapshot source: ...", "read T3 Code
// failure snapshot: ...", "encode T3 Code failure bundle: ...".
base::Result<std::string> BuildFailureBundle(std::string_view database_path);

// Reads a failure bundle back: its database is written with exclusive
// creation (mode 0600) as "state.sqlite" into a private temporary directory
// "strovia-t3-code-bundle-*" and walked with WalkDatabase, with the bundle's
// "original_source_path" trimmed (else `path`) as the source path; the
// directory is gone when this returns.
//   - unreadable file: not matched, "open T3 Code failure bundle: ...";
//   - not a JSON object whose "format" is the bundle format: not matched, no
//     sessions, no error;
//   - a bundle that cannot be decoded or has no database bytes: matched, the
//     malformed "parse T3 Code failure bundle <file name>: ...";
//   - a bundle that cannot be written out ("materialize T3 Code failure
//     bundle: ...") or whose walk fails: matched, that failure, no sessions.
FailureBundleParse ParseFailureBundleFile(std::string_view path, const ParseOptions& options);

}  // namespace strovia::parsers::t3code
