// OpenCode's SQLite storage (opencode.db: sessions, projects, messages with
// their parts, session messages) read into parsed sessions of source type
// "opencode", parser version "opencode-sqlite-v1", each with a source
// snapshot of its own rows attached; the replay of such a snapshot; and the
// failure bundle that keeps a self-contained copy of a database that failed
// to parse. The agent's database is opened read-only and never written.
#pragma once

#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/parsers/parser.h"
#include "core/parsers/snapshot.h"
#include "core/parsers/storage.h"

namespace strovia::parsers::opencode {

inline constexpr std::string_view kParserVersion = "opencode-sqlite-v1";
inline constexpr std::string_view kSessionFormat = "opencode_sqlite";
inline constexpr std::string_view kFailureBundleFormat = "strovia_opencode_failure_bundle_v1";

// Calls `visitor` once per session row, in the order of creation time then
// id. A session's transcript comes from its message rows (with their part
// rows, or the parts embedded in the message's data) when it has any, else
// from its session-message rows. `source_path` becomes every session's
// RawPath and "source_path" (made absolute; blank means the database's own
// absolute path); ParseOffset is the database's size plus its "-wal" file's.
//
// Plain failures (tried again on a later pass), nothing visited: "opencode
// session visitor is required", "opencode database path is required",
// "resolve opencode database path: ...", "stat opencode database: ...",
// "opencode database path is a directory", "open opencode database: ...",
// "begin/release opencode read transaction: ...", "inspect opencode table
// <t>[ columns]: ...", "parse opencode database: missing session table",
// "parse opencode database: session table missing id column", "read opencode
// sessions|projects|messages|parts|session messages: ...".
//
// A session that cannot be built costs only itself: the other sessions are
// still visited, then the first such failure is returned. Such failures are
// the malformed "decode opencode message|part|session message <id> data:
// <why>" (a row of that session whose data is not one JSON object), "parse
// opencode database: session row missing id" and "encode opencode session
// <id> snapshot: ...". A visitor error ends the walk and is returned unchanged.
base::Status WalkDatabase(std::string_view database_path, std::string_view source_path,
                          const SessionVisitor& visitor, const ParseOptions& options);

// Rebuilds one session from the OpenCode rows kept in its snapshot, by the
// walk's own session parser, without the database. Empty AccountHint,
// MachineID, ProjectPath, RepoRemote and Branch of `options` take the
// canonical session's. RawPath and "source_path" are the canonical
// "source_path" (else `path`, else the snapshot file's path); ParseOffset the
// snapshot file's size (else the payload's); the metadata gains
// "snapshot_parser_version"; a fresh snapshot is attached.
// Malformed, with <label> the final element of `path`: "parse opencode
// snapshot <label>: source type is <quoted>", "...: missing source-native
// payload", "parse opencode snapshot <label> source payload: <why>",
// "parse opencode snapshot <label>: <why>" (rows that do not belong to the
// session, an unknown transcript source, ...), "...: canonical session id
// does not match source row". Plain: "encode replayed opencode session <id>
// snapshot: ...".
base::Result<ParsedSession> ParseSourceSnapshot(std::string_view path,
                                                const DecodedSourceSnapshot& snapshot,
                                                const ParseOptions& options);

// The failure bundle of the database at `database_path`: an indented JSON
// document (with one trailing newline) holding a consistent, compacted copy
// of the database taken with VACUUM INTO (30 s at most) in a private
// temporary directory "strovia-opencode-snapshot-*", which is gone when this
// returns. Plain failures: "opencode database path is required", "resolve
// opencode database path: ...", "create opencode failure snapshot directory:
// ...", "snapshot opencode database for failure bundle: ..." (a source
// that cannot be opened or copied, or "context deadline exceeded"), "close opencode failure
// snapshot source: ...", "read opencode failure snapshot: ...", "encode
// opencode failure bundle: ...".
base::Result<std::string> BuildFailureBundle(std::string_view database_path);

// Reads a failure bundle back: its database (and any "-wal"/"-shm" files) is
// written with exclusive creation into a private temporary directory
// "strovia-opencode-bundle-*", opened defensively and walked with
// WalkDatabase, with the bundle's "original_source_path" (else `path`) as the
// source path; the directory is gone when this returns.
//   - unreadable file: not matched, "open opencode failure bundle: ...";
//   - not a JSON object whose "format" is the bundle format: not matched, no
//     sessions, no error;
//   - a bundle that cannot be decoded or has no database bytes: matched, the
//     malformed "parse opencode failure bundle <file name>: ...";
//   - a bundle that cannot be written out ("materialize opencode failure
//     bundle: ...") or whose walk fails: matched, that failure, no sessions.
FailureBundleParse ParseFailureBundleFile(std::string_view path, const ParseOptions& options);

}  // namespace strovia::parsers::opencode
