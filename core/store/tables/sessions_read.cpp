// Reads of sessions and messages, row counts, the session revision and
// title updates.
#include <array>

#include "core/base/text.h"
#include "core/schema/json_schema.h"
#include "core/store/sqlite/committer.h"
#include "core/store/sqlite/store.h"
#include "core/store/tables/internal.h"
#include "core/store/tables/risk_events.h"

namespace strovia::sqlite {

namespace {

// A macro rather than a constant because the compiler joins adjacent string literals: each SELECT
// below stays one constexpr literal whose column positions can be worked out at compile time.
#define SESSION_COLUMNS                                                                       \
  "id, source_type, source_session_id, account_hint, machine_id, project_path, repo_remote, " \
  "branch, title, status, started_at, updated_at, message_count, event_count, content_hash, " \
  "metadata"
#define MESSAGE_COLUMNS "id, session_id, seq, role, text, created_at, metadata"

constexpr char kGetSession[] = "SELECT " SESSION_COLUMNS " FROM sessions WHERE id = ?";
constexpr char kListSessions[] = "SELECT " SESSION_COLUMNS " FROM sessions ORDER BY id ASC";
// The id is the last sort key so that sessions with equal times still have a fixed order, and
// LIMIT cuts the list at the same place on each call.
constexpr char kListRecent[] =
    "SELECT " SESSION_COLUMNS
    " FROM sessions ORDER BY updated_at DESC, started_at DESC, id ASC LIMIT ?";
constexpr char kCountBySource[] =
    "SELECT source_type, COUNT(*) FROM sessions GROUP BY source_type ORDER BY source_type ASC";
constexpr char kListMessages[] =
    "SELECT " MESSAGE_COLUMNS " FROM messages WHERE session_id = ? ORDER BY seq ASC";
// Reads from the highest seq down and stops after one row: of messages with seq 1, 2 and 3 it
// gives 3.
constexpr char kLastMessage[] =
    "SELECT " MESSAGE_COLUMNS " FROM messages WHERE session_id = ? ORDER BY seq DESC LIMIT 1";
constexpr char kUserTexts[] =
    "SELECT text FROM messages WHERE session_id = ? AND role = 'user' ORDER BY seq ASC";
constexpr char kSessionExists[] = "SELECT 1 FROM sessions WHERE id = ?";
constexpr char kRevision[] = "SELECT v FROM store_meta WHERE k = 'sessions_revision'";
// The last condition leaves a row alone when its title is already the wanted one. Such a row does
// not count as changed, so UpdateTitlesOn neither forgets its import digest nor moves the revision
// for it.
constexpr char kUpdateTitle[] = "UPDATE sessions SET title = ? WHERE id = ? AND title <> ?";
// The same step a session import takes.
constexpr char kBumpSessionRevision[] =
    "INSERT INTO store_meta(k, v) VALUES('sessions_revision', '1') "
    "ON CONFLICT(k) DO UPDATE SET v = CAST(CAST(store_meta.v AS INTEGER) + 1 AS TEXT)";

#undef SESSION_COLUMNS
#undef MESSAGE_COLUMNS

using SessionColumns = schema::FieldsOf<schema::Session>;
using MessageColumns = schema::FieldsOf<schema::Message>;

// Rows are read by the positions of the SELECT lists, which must hold every
// column of the record; the statements of one record list them alike.
constexpr auto kSessionAt = schema::SelectColumns<SessionColumns>(kGetSession);
// ScanSession reads the rows of all three statements with kSessionAt. If one list were reordered
// alone, values would land in the wrong fields; these checks turn that into a compile error.
static_assert(schema::SelectColumns<SessionColumns>(kListSessions) == kSessionAt);
static_assert(schema::SelectColumns<SessionColumns>(kListRecent) == kSessionAt);
constexpr auto kMessageAt = schema::SelectColumns<MessageColumns>(kListMessages);
static_assert(schema::SelectColumns<MessageColumns>(kLastMessage) == kMessageAt);

// The tables whose rows may be counted; the name is pasted into the SQL, so
// only these constants ever reach it.
constexpr std::array<std::string_view, 12> kCountableTables = {"sessions",
                                                               "messages",
                                                               "events",
                                                               "chunks",
                                                               "chunk_embeddings",
                                                               "artifacts",
                                                               "redaction_findings",
                                                               "import_state",
                                                               "import_failures",
                                                               "sync_queue",
                                                               "restore_manifests",
                                                               "restore_staging"};

// Source type and status come back in their parsed (canonical) form; a word
// that does not parse fails the read.
base::Result<schema::Session> ScanSession(const sql::Statement& st) {
  schema::Session s;
  internal::ReadColumns<SessionColumns>(st, kSessionAt, s);
  // Parsing replaces the stored word in place, so callers of the readers below see only the
  // canonical one. TRY hands a parse error straight back, without the words of a step.
  s.SourceType = TRY(schema::ParseSourceType(s.SourceType));
  s.Status = TRY(schema::ParseSessionStatus(s.Status));
  return s;
}

// As with sessions, the role comes back in its parsed form and a role that does not parse fails
// the read. The statement must stand on a row and have the column list of kListMessages.
base::Result<schema::Message> ScanMessage(const sql::Statement& st) {
  schema::Message m;
  internal::ReadColumns<MessageColumns>(st, kMessageAt, m);
  m.Role = TRY(schema::ParseMessageRole(m.Role));
  return m;
}

// Steps through the rows; a failure of the first step is the query's, later
// ones the iteration's.
template <typename T, typename Scan>
base::Result<std::vector<T>> Collect(internal::Stmt& st, Scan scan, std::string_view query_what,
                                     std::string_view iterate_what) {
  std::vector<T> out;
  for (bool first = true;; first = false) {
    auto row = st->Step();
    if (!row) return base::Fail(base::Wrap(row.error(), first ? query_what : iterate_what));
    if (!*row) break;
    // One row that does not scan fails the whole read: the rows gathered so far are dropped, and
    // the scan's error is passed on without either of the two step texts.
    out.push_back(TRY(scan(*st)));
  }
  return out;
}

}  // namespace

// Runs on the connection the caller already holds, so a reader can check for the session without
// leasing another. A failed step is reported under the caller's `what`, while a missing session is
// NotFound, so the two stay distinguishable.
base::Status internal::RequireSession(Conn& conn, std::string_view session_id,
                                      std::string_view what) {
  auto st = TRY(conn.Prepare(kSessionExists, what));
  st->BindText(1, session_id);
  auto row = st->Step();
  if (!row) return base::Fail(base::Wrap(row.error(), what));
  if (!*row) return base::Fail(internal::NotFound("session " + base::Quote(session_id)));
  return base::Ok();
}

namespace {}  // namespace

base::Result<schema::Session> GetSession(Reader read, const std::string& id) {
  // Declared before the statement and therefore destroyed after it, so the statement is gone
  // before the lease on its connection ends. The other readers here keep the same order.
  auto lease = TRY(internal::Use(read));
  auto st = TRY(lease->Prepare(kGetSession, "get session"));
  st->BindText(1, id);
  auto row = st->Step();
  if (!row) return base::Fail(base::Wrap(row.error(), "get session"));
  if (!*row) return base::Fail(internal::NotFound("session " + base::Quote(id)));
  // Not taken with TRY, so that a source type or status that does not parse is also reported under
  // "get session".
  auto session = ScanSession(*st);
  if (!session) return base::Fail(base::Wrap(session.error(), "get session"));
  return session;
}

base::Result<std::vector<schema::Message>> ListMessages(Reader read,
                                                        const std::string& session_id) {
  auto lease = TRY(internal::Use(read));
  std::vector<schema::Message> messages;
  {
    // The inner block ends this statement before RequireSession prepares its own on the same
    // connection.
    auto st = TRY(lease->Prepare(kListMessages, "list messages"));
    st->BindText(1, session_id);
    messages = TRY(Collect<schema::Message>(st, ScanMessage, "list messages", "iterate messages"));
  }
  // No rows can mean a session without messages or no such session. The second query runs only in
  // that case: a session that exists gives an empty list, an unknown one gives NotFound.
  if (messages.empty()) TRY(internal::RequireSession(*lease, session_id, "list messages"));
  return messages;
}

base::Result<schema::Message> GetLastMessage(Reader read, const std::string& session_id) {
  auto lease = TRY(internal::Use(read));
  auto st = TRY(lease->Prepare(kLastMessage, "get last message"));
  st->BindText(1, session_id);
  auto row = st->Step();
  if (!row) return base::Fail(base::Wrap(row.error(), "get last message"));
  // Unlike ListMessages, this does not tell an unknown session from one without messages; both are
  // NotFound.
  if (!*row) {
    return base::Fail(internal::NotFound("last message for session " + base::Quote(session_id)));
  }
  return ScanMessage(*st);
}

base::Result<schema::Session> Store::GetSession(const std::string& id) {
  return sqlite::GetSession(*this, id);
}

base::Result<std::vector<schema::Session>> Store::ListSessions() {
  auto lease = TRY(pool_->Acquire());
  auto st = TRY(lease->Prepare(kListSessions, "list sessions"));
  return Collect<schema::Session>(st, ScanSession, "list sessions", "iterate sessions");
}

base::Result<std::vector<schema::Session>> Store::ListRecentSessions(int64_t limit) {
  // Zero and negative limits mean the default of 20. SQLite itself would read a negative LIMIT as
  // no limit and return the whole table, and LIMIT 0 would return nothing.
  if (limit <= 0) limit = 20;
  auto lease = TRY(pool_->Acquire());
  auto st = TRY(lease->Prepare(kListRecent, "list recent sessions"));
  st->BindInt64(1, limit);
  return Collect<schema::Session>(st, ScanSession, "list recent sessions",
                                  "iterate recent sessions");
}

base::Result<std::vector<SourceSessionCount>> Store::CountSessionsBySource() {
  auto lease = TRY(pool_->Acquire());
  auto st = TRY(lease->Prepare(kCountBySource, "count sessions by source"));
  // GROUP BY makes groups only from rows that exist, so a source type without sessions has no
  // entry rather than a count of zero.
  auto scan = [](const sql::Statement& s) -> base::Result<SourceSessionCount> {
    return SourceSessionCount{TRY(schema::ParseSourceType(s.ColumnText(0))), s.ColumnInt64(1)};
  };
  return Collect<SourceSessionCount>(st, scan, "count sessions by source", "iterate source counts");
}

base::Result<std::vector<schema::Message>> Store::ListMessages(const std::string& session_id) {
  return sqlite::ListMessages(*this, session_id);
}

base::Result<schema::Message> Store::GetLastMessage(const std::string& session_id) {
  return sqlite::GetLastMessage(*this, session_id);
}

// Steps through the user's messages in seq order until one is not blank. With the texts "  " and
// "Fix build" it gives "Fix build". The result is an empty string when there is no such message,
// and equally when the session does not exist.
base::Result<std::string> Store::FirstUserMessageText(const std::string& session_id) {
  auto lease = TRY(pool_->Acquire());
  auto st = TRY(lease->Prepare(kUserTexts, "read title candidate"));
  st->BindText(1, session_id);
  for (bool first = true;; first = false) {
    auto row = st->Step();
    if (!row)
      return base::Fail(first ? base::Wrap(row.error(), "read title candidate") : row.error());
    if (!*row) return std::string();
    std::string_view text = st->ColumnText(0);
    // Trimming serves only the test; the text is returned with its surrounding space. It is copied
    // because the view belongs to the statement's current row, which does not outlast this call.
    if (!base::TrimSpace(text).empty()) return std::string(text);
  }
}

base::Result<int64_t> Store::CountRows(std::string_view table) {
  bool known = false;
  // The match is exact and case-sensitive: "events" passes, "Events" or "events e" does not. It is
  // made before a connection is leased, so a refused name costs no database work.
  for (std::string_view t : kCountableTables) known = known || t == table;
  if (!known) return base::Fail(base::Errorf("unsupported table {}", base::Quote(table)));
  auto lease = TRY(pool_->Acquire());
  const std::string what = fmt::format("count {}", table);
  auto st = TRY(lease->Prepare(fmt::format("SELECT COUNT(*) FROM {}", table), what));
  auto row = st->Step();
  if (!row) return base::Fail(base::Wrap(row.error(), what));
  return *row ? st->ColumnInt64(0) : 0;
}

base::Result<int64_t> Store::SessionRevision() {
  auto lease = TRY(pool_->Acquire());
  auto st = TRY(lease->Prepare(kRevision, "read session revision"));
  auto row = st->Step();
  if (!row) return base::Fail(base::Wrap(row.error(), "read session revision"));
  // The row first appears when a bump inserts '1', so a store without one reads as revision 0. The
  // value is kept as text, and text that does not parse as a number also reads as 0.
  if (!*row) return 0;
  return base::ParseInt(st->ColumnText(0)).value_or(0);
}

namespace {

// Failures here are reported as they are, without a step's words.
base::Status UpdateTitlesOn(internal::Conn& conn,
                            const std::map<std::string, std::string>& titles) {
  auto update = TRY(conn.Prepare(kUpdateTitle));
  int64_t changed = 0;
  for (const auto& [id, title] : titles) {
    // One prepared statement serves the whole map, and SQLite accepts new bindings only after a
    // statement that has run is reset.
    update->Reset();
    update->BindTextRef(1, title).BindTextRef(2, id).BindTextRef(3, title);
    TRY(update->Run());
    // Taken right after the run, before another statement on this connection can replace the
    // count. It is 0 for an unknown id as well as for an unchanged title; neither is an error.
    const int64_t n = conn.db().Changes();
    if (n > 0) TRY(internal::ForgetImportDigest(conn, id));
    changed += n;
  }
  update->Reset();
  // The revision moves once per call, however many titles changed. With three titles, one already
  // equal and one for an unknown id, `changed` is 1 and revision 4 becomes 5; if nothing changed
  // it stays 4.
  if (changed > 0) {
    auto bump = TRY(conn.Prepare(kBumpSessionRevision, "bump session revision"));
    TRY(internal::RunStep(bump, "bump session revision"));
  }
  return base::Ok();
}

}  // namespace

base::Status Store::UpdateSessionTitles(const std::map<std::string, std::string>& titles) {
  // Returns before CommitWrite, so an empty map starts no write.
  if (titles.empty()) return base::Ok();
  return CommitWrite(*this, "session titles",
                     [&](Tx& tx) { return sqlite::UpdateSessionTitles(tx, titles); });
}

// For callers already inside a write: the titles, the forgotten digests and the revision step all
// go through the caller's transaction, and committing is left to the caller. The empty check is
// repeated because this overload is also reached without the one on Store.
base::Status UpdateSessionTitles(Tx& tx, const std::map<std::string, std::string>& titles) {
  if (titles.empty()) return base::Ok();
  return UpdateTitlesOn(internal::StoreAccess::conn(tx), titles);
}

}  // namespace strovia::sqlite

