// Pi coding agent sessions: one JSON-lines file per session, a header line
// ({"type":"session", "id", "version", "cwd", ...}) and then one entry per
// line. From format version 2 entries form a tree through parent links; the
// session is the branch that ends at the file's last entry, and abandoned
// branches are left out.
//
// Thread-safe; keeps no state between calls. Every import parses the whole
// file.
#pragma once

#include <string_view>

#include "core/base/error.h"
#include "core/parsers/parser.h"

namespace strovia::parsers::pi {

// The version word this parser stamps into ParsedSession::ParserVersion and
// the session metadata "parser_version"; a tracked file whose stored word
// differs is parsed again in full.
inline constexpr std::string_view kParserVersion = "pi-v1";

// Parses the session file at path. Options used: AccountHint, MachineID,
// ProjectPath (when the header names no cwd), RepoRemote, Branch, SeqBase,
// EventBase. ParseOffset and PartialTail tell how far complete lines reached.
//
// Errors: those of ForEachJSONLRecord with the source "pi", unchanged; the
// malformed "parse pi <file>: no records", "parse pi <file>: missing session
// header", "parse pi <file>: missing session id" and, for version 2 and
// later, "parse pi <file>: invalid session tree" (an entry without id, a
// duplicate id, a missing or invalid parent, a cycle).
base::Result<ParsedSession> ParseFile(std::string_view path, const ParseOptions& options);

}  // namespace strovia::parsers::pi
