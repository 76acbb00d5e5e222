// The agents' file rules: which files count in discovery, which Markdown
// files are memory files, and the names and contents by which detection
// recognises an agent.
#include <algorithm>

#include "core/agents/rules.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/parsers/opencodelegacy/legacy.h"

namespace strovia::agents::internal {

namespace fp = base::filepath;

namespace {

bool contains(std::string_view s, std::string_view needle) {
  return s.find(needle) != std::string_view::npos;
}

bool oneOf(std::string_view s, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), s) != words.end();
}

// The message files Cline writes: current sessions and legacy task files.
bool isClineMessageFile(std::string_view name) {
  // The fixed names are the same three as kClineTaskFiles in the registry; the two lists have to
  // change together.
  return name.ends_with(".messages.json") ||
         oneOf(name, {"api_conversation_history.json", "claude_messages.json", "ui_messages.json"});
}

// A member's text, trimmed; blank for anything that is not a text.
std::string_view textMember(json::Value record, std::string_view key) {
  json::Value v = record.Find(key);
  // A number or object under the key counts as blank too, so a record with "id": 5 fails the rules
  // that ask for a non-blank "id".
  if (!v.IsString()) return {};
  return base::TrimSpace(v.String());
}

}  // namespace

// Path and name are unused but keep the shape shared by the CountsFile rules. `ext` includes the
// dot and is compared as given, so ".JSONL" would not count.
bool CountsTranscript(std::string_view, std::string_view, std::string_view ext) {
  return ext == ".jsonl";
}

bool CountsCursorFile(std::string_view, std::string_view, std::string_view ext) {
  return ext == ".jsonl" || ext == ".json";
}

bool CountsClineFile(std::string_view, std::string_view name, std::string_view ext) {
  // Any ".jsonl" counts, but a ".json" file must bear one of Cline's message file names.
  return ext == ".jsonl" || (ext == ".json" && isClineMessageFile(name));
}

bool CountsOpenCodeFile(std::string_view path, std::string_view name, std::string_view ext) {
  // Legacy session files are recognised by where they lie, which is why this rule needs the whole
  // path. Among databases, "opencode.db" and "opencode-dev.db" count, "opencode2.db" does not.
  if (ext == ".json") return parsers::opencodelegacy::IsSessionInfoPath(path);
  return ext == ".db" && (name == "opencode.db" || name.starts_with("opencode-"));
}

bool CountsHermesFile(std::string_view, std::string_view name, std::string_view ext) {
  return ext == ".jsonl" || (ext == ".db" && name == "state.db");
}

bool CountsConductorFile(std::string_view, std::string_view name, std::string_view ext) {
  return ext == ".jsonl" || (ext == ".db" && name == "conductor.db");
}

bool CountsT3CodeFile(std::string_view, std::string_view name, std::string_view ext) {
  return ext == ".jsonl" || name == "state.sqlite";
}

bool IsCodexMemoryFile(std::string_view path, std::string_view root) {
  const std::string clean = fp::Clean(path);
  // The root's own name is enough, in any case, which covers memories directories outside the
  // usual places. The path tests are case-sensitive, and their closing slash keeps
  // "/.codex/memories-old/" out.
  return base::ToLower(fp::Base(fp::Clean(root))) == "memories" ||
         contains(clean, "/.codex/memories/") ||
         (contains(clean, "/.codex-profiles/") && contains(clean, "/memories/"));
}

bool IsClaudeCodeMemoryFile(std::string_view path, std::string_view) {
  const std::string clean = fp::Clean(path);
  return (contains(clean, "/.claude/projects/") && contains(clean, "/memory/")) ||
         (contains(clean, "/.claude-profiles/") && contains(clean, "/projects/") &&
          contains(clean, "/memory/"));
}

// Detection has no root to go by, so only the standard directory is recognised here.
bool DetectCodexMemory(std::string_view path) {
  return contains(fp::Clean(path), "/.codex/memories/");
}

bool DetectClaudeCodeMemory(std::string_view path) {
  const std::string clean = fp::Clean(path);
  return contains(clean, "/.claude/projects/") && contains(clean, "/memory/");
}

bool IsClineFileName(std::string_view name) {
  // The task history is recognised as Cline's, yet CountsClineFile does not count it as a session
  // file.
  return isClineMessageFile(name) || name == "taskhistory.json";
}
bool IsT3CodeFileName(std::string_view name) { return name == "state.sqlite"; }
bool IsHermesFileName(std::string_view name) { return name == "state.db"; }
bool IsConductorFileName(std::string_view name) { return name == "conductor.db"; }
bool IsOpenCodeFileName(std::string_view name) {
  return name.starts_with("opencode") && name.ends_with(".db");
}

bool IsCursorDocument(json::Value root) {
  // The mere presence of "messages" decides; its type is not checked.
  return root.IsObject() && root.Find("messages").present();
}

bool IsPiRecord(json::Value record) {
  return base::ToLower(textMember(record, "type")) == "session" &&
         !textMember(record, "id").empty();
}

// The key is the camel-case "sessionId"; the Codex rule below looks for "session_id", so one
// spelling never satisfies the other.
bool IsClaudeCodeRecord(json::Value record) { return !textMember(record, "sessionId").empty(); }

bool IsCodexTypedRecord(json::Value record) {
  return oneOf(base::ToLower(textMember(record, "type")),
               {"session_meta", "response_item", "event_msg"});
}

bool IsCursorRecord(json::Value record) { return !textMember(record, "created_at").empty(); }

// These two fields say little about the agent, so the rule carries the last rank, 5, and applies
// only when no other rule matches.
bool IsCodexTimedRecord(json::Value record) {
  return !textMember(record, "session_id").empty() && !textMember(record, "timestamp").empty();
}

}  // namespace strovia::agents::internal
