// Where a memory's project lies, when the options name none.
#pragma once

#include <string>
#include <string_view>

namespace strovia::parsers::agentmemory {

// For a Claude Code memory (<project folder>/memory/<file>): the first
// absolute "cwd" among the first 128 lines of the project folder's "*.jsonl"
// transcripts, in name order. Empty when none; failures are silent.
std::string ClaudeProjectPath(std::string_view memory_path);

// For a Codex memory in a subfolder of the memories directory: the absolute
// path of the first "cwd: <path>" (or "cwd = <path>") in its text. Empty
// otherwise.
std::string CodexProjectPath(std::string_view logical_path, std::string_view text);

// A trimmed path that begins with "/" or a drive ("C:\", "C:/"), cleaned;
// empty for anything else.
std::string PortableAbsolutePath(std::string_view path);

}  // namespace strovia::parsers::agentmemory
