// The T3 Code database walk: every table read inside one read transaction,
// then one session per thread row.
#include "core/parsers/dbwalk/walk.h"
#include "core/parsers/t3code/internal.h"
#include "core/parsers/t3code/t3code.h"

namespace strovia::parsers::t3code {
namespace {

// The label opens the walk's own messages, such as "T3 Code database path is required".
// Lower-casing the column names lets a table declared with PROJECT_ID match the lower-case names
// listed below.
const dbwalk::Config kConfig{
    .label = "T3 Code",
    .require_path = true,
    .regular_file_only = false,
    .connect_lazily = false,
    .probe_tables = true,
    .lower_case_columns = true,
    .select_missing_as_null = false,
    .name_missing_tables = true,
    // A blob reads as the text of its bytes in the walk as in the snapshot.
    .blobs_as_text = true,
};

// Required means that the column exists, not that a row has a value in it; single rows are judged
// later, when their thread is parsed.
const dbwalk::Table kProjects{
    .name = "projection_projects",
    .known = {"project_id", "title", "workspace_root", "created_at", "updated_at", "deleted_at"},
    .required = {"project_id", "workspace_root"},
    .order = {"created_at", "project_id"},
};
const dbwalk::Table kThreads{
    .name = "projection_threads",
    .known = {"thread_id", "project_id", "title", "branch", "worktree_path", "created_at",
              "updated_at", "deleted_at", "archived_at", "runtime_mode", "interaction_mode",
              "latest_turn_id"},
    .required = {"thread_id", "project_id", "title", "created_at", "updated_at"},
    .order = {"created_at", "thread_id"},
};
// Group keeps this order within a thread, so messages reach the parser by time, then by id.
const dbwalk::Table kMessages{
    .name = "projection_thread_messages",
    .known = {"message_id", "thread_id", "turn_id", "role", "text", "is_streaming", "created_at",
              "updated_at", "attachments_json"},
    .required = {"message_id", "thread_id", "role", "text", "created_at"},
    .order = {"thread_id", "created_at", "message_id"},
};
// Nothing is required because the table is optional. Sequence sorts before time, and SQLite puts
// numbers before text, so a stored 2.5 comes ahead of the text "2".
const dbwalk::Table kActivities{
    .name = "projection_thread_activities",
    .known = {"activity_id", "thread_id", "turn_id", "tone", "kind", "summary", "payload_json",
              "sequence", "created_at"},
    .order = {"thread_id", "sequence", "created_at", "activity_id"},
};
const dbwalk::Table kProviderSessions{
    .name = "projection_thread_sessions",
    .known = {"thread_id", "status", "provider_name", "provider_session_id", "provider_thread_id",
              "provider_instance_id", "runtime_mode", "active_turn_id", "updated_at"},
    .order = {"thread_id"},
};

// An empty column set stands for a table that is not there. Only the first missing column, in the
// order of the required list, is reported. Both failures are malformed errors, which sets them
// apart from failures to open or read.
base::Status RequireTableColumns(const dbwalk::Table& table, const dbwalk::ColumnSet& columns) {
  if (columns.empty()) {
    return base::Fail(MalformedErrorf("T3 Code database is missing required table {}", table.name));
  }
  for (std::string_view column : table.required) {
    if (!columns.contains(column)) {
      return base::Fail(
          MalformedErrorf("T3 Code table {} is missing required column {}", table.name, column));
    }
  }
  return base::Ok();
}

base::Result<std::vector<dbwalk::Row>> Read(dbwalk::Reader& reader, const dbwalk::Table& table,
                                            const dbwalk::ColumnSet& columns,
                                            std::string_view what) {
  auto rows = reader.LoadKnownRows(table, columns);
  if (!rows) return base::Fail(base::Wrapf(rows.error(), "read T3 Code {}", what));
  return rows;
}

// Splits rows by thread and keeps their order. The rows are moved out, so the caller's vector is
// spent afterwards. A thread_id without text, such as null or the integer 99, gives an empty key,
// and its row is dropped without an error.
void Group(std::vector<dbwalk::Row>& rows,
           std::unordered_map<std::string, std::vector<dbwalk::Row>>& groups) {
  for (dbwalk::Row& row : rows) {
    std::string key(internal::stringValue(row.Get("thread_id")));
    if (!key.empty()) groups[key].push_back(std::move(row));
  }
}

// Keeps one row per key: on a duplicate, the row read last replaces the earlier one. Rows with an
// empty key are dropped.
void Index(std::vector<dbwalk::Row>& rows, std::string_view column,
           std::unordered_map<std::string, dbwalk::Row>& index) {
  for (dbwalk::Row& row : rows) {
    std::string key(internal::stringValue(row.Get(column)));
    if (!key.empty()) index.insert_or_assign(std::move(key), std::move(row));
  }
}

// Checks the required tables before reading any row, so a wrong schema fails before a session is
// built. The count returned is the number of thread rows, one session being parsed for each.
base::Result<size_t> loadSnapshot(dbwalk::Reader& reader, internal::ThreadSet& set) {
  dbwalk::ColumnSet project_columns = TRY(reader.TableColumns(kProjects.name));
  TRY(RequireTableColumns(kProjects, project_columns));
  dbwalk::ColumnSet thread_columns = TRY(reader.TableColumns(kThreads.name));
  TRY(RequireTableColumns(kThreads, thread_columns));
  dbwalk::ColumnSet message_columns = TRY(reader.TableColumns(kMessages.name));
  TRY(RequireTableColumns(kMessages, message_columns));
  // These two tables may be missing, so their columns are fetched but not checked.
  dbwalk::ColumnSet activity_columns = TRY(reader.TableColumns(kActivities.name));
  dbwalk::ColumnSet session_columns = TRY(reader.TableColumns(kProviderSessions.name));

  std::vector<dbwalk::Row> projects = TRY(Read(reader, kProjects, project_columns, "projects"));
  // Threads stay in a vector in query order because the walk asks for them by position.
  set.threads = TRY(Read(reader, kThreads, thread_columns, "threads"));
  std::vector<dbwalk::Row> messages = TRY(Read(reader, kMessages, message_columns, "messages"));
  std::vector<dbwalk::Row> activities =
      TRY(Read(reader, kActivities, activity_columns, "activities"));
  std::vector<dbwalk::Row> sessions =
      TRY(Read(reader, kProviderSessions, session_columns, "provider sessions"));

  Index(projects, "project_id", set.projects);
  Index(sessions, "thread_id", set.provider_sessions);
  Group(messages, set.messages);
  Group(activities, set.activities);
  return set.threads.size();
}

}  // namespace

base::Status WalkDatabase(std::string_view database_path, std::string_view source_path,
                          const SessionVisitor& visitor, const ParseOptions& options) {
  // Both callbacks hold this set by reference: the first fills it and the second reads from it, so
  // it must outlive the walk.
  internal::ThreadSet set;
  return dbwalk::Walk(
      kConfig, database_path, source_path, visitor, nullptr,
      [&](dbwalk::Reader& reader) { return loadSnapshot(reader, set); },
      [&](size_t i, const dbwalk::WalkInfo& info) -> base::Result<ParsedSession> {
        auto parsed = internal::parseThread(info.source_path, info.parse_offset, set.threads[i],
                                            set, options);
        // Positions start at 0 but messages count rows from 1, so a failure in set.threads[0] is
        // reported as row 1.
        if (!parsed)
          return base::Fail(base::Wrapf(parsed.error(), "parse T3 Code thread row {}", i + 1));
        return parsed;
      });
}

}  // namespace strovia::parsers::t3code
