// The session import: one session with everything derived from it, written
// in one transaction; and the redaction-finding upsert it shares.
#include "core/store/tables/import.h"

#include <sqlite3.h>

#include <array>
#include <span>
#include <type_traits>

#include "core/internal/crashhook/crashhook.h"
#include "core/schema/columns.h"
#include "core/schema/json_schema.h"
#include "core/store/sqlite/committer.h"
#include "core/store/tables/internal.h"
#include "core/store/tables/vector_blocks.h"

namespace strovia::sqlite {

namespace {

// Writes one session and its derived rows in a single transaction. ImportSession validates the
// whole input before the first write; WriteImport then stores the session row, clears the old
// derived rows on a replace, and writes messages, metadata updates, events, chunks and findings,
// ending with a revision bump. The statements here are matched to record fields at compile time,
// and the templates below bind each field to its parameter. EncodeRows and ScanAhead need no
// connection, so a caller can prepare encoded columns and scan results beforehand and pass them in
// through Encoded.
constexpr char kSessionUpsert[] =
    "INSERT INTO sessions(id, source_type, source_session_id, account_hint, machine_id, "
    "project_path, repo_remote, branch, title, status, started_at, updated_at, message_count, "
    "event_count, content_hash, metadata) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(id) DO UPDATE SET source_type = excluded.source_type, "
    "source_session_id = excluded.source_session_id, account_hint = excluded.account_hint, "
    "machine_id = excluded.machine_id, project_path = excluded.project_path, "
    "repo_remote = excluded.repo_remote, branch = excluded.branch, title = excluded.title, "
    "status = excluded.status, started_at = excluded.started_at, "
    "updated_at = excluded.updated_at, message_count = excluded.message_count, "
    "event_count = excluded.event_count, content_hash = excluded.content_hash, "
    "metadata = excluded.metadata";

// The conflict is on id alone and session_id is among the updated columns, so a message id stored
// under another session moves to this one.
constexpr char kMessageUpsert[] =
    "INSERT INTO messages(id, session_id, seq, role, text, created_at, metadata) "
    "VALUES(?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
    "session_id = excluded.session_id, seq = excluded.seq, role = excluded.role, "
    "text = excluded.text, created_at = excluded.created_at, metadata = excluded.metadata";

// Id, session and sequence number must all match; an update aimed at a message now stored at
// another position touches no row, which ApplyMetadataUpdates reports as an error.
constexpr char kMessageMetadataUpdate[] =
    "UPDATE messages SET metadata = ? WHERE id = ? AND session_id = ? AND seq = ?";

constexpr char kEventUpsert[] =
    "INSERT INTO events(id, session_id, message_id, type, command, file_path, text, risk, at, "
    "metadata) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
    "session_id = excluded.session_id, message_id = excluded.message_id, type = excluded.type, "
    "command = excluded.command, file_path = excluded.file_path, text = excluded.text, "
    "risk = excluded.risk, at = excluded.at, metadata = excluded.metadata";

constexpr char kFindingUpsert[] =
    "INSERT INTO redaction_findings(id, session_id, chunk_id, rule_id, severity, span_start, "
    "span_end, status, created_at, metadata) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(id) DO UPDATE SET session_id = excluded.session_id, "
    "chunk_id = excluded.chunk_id, rule_id = excluded.rule_id, severity = excluded.severity, "
    "span_start = excluded.span_start, span_end = excluded.span_end, status = excluded.status, "
    "created_at = excluded.created_at, metadata = excluded.metadata";

using SessionColumns = schema::FieldsOf<schema::Session>;
using MessageColumns = schema::FieldsOf<schema::Message>;
using EventColumns = schema::FieldsOf<schema::Event>;
using FindingColumns = schema::FieldsOf<schema::RedactionFinding>;

// The statements' column lists are the only lists kept by hand; a field of
// a record that one of them leaves out stops the build here.
static_assert(schema::InsertNamesEveryColumn<SessionColumns>(kSessionUpsert));
// The update half is checked apart from the insert half: a column missing here would be stored for
// a new row but silently keep its old value on a conflict.
static_assert(schema::UpsertUpdatesEveryColumn<SessionColumns>(kSessionUpsert));
static_assert(schema::InsertNamesEveryColumn<MessageColumns>(kMessageUpsert));
static_assert(schema::UpsertUpdatesEveryColumn<MessageColumns>(kMessageUpsert));
static_assert(schema::InsertNamesEveryColumn<EventColumns>(kEventUpsert));
static_assert(schema::UpsertUpdatesEveryColumn<EventColumns>(kEventUpsert));
static_assert(schema::InsertNamesEveryColumn<FindingColumns>(kFindingUpsert));
static_assert(schema::UpsertUpdatesEveryColumn<FindingColumns>(kFindingUpsert));

// Times and maps of one row, encoded; bound by reference, so they live until
// the row is stepped.
template <typename Table>
using RowText = std::array<std::string, schema::kColumnCount<Table>>;

// Names the same types as the branches of EncodeColumns. Keep them in step: a type accepted here
// but not appended there would make BindColumns read the wrong string from `encoded` for each
// later column.
template <typename M>
constexpr bool kEncodedMember =
    std::is_same_v<M, base::Time> || std::is_same_v<M, schema::StringMap>;

// Appends the record's encoded columns (times and maps), in column order.
template <typename Table>
void EncodeColumns(const schema::RecordOf<Table>& record, std::vector<std::string>& out) {
  // Visits fields in the order BindColumns does, which is what lets the strings be matched by
  // position. A record of text, time, integer and map adds two strings, the time and then the map.
  schema::ForEachColumn<Table>(record, [&](size_t, std::string_view, const auto& value) {
    using M = std::remove_cvref_t<decltype(value)>;
    if constexpr (std::is_same_v<M, base::Time>) {
      out.push_back(internal::EncodeTime(value));
    } else if constexpr (std::is_same_v<M, schema::StringMap>) {
      out.push_back(internal::EncodeStringMap(value));
    }
  });
}

// How many columns of a record of the table EncodeColumns appends.
template <typename Table>
size_t EncodedColumnCount() {
  // Counted once from an empty record; that is enough because what gets appended depends on the
  // field types, not on their values.
  static const size_t n = [] {
    std::vector<std::string> out;
    EncodeColumns<Table>(schema::RecordOf<Table>{}, out);
    return out.size();
  }();
  return n;
}

// Binds each column of the record to its parameter of the statement: the
// encoded ones from `encoded` (EncodeColumns of the record) when given,
// else encoded here into `text`.
template <typename Table>
void BindColumns(sql::Statement& st, const schema::RecordOf<Table>& record,
                 const std::array<int, schema::kColumnCount<Table>>& params, RowText<Table>& text,
                 const std::string* encoded = nullptr) {
  // Strings are bound by reference to the record or to `text`, so both must stay unchanged until
  // the statement has been stepped.
  schema::ForEachColumn<Table>(record, [&](size_t column, std::string_view, const auto& value) {
    using M = std::remove_cvref_t<decltype(value)>;
    // Fields and parameters may be in different orders: if the field at index 2 is the fifth
    // placeholder of the INSERT, params[2] is 5.
    const int param = params[column];
    if constexpr (std::is_same_v<M, std::string>) {
      st.BindTextRef(param, value);
    } else if constexpr (std::is_same_v<M, int64_t>) {
      st.BindInt64(param, value);
    } else {
      static_assert(kEncodedMember<M>, "no column encoding for this member type");
      // The pointer moves on for encoded columns alone, so it walks this record's strings in step
      // with EncodeColumns. It is a by-value parameter, so the caller's pointer stays at the
      // record's first string.
      if (encoded != nullptr) {
        st.BindTextRef(param, *encoded++);
        return;
      }
      if constexpr (std::is_same_v<M, base::Time>) {
        // Each column has its own slot; a shared string would be overwritten by the next encoded
        // column while still bound.
        text[column] = internal::EncodeTime(value);
      } else {
        text[column] = internal::EncodeStringMap(value);
      }
      st.BindTextRef(param, text[column]);
    }
  });
}

// The encoded columns of `count` rows, when they are of that many rows.
template <typename Table>
const std::string* EncodedOf(const std::vector<std::string>* encoded, size_t count) {
  // Three rows with two encoded columns each need 6 strings; with 5 the result is null and the
  // caller encodes for itself. Just the number is compared, so the strings must come from the same
  // records in the same order.
  if (encoded == nullptr || encoded->size() != count * EncodedColumnCount<Table>()) return nullptr;
  return encoded->data();
}

// The index of a named column of the table.
template <typename Table>
constexpr size_t ColumnIndex(std::string_view name) {
  const auto names = schema::ColumnNames<Table>();
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i].view() == name) return i;
  }
  // In a constant expression, reaching the throw stops the build, so a misspelled column name
  // cannot turn into a wrong index.
  throw "no such column";
}

