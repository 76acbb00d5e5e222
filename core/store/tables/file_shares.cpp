// What the importer needs to find the copies of a session that several
// source files hold, and the sessions an older release wrote without them.
#include "core/store/tables/import_state.h"

#include "core/store/sqlite/committer.h"
#include "core/store/tables/internal.h"
#include "core/store/tables/vector_blocks.h"

namespace strovia::sqlite {

namespace {

// Keeps the marks in session_copies_stale, lists the import_state rows of sessions that more than
// one row names, and deletes one file's rows from a session. Marks are set, tested, listed and
// cleared by session id. ClearFileRows works in the caller's transaction: it deletes by sequence
// number (full-text rows, embeddings, chunks), then by message id, and ends by refreshing the
// vector blocks.
constexpr char kListStale[] = "SELECT session_id FROM session_copies_stale ORDER BY session_id";
constexpr char kClearStale[] = "DELETE FROM session_copies_stale WHERE session_id = ?";
constexpr char kIsStale[] = "SELECT 1 FROM session_copies_stale WHERE session_id = ?";
// Selecting from sessions means an id with no stored session inserts nothing, and OR IGNORE lets
// an already marked session pass without an error.
constexpr char kMarkStale[] =
    "INSERT OR IGNORE INTO session_copies_stale(session_id) SELECT id FROM sessions WHERE id = ?";
// Rows with an empty session id are left out, or they would all group as one shared session. With
// s1 imported from files a and b and s2 from c, the result is the two s1 rows, side by side.
constexpr char kListShared[] =
    "SELECT source_type, source_path, session_id, watermark FROM import_state WHERE session_id IN "
    "(SELECT session_id FROM import_state WHERE session_id != '' GROUP BY session_id "
    "HAVING COUNT(*) > 1) ORDER BY session_id, source_type, source_path";

// One file's rows, each statement bound to the session and one value.
constexpr const char* kClearByMessage[] = {
    "DELETE FROM events WHERE session_id = ? AND message_id = ?",
    "DELETE FROM messages WHERE session_id = ? AND id = ?",
    "DELETE FROM session_file_messages WHERE session_id = ? AND message_id = ?",
};
// Full-text rows first, found through the chunks' rowids while they exist.
constexpr const char* kClearBySeq[] = {
    "DELETE FROM chunks_fts WHERE rowid IN "
    "(SELECT rowid FROM chunks WHERE session_id = ? AND msg_start = ?)",
    "DELETE FROM chunk_embeddings WHERE chunk_id IN "
    "(SELECT id FROM chunks WHERE session_id = ? AND msg_start = ?)",
    "DELETE FROM chunks WHERE session_id = ? AND msg_start = ?",
};

}  // namespace

base::Result<std::vector<std::string>> ListCopiesStaleSessions(Reader read) {
  auto lease = TRY(internal::Use(read));
  auto st = TRY(lease->Prepare(kListStale, "list stale copies"));
  std::vector<std::string> out;
  for (;;) {
    auto row = st->Step();
    if (!row) return base::Fail(base::Wrap(row.error(), "list stale copies"));
    // Running out of rows is the one exit with a result; a failing step drops what was gathered.
    if (!*row) return out;
    out.emplace_back(st->ColumnText(0));
  }
}

base::Status ClearCopiesStale(Tx& tx, std::string_view session_id) {
  auto st = TRY(internal::StoreAccess::conn(tx).Prepare(kClearStale, "clear stale copies"));
  st->BindText(1, session_id);
  return internal::RunStep(st, "clear stale copies");
}

base::Status ClearCopiesStale(Store& store, std::string_view session_id) {
  return CommitWrite(store, "stale copies",
                     [&](Tx& tx) { return ClearCopiesStale(tx, session_id); });
}

base::Result<bool> CopiesStale(Reader read, std::string_view session_id) {
  auto lease = TRY(internal::Use(read));
  auto st = TRY(lease->Prepare(kIsStale, "read stale copies"));
  st->BindText(1, session_id);
  auto row = st->Step();
  if (!row) return base::Fail(base::Wrap(row.error(), "read stale copies"));
  // The presence of a row is the answer; the selected 1 is not read.
  return *row;
}

base::Status MarkCopiesStale(Tx& tx, std::string_view session_id) {
  auto st = TRY(internal::StoreAccess::conn(tx).Prepare(kMarkStale, "mark stale copies"));
  st->BindText(1, session_id);
  return internal::RunStep(st, "mark stale copies");
}

base::Result<std::vector<SessionCopy>> ListSharedSessionCopies(Reader read) {
  auto lease = TRY(internal::Use(read));
  auto st = TRY(lease->Prepare(kListShared, "list shared session copies"));
  std::vector<SessionCopy> out;
  for (;;) {
    auto row = st->Step();
    if (!row) return base::Fail(base::Wrap(row.error(), "list shared session copies"));
    if (!*row) return out;
    // The session id comes first here but is column 2 of the query, so the indexes run 2, 0, 1, 3.
    out.push_back({std::string(st->ColumnText(2)), std::string(st->ColumnText(0)),
                   std::string(st->ColumnText(1)), std::string(st->ColumnText(3))});
  }
}

base::Status ClearFileRows(Tx& tx, std::string_view session_id, const FileRows& rows) {
  // With nothing to clear, the import digest below is left as it is.
  if (rows.MessageIDs.empty() && rows.Seqs.empty()) return base::Ok();
  internal::Conn& conn = internal::StoreAccess::conn(tx);
  // Has to precede the deletes, which find full-text rows by assuming chunks_fts and chunks share
  // rowids.
  TRY(internal::EnsureFTSAlignedOn(tx.store(), conn));
  TRY(internal::ForgetImportDigest(conn, session_id));
  // Each statement covers all sequence numbers before the next one starts. Only an equal msg_start
  // matches: given 4, a chunk that starts at 3 stays even if it reaches past 4.
  for (const char* sql : kClearBySeq) {
    auto st = TRY(conn.Prepare(sql, "clear file rows"));
    for (int64_t seq : rows.Seqs) {
      st->Reset();
      st->BindText(1, session_id).BindInt64(2, seq);
      TRY(internal::RunStep(st, "clear file rows"));
      st->Reset();
    }
  }
  for (const char* sql : kClearByMessage) {
    auto st = TRY(conn.Prepare(sql, "clear file rows"));
    for (const std::string& id : rows.MessageIDs) {
      st->Reset();
      st->BindText(1, session_id).BindTextRef(2, id);
      TRY(internal::RunStep(st, "clear file rows"));
      st->Reset();
    }
  }
  // The deleted chunks took their embeddings with them.
  return internal::RefreshVectorBlocks(conn, internal::kVectorBlocksPerWrite);
}

}  // namespace strovia::sqlite
