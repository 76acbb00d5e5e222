// Shared between the walk, the session parser and the snapshot replay.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base/error.h"
#include "core/parsers/dbwalk/value.h"
#include "core/parsers/opencode/values.h"
#include "core/parsers/parser.h"

namespace strovia::parsers::opencode::internal {

// Every row one walk (or one replay) loaded, read-only once built.
struct databaseRows {
  std::vector<dbwalk::Row> sessions;                                     // query order
  std::unordered_map<std::string, std::string> projects;                 // id -> worktree
  std::unordered_map<std::string, std::vector<sourceMessage>> messages;  // by session id
  std::unordered_map<std::string, std::vector<sourcePart>> parts;        // by message id
  std::unordered_map<std::string, std::vector<sourceSessionMessage>>
      sessionMessages;  // by session id
  // The first malformed row of each session (by session id): that session
  // fails alone, the others are still read.
  std::unordered_map<std::string, base::Error> failures;

  const std::vector<sourceMessage>& MessagesOf(const std::string& session_id) const;
  const std::vector<sourcePart>& PartsOf(const std::string& message_id) const;
  const std::vector<sourceSessionMessage>& SessionMessagesOf(const std::string& session_id) const;
};

// The session, its metadata and its transcript, without a snapshot. Fails
// only with "parse opencode database: session row missing id" or the
// recorded failure of one of its rows.
base::Result<ParsedSession> buildSession(std::string_view source_path, int64_t parse_offset,
                                         const dbwalk::Row& row, const databaseRows& rows,
                                         const ParseOptions& options);
// buildSession, then attachSourceSnapshot; a snapshot failure reads
// "encode opencode session <id> snapshot: ...".
base::Result<ParsedSession> parseSession(std::string_view source_path, int64_t parse_offset,
                                         const dbwalk::Row& row, const databaseRows& rows,
                                         const ParseOptions& options);

// Wraps the session's own rows and the parsed session in the source snapshot
// envelope and attaches it. The failure is the envelope encoder's, unwrapped.
base::Status attachSourceSnapshot(ParsedSession& parsed, const dbwalk::Row& row,
                                  const databaseRows& rows);

// Hex SHA-256 of everything buildSession and the snapshot read for the
// session of `row`: the parser version, the source path, the session row,
// its project's worktree, its messages with their parts and its session
// messages. (digest.cpp)
std::string sessionRowsDigest(std::string_view source_path, const dbwalk::Row& row,
                              const databaseRows& rows);

// Unix milliseconds of a time (whole milliseconds, finer part dropped); 0
// for the zero time.
int64_t unixMillis(const base::Time& t);

}  // namespace strovia::parsers::opencode::internal
