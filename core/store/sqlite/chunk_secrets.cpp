/*
 * Stores the secret findings of chunks as encoded text and uses them to redact chunks when they
 * are read. RecordChunkSecrets writes the records, going through DecideChunkSecrets when the
 * caller hands no findings over. RedactChunks goes the other way: ChunkSecrets::Of looks up the
 * record or falls back to DecideChunkSecrets, and Apply turns the findings into what may be shown.
 * Deciding works on messages held for one session at a time, so chunks grouped by session cost
 * fewer reads. MigrateChunkSecrets has to run first, since both paths query its table.
 */
#include <array>

#include "core/redact/pieces.h"
#include "core/store/sqlite/internal.h"

namespace strovia::sqlite::internal {

namespace {

// The records are a cache of what the scanner decides: a missing one is
// decided again on reading, so they need no place in the archive's
// numbered schema and an archive from before them needs no backfill.
constexpr std::array<std::string_view, 5> kStatements = {
    R"(CREATE TABLE IF NOT EXISTS chunk_secrets (
  chunk_id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  findings TEXT NOT NULL DEFAULT ''
) WITHOUT ROWID)",
    R"(CREATE INDEX IF NOT EXISTS idx_chunk_secrets_session_id ON chunk_secrets(session_id))",
    R"(CREATE TRIGGER IF NOT EXISTS chunk_secrets_on_chunk_delete AFTER DELETE ON chunks
BEGIN
  DELETE FROM chunk_secrets WHERE chunk_id = OLD.id;
END)",
    R"(CREATE TRIGGER IF NOT EXISTS chunk_secrets_on_chunk_update
AFTER UPDATE OF id, session_id, text, msg_start, msg_end ON chunks
BEGIN
  DELETE FROM chunk_secrets WHERE chunk_id IN (OLD.id, NEW.id);
END)",
    // The chunks that cover the message, before and after. An upsert that
    // writes the same text again changes nothing.
    R"(CREATE TRIGGER IF NOT EXISTS chunk_secrets_on_message_update
AFTER UPDATE OF session_id, seq, text ON messages
WHEN OLD.text IS NOT NEW.text OR OLD.seq IS NOT NEW.seq OR OLD.session_id IS NOT NEW.session_id
BEGIN
  DELETE FROM chunk_secrets WHERE chunk_id IN (SELECT id FROM chunks
    WHERE (session_id = OLD.session_id AND msg_start <= OLD.seq AND msg_end >= OLD.seq)
       OR (session_id = NEW.session_id AND msg_start <= NEW.seq AND msg_end >= NEW.seq));
END)",
};

// Both ends of the range count. Ordering by id within a seq settles which row is kept when several
// share one: the reader adds the first and passes over the rest.
constexpr char kCoveredMessages[] =
    "SELECT seq, text FROM messages WHERE session_id = ? AND seq BETWEEN ? AND ? "
    "ORDER BY seq ASC, id ASC";
constexpr char kRecord[] =
    "INSERT INTO chunk_secrets(chunk_id, session_id, findings) VALUES(?, ?, ?) "
    "ON CONFLICT(chunk_id) DO UPDATE SET session_id = excluded.session_id, "
    "findings = excluded.findings";
constexpr char kRecorded[] = "SELECT session_id, findings FROM chunk_secrets WHERE chunk_id = ?";

}  // namespace

// Runs in array order, because the index needs the table to exist. IF NOT EXISTS also means that a
// trigger edited here under its old name does not replace the one an archive already has.
base::Status MigrateChunkSecrets(Conn& conn) {
  for (std::string_view statement : kStatements) {
    base::Status st = conn.db().Exec(std::string(statement));
    if (!st) return base::Fail(base::Wrap(st.error(), "migrate chunk secrets"));
  }
  return base::Ok();
}

base::Result<std::vector<redact::Finding>> DecideChunkSecrets(ChunkSecrets& reader,
                                                              const ChunkRef& chunk) {
  if (reader.session_ != chunk.session_id) {
    reader.session_ = std::string(chunk.session_id);
    reader.pieces_.Clear();
  }
  // Read once per session and range: the parts of a long message come one
  // after another, and a group's messages are read together.
  bool have_all = chunk.msg_start <= chunk.msg_end;
  // Stops at the first seq not held. For messages 3 to 5 with 3 and 4 held, it ends at 5, the
  // query reads all three rows and only 5 is added. An inverted range skips the loop, and its
  // query finds no rows.
  for (int64_t seq = chunk.msg_start; have_all && seq <= chunk.msg_end; ++seq) {
    have_all = reader.pieces_.Has(seq);
  }
  if (!have_all) {
    auto st = TRY(reader.conn_.Prepare(kCoveredMessages, "read chunk messages"));
    st->BindTextRef(1, chunk.session_id).BindInt64(2, chunk.msg_start).BindInt64(3, chunk.msg_end);
    while (true) {
      auto row = st->Step();
      if (!row) return base::Fail(base::Wrap(row.error(), "read chunk messages"));
      if (!*row) break;
      const int64_t seq = st->ColumnInt64(0);
      if (!reader.pieces_.Has(seq)) reader.pieces_.Add(seq, std::string(st->ColumnText(1)));
    }
  }
  return reader.pieces_.Of(chunk.text, chunk.msg_start, chunk.msg_end);
}

