// The transcript and export parsers in the registry's one shape.
#include "core/agents/rules.h"
#include "core/parsers/claudecode/claudecode.h"
#include "core/parsers/cline/cline.h"
#include "core/parsers/codex/codex.h"
#include "core/parsers/cursor/cursor.h"
#include "core/parsers/pi/pi.h"

namespace strovia::agents::internal {

// Passes the offset on, so that reading can continue within a file that has grown; the agent's row
// sets Resumable to match.
base::Result<parsers::ParsedSession> ParseCodex(std::string_view path, int64_t offset,
                                                const parsers::ParseOptions& options) {
  return parsers::codex::ParseFileFromOffset(path, offset, options);
}

base::Result<parsers::ParsedSession> ParseClaudeCode(std::string_view path, int64_t offset,
                                                     const parsers::ParseOptions& options) {
  auto parsed = parsers::claudecode::ParseFileFromOffset(path, offset, options);
  // Runs only after a successful parse, since it changes the parsed session in place. It also
  // needs the path, which the session is judged by together with its content.
  if (parsed) parsers::claudecode::SeparateSubAgentSession(*parsed, path);
  return parsed;
}

// The whole-file parsers read every file from its start.

base::Result<parsers::ParsedSession> ParseCline(std::string_view path, int64_t,
                                                const parsers::ParseOptions& options) {
  // The offset is left unnamed and dropped; the parameter remains so that the function fits the
  // row's ParseFile slot. The same holds for the Cursor and Pi parsers below, and none of the
  // three rows sets Resumable.
  return parsers::cline::ParseFile(std::string(path), options);
}

base::Result<parsers::ParsedSession> ParseCursor(std::string_view path, int64_t,
                                                 const parsers::ParseOptions& options) {
  return parsers::cursor::ParseFile(path, options);
}

base::Result<parsers::ParsedSession> ParsePi(std::string_view path, int64_t,
                                             const parsers::ParseOptions& options) {
  return parsers::pi::ParseFile(path, options);
}

}  // namespace strovia::agents::internal
