// Cursor conversations reach the archive as export files that the user puts
// under a configured Cursor source: one JSON document (an object holding the
// conversation's messages, or a bare list of them) or a JSON-lines file. One
// file is one session; every record that names a command also gives a
// shell-command event.
//
// Thread-safe; keeps no state between calls. The whole file is parsed on
// every import.
#pragma once

#include <string_view>

#include "core/base/error.h"
#include "core/parsers/parser.h"

namespace strovia::parsers::cursor {

// The version word this parser stamps into ParsedSession::ParserVersion and
// the session metadata "parser_version"; a tracked file whose stored word
// differs is parsed again in full.
inline constexpr std::string_view kParserVersion = "cursor-v2";

// Session metadata "format" of every Cursor session.
inline constexpr std::string_view kExportFormat = "cursor_export_beta";

// Parses the export at path. Options used: AccountHint, MachineID,
// ProjectPath, RepoRemote and Branch (fallbacks), SeqBase, EventBase; the
// fallback identity is always the file name.
//
// Errors, plain (retried on the next pass): "open cursor file: <cause>",
// "read cursor file: <cause>" (a JSON line over 10 MiB), "cursor record <n>
// is not an object". Malformed (IsMalformed): "parse cursor <file>: no
// records", "parse cursor <file>: <decoder error>", "parse cursor <file>:
// missing messages array", "parse cursor <file>: unsupported JSON root",
// "parse cursor <file> line <n>: <decoder error>".
base::Result<ParsedSession> ParseFile(std::string_view path, const ParseOptions& options);

}  // namespace strovia::parsers::cursor
