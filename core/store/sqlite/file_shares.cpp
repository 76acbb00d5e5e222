// Each file's share of a session that several source files hold: which
// file's import wrote each message, so that a file parsed again replaces
// its own rows and no other file's.
#include "core/store/sqlite/import_state.h"
#include "core/store/sqlite/internal.h"
#include "core/store/sqlite/vector_blocks.h"

namespace strovia::sqlite {

namespace {

// Keeps one owner row, a source type and path, per message of a session, and deletes the rows that
// belong to one file's messages. Owners are listed per session, recorded for given message ids or
// for the whole session, and removed together with the messages by ClearFileRows. Owners and rows
// live in the same database, so the clearing is one transaction: a message and its owner row go
// together.
constexpr char kListOwners[] =
    "SELECT message_id, source_type, source_path FROM session_file_messages "
    "WHERE session_id = ? ORDER BY message_id";
// The last file recorded wins: if a.jsonl owns message m1 and b.jsonl is recorded for it, the row
// is updated to b.jsonl and no second row appears.
constexpr char kRecordOwner[] =
    "INSERT INTO session_file_messages(session_id, message_id, source_type, source_path) "
    "VALUES(?, ?, ?, ?) ON CONFLICT(session_id, message_id) DO UPDATE SET "
    "source_type = excluded.source_type, source_path = excluded.source_path";
// Takes its message ids from the messages table, so it covers just what is stored when it runs;
// messages imported later need another call.
constexpr char kRecordSessionOwner[] =
    "INSERT INTO session_file_messages(session_id, message_id, source_type, source_path) "
    "SELECT session_id, id, ?, ? FROM messages WHERE session_id = ? "
    "ON CONFLICT(session_id, message_id) DO UPDATE SET "
    "source_type = excluded.source_type, source_path = excluded.source_path";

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

base::Result<std::vector<MessageOwner>> ListMessageOwners(Store& store,
                                                          std::string_view session_id) {
  auto lease = TRY(internal::StoreAccess::pool(store).Acquire());
  auto st = TRY(lease->Prepare(kListOwners, "list message owners"));
  st->BindText(1, session_id);
  std::vector<MessageOwner> out;
  for (;;) {
    auto row = st->Step();
    if (!row) return base::Fail(base::Wrap(row.error(), "list message owners"));
    if (!*row) return out;
    out.push_back({std::string(st->ColumnText(0)), std::string(st->ColumnText(1)),
                   std::string(st->ColumnText(2))});
  }
}

base::Status RecordMessageOwners(Store& store, std::string_view session_id,
                                 std::string_view source_type, std::string_view source_path,
                                 const std::vector<std::string>& message_ids) {
  // Returns before a connection or the write lock is taken, so a call without ids never waits for
  // another writer.
  if (message_ids.empty()) return base::Ok();
  auto lease = TRY(internal::StoreAccess::pool(store).Acquire());
  auto tx = TRY(internal::BeginWrite(*lease, "message owners"));
  auto st = TRY(lease->Prepare(kRecordOwner, "record message owner"));
  for (const std::string& id : message_ids) {
    // SQLite refuses new bindings on a statement that was stepped and not reset, so each turn of
    // the loop starts from a reset one.
    st->Reset();
    st->BindText(1, session_id)
        .BindTextRef(2, id)
        .BindText(3, source_type)
        .BindText(4, source_path);
    TRY(internal::RunStep(st, "record message owner"));
    st->Reset();
  }
  return tx.Commit();
}

base::Status RecordSessionOwner(Store& store, std::string_view session_id,
                                std::string_view source_type, std::string_view source_path) {
  // No explicit transaction is needed: SQLite runs a single statement atomically, so either all
  // the session's messages change owner or none do.
  auto lease = TRY(internal::StoreAccess::pool(store).Acquire());
  auto st = TRY(lease->Prepare(kRecordSessionOwner, "record message owner"));
  // The placeholders in the SELECT list come before the one in WHERE, so the session id is bound
  // last here, unlike in the other statements.
  st->BindText(1, source_type).BindText(2, source_path).BindText(3, session_id);
  return internal::RunStep(st, "record message owner");
}

base::Status ClearFileRows(Store& store, std::string_view session_id, const FileRows& rows) {
  if (rows.MessageIDs.empty() && rows.Seqs.empty()) return base::Ok();
  auto lease = TRY(internal::StoreAccess::pool(store).Acquire());
  internal::Conn& conn = *lease;
  // Has to come before BeginWrite, because a realignment opens a transaction of its own and SQLite
  // does not nest them. The deletes below find full-text rows by chunk rowid, which is only right
  // once the index is aligned.
  TRY(internal::EnsureFTSAlignedOn(store, conn));
  auto tx = TRY(internal::BeginWrite(conn, "clear file rows"));
  TRY(internal::ForgetImportDigest(conn, session_id));
  // Chunks are matched by their first sequence number alone: with Seqs {4, 7}, a chunk starting at
  // 4 goes and one starting at 3 stays. Each statement runs for all the numbers before the next
  // one starts, so the chunks are still there for both lookups.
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
  TRY(internal::RefreshVectorBlocks(conn, internal::kVectorBlocksPerWrite));
  return tx.Commit();
}

}  // namespace strovia::sqlite
