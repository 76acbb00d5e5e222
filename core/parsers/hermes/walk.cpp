/*
 * Walks a Hermes SQLite database and hands each session to a visitor. The shared dbwalk code opens
 * the file and drives two callbacks: the first loads all rows into memory and groups the active
 * messages by session, the second builds session number i from them. The second relies on the
 * first having filled the shared Loaded value.
 */
#include <unordered_map>

#include "core/parsers/dbwalk/walk.h"
#include "core/parsers/hermes/hermes.h"
#include "core/parsers/hermes/internal.h"

namespace strovia::parsers::hermes {
namespace {

// Older databases lack some known columns; those are selected as NULL, so rows have the same
// columns whatever the schema. Blobs stay bytes here and become text only when read or encoded.
const dbwalk::Config kConfig{
    .label = "Hermes",
    .require_path = false,
    .regular_file_only = true,
    .connect_lazily = true,
    .probe_tables = false,
    .lower_case_columns = false,
    .select_missing_as_null = true,
    .name_missing_tables = false,
    .blobs_as_text = false,
};

// Ordering by start time and then id keeps the delivery order stable when two sessions start
// together.
const dbwalk::Table kSessions{
    .name = "sessions",
    .known = {"id", "source", "user_id", "session_key", "chat_id", "chat_type", "thread_id",
              "display_name", "model", "parent_session_id", "started_at", "ended_at", "end_reason",
              "cwd", "git_branch", "git_repo_root", "title", "profile_name", "archived"},
    .required = {"id", "source", "started_at"},
    .order = {"started_at", "id"},
};
const dbwalk::Table kMessages{
    .name = "messages",
    .known = {"id", "session_id", "role", "content", "tool_call_id", "tool_calls", "tool_name",
              "effect_disposition", "timestamp", "finish_reason", "reasoning", "reasoning_content",
              "platform_message_id", "active", "compacted"},
    .required = {"id", "session_id", "role", "timestamp"},
    .order = {"session_id", "timestamp", "id"},
};

struct Loaded {
  std::vector<dbwalk::Row> sessions;
  std::unordered_map<std::string, std::vector<dbwalk::Row>> messages_by_session;
};

// Checks the required columns of both tables before reading rows, so a database with an unusable
// schema fails before any session is delivered. Returns the session count, which becomes the
// progress total.
base::Result<size_t> LoadSnapshot(dbwalk::Reader& reader, Loaded& loaded) {
  dbwalk::ColumnSet session_columns = TRY(reader.TableColumns(kSessions.name));
  TRY(reader.Require(kSessions, session_columns));
  dbwalk::ColumnSet message_columns = TRY(reader.TableColumns(kMessages.name));
  TRY(reader.Require(kMessages, message_columns));

  auto sessions = reader.LoadKnownRows(kSessions, session_columns);
  if (!sessions) return base::Fail(base::Wrap(sessions.error(), "read Hermes sessions"));
  loaded.sessions = std::move(*sessions);
  auto messages = reader.LoadKnownRows(kMessages, message_columns);
  if (!messages) return base::Fail(base::Wrap(messages.error(), "read Hermes messages"));
  for (dbwalk::Row& row : *messages) {
    // A NULL or absent flag counts as active through the fallback 1; 0 and 0.5, which truncates to
    // 0, do not.
    if (internal::IntValue(row.Get("active"), 1) == 0) continue;
    // The key is trimmed like the session id in the lookup below, so both sides must keep using
    // StringValue. Rows arrive sorted, and appending keeps that order within a session.
    loaded.messages_by_session[internal::StringValue(row.Get("session_id"))].push_back(
        std::move(row));
  }
  return loaded.sessions.size();
}

}  // namespace

base::Status WalkDatabase(std::string_view database_path, std::string_view source_path,
                          const SessionVisitor& visitor, const ParseOptions& options) {
  Loaded loaded;
  // A named, lasting empty list, so that the choice below can bind a reference to either vector
  // without copying rows.
  static const std::vector<dbwalk::Row> kNoMessages;
  return dbwalk::Walk(
      kConfig, database_path, source_path, visitor, options.Progress,
      [&](dbwalk::Reader& reader) { return LoadSnapshot(reader, loaded); },
      [&](size_t i, const dbwalk::WalkInfo& info) -> base::Result<ParsedSession> {
        const dbwalk::Row& row = loaded.sessions[i];
        auto it = loaded.messages_by_session.find(internal::StringValue(row.Get("id")));
        const auto& messages = it == loaded.messages_by_session.end() ? kNoMessages : it->second;
        return internal::ParseSession(info.source_path, info.parse_offset, row, messages, options);
      });
}

}  // namespace strovia::parsers::hermes
