// Long-lived memory notes of Codex and Claude Code: Markdown files beside the
// agents' transcripts (Codex under its memories directory, Claude Code in a
// memory folder inside each project folder). Each file becomes a session of
// its own holding one system message with the file's text, so memories are
// searched, exported and backed up like sessions.
//
// A memory's identity depends only on the source type and its path relative
// to the agent's storage (from "projects/" or "memories/" on), so the same
// memory keeps its session id when the home directory moves. Files are always
// parsed whole. Stateless and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/parsers/parser.h"

namespace strovia::parsers::agentmemory {

// The version word this parser stamps into ParsedSession::ParserVersion and
// the session metadata "parser_version"; a tracked file whose stored word
// differs is parsed again in full.
inline constexpr std::string_view kParserVersion = "agent_memory-v1";

// Session and message metadata.
inline constexpr std::string_view kMetaKind = "kind";
inline constexpr std::string_view kKindNativeMemory = "native_memory";
inline constexpr std::string_view kMetaMemorySource = "memory_source";
inline constexpr std::string_view kMetaMemoryPath = "memory_path";
// The agent's id of the one message ("source_message_id"), the same in
// every copy of a memory.
inline constexpr std::string_view kMetaSourceMessageID = "source_message_id";
inline constexpr std::string_view kMemoryMessageID = "memory";

// Parses the memory file at `path` for `source_type`, which must be exactly
// "codex" or "claude_code".
//
// Errors: "native memory does not support source %q", "read native memory:
// ...", "stat native memory: ..." (plain); a file of white space only is the
// malformed "parse native memory <file name>: empty file".
//
// Options used: AccountHint, MachineID, ProjectPath (trimmed; when empty the
// project is looked up beside the memory), RepoRemote, Branch. SeqBase is
// ignored: the one message always has Seq 0.
base::Result<ParsedSession> ParseFile(std::string_view path, std::string_view source_type,
                                      ParseOptions options);

// The path relative to the agent's storage: for Claude Code from the last
// "/projects/" on, for Codex from the last "/memories/" on (without the
// leading slash), else the final element. The path is cleaned first.
std::string MemoryLogicalPath(std::string_view path, std::string_view source_type);

// 32 lower-case hex digits: the first 16 bytes of SHA-256 over the source
// type, one NUL byte and the logical path.
std::string MemoryID(std::string_view source_type, std::string_view logical_path);

// The title: a "name:" line of a front matter, else the first non-empty
// heading, else the file name without its extension. `text` is trimmed.
std::string MemoryTitle(std::string_view text, std::string_view file_name);

}  // namespace strovia::parsers::agentmemory