// The value is kept as text, hence the two casts: the first bump stores '1', and a stored '7'
// becomes 8 and then '8'.
constexpr char kBumpRevision[] =
    "INSERT INTO store_meta(k, v) VALUES('sessions_revision', '1') "
    "ON CONFLICT(k) DO UPDATE SET v = CAST(CAST(store_meta.v AS INTEGER) + 1 AS TEXT)";

// Deleting a session's derived rows; full-text rows go first, found
// through the chunks' rowids while the chunks still exist.
constexpr const char* kClearSessionRows[] = {
    "DELETE FROM chunks_fts WHERE rowid IN (SELECT rowid FROM chunks WHERE session_id = ?)",
    "DELETE FROM chunk_embeddings WHERE session_id = ?",
    "DELETE FROM chunks WHERE session_id = ?",
    "DELETE FROM redaction_findings WHERE session_id = ?",
    "DELETE FROM events WHERE session_id = ?",
    "DELETE FROM messages WHERE session_id = ?",
    "DELETE FROM session_file_messages WHERE session_id = ?",
};

base::Status ValidateMessages(const std::vector<schema::Message>& messages) {
  for (size_t i = 0; i < messages.size(); ++i) {
    base::Status st = schema::ValidateMessage(messages[i]);
    if (!st) return base::Fail(base::Wrapf(st.error(), "validate message {}", i));
  }
  return base::Ok();
}

