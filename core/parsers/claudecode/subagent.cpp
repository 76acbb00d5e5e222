// Claude Code writes each sub-agent's conversation to a file of its own
// ("agent-<id>.jsonl", beside the session or under "<session>/subagents/"),
// whose records carry the parent's sessionId. Parsed as they are, both files
// would claim the parent's session id and positional message ids, and each
// full parse would replace the other's rows.
#include "core/base/path.h"
#include "core/parsers/claudecode/claudecode.h"

namespace strovia::parsers::claudecode {

void SeparateSubAgentSession(ParsedSession& parsed, std::string_view path) {
  if (parsed.Session.ID.empty()) return;
  const std::string file = base::filepath::Base(path);
  const std::string stem = file.substr(0, file.size() - base::filepath::Ext(file).size());
  if (!stem.starts_with("agent-")) return;
  const std::string& parent = parsed.Session.SourceSessionID;
  // A file without a session id of its own is already named by its stem.
  if (parent.empty() || parent == stem) return;

  const std::string old_id = parsed.Session.ID;
  const std::string source_session_id = parent + "/" + stem;
  const std::string new_id = StableID({kSourceName, source_session_id});
  RekeySession(parsed, old_id, new_id, /*require_colon=*/true);
  parsed.Session.ID = new_id;
  parsed.Session.SourceSessionID = source_session_id;
  parsed.Session.Metadata["parent_session_id"] = old_id;
}

}  // namespace strovia::parsers::claudecode
