/*
 * Reads the repositories, workspaces, sessions and sent messages of a Conductor database and
 * passes each session with its related rows to ParseSession. WalkDatabase gives dbwalk::Walk two
 * callbacks: one loads the tables into a shared Loaded, the other assembles the rows of session i
 * from it. The second depends on the first having filled the vectors and indexes. The assembled
 * rows are borrowed pointers into Loaded, which therefore has to outlive the walk.
 */
#include <memory>
#include <unordered_map>

#include "core/parsers/conductor/conductor.h"
#include "core/parsers/conductor/internal.h"
#include "core/parsers/conductor/values.h"
#include "core/parsers/dbwalk/walk.h"

namespace strovia::parsers::conductor {
namespace {

const dbwalk::Config kConfig{.label = "conductor"};

const dbwalk::Table kRepos{
    .name = "repos",
    .known = {"id", "remote_url", "remote", "name", "default_branch", "root_path", "created_at",
              "updated_at", "storage_version", "hidden"},
    .required = {"id"},
    .order = {"id"},
};
// "repository_id" is required because it is the link from a workspace to its repository.
const dbwalk::Table kWorkspaces{
    .name = "workspaces",
    .known = {"id", "repository_id", "directory_name", "branch", "created_at", "updated_at",
              "state", "workspace_path", "workspace_name", "user_set_workspace_name",
              "user_set_branch_name", "secondary_directory_name", "linked_directory_paths",
              "initialization_parent_branch", "intended_target_branch", "archive_commit"},
    .required = {"id", "repository_id"},
    .order = {"created_at", "id"},
};
// "workspace_id" is required as the link to the workspace. The id in the order settles ties
// between equal creation times.
const dbwalk::Table kSessions{
    .name = "sessions",
    .known = {"id", "workspace_id", "status", "created_at", "updated_at", "last_user_message_at",
              "model", "permission_mode", "is_hidden", "agent_type", "title", "claude_session_id",
              "codex_thinking_level", "fast_mode", "agent_personality", "claude_effort_level"},
    .required = {"id", "workspace_id"},
    .order = {"created_at", "id"},
};
// Unsent and cancelled messages are never read.
const dbwalk::Table kMessages{
    .name = "session_messages",
    .known = {"id", "session_id", "role", "content", "full_message", "created_at", "sent_at",
              "cancelled_at", "model", "sdk_message_id", "last_assistant_message_id", "turn_id",
              "is_resumable_message", "queue_order", "sender_session_id"},
    .required = {"id", "session_id", "role", "content", "sent_at", "cancelled_at"},
    .order = {"sent_at", "created_at", "queue_order", "id"},
    .filter = "sent_at IS NOT NULL AND cancelled_at IS NULL",
};

using RowIndex = std::unordered_map<std::string, const dbwalk::Row*>;

// The two id indexes point into `repos` and `workspaces`, so those vectors must not grow or be
// reassigned once indexed. `messages` is only a staging place: its rows move into
// `messages_by_session`, which owns them afterwards.
struct Loaded {
  std::vector<dbwalk::Row> repos, workspaces, sessions, messages;
  RowIndex repos_by_id, workspaces_by_id;
  std::unordered_map<std::string, std::vector<dbwalk::Row>> messages_by_session;
};

// Rows with an empty key are left out; of two rows with one key the later wins.
RowIndex IndexRows(const std::vector<dbwalk::Row>& rows, std::string_view key) {
  RowIndex index;
  for (const dbwalk::Row& row : rows) {
    // Keys are trimmed here and in Lookup alike, so stray blanks around an id do not break a
    // match.
    std::string k = internal::StringValue(row.Get(key));
    if (!k.empty()) index[k] = &row;
  }
  return index;
}

// Returns the number of sessions, the range of the index the second callback in WalkDatabase
// receives. Columns of all tables are checked before the first row is read, so a failed check
// leaves nothing half loaded.
base::Result<size_t> LoadSnapshot(dbwalk::Reader& reader, Loaded& loaded) {
  const dbwalk::Table* tables[] = {&kRepos, &kWorkspaces, &kSessions, &kMessages};
  dbwalk::ColumnSet columns[4];
  for (int i = 0; i < 4; ++i) {
    columns[i] = TRY(reader.TableColumns(tables[i]->name));
    TRY(reader.Require(*tables[i], columns[i]));
  }
  // `tables`, `columns`, `targets` and `what` run in parallel; a new table needs an entry in each,
  // at the same position, and a higher loop bound.
  std::vector<dbwalk::Row>* targets[] = {&loaded.repos, &loaded.workspaces, &loaded.sessions,
                                         &loaded.messages};
  const char* what[] = {"repositories", "workspaces", "sessions", "session messages"};
  for (int i = 0; i < 4; ++i) {
    auto rows = reader.LoadKnownRows(*tables[i], columns[i]);
    if (!rows) return base::Fail(base::Wrapf(rows.error(), "read conductor {}", what[i]));
    *targets[i] = std::move(*rows);
  }
  // Indexed only now, because the assignments above replace the contents of the vectors the
  // pointers refer to.
  loaded.repos_by_id = IndexRows(loaded.repos, "id");
  loaded.workspaces_by_id = IndexRows(loaded.workspaces, "id");
  // Appending in load order keeps the messages of each session in the order they were read.
  for (dbwalk::Row& row : loaded.messages) {
    loaded.messages_by_session[internal::StringValue(row.Get("session_id"))].push_back(
        std::move(row));
  }
  // Drops the moved-from rows, whose contents now belong to the groups.
  loaded.messages.clear();
  return loaded.sessions.size();
}

// A null row gives null, so a session without a workspace also gets no repository. An empty key
// finds nothing, since IndexRows leaves such rows out.
const dbwalk::Row* Lookup(const RowIndex& index, const dbwalk::Row* row, std::string_view key) {
  if (row == nullptr) return nullptr;
  auto it = index.find(internal::StringValue(row->Get(key)));
  return it == index.end() ? nullptr : it->second;
}

}  // namespace

base::Status WalkDatabase(std::string_view database_path, std::string_view source_path,
                          const SessionVisitor& visitor, const ParseOptions& options) {
  // Both callbacks capture this by reference, so it is declared outside them and lives until Walk
  // returns.
  Loaded loaded;
  // Gives a session without messages a valid empty list to point at instead of null.
  static const std::vector<dbwalk::Row> kNoMessages;
  return dbwalk::Walk(
      kConfig, database_path, source_path, visitor, nullptr,
      [&](dbwalk::Reader& reader) { return LoadSnapshot(reader, loaded); },
      [&](size_t i, const dbwalk::WalkInfo& info) -> base::Result<ParsedSession> {
        internal::SessionRows rows;
        rows.session = &loaded.sessions[i];
        rows.workspace = Lookup(loaded.workspaces_by_id, rows.session, "workspace_id");
        rows.repo = Lookup(loaded.repos_by_id, rows.workspace, "repository_id");
        auto it = loaded.messages_by_session.find(internal::StringValue(rows.session->Get("id")));
        rows.messages = it == loaded.messages_by_session.end() ? &kNoMessages : &it->second;
        return internal::ParseSession(info.source_path, info.parse_offset, rows, options);
      });
}

}  // namespace strovia::parsers::conductor
