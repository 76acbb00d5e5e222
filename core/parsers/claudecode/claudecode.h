// Claude Code transcripts: one JSON-lines file per session under the agent's
// projects directory. Each line is a user or assistant turn (a "message"
// object with a role and a list of content blocks), a system line, a summary,
// a custom-title record or other bookkeeping.
//
// A parse yields one session with one message per turn that has a role or a
// text, one "shell_command" event per tool use that runs a command, and the
// last custom title. Parses resume at a byte offset when the file has only
// grown: Seq and event positions continue from ParseOptions::SeqBase and
// EventBase, so ids never collide with stored ones. Stateless and
// thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/base/error.h"
#include "core/parsers/parser.h"

namespace strovia::parsers::claudecode {

// The version word this parser stamps into ParsedSession::ParserVersion and
// the session metadata "parser_version"; a tracked file whose stored word
// differs is parsed again in full.
inline constexpr std::string_view kParserVersion = "claude_code-v3";

inline constexpr std::string_view kSourceName = "claude_code";

// Parses the transcript at `path` from byte `offset` on.
//
// A range without records gives the offset-only result (empty Session.ID,
// ParseOffset and PartialTail set). Errors of the JSON-lines reader come back
// unchanged: malformed for a bad line, plain for open/seek/read failures; a
// half-written last line is left for the next pass (PartialTail).
//
// Options used: AccountHint, MachineID, SourceSessionID, ProjectPath,
// RepoRemote, Branch, SeqBase, EventBase.
base::Result<ParsedSession> ParseFileFromOffset(std::string_view path, int64_t offset,
                                                ParseOptions options);

// Gives a sub-agent transcript ("agent-<id>.jsonl", whose records carry the
// parent's sessionId) an identity of its own: the source session id
// "<parent source session id>/<file stem>", the session id made from it, the
// parsed rows moved to it and "parent_session_id" naming the parent's id.
// Without it the sub-agent's full parse would replace the parent session's
// rows, and the parent's next import would replace the sub-agent's in turn.
// Any other parse, and an offset-only result, is left as it is.
void SeparateSubAgentSession(ParsedSession& parsed, std::string_view path);

}  // namespace strovia::parsers::claudecode
