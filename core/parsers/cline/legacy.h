// The older Cline task directory: "ui_messages.json" (what the user interface
// showed, streamed entries included) and "api_conversation_history.json" or
// "claude_messages.json" (the conversation with the model), with a task
// history file further up. Internal to the package.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/parsers/cline/internal.h"

namespace strovia::parsers::cline::internal {

// One entry of "ui_messages.json". Values are views into the Document the
// entry was decoded from.
struct LegacyEntry {
  json::Value ts;
  std::string type, ask, say, text, reasoning;
  bool partial = false;
  int64_t seq = 0;
  std::optional<int64_t> conversation_history_index;

  // The first non-blank of the trimmed "say" and "ask".
  std::string kind() const;
};

// Decodes a user-interface log; absent for a top-level null. A wrong shape
// fails with typeMismatch().
base::Result<std::optional<std::vector<LegacyEntry>>> decodeLegacyEntries(json::Value root);

// "<ts>:<type>:<kind>", the "ts" written in its default text form.
std::string legacyMessageKey(const LegacyEntry& entry);

// One entry per key, at the key's first position; a later entry of the key
// replaces it unless it is partial, the kept one is not, and its seq is lower.
std::vector<LegacyEntry> collapseLegacyPartials(std::vector<LegacyEntry> entries);

// The role of an entry; nullopt for an entry that is dropped.
std::optional<std::string> legacyRole(const LegacyEntry& entry);

// The one event an entry's kind gives (without ids), if any.
std::optional<schema::Event> legacyEvent(const std::string& kind, const std::string& text,
                                         const base::Time& at);

// The task-history entry of a task; only the id when none is found.
struct HistoryItem {
  std::string id;
  base::Time ts;
  std::string task, cwd_on_task_initialization, model_id;
};
HistoryItem loadHistoryItem(const std::string& path, const std::string& task_id);

// Conversation position -> the latest user-interface time that refers to it,
// from the "ui_messages.json" beside a conversation file. Empty when that
// file is missing or unusable.
std::map<int64_t, base::Time> loadLegacyConversationTimestamps(const std::string& path);

}  // namespace strovia::parsers::cline::internal
