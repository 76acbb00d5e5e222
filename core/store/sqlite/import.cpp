// The session import: one session with everything derived from it, written
// in one transaction; and the redaction-finding upsert it shares.
#include <span>

#include "core/internal/crashhook/crashhook.h"
#include "core/store/sqlite/internal.h"
#include "core/store/sqlite/vector_blocks.h"

namespace strovia::sqlite {

namespace {

// Writes a session and its messages, events, chunks and redaction findings as one unit.
// ImportSession validates the input, aligns the full-text index if it will be touched, then runs
// the helpers here on one connection inside one write transaction. The helpers neither begin nor
// commit; they return an error and leave the outcome to the caller, which commits only after the
// last of them succeeds. Rows are upserted by id, so importing the same session again updates it,
// and a replacing import first deletes what was derived before.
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

// The conflict is on the message id alone, so a stored id that arrives with another session id or
// sequence number is moved there, not duplicated.
constexpr char kMessageUpsert[] =
    "INSERT INTO messages(id, session_id, seq, role, text, created_at, metadata) "
    "VALUES(?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
    "session_id = excluded.session_id, seq = excluded.seq, role = excluded.role, "
    "text = excluded.text, created_at = excluded.created_at, metadata = excluded.metadata";

// Session and sequence are part of the match, so an update meant for a message that has since
// moved hits no row, and ApplyMetadataUpdates turns that into an error.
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

// The counter is stored as text, hence the two casts: the first import writes '1', and a stored
// '9' is read as 9, raised to 10 and written as '10'.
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
};

// Runs before a connection is taken, so input refused here costs no lock. Findings are not checked
// here but in UpsertFindingsTx, inside the transaction.
base::Status ValidateImport(const SessionImport& in) {
  base::Status st = schema::ValidateSession(in.Session);
  if (!st) return base::Fail(base::Wrap(st.error(), "validate session"));
  for (size_t i = 0; i < in.Messages.size(); ++i) {
    st = schema::ValidateMessage(in.Messages[i]);
    if (!st) return base::Fail(base::Wrapf(st.error(), "validate message {}", i));
  }
  // A replacing import deletes the session's stored messages before updates are applied, so there
  // would be no earlier rows left for them to change.
  if (in.Replace && !in.MessageMetadataUpdates.empty()) {
    return base::Fail(base::NewError("message metadata updates require an incremental import"));
  }
  for (size_t i = 0; i < in.MessageMetadataUpdates.size(); ++i) {
    const MessageMetadataUpdate& u = in.MessageMetadataUpdates[i];
    // Sequence 0 is valid, only negative ones are refused. Empty metadata is refused too, so an
    // update cannot be used to clear a message's metadata.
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
  // One statement serves all the records: it is reset, bound to the next id and stepped, and a
  // step that yields a row means the id is taken. The first hit ends the search, and an empty list
  // passes.
  auto st = TRY(conn.Prepare(sql));
  for (const auto& r : records) {
    st->Reset();
    st->BindTextRef(1, r.ID);
    if (TRY(st->Step())) {
      return base::Fail(base::Errorf("restore conflict: existing {} row", table));
    }
  }
  return base::Ok();
}

// Must run before UpsertSession, or it would find the row this very import has just written.
// Running inside the import's transaction keeps the answer valid until the upserts.
base::Status RejectExisting(internal::Conn& conn, const SessionImport& in) {
  const schema::Session* session = &in.Session;
  // A span of length one lets the single session go through the same loop as the lists, without
  // copying it.
  TRY(RejectStored(conn, "SELECT 1 FROM sessions WHERE id = ?", "sessions",
                   std::span<const schema::Session>(session, 1)));
  TRY(RejectStored(conn, "SELECT 1 FROM messages WHERE id = ?", "messages", in.Messages));
  TRY(RejectStored(conn, "SELECT 1 FROM chunks WHERE id = ?", "chunks", in.Chunks));
  TRY(RejectStored(conn, "SELECT 1 FROM redaction_findings WHERE id = ?", "redaction_findings",
                   in.RedactionFindings));
  return base::Ok();
}

// The conflict clause updates the existing row in place, where INSERT OR REPLACE would delete it
// and insert a new one. Every column but the id is overwritten, so empty fields in the input
// replace stored values.
base::Status UpsertSession(internal::Conn& conn, const schema::Session& s) {
  auto st = TRY(conn.Prepare(kSessionUpsert, "upsert session"));
  std::string started = internal::EncodeTime(s.StartedAt);
  std::string updated = internal::EncodeTime(s.UpdatedAt);
  std::string metadata = internal::EncodeStringMap(s.Metadata);
  st->BindTextRef(1, s.ID)
      .BindTextRef(2, s.SourceType)
      .BindTextRef(3, s.SourceSessionID)
      .BindTextRef(4, s.AccountHint)
      .BindTextRef(5, s.MachineID)
      .BindTextRef(6, s.ProjectPath)
      .BindTextRef(7, s.RepoRemote)
      .BindTextRef(8, s.Branch)
      .BindTextRef(9, s.Title)
      .BindTextRef(10, s.Status)
      .BindTextRef(11, started)
      .BindTextRef(12, updated)
      .BindInt64(13, s.MessageCount)
      .BindInt64(14, s.EventCount)
      .BindTextRef(15, s.ContentHash)
      .BindTextRef(16, metadata);
  return internal::RunStep(st, "upsert session");
}

// The sessions row is not among the deleted ones, so the row UpsertSession has just written
// survives. The statements must run in the order of the array, since the first one looks up rowids
// in chunks.
base::Status ClearSessionRows(internal::Conn& conn, const std::string& session_id) {
  for (const char* sql : kClearSessionRows) {
    auto st = TRY(conn.Prepare(sql, "clear session rows"));
    st->BindTextRef(1, session_id);
    TRY(internal::RunStep(st, "clear session rows"));
  }
  return base::Ok();
}

base::Status UpsertMessages(internal::Conn& conn, const std::vector<schema::Message>& messages) {
  if (messages.empty()) return base::Ok();
  auto st = TRY(conn.Prepare(kMessageUpsert, "upsert message"));
  std::string created, metadata;
  for (const schema::Message& m : messages) {
    created = internal::EncodeTime(m.CreatedAt);
    metadata = internal::EncodeStringMap(m.Metadata);
    st->Reset();
    st->BindTextRef(1, m.ID)
        .BindTextRef(2, m.SessionID)
        .BindInt64(3, m.Seq)
        .BindTextRef(4, m.Role)
        .BindTextRef(5, m.Text)
        .BindTextRef(6, created)
        .BindTextRef(7, metadata);
    // A failure at any message stops the loop; those already written are not kept, as the caller
    // returns without committing.
    TRY(internal::RunStep(st, "upsert message"));
    st->Reset();
  }
  return base::Ok();
}

base::Status ApplyMetadataUpdates(internal::Conn& conn,
                                  const std::vector<MessageMetadataUpdate>& updates) {
  if (updates.empty()) return base::Ok();
  auto st = TRY(conn.Prepare(kMessageMetadataUpdate, "update message metadata"));
  std::string metadata;
  for (const MessageMetadataUpdate& u : updates) {
    metadata = internal::EncodeStringMap(u.Metadata);
    st->Reset();
    st->BindTextRef(1, metadata).BindTextRef(2, u.ID).BindTextRef(3, u.SessionID).BindInt64(4, u.Seq);
    TRY(internal::RunStep(st, "update message metadata"));
    st->Reset();
    // Read right after the update, since the next write on this connection replaces the count.
    // SQLite counts matched rows even when the value stays the same, so repeating an update still
    // gives 1. An update naming sequence 5 for a message stored at 6 gives 0 and fails the whole
    // import.
    int64_t matched = conn.db().Changes();
    if (matched != 1) {
      return base::Fail(base::Errorf("update message metadata: matched {} rows, want 1", matched));
    }
  }
  return base::Ok();
}

base::Status UpsertEvents(internal::Conn& conn, const std::vector<schema::Event>& events) {
  if (events.empty()) return base::Ok();
  auto st = TRY(conn.Prepare(kEventUpsert, "upsert event"));
  std::string at, metadata;
  for (const schema::Event& e : events) {
    at = internal::EncodeTime(e.At);
    metadata = internal::EncodeStringMap(e.Metadata);
    st->Reset();
    st->BindTextRef(1, e.ID)
        .BindTextRef(2, e.SessionID)
        .BindTextRef(3, e.MessageID)
        .BindTextRef(4, e.Type)
        .BindTextRef(5, e.Command)
        .BindTextRef(6, e.FilePath)
        .BindTextRef(7, e.Text)
        .BindTextRef(8, e.Risk)
        .BindTextRef(9, at)
        .BindTextRef(10, metadata);
    TRY(internal::RunStep(st, "upsert event"));
    st->Reset();
  }
  return base::Ok();
}

base::Status BumpRevision(internal::Conn& conn) {
  auto st = TRY(conn.Prepare(kBumpRevision, "bump session revision"));
  return internal::RunStep(st, "bump session revision");
}

}  // namespace

// The order of the steps matters: conflicts are checked before anything is written, old rows are
// cleared before new ones go in, and the revision is raised in the same transaction. A reader that
// sees the new revision therefore sees the new rows too, and an import that fails or is killed
// midway changes neither.
base::Status Store::ImportSession(const SessionImport& in) {
  TRY(ValidateImport(in));
  auto lease = TRY(pool_->Acquire());
  internal::Conn& conn = *lease;
  // Only these imports delete or write full-text rows. The alignment stays ahead of BeginWrite
  // because it may need a write transaction of its own.
  if (in.Replace || !in.Chunks.empty()) TRY(EnsureFTSAlignedOn(conn));

  auto tx = TRY(internal::BeginWrite(conn, "import"));
  if (in.RejectExisting) TRY(RejectExisting(conn, in));
  TRY(UpsertSession(conn, in.Session));
  TRY(internal::ForgetImportDigest(conn, in.Session.ID));
  crashhook::Maybe("sqlite.import_session.after_session_row");
  // Has to precede the upserts below, since it deletes by session id and would take the new rows
  // along with the old.
  if (in.Replace) TRY(ClearSessionRows(conn, in.Session.ID));
  TRY(UpsertMessages(conn, in.Messages));
  // After the message upserts, so an update may also name a message from this import; its metadata
  // then wins over the message's own.
  TRY(ApplyMetadataUpdates(conn, in.MessageMetadataUpdates));
  TRY(UpsertEvents(conn, in.Events));
  TRY(UpsertChunksTx(conn, in.Chunks));
  TRY(UpsertFindingsTx(conn, in.RedactionFindings));
  // The replaced chunks took their embeddings with them.
  if (in.Replace) TRY(internal::RefreshVectorBlocks(conn, internal::kVectorBlocksPerWrite));
  TRY(BumpRevision(conn));
  return tx.Commit();
}

// Gives the findings a transaction of their own, outside an import. The sessions revision is not
// raised here.
base::Status Store::UpsertRedactionFindings(const std::vector<schema::RedactionFinding>& findings) {
  auto lease = TRY(pool_->Acquire());
  auto tx = TRY(internal::BeginWrite(*lease, "redaction"));
  TRY(UpsertFindingsTx(*lease, findings));
  return tx.Commit();
}

// Needs an open transaction from the caller. Each finding is checked just before it is written, so
// if the third is invalid, two have already been written, and only the missing commit keeps them
// out of the archive.
base::Status Store::UpsertFindingsTx(internal::Conn& conn,
                                     const std::vector<schema::RedactionFinding>& findings) {
  if (findings.empty()) return base::Ok();
  auto st = TRY(conn.Prepare(kFindingUpsert, "upsert redaction finding"));
  std::string created, metadata;
  for (const schema::RedactionFinding& f : findings) {
    base::Status valid = schema::ValidateTextSpan(f.Span);
    if (!valid) return base::Fail(base::Wrap(valid.error(), "validate redaction span"));
    if (f.ID.empty()) return base::Fail(base::NewError("redaction finding id is required"));
    if (f.SessionID.empty()) {
      return base::Fail(base::NewError("redaction finding session id is required"));
    }
    if (f.RuleID.empty()) return base::Fail(base::NewError("redaction finding rule id is required"));
    // An empty status means detected and a zero time means now. The upsert treats these defaults
    // like given values: writing a stored finding again without a status sets it back to detected.
    std::string_view status = f.Status.empty() ? schema::kRedactionDetected : f.Status;
    created = internal::EncodeTime(f.CreatedAt.IsZero() ? clock_->Now() : f.CreatedAt);
    metadata = internal::EncodeStringMap(f.Metadata);
    st->Reset();
    st->BindTextRef(1, f.ID)
        .BindTextRef(2, f.SessionID)
        .BindTextRef(3, f.ChunkID)
        .BindTextRef(4, f.RuleID)
        .BindTextRef(5, f.Severity)
        .BindInt64(6, f.Span.Start)
        .BindInt64(7, f.Span.End)
        .BindTextRef(8, status)
        .BindTextRef(9, created)
        .BindTextRef(10, metadata);
    TRY(internal::RunStep(st, "upsert redaction finding"));
    st->Reset();
  }
  return base::Ok();
}

}  // namespace strovia::sqlite
