// Shared between the walk, the session builder and the snapshot replay.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base/error.h"
#include "core/parsers/conductor/conductor.h"
#include "core/parsers/dbwalk/value.h"
#include "core/parsers/parser.h"

namespace strovia::parsers::conductor::internal {

// The rows one session is built from. The pointers are null when the row is
// missing (a dangling workspace or repository id); the rows live in the
// walk's (or the replay's) loaded tables.
struct SessionRows {
  const dbwalk::Row* repo = nullptr;
  const dbwalk::Row* workspace = nullptr;
  const dbwalk::Row* session = nullptr;
  const std::vector<dbwalk::Row>* messages = nullptr;
};

// Builds one session from its rows and attaches the snapshot of those rows.
// Failures: "parse conductor database: session row missing id" (plain), the
// malformed "parse conductor database message %s: invalid assistant
// content", "encode conductor session %s snapshot: %w".
base::Result<ParsedSession> ParseSession(std::string_view source_path, int64_t parse_offset,
                                         const SessionRows& rows, const ParseOptions& options);

// Appends the messages and events of one message row.
base::Status NormalizeMessage(ParsedSession& parsed, const dbwalk::Row& row,
                              const ParseOptions& options);

// The project directory of a workspace: its "workspace_path", else the
// repository root joined with the workspace directory as the repository's
// storage version lays it out; empty when unknown.
std::string WorkspaceProjectPath(const dbwalk::Row* workspace, const dbwalk::Row* repo);

// The snapshot payload {"repo", "workspace", "session", "messages"} as
// compact JSON; empty rows and an empty message list are left out.
base::Result<std::string> EncodePayload(const SessionRows& rows);

}  // namespace strovia::parsers::conductor::internal
