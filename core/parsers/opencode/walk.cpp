// Loading OpenCode's tables in the walk's read transaction.
#include <algorithm>

#include "core/base/text.h"
#include "core/parsers/dbwalk/walk.h"
#include "core/parsers/opencode/internal.h"
#include "core/parsers/opencode/opencode.h"

namespace strovia::parsers::opencode {
namespace {

const dbwalk::Config kConfig{
    .label = "opencode",
    .require_path = true,
    .regular_file_only = false,
    .connect_lazily = false,
    .probe_tables = true,
    .lower_case_columns = true,
    .select_missing_as_null = false,
    .name_missing_tables = true,
    .blobs_as_text = true,
};

// Loaded directly by LoadSnapshot and not through LoadIfPresent, so a missing table or id column
// is an error here and not an empty list.
const dbwalk::Table kSessions{
    .name = "session",
    .known = {"id",
              "project_id",
              "workspace_id",
              "parent_id",
              "slug",
              "directory",
              "path",
              "title",
              "version",
              "share_url",
              "summary_additions",
              "summary_deletions",
              "summary_files",
              "summary_diffs",
              "metadata",
              "revert",
              "permission",
              "time_created",
              "time_updated",
              "time_archived",
              "time_compacting",
              "agent",
              "model",
              "cost",
              "tokens_input",
              "tokens_output",
              "tokens_reasoning",
              "tokens_cache_read",
              "tokens_cache_write"},
    .required = {"id"},
    .order = {"time_created", "id"},
};
const dbwalk::Table kProjects{
    .name = "project", .known = {"id", "worktree"}, .required = {"id"}, .order = {"id"}};
// The time columns are not required, so a table without them still loads. The order given here is
// only provisional: LoadSnapshot sorts each session's messages again.
const dbwalk::Table kMessages{
    .name = "message",
    .known = {"id", "session_id", "time_created", "time_updated", "data"},
    .required = {"id", "session_id", "data"},
    .order = {"session_id", "time_created", "id"},
};
// session_id is optional because parts are grouped by message_id. Their lists are not sorted after
// loading, so the query's order by id is the one that stays.
const dbwalk::Table kParts{
    .name = "part",
    .known = {"id", "message_id", "session_id", "time_created", "time_updated", "data"},
    .required = {"id", "message_id", "data"},
    .order = {"message_id", "id"},
};
const dbwalk::Table kSessionMessages{
    .name = "session_message",
    .known = {"id", "session_id", "type", "seq", "time_created", "time_updated", "data"},
    .required = {"id", "session_id", "type", "data"},
    .order = {"session_id", "seq", "time_created", "id"},
};

// A missing table has an empty column set and fails here too, as each table passed in requires at
// least one column.
bool Has(const dbwalk::ColumnSet& columns, const dbwalk::Table& table) {
  for (std::string_view c : table.required) {
    if (!columns.contains(c)) return false;
  }
  return true;
}

// A table that is missing or lacks a required column counts as having no rows. Failing to read the
// columns or the rows is still an error and ends the load; only the row error is wrapped with
// `failure`.
base::Result<std::vector<dbwalk::Row>> LoadIfPresent(dbwalk::Reader& reader,
                                                     const dbwalk::Table& table,
                                                     std::string_view failure) {
  dbwalk::ColumnSet columns = TRY(reader.TableColumns(table.name));
  if (!Has(columns, table)) return std::vector<dbwalk::Row>{};
  auto rows = reader.LoadKnownRows(table, columns);
  if (!rows) return base::Fail(base::Wrap(rows.error(), failure));
  return rows;
}

// A row whose data is not one JSON object fails its own session only.
void RecordFailure(internal::databaseRows& loaded, const std::string& session_id, base::Error err) {
  // try_emplace keeps the first failure of a session. Messages load before parts and parts before
  // session messages, so a session with a bad message and a bad part holds the message's error.
  loaded.failures.try_emplace(session_id, std::move(err));
}

// The fallback also applies to a stored time that is negative or outside years 1 to 9999, since
// those read as zero. With time_created 0 and {"time":{"created":1700000000000}} in the data, the
// result is 2023-11-14T22:13:20Z.
base::Time CreatedWithFallback(const dbwalk::Row& row, const Data& data) {
  base::Time t = timestampValue(row.Get("time_created"));
  if (t.IsZero()) t = nestedTimestamp(data.object, {"time", "created"});
  return t;
}

// Fills `loaded` in a fixed order: sessions, projects, messages, parts, session messages. Messages
// must precede parts, because a bad part looks up its session through session_of_message.
// Undecodable data is recorded against a session and the load goes on; a table that cannot be read
// fails the whole load.
base::Result<size_t> LoadSnapshot(dbwalk::Reader& reader, internal::databaseRows& loaded) {
  dbwalk::ColumnSet session_columns = TRY(reader.TableColumns(kSessions.name));
  if (session_columns.empty())
    return base::Fail(base::NewError("parse opencode database: missing session table"));
  if (!session_columns.contains("id")) {
    return base::Fail(base::NewError("parse opencode database: session table missing id column"));
  }
  auto sessions = reader.LoadKnownRows(kSessions, session_columns);
  if (!sessions) return base::Fail(base::Wrap(sessions.error(), "read opencode sessions"));
  loaded.sessions = std::move(*sessions);

  for (const dbwalk::Row& row : TRY(LoadIfPresent(reader, kProjects, "read opencode projects"))) {
    // Should two rows share an id after trimming, the later worktree replaces the earlier one.
    loaded.projects[stringValue(row.Get("id"))] = stringValue(row.Get("worktree"));
  }

  // Which session each message belongs to, bad ones included, so that a bad
  // part is charged to the session that would have shown it.
  std::unordered_map<std::string, std::string> session_of_message;
  for (const dbwalk::Row& row : TRY(LoadIfPresent(reader, kMessages, "read opencode messages"))) {
    sourceMessage m;
    m.id = stringValue(row.Get("id"));
    m.sessionID = stringValue(row.Get("session_id"));
    // Done before the data is decoded, so that an undecodable message can still lead its parts to
    // a session. The first row wins for a repeated id.
    session_of_message.try_emplace(m.id, m.sessionID);
    auto data = jsonObject(row.Get("data"));
    if (!data) {
      RecordFailure(
          loaded, m.sessionID,
          MalformedErrorf("decode opencode message {} data: {}", m.id, data.error().message()));
      continue;
    }
    m.data = std::move(*data);
    // Needs m.data to be set already, because the fallback time is read from it.
    m.createdAt = CreatedWithFallback(row, m.data);
    m.updatedAt = timestampValue(row.Get("time_updated"));
    // std::move is only a cast, so the key is read from m.sessionID before push_back moves the
    // message out.
    loaded.messages[m.sessionID].push_back(std::move(m));
  }

  for (const dbwalk::Row& row : TRY(LoadIfPresent(reader, kParts, "read opencode parts"))) {
    sourcePart p;
    p.id = stringValue(row.Get("id"));
    p.messageID = stringValue(row.Get("message_id"));
    p.sessionID = stringValue(row.Get("session_id"));
    auto data = jsonObject(row.Get("data"));
    if (!data) {
      auto owner = session_of_message.find(p.messageID);
      // The message's session takes precedence over the part's own session_id, which is used only
      // when no message row has that id.
      RecordFailure(
          loaded, owner != session_of_message.end() ? owner->second : p.sessionID,
          MalformedErrorf("decode opencode part {} data: {}", p.id, data.error().message()));
      continue;
    }
    p.data = std::move(*data);
    p.createdAt = timestampValue(row.Get("time_created"));
    p.updatedAt = timestampValue(row.Get("time_updated"));
    // Keyed by message, not by session; finding a session's parts goes through its messages.
    loaded.parts[p.messageID].push_back(std::move(p));
  }

  for (const dbwalk::Row& row :
       TRY(LoadIfPresent(reader, kSessionMessages, "read opencode session messages"))) {
    sourceSessionMessage m;
    m.id = stringValue(row.Get("id"));
    m.sessionID = stringValue(row.Get("session_id"));
    auto data = jsonObject(row.Get("data"));
    if (!data) {
      RecordFailure(loaded, m.sessionID,
                    MalformedErrorf("decode opencode session message {} data: {}", m.id,
                                    data.error().message()));
      continue;
    }
    m.data = std::move(*data);
    m.typeName = base::ToLower(stringValue(row.Get("type")));
    // Rows without a readable seq get 0 and so sort together, by time and then id.
    m.seq = int64Value(row.Get("seq"));
    m.createdAt = CreatedWithFallback(row, m.data);
    m.updatedAt = timestampValue(row.Get("time_updated"));
    loaded.sessionMessages[m.sessionID].push_back(std::move(m));
  }

  // The query orders by the stored creation time, which may be unset where
  // the data's time stands in; the snapshot's replay orders by the time the
  // rows are read with, and so does the walk, so that both read alike.
  for (auto& [session_id, list] : loaded.messages) {
    // Rows equal in both time and id keep the order the query gave them.
    std::stable_sort(list.begin(), list.end(), [](const sourceMessage& a, const sourceMessage& b) {
      if (a.createdAt != b.createdAt) return a.createdAt < b.createdAt;
      return a.id < b.id;
    });
  }
  for (auto& [session_id, list] : loaded.sessionMessages) {
    std::stable_sort(list.begin(), list.end(),
                     [](const sourceSessionMessage& a, const sourceSessionMessage& b) {
                       // seq decides first, so a row with a lower seq comes first even if it was
                       // created later.
                       if (a.seq != b.seq) return a.seq < b.seq;
                       if (a.createdAt != b.createdAt) return a.createdAt < b.createdAt;
                       return a.id < b.id;
                     });
  }
  // The callbacks in WalkDatabase use their index i on this same vector, so the count and the
  // order of sessions must not change after this point.
  return loaded.sessions.size();
}

}  // namespace

// Loads all tables into one local snapshot, then serves each session from it by index. The load,
// parse and skip closures all hold `loaded` by reference, so it has to outlive the call to
// dbwalk::Walk. The skip function stays empty unless the options supply SkipUnchanged.
base::Status WalkDatabase(std::string_view database_path, std::string_view source_path,
                          const SessionVisitor& visitor, const ParseOptions& options) {
  internal::databaseRows loaded;
  dbwalk::SkipFn skip;
  if (options.SkipUnchanged) {
    skip = [&](size_t i, const dbwalk::WalkInfo& info) {
      const dbwalk::Row& row = loaded.sessions[i];
      // Read with stringValue like the keys of `failures`, so both are trimmed alike and the
      // lookup matches. An id stored as an integer reads as empty, and such a session is not
      // skipped.
      std::string id = stringValue(row.Get("id"));
      // A session that will fail is built, so that its failure is reported.
      if (id.empty() || loaded.failures.contains(id)) return false;
      SessionRows rows;
      // Has to come before the next line, which moves `id` away.
      rows.SessionID = stableID({"opencode", id});
      rows.SourceSessionID = std::move(id);
      // Computed from the loaded rows, so asking whether a session is unchanged does not need it
      // to be parsed first.
      rows.Digest = internal::sessionRowsDigest(info.source_path, row, loaded);
      rows.ParseOffset = info.parse_offset;
      return options.SkipUnchanged(rows);
    };
  }
  return dbwalk::Walk(
      kConfig, database_path, source_path, visitor, nullptr,
      [&](dbwalk::Reader& reader) { return LoadSnapshot(reader, loaded); },
      [&](size_t i, const dbwalk::WalkInfo& info) {
        return internal::parseSession(info.source_path, info.parse_offset, loaded.sessions[i],
                                      loaded, options);
      },
      skip);
}

}  // namespace strovia::parsers::opencode
