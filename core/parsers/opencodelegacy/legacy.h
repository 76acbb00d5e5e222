// OpenCode's older storage, which precedes its SQLite database: every session
// a tree of small JSON files (a session-info file, one file per message, one
// per message part, and in the central layout a project file), read into a
// parsed session of source type "opencode", parser version
// "opencode-legacy-json-v1", with a source snapshot of exactly the records
// read; the replay of such a snapshot without the agent's files; and the
// failure bundle that keeps a malformed session's files byte for byte.
//
// Two layouts, paths relative to the storage root (a directory "storage"):
//   central_split_json (<S>/storage)        project_split_json (<R>/project/<pid>/storage)
//   session/<pid>/<sid>.json                session/info/<sid>.json
//   project/<pid>.json (optional)           (none)
//   message/<sid>/<mid>.json                session/message/<sid>/<mid>.json
//   part/<mid>/<prt>.json                   session/part/<sid>/<mid>/<prt>.json
//
// Everything runs on the caller's thread and keeps no state. Replays work in
// their own private temporary directory, removed before they return.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/parsers/parser.h"
#include "core/parsers/snapshot.h"
#include "core/parsers/storage.h"

namespace strovia::parsers::opencodelegacy {

inline constexpr std::string_view kParserVersion = "opencode-legacy-json-v1";
// Every version of this reader's words begins so; a snapshot whose parser
// version does was taken from these files, not from the OpenCode database.
inline constexpr std::string_view kParserVersionFamily = "opencode-legacy-json-";
static_assert(kParserVersion.starts_with(kParserVersionFamily));
inline constexpr std::string_view kSessionFormat = "opencode_legacy_split_json";
inline constexpr std::string_view kCentralLayout = "central_split_json";
inline constexpr std::string_view kProjectLayout = "project_split_json";
inline constexpr std::string_view kFailureBundleFormat = "opencode_legacy_failure_bundle_v1";

// Whether `path` names a session-info file of either layout. Lexical only.
bool IsSessionInfoPath(std::string_view path);

// The files that make up the session named by a session-info path, cleaned,
// without duplicates, in ascending byte order: the session-info path itself
// (whether or not it exists), the project file when it is a regular file,
// and every regular message and part file. Errors: the path errors of
// ParseSessionFile, "discover opencode legacy messages|parts: ..." (plain).
base::Result<std::vector<std::string>> RelatedFiles(std::string_view path);

// One session with its messages and events and a source snapshot attached.
// Reads only the account hint, machine id, project path (a fallback),
// repository remote, branch and the two count bases of `options`: the
// session id always comes from the file name.
//
// Plain errors (tried again later): "opencode legacy session path is
// required", "resolve opencode legacy session path: ...", "unsupported
// opencode legacy session path <path as given>", "open opencode legacy
// <kind>: ...", "discover opencode legacy messages|parts: ...", "encode
// legacy OpenCode session <sid> snapshot: ...". Malformed: "parse opencode
// legacy <kind> <file name>: ..." (not JSON, not an object, "expected JSON
// object", "trailing data: ..."), kind being session, project, message or
// part.
base::Result<ParsedSession> ParseSessionFile(std::string_view path, const ParseOptions& options);

// Rebuilds a session from its snapshot (an envelope whose "source" is this
// reader's native payload): the payload is checked strictly, written back as
// a storage tree in a private temporary directory
// "strovia-opencode-legacy-replay-*" and parsed there with ParseSessionFile.
// RawPath and "source_path" are the canonical session's "source_path" (else
// `path`, else the decoded raw path); ParseOffset the snapshot file's size
// (else the payload's); the metadata gains "snapshot_path" and
// "snapshot_parser_version"; a fresh snapshot of the same payload is attached.
// Malformed: "parse legacy OpenCode source snapshot <file name>: <why>".
// Plain: "create legacy OpenCode replay directory: ...", "encode|write legacy
// OpenCode replay record: ...", "encode replayed legacy OpenCode snapshot:
// ...". The inner parse's failures are returned unchanged.
base::Result<ParsedSession> ParseSourceSnapshot(std::string_view path,
                                                const DecodedSourceSnapshot& snapshot,
                                                const ParseOptions& options);

// The failure bundle of the session named by a session-info path: an
// indented JSON document (one trailing newline) holding the exact bytes of
// every file of RelatedFiles, base64, by path relative to the storage root.
// Plain errors only: those of RelatedFiles, "read legacy OpenCode failure
// source: ...", "bundle legacy OpenCode source: ...", "encode legacy OpenCode
// failure bundle: ...".
base::Result<std::string> BuildFailureBundle(std::string_view path);

// Reads a failure bundle back into the one session it holds: checks it
// strictly, writes its files into a private temporary directory
// "strovia-opencode-legacy-failure-*" with the bundle's layout, parses the
// session there and finishes it as a replay
// (RawPath and "source_path" the bundle's "original_source_path", else
// `path`; ParseOffset the bundle's size; "snapshot_path" the bundle's path).
//   - unreadable file: not matched, "open legacy OpenCode failure bundle: ...";
//   - not a JSON object whose "format" is the bundle format: not matched, no
//     sessions, no error;
//   - a bundle that breaks a rule: matched, the malformed "parse legacy
//     OpenCode failure bundle <file name>: <why>";
//   - a directory or write failure: matched, plain; the inner parse's
//     failures keep their kind.
FailureBundleParse ParseFailureBundleFile(std::string_view path, const ParseOptions& options);

}  // namespace strovia::parsers::opencodelegacy
