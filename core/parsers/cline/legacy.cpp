/*
 * Decodes legacy user-interface logs and gathers the facts about a task that lie in neighbouring
 * files. Entries are decoded from the JSON list, repeated versions of an entry are collapsed into
 * one, and legacyRole and legacyEvent then sort an entry by its type and kind. The two loaders are
 * best effort: a neighbour that is missing or fails to decode costs only its extra details and
 * never raises an error. Decoding the entries themselves is strict, and one bad field fails the
 * whole list.
 */
#include "core/parsers/cline/legacy.h"

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/base/text.h"

namespace strovia::parsers::cline::internal {
namespace {

base::Result<LegacyEntry> decodeEntry(json::Value v) {
  LegacyEntry e;
  // The time stays a raw value here because legacyMessageKey needs it in its original kind;
  // parseTime is applied later where a real time is wanted.
  e.ts = TRY(anyField(v, "ts"));
  e.type = TRY(textField(v, "type"));
  e.ask = TRY(textField(v, "ask"));
  e.say = TRY(textField(v, "say"));
  e.text = TRY(textField(v, "text"));
  e.reasoning = TRY(textField(v, "reasoning"));
  e.partial = TRY(boolField(v, "partial"));
  e.seq = TRY(intField(v, "seq"));
  // Kept optional because index 0 is a valid position in the conversation and must differ from an
  // entry without one.
  e.conversation_history_index = TRY(optionalIntField(v, "conversationHistoryIndex"));
  return e;
}

base::Result<std::optional<HistoryItem>> findHistoryItem(json::Value root,
                                                         const std::string& task_id) {
  std::optional<std::vector<json::Value>> items = TRY(recordListOf(root));
  // Every item must decode, as a whole-file decode would demand.
  std::optional<HistoryItem> found;
  for (json::Value v : items.value_or(std::vector<json::Value>{})) {
    HistoryItem item;
    item.id = TRY(textField(v, "id"));
    item.ts = parseTime(TRY(anyField(v, "ts")));
    item.task = TRY(textField(v, "task"));
    item.cwd_on_task_initialization = TRY(textField(v, "cwdOnTaskInitialization"));
    item.model_id = TRY(textField(v, "modelId"));
    // The first item with the id wins, but the loop goes on so that a bad later item still fails
    // the file.
    if (!found && item.id == task_id) found = std::move(item);
  }
  return found;
}

const std::unordered_set<std::string_view> kUserKinds = {"task", "user_feedback",
                                                         "user_feedback_diff"};
const std::unordered_set<std::string_view> kToolKinds = {
    "tool",
    "command",
    "command_output",
    "browser_action",
    "browser_action_result",
    "use_mcp_server",
    "mcp_server_request_started",
    "mcp_server_response",
    "mcp_notification",
    "hook_output_stream",
};
// Bookkeeping of the agent's requests and checkpoints: never a turn.
const std::unordered_set<std::string_view> kDroppedKinds = {
    "api_req_started",    "api_req_finished", "api_req_retried", "deleted_api_reqs",
    "checkpoint_created", "error_retry",      "hook_status",     "task_progress",
};

}  // namespace

// A non-blank say wins over ask, whatever the entry's type is. Both blank gives an empty kind.
std::string LegacyEntry::kind() const {
  std::string_view s = base::TrimSpace(say);
  if (!s.empty()) return std::string(s);
  return std::string(base::TrimSpace(ask));
}

base::Result<std::optional<std::vector<LegacyEntry>>> decodeLegacyEntries(json::Value root) {
  std::optional<std::vector<json::Value>> list = TRY(recordListOf(root));
  if (!list) return std::optional<std::vector<LegacyEntry>>();
  std::vector<LegacyEntry> entries;
  entries.reserve(list->size());
  for (json::Value v : *list) entries.push_back(TRY(decodeEntry(v)));
  return std::optional<std::vector<LegacyEntry>>(std::move(entries));
}

// Entries with the same time, type and kind count as versions of one entry. With no ts, type
// "ask", a blank say and ask "followup", the key is "<nil>:ask:followup", so entries without a
// time are told apart by type and kind alone.
std::string legacyMessageKey(const LegacyEntry& entry) {
  std::string key;
  switch (entry.ts.kind()) {
    case json::Kind::kNull:
      key = "<nil>";
      break;
    case json::Kind::kString:
      key = std::string(entry.ts.String());
      break;
    case json::Kind::kBool:
      key = *entry.ts.AsBool() ? "true" : "false";
      break;
    case json::Kind::kNumber:
      // The fallback is not reached for decoded entries, since anyField has already refused a
      // number that has no double value.
      key = base::FormatFloatG(entry.ts.AsDouble().value_or(0));
      break;
    default:
      // Lists and objects do not occur in these files; their bytes as written
      // keep the key deterministic.
      key = std::string(entry.ts.RawText());
      break;
  }
  key.push_back(':');
  key.append(entry.type);
  key.push_back(':');
  key.append(entry.kind());
  return key;
}

// The result keeps the place of the first version and the content of the last accepted one, so A1,
// B, A2 becomes A2, B.
std::vector<LegacyEntry> collapseLegacyPartials(std::vector<LegacyEntry> entries) {
  std::vector<LegacyEntry> kept;
  kept.reserve(entries.size());
  std::unordered_map<std::string, size_t> position;
  for (LegacyEntry& entry : entries) {
    std::string key = legacyMessageKey(entry);
    // kept.size() is the index the push_back below will fill, so the key must be registered before
    // the entry is appended.
    auto [it, inserted] = position.try_emplace(std::move(key), kept.size());
    if (inserted) {
      kept.push_back(std::move(entry));
      continue;
    }
    // Example: a complete entry with seq 5 survives a partial one with seq 3, but a partial with
    // seq 5 or more replaces it. Equal numbers, such as two missing ones read as 0, let the later
    // entry win.
    LegacyEntry& held = kept[it->second];
    // A late streaming fragment must not undo a complete entry written after it.
    if (entry.partial && !held.partial && entry.seq < held.seq) continue;
    held = std::move(entry);
  }
  return kept;
}

// An empty optional tells the caller to drop the entry. The type is tested before the kind, so an
// ask of kind "command" is the assistant's while a say of the same kind is the tool's, and dropped
// kinds apply to say entries only. A say of an unlisted kind falls to the assistant.
std::optional<std::string> legacyRole(const LegacyEntry& entry) {
  if (entry.type == "ask") return std::string(schema::kRoleAssistant);
  if (entry.type != "say") return std::string(schema::kRoleUnknown);
  std::string kind = entry.kind();
  if (kUserKinds.contains(kind)) return std::string(schema::kRoleUser);
  if (kToolKinds.contains(kind)) return std::string(schema::kRoleTool);
  if (kDroppedKinds.contains(kind)) return std::nullopt;
  return std::string(schema::kRoleAssistant);
}

// Chosen by kind alone, independently of legacyRole. An empty optional means the kind has no event
// of its own. The tool_name stored for a call is the kind, such as "use_mcp_server", and a
// command's text goes into Command instead of Text.
std::optional<schema::Event> legacyEvent(const std::string& kind, const std::string& text,
                                         const base::Time& at) {
  schema::Event event;
  event.At = at;
  if (kind == "tool" || kind == "use_mcp_server" || kind == "browser_action" ||
      kind == "browser_action_launch") {
    event.Type = schema::kEventToolCall;
    event.Text = text;
    event.Metadata["tool_name"] = kind;
  } else if (kind == "error" || kind == "diff_error" || kind == "api_req_failed" ||
             kind == "clineignore_error") {
    event.Type = schema::kEventError;
    event.Text = text;
  } else if (kind == "command") {
    event.Type = schema::kEventShellCommand;
    event.Command = text;
  } else if (kind == "condense" || kind == "compaction" || kind == "summarize_task") {
    event.Type = schema::kEventCompaction;
    event.Text = text;
  } else if (kind == "command_output" || kind == "mcp_server_response" ||
             kind == "browser_action_result") {
    event.Type = schema::kEventToolResult;
    event.Text = text;
  } else {
    return std::nullopt;
  }
  return event;
}

// For /data/tasks/17/ui_messages.json the three directories are /data/tasks/17, /data/tasks and
// /data, so /data/state/taskHistory.json is tried first, then /data/taskHistory.json, then
// /data/tasks/taskHistory.json. A candidate that can't be used, or that lacks the task, passes the
// search on to the next.
HistoryItem loadHistoryItem(const std::string& path, const std::string& task_id) {
  const std::string d1 = dirName(path);
  const std::string d2 = dirName(d1);
  const std::string d3 = dirName(d2);
  const std::string candidates[] = {
      d3 + "/state/taskHistory.json",
      d3 + "/taskHistory.json",
      d2 + "/taskHistory.json",
  };
  for (const std::string& candidate : candidates) {
    base::Result<std::string> bytes = readRegularFile(candidate);
    if (!bytes) continue;
    base::Result<json::Document> doc = json::Parse(*bytes);
    if (!doc) continue;
    base::Result<std::optional<HistoryItem>> item = findHistoryItem(doc->root(), task_id);
    if (item && *item) return std::move(**item);
  }
  // The id is filled in even without a match, so the returned item's id equals task_id in both
  // cases.
  HistoryItem none;
  none.id = task_id;
  return none;
}

// Maps a conversation history index to a time taken from the ui_messages.json in the same
// directory.
std::map<int64_t, base::Time> loadLegacyConversationTimestamps(const std::string& path) {
  std::map<int64_t, base::Time> times;
  base::Result<std::string> bytes = readRegularFile(dirName(path) + "/ui_messages.json");
  if (!bytes) return times;
  base::Result<json::Document> doc = json::Parse(*bytes);
  if (!doc) return times;
  base::Result<std::optional<std::vector<LegacyEntry>>> entries = decodeLegacyEntries(doc->root());
  if (!entries || !*entries) return times;
  // Collapsing first means a replaced version of an entry no longer contributes its index.
  for (const LegacyEntry& entry : collapseLegacyPartials(std::move(**entries))) {
    if (!entry.conversation_history_index) continue;
    base::Time t = parseTime(entry.ts);
    if (t.IsZero()) continue;
    // Several entries may point at one index, and the latest time wins: 10 then 12 stores 12, and
    // a following 11 changes nothing.
    auto [it, inserted] = times.try_emplace(*entry.conversation_history_index, t);
    if (!inserted && t.After(it->second)) it->second = t;
  }
  return times;
}

}  // namespace strovia::parsers::cline::internal