// One session's events as stored, for comparing a parsed session with what the
// archive already holds.

namespace strovia::sqlite {

namespace {

// There is no ORDER BY, so the order of the events is not promised; match them by id rather than
// by position.
constexpr char kListAsStored[] =
    "SELECT id, session_id, message_id, type, command, file_path, text, risk, at, metadata "
    "FROM events WHERE session_id = ?";

using EventColumns = schema::FieldsOf<schema::Event>;
constexpr auto kStoredEventAt = schema::SelectColumns<EventColumns>(kListAsStored);

}  // namespace

// Unlike sessions and messages, events are not put through the schema's parsers: words such as
// type and risk come back exactly as stored, and an unfamiliar one does not fail the read. An
// unknown session gives an empty list, not NotFound.
base::Result<std::vector<schema::Event>> ListSessionEventsAsStored(Reader read,
                                                                   const std::string& session_id) {
  auto lease = TRY(internal::Use(read));
  auto st = TRY(lease->Prepare(kListAsStored, "list session events"));
  st->BindText(1, session_id);
  std::vector<schema::Event> out;
  while (true) {
    auto row = st->Step();
    if (!row) return base::Fail(base::Wrap(row.error(), "list session events"));
    if (!*row) break;
    schema::Event e;
    internal::ReadColumns<EventColumns>(*st, kStoredEventAt, e);
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace strovia::sqlite