// Reads nothing from the database, so it can run before a transaction is open. Whether ids are
// already stored is left to RejectExisting.
base::Status ValidateImport(const SessionImport& in) {
  base::Status st = schema::ValidateSession(in.Session);
  if (!st) return base::Fail(base::Wrap(st.error(), "validate session"));
  // The verdict EncodeRows kept is used when its strings fit the message count; otherwise the
  // messages are checked here. An empty list may also give a null pointer, and checking no
  // messages succeeds just the same.
  if (EncodedOf<MessageColumns>(in.Encoded ? &in.Encoded->Messages : nullptr, in.Messages.size()) !=
      nullptr) {
    TRY(in.Encoded->Valid);
  } else {
    TRY(ValidateMessages(in.Messages));
  }
  // A replace deletes the session's stored messages before updates would run, so an update meant
  // for a stored row would have lost its target.
  if (in.Replace && !in.MessageMetadataUpdates.empty()) {
    return base::Fail(base::NewError("message metadata updates require an incremental import"));
  }
  for (size_t i = 0; i < in.MessageMetadataUpdates.size(); ++i) {
    const MessageMetadataUpdate& u = in.MessageMetadataUpdates[i];
    // Sequence number 0 is valid. Empty metadata is refused, so an update can replace a message's
    // map but not empty it.
    if (u.ID.empty() || u.SessionID.empty() || u.Seq < 0 || u.Metadata.empty()) {
      return base::Fail(base::Errorf(
          "validate message metadata update {}: id, session, sequence, and metadata are required",
          i));
    }
  }
  return base::Ok();
}

// "restore conflict: existing <table> row" for the first stored id.
template <typename Records>
base::Status RejectStored(internal::Conn& conn, const char* sql, std::string_view table,
                          const Records& records) {
  auto st = TRY(conn.Prepare(sql));
  // Stops at the first id that is stored; the row's content is not compared, so even an identical
  // row is a conflict.
  for (const auto& r : records) {
    st->Reset();
    st->BindTextRef(1, r.ID);
    if (TRY(st->Step())) {
      return base::Fail(base::Errorf("restore conflict: existing {} row", table));
    }
  }
  return base::Ok();
}

base::Status RejectExisting(internal::Conn& conn, const SessionImport& in) {
  // A span of one lets the single session go through the same loop as the lists.
  const schema::Session* session = &in.Session;
  TRY(RejectStored(conn, "SELECT 1 FROM sessions WHERE id = ?", "sessions",
                   std::span<const schema::Session>(session, 1)));
  TRY(RejectStored(conn, "SELECT 1 FROM messages WHERE id = ?", "messages", in.Messages));
  TRY(RejectStored(conn, "SELECT 1 FROM chunks WHERE id = ?", "chunks", in.Chunks));
  TRY(RejectStored(conn, "SELECT 1 FROM redaction_findings WHERE id = ?", "redaction_findings",
                   in.RedactionFindings));
  return base::Ok();
}

