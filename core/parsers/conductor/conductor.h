// Conductor's database (conductor.db: repositories, workspaces, agent
// sessions and their messages) read into parsed sessions of source type
// "conductor", parser version "conductor-sqlite-v1", each with a source
// snapshot of its own rows attached, and the replay of such a snapshot.
//
// User turns are stored as text; assistant turns as JSON payloads of the
// agent's stream (text, thinking, tool use and results, system notices,
// errors), which become messages and events. The database is opened
// read-only and never written.
#pragma once

#include <string_view>

#include "core/base/error.h"
#include "core/parsers/parser.h"
#include "core/parsers/snapshot.h"

namespace strovia::parsers::conductor {

// The version word this parser stamps into ParsedSession::ParserVersion and
// the session metadata "parser_version"; a tracked file whose stored word
// differs is parsed again in full.
inline constexpr std::string_view kParserVersion = "conductor-sqlite-v1";

// Calls `visitor` once per session row, in the order of creation time then
// id. `source_path` is recorded as each session's RawPath and "source_path"
// (made absolute; blank means the database's own absolute path).
//
// Plain failures (retried on a later pass): "conductor session visitor is
// required", "conductor database path is required", "resolve conductor
// database path: ...", "stat conductor database: ...", "conductor database
// path is not a regular file", "open conductor database: ...", "begin/release
// conductor read transaction: ...", "inspect conductor table <t>[ columns]:
// ...", "read conductor repositories|workspaces|sessions|session messages:
// ...". Malformed: "parse conductor database: missing <t> table",
// "parse conductor database: <t> table missing <c> column".
//
// A session that cannot be built ("parse conductor database: session row
// missing id", the malformed "parse conductor database message <id>: invalid
// assistant content", "encode conductor session <id> snapshot: ...") costs
// only itself: the other sessions are still visited, then that first failure
// is returned. A visitor error ends the walk and is returned unchanged.
base::Status WalkDatabase(std::string_view database_path, std::string_view source_path,
                          const SessionVisitor& visitor, const ParseOptions& options);

// Rebuilds a session from the Conductor rows kept in its snapshot, by the
// walk's own code path. Empty AccountHint, MachineID, ProjectPath, RepoRemote
// and Branch of `options` are taken from the snapshot's canonical session.
// RawPath and "source_path" are the canonical "source_path" (else `path`),
// ParseOffset the snapshot file's size; the metadata gains
// "snapshot_parser_version"; a fresh snapshot of the rows is attached.
// Malformed: "parse conductor source snapshot: source type is not
// conductor", "parse conductor source snapshot: <decoder message>",
// "... missing session id", "... message belongs to another session", and
// the walk's own session failures.
base::Result<ParsedSession> ParseSourceSnapshot(std::string_view path,
                                                const DecodedSourceSnapshot& snapshot,
                                                const ParseOptions& options);

}  // namespace strovia::parsers::conductor
