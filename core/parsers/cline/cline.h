// Cline task files: the current message files ("<stem>.messages.json", with an
// optional manifest beside them) and the legacy task directories
// ("ui_messages.json", "api_conversation_history.json", "claude_messages.json").
//
// Cline rewrites these files whole while a task runs, so every parse reads the
// whole file; there is no resume at an offset. Thread-safe; no state is kept
// between calls and nothing is written.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <string_view>

#include "core/base/error.h"
#include "core/parsers/parser.h"

namespace strovia::parsers::cline {

// The version word this parser stamps into ParsedSession::ParserVersion and
// the session metadata "parser_version"; a tracked file whose stored word
// differs is parsed again in full.
inline constexpr std::string_view kParserVersion = "cline-v1";

// Parses one Cline file into one session of source type "cline" with parser
// version "cline-v1". The format is chosen by the lower-cased base name.
// Related files beside it (manifest, task history, the user-interface log that
// lends times to a conversation file) are read only when they are regular
// files, never through a symbolic link; any problem with them leaves the
// values they would give empty.
//
// Uses AccountHint, MachineID, ProjectPath (fallback), RepoRemote, Branch,
// SeqBase and EventBase of the options.
//
// Errors:
//   plain, retried on a later pass: "open Cline file: <cause>";
//     "parse Cline <name>: incomplete JSON write" (the file ends inside a
//     value, as while Cline rewrites it);
//   malformed (IsMalformed): "parse Cline <name>: unsupported artifact",
//     "... invalid JSON at byte <n>", "... invalid JSON",
//     "... unsupported messages envelope", "... expected message array",
//     "parse Cline <name> message <k>: invalid content blocks".
// No error text ever carries the JSON decoder's own words or the file's text.
base::Result<ParsedSession> ParseFile(const std::string& path, const ParseOptions& options);

// The files whose change can change what ParseFile reads from the Cline file
// at `path`, the file itself included, each absolute and cleaned, in byte
// order; only those that exist as regular files (not through a symbolic
// link) are listed:
//   - "<stem>.messages.json": "<stem>.json" and "<directory name>.json" beside it;
//   - a legacy task file: the task's other message files and
//     "task_metadata.json", and "taskHistory.json" in the parent of the tasks
//     directory, in its "state" directory and in the tasks directory itself;
//   - any other file: nothing else.
// Never fails; the shape is the one every session-file storage offers.
base::Result<std::vector<std::string>> RelatedFiles(std::string_view path);

}  // namespace strovia::parsers::cline