base::Status UpsertSession(internal::Conn& conn, const schema::Session& s) {
  auto st = TRY(conn.Prepare(kSessionUpsert, "upsert session"));
  // Worked out from the statement's text at compile time, so reordering its columns needs no
  // change here.
  static constexpr auto kParams = schema::InsertParams<SessionColumns>(kSessionUpsert);
  RowText<SessionColumns> text;
  BindColumns<SessionColumns>(*st, s, kParams, text);
  return internal::RunStep(st, "upsert session");
}

// This write derives the session from its copies (the importer's rule):
// the mark an older release's write of it left is void.
constexpr char kClearCopiesStale[] = "DELETE FROM session_copies_stale WHERE session_id = ?";

base::Status ClearCopiesStale(internal::Conn& conn, const std::string& session_id) {
  // Shares the session upsert's label, so a failure here is reported as part of writing the
  // session.
  auto st = TRY(conn.Prepare(kClearCopiesStale, "upsert session"));
  st->BindTextRef(1, session_id);
  return internal::RunStep(st, "upsert session");
}

// The sessions row is not among the deletes: WriteImport has already upserted it by the time this
// runs. The array's order matters, since its first statement looks up rowids in chunks, which the
// third one empties.
base::Status ClearSessionRows(internal::Conn& conn, const std::string& session_id) {
  for (const char* sql : kClearSessionRows) {
    auto st = TRY(conn.Prepare(sql, "clear session rows"));
    st->BindTextRef(1, session_id);
    TRY(internal::RunStep(st, "clear session rows"));
  }
  return base::Ok();
}

// The upsert's plain INSERT: the same columns and parameters, no conflict
// clause.
constexpr std::string_view PlainInsert(std::string_view upsert) {
  // "INSERT ... VALUES(?, ?) ON CONFLICT(id) DO ..." is cut after the closing bracket. Without
  // such a clause find returns npos and the whole statement comes back.
  return upsert.substr(0, upsert.find(" ON CONFLICT"));
}

bool IsConstraint(const base::Error& err) { return sql::ErrorCode(err) == SQLITE_CONSTRAINT; }

// Writes each record by a plain INSERT, and by the upsert only when the
// INSERT meets a constraint (a stored row of its id, or whatever the upsert
// then reports as it always did: the failed INSERT changed nothing). The
// upsert's update half (a foreign key it may change, the triggers on an
// update) makes SQLite keep a statement journal, a copy of every page the
// statement touches, for every row whether it updates or not: a fifth of an
// import's writing. A single-row INSERT needs none, since it checks every
// constraint before it writes, and nearly every row an import writes is new.
template <typename Table>
base::Status WriteRows(internal::Conn& conn, std::string_view upsert_sql,
                       const std::array<int, schema::kColumnCount<Table>>& params,
                       std::string_view what, const std::vector<schema::RecordOf<Table>>& rows,
                       const std::vector<std::string>* encoded) {
  if (rows.empty()) return base::Ok();
  auto insert = TRY(conn.Prepare(PlainInsert(upsert_sql), what));
  auto upsert = TRY(conn.Prepare(upsert_sql, what));
  RowText<Table> text;
  // Null when no strings were given or their number does not fit; BindColumns then encodes each
  // row into `text`.
  const std::string* pre = EncodedOf<Table>(encoded, rows.size());
  const size_t stride = pre != nullptr ? EncodedColumnCount<Table>() : 0;
  for (const schema::RecordOf<Table>& row : rows) {
    insert->Reset();
    BindColumns<Table>(*insert, row, params, text, pre);
    base::Status inserted = insert->Run();
    // The outcome is already held in `inserted`, so resetting loses nothing, and the insert is no
    // longer running when the upsert starts on the same table.
    insert->Reset();
    if (!inserted) {
      // Any other failure, such as a full disk or an I/O error, would not be cured by the upsert
      // and ends the import here.
      if (!IsConstraint(inserted.error())) {
        return base::Fail(base::Wrap(inserted.error(), what));
      }
      upsert->Reset();
      // `pre` still points at this row's first string, so the second binding gets the same values
      // as the first.
      BindColumns<Table>(*upsert, row, params, text, pre);
      TRY(internal::RunStep(upsert, what));
      upsert->Reset();
    }
    // Moves to the next row's strings whichever statement wrote this one. With a stride of 2, the
    // row at index 3 reads strings 6 and 7.
    if (pre != nullptr) pre += stride;
  }
  return base::Ok();
}

base::Status UpsertMessages(internal::Conn& conn, const std::vector<schema::Message>& messages,
                            const std::vector<std::string>* encoded) {
  static constexpr auto kParams = schema::InsertParams<MessageColumns>(kMessageUpsert);
  return WriteRows<MessageColumns>(conn, kMessageUpsert, kParams, "upsert message", messages,
                                   encoded);
}

