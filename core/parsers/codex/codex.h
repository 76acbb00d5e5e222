// Codex rollout files: one JSON-lines file per thread under Codex's sessions
// (or archived sessions) directory, each line a session header
// ("session_meta"), a response item ("response_item": a message, tool call or
// tool output as the model saw it) or an event message ("event_msg": the user
// interface's stream, which repeats every message). The parser turns a
// rollout, or the part appended since the last import, into one session:
// each message kept once, tool calls, outputs, patches, aborted turns and
// compactions as events.
//
// Thread-safe; keeps no state between calls. The file is streamed line by
// line through one reused buffer; what stays in memory is a small entry per
// record plus the messages and events found, never the records themselves.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/base/error.h"
#include "core/parsers/parser.h"

namespace strovia::parsers::codex {

// The version word this parser stamps into ParsedSession::ParserVersion and
// the session metadata "parser_version"; a tracked file whose stored word
// differs is parsed again in full.
inline constexpr std::string_view kParserVersion = "codex-v7";

// Parses the rollout at path from byte `offset`. A range holding no record
// gives the offset-only result (empty Session.ID). A resumed parse continues
// from options.SeqBase, EventBase and LastMessage: when the range opens with
// the other copy of the stored last message, no new message is made and,
// where that copy carries the message's id, a MessageMetadataUpdate adds it.
//
// Titles come from options.CodexTitles, or, when that is null, from
// ReadTitles of the rollout's Codex home.
//
// Errors: those of ForEachJSONLRecord with the source "codex", unchanged (a
// malformed line fails the whole parse; a half-written last line is left for
// the next pass and reported through PartialTail).
base::Result<ParsedSession> ParseFileFromOffset(std::string_view path, int64_t offset,
                                                const ParseOptions& options);

namespace internal {
// The parse itself. With allow_empty false, a range without records is the
// malformed "parse codex <file name>: no records".
base::Result<ParsedSession> ParseFile(std::string_view path, int64_t offset, bool allow_empty,
                                      const ParseOptions& options);
}  // namespace internal

}  // namespace strovia::parsers::codex