// A record counts only if its session matches the chunk's and its text decodes; otherwise the
// findings are decided anew. That result is not written back, so the next read of such a chunk
// decides again.
base::Result<std::vector<redact::Finding>> ChunkSecrets::Of(const ChunkRef& chunk) {
  auto st = TRY(conn_.Prepare(kRecorded, "read chunk secrets"));
  st->BindTextRef(1, chunk.id);
  auto row = st->Step();
  if (!row) return base::Fail(base::Wrap(row.error(), "read chunk secrets"));
  if (*row && st->ColumnText(0) == chunk.session_id) {
    if (auto findings = redact::DecodeFindings(st->ColumnText(1))) return std::move(*findings);
  }
  st->Reset();
  return DecideChunkSecrets(*this, chunk);
}

// The findings belong to the text as stored, so `text` must be the unredacted one. Paths and
// commands keep their number and order, while symbols may become fewer: of three symbols with one
// touching a finding, two remain.
ChunkSecrets::Shown ChunkSecrets::Apply(std::string_view text,
                                        const std::vector<redact::Finding>& findings,
                                        const std::vector<std::string>& symbols,
                                        const std::vector<std::string>& file_paths,
                                        const std::vector<std::string>& commands) {
  Shown out;
  out.text = redact::Redact(text, findings);
  for (const std::string& s : symbols) {
    if (!redact::PartTouchesFinding(text, findings, s)) out.symbols.push_back(s);
  }
  out.file_paths.reserve(file_paths.size());
  for (const std::string& p : file_paths)
    out.file_paths.push_back(redact::RedactPart(text, findings, p));
  out.commands.reserve(commands.size());
  for (const std::string& c : commands)
    out.commands.push_back(redact::RedactPart(text, findings, c));
  return out;
}

base::Status RecordChunkSecrets(Conn& conn, const std::vector<schema::Chunk>& chunks,
                                std::span<const std::vector<redact::Finding>> given,
                                std::span<const std::string> encoded) {
  // Either span is used only when it has one entry per chunk, matched by position. With three
  // chunks and two entries in `given`, those two are ignored and all three chunks are decided
  // here. A full `encoded` wins over `given`.
  const bool decided = given.size() == chunks.size();
  const bool ready = encoded.size() == chunks.size();
  ChunkSecrets reader(conn, /*in_order=*/true);
  auto st = TRY(conn.Prepare(kRecord, "record chunk secrets"));
  std::string text;
  for (size_t i = 0; i < chunks.size(); ++i) {
    const schema::Chunk& c = chunks[i];
    if (!ready) {
      text = redact::EncodeFindings(
          decided
              ? given[i]
              : TRY(DecideChunkSecrets(reader, {c.ID, c.SessionID, c.MsgStart, c.MsgEnd, c.Text})));
    }
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    st->Reset();
    st->BindTextRef(1, c.ID).BindTextRef(2, c.SessionID).BindTextRef(3, ready ? encoded[i] : text);
    TRY(RunStep(st, "record chunk secrets"));
  }
  return base::Ok();
}

}  // namespace strovia::sqlite::internal

namespace strovia::sqlite {

base::Status Store::RedactChunks(std::vector<schema::Chunk>& chunks) {
  if (chunks.empty()) return base::Ok();
  auto lease = TRY(pool_->Acquire());
  // One read transaction covers the whole batch, so records and messages come from the same
  // snapshot.
  auto tx = sql::Transaction::Begin(lease->db(), sql::Transaction::Mode::kRead);
  if (!tx) return base::Fail(base::Wrap(tx.error(), "read chunk secrets"));
  internal::ChunkSecrets secrets(*lease);
  for (schema::Chunk& c : chunks) {
    const std::vector<redact::Finding> findings =
        TRY(secrets.Of({c.ID, c.SessionID, c.MsgStart, c.MsgEnd, c.Text}));
    internal::ChunkSecrets::Shown shown =
        internal::ChunkSecrets::Apply(c.Text, findings, c.Symbols, c.FilePaths, c.Commands);
    // Replaced only now, since the lookup and Apply both read the stored values. If a later chunk
    // fails, those before it stay redacted and the rest keep their stored text.
    c.Text = std::move(shown.text);
    c.Symbols = std::move(shown.symbols);
    c.FilePaths = std::move(shown.file_paths);
    c.Commands = std::move(shown.commands);
  }
  return base::Ok();
}

}  // namespace strovia::sqlite