base::Status ApplyMetadataUpdates(internal::Conn& conn,
                                  const std::vector<MessageMetadataUpdate>& updates) {
  if (updates.empty()) return base::Ok();
  auto st = TRY(conn.Prepare(kMessageMetadataUpdate, "update message metadata"));
  // Declared outside the loop because it is bound by reference; it is given its new value before
  // each binding and left alone until the step.
  std::string metadata;
  for (const MessageMetadataUpdate& u : updates) {
    metadata = internal::EncodeStringMap(u.Metadata);
    st->Reset();
    st->BindTextRef(1, metadata)
        .BindTextRef(2, u.ID)
        .BindTextRef(3, u.SessionID)
        .BindInt64(4, u.Seq);
    TRY(internal::RunStep(st, "update message metadata"));
    st->Reset();
    // Read straight after the update, before another write on this connection replaces the count.
    // SQLite counts matched rows even if the value stays the same, so 0 means no row has that id,
    // session and sequence number.
    int64_t matched = conn.db().Changes();
    if (matched != 1) {
      return base::Fail(base::Errorf("update message metadata: matched {} rows, want 1", matched));
    }
  }
  return base::Ok();
}

base::Status UpsertEvents(internal::Conn& conn, const std::vector<schema::Event>& events,
                          const std::vector<std::string>* encoded) {
  static constexpr auto kParams = schema::InsertParams<EventColumns>(kEventUpsert);
  return WriteRows<EventColumns>(conn, kEventUpsert, kParams, "upsert event", events, encoded);
}

base::Status BumpRevision(internal::Conn& conn) {
  auto st = TRY(conn.Prepare(kBumpRevision, "bump session revision"));
  return internal::RunStep(st, "bump session revision");
}

}  // namespace

// A failed validation does not stop the encoding: the verdict travels in Valid and ValidateImport
// returns it later, so a caller has to look there for errors.
EncodedRows EncodeRows(const std::vector<schema::Message>& messages,
                       const std::vector<schema::Event>& events) {
  EncodedRows out;
  out.Valid = ValidateMessages(messages);
  out.Messages.reserve(messages.size() * EncodedColumnCount<MessageColumns>());
  for (const schema::Message& m : messages) EncodeColumns<MessageColumns>(m, out.Messages);
  out.Events.reserve(events.size() * EncodedColumnCount<EventColumns>());
  for (const schema::Event& e : events) EncodeColumns<EventColumns>(e, out.Events);
  return out;
}

void ScanAhead(EncodedRows& rows, std::string_view title,
               const std::vector<schema::Event>& events) {
  auto scan = [&](std::string_view text) {
    // Each distinct text is scanned once: two events running the same command and a title that
    // differs from it make two scans. The key is a copy, so the map does not depend on the events
    // staying alive.
    if (text.empty() || rows.Scanned.contains(text)) return;
    rows.Scanned.emplace(std::string(text), redact::StandardScanner().Scan(text));
  };
  for (const schema::Event& e : events) scan(e.Command);
  scan(title);
}

namespace {

// The import's writes after validation, on the transaction's connection.
base::Status WriteImport(Tx& tx, const SessionImport& in) {
  Store& store = tx.store();
  internal::Conn& conn = internal::StoreAccess::conn(tx);
  // An import that adds no chunks and replaces nothing leaves the full-text rows alone, so it can
  // skip this.
  if (in.Replace || !in.Chunks.empty()) TRY(internal::EnsureFTSAlignedOn(store, conn));
  // Must come before UpsertSession, or the check would find the row this import had just written
  // and refuse it.
  if (in.RejectExisting) TRY(RejectExisting(conn, in));
  // Read while the rows they name are still there.
  std::vector<internal::KeptFinding> kept;
  if (in.Replace) kept = TRY(internal::ReadKeptFindings(conn, in.Session.ID));
  // Written ahead of the rows that carry its id, so messages, events and chunks never name a
  // session that is not stored yet.
  TRY(UpsertSession(conn, in.Session));
  TRY(ClearCopiesStale(conn, in.Session.ID));
  TRY(internal::ForgetImportDigest(conn, in.Session.ID));
  crashhook::Maybe("sqlite.import_session.after_session_row");
  // Has to run before the first message is written, or it would delete the new rows as well. An
  // incremental import skips it, and stored rows the input does not mention stay.
  if (in.Replace) TRY(ClearSessionRows(conn, in.Session.ID));
  TRY(UpsertMessages(conn, in.Messages, in.Encoded ? &in.Encoded->Messages : nullptr));
  // After the messages, so an update may also name a message that this same import has just added.
  TRY(ApplyMetadataUpdates(conn, in.MessageMetadataUpdates));
  TRY(UpsertEvents(conn, in.Events, in.Encoded ? &in.Encoded->Events : nullptr));
  TRY(internal::RecordSessionEvents(conn, in.Session.ID, in.Events, in.Replace,
                                    in.Encoded ? &in.Encoded->Scanned : nullptr));
  TRY(internal::UpsertChunksTx(conn, in.Chunks));
  TRY(internal::UpsertFindingsTx(store, conn, in.RedactionFindings));
  // Comes after the new chunks and findings are stored, and hands over the kept list read before
  // the clearing.
  if (in.Replace) TRY(internal::PlaceKeptFindings(store, conn, in, std::move(kept)));
  // The replaced chunks took their embeddings with them.
  if (in.Replace) TRY(internal::RefreshVectorBlocks(conn, internal::kVectorBlocksPerWrite));
  // Part of the same transaction as the rows, so the new revision becomes visible together with
  // the changes it stands for.
  return BumpRevision(conn);
}

}  // namespace

// An import that fails validation has written nothing to the caller's transaction; one that fails
// later may have written part of its rows, which the caller must roll back.
base::Status ImportSession(Tx& tx, const SessionImport& in) {
  TRY(ValidateImport(in));
  return WriteImport(tx, in);
}

base::Status ImportSession(Store& store, const SessionImport& in) {
  // Done outside CommitWrite, so bad input never starts a write. The callback calls WriteImport
  // directly, which avoids validating a second time.
  TRY(ValidateImport(in));
  return CommitWrite(store, "import", [&](Tx& tx) { return WriteImport(tx, in); });
}

// Writes findings without the revision bump that ends an import.
base::Status UpsertRedactionFindings(Tx& tx,
                                     const std::vector<schema::RedactionFinding>& findings) {
  return internal::UpsertFindingsTx(tx.store(), internal::StoreAccess::conn(tx), findings);
}

base::Status UpsertRedactionFindings(Store& store,
                                     const std::vector<schema::RedactionFinding>& findings) {
  return CommitWrite(store, "redaction",
                     [&](Tx& tx) { return UpsertRedactionFindings(tx, findings); });
}

// Used by the import and by UpsertRedactionFindings. Records are checked one at a time between
// writes, so when the third is invalid the first two are already in the open transaction.
base::Status internal::UpsertFindingsTx(Store& store, Conn& conn,
                                        const std::vector<schema::RedactionFinding>& findings) {
  if (findings.empty()) return base::Ok();
  auto st = TRY(conn.Prepare(kFindingUpsert, "upsert redaction finding"));
  static constexpr auto kParams = schema::InsertParams<FindingColumns>(kFindingUpsert);
  // Found by column name at compile time, so these two parameters stay right if the statement's
  // columns are reordered.
  static constexpr int kStatusParam = kParams[ColumnIndex<FindingColumns>("status")];
  static constexpr int kCreatedParam = kParams[ColumnIndex<FindingColumns>("created_at")];
  RowText<FindingColumns> text;
  std::string created;
  for (const schema::RedactionFinding& f : findings) {
    base::Status valid = schema::ValidateTextSpan(f.Span);
    if (!valid) return base::Fail(base::Wrap(valid.error(), "validate redaction span"));
    if (f.ID.empty()) return base::Fail(base::NewError("redaction finding id is required"));
    if (f.SessionID.empty()) {
      return base::Fail(base::NewError("redaction finding session id is required"));
    }
    if (f.RuleID.empty())
      return base::Fail(base::NewError("redaction finding rule id is required"));
    std::string_view status = f.Status.empty() ? schema::kRedactionDetected : f.Status;
    created = internal::EncodeTime(f.CreatedAt.IsZero() ? internal::StoreAccess::clock(store).Now()
                                                        : f.CreatedAt);
    st->Reset();
    BindColumns<FindingColumns>(*st, f, kParams, text);
    // An unset status and time are stored as a new finding's.
    st->BindTextRef(kStatusParam, status).BindTextRef(kCreatedParam, created);
    TRY(internal::RunStep(st, "upsert redaction finding"));
    st->Reset();
  }
  return base::Ok();
}

}  // namespace strovia::sqlite
