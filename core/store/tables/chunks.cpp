// Chunks with their full-text rows, the chunk listing and the diagnostics
// counts.
#include "core/store/tables/chunks.h"

#include <array>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/redact/pieces.h"
#include "core/schema/json_schema.h"
#include "core/store/sqlite/committer.h"
#include "core/store/tables/internal.h"

namespace strovia::sqlite {

namespace {

constexpr char kChunkRowid[] = "SELECT rowid FROM chunks WHERE id = ?";
// No RETURNING clause: SQLite gathers returned rows in a temporary table,
// one set up and torn down per chunk. The row id is known without it: an
// update keeps the stored row's, an insert's is the connection's last.
constexpr char kChunkUpsert[] =
    "INSERT INTO chunks(id, session_id, type, text, msg_start, msg_end, symbols, file_paths, "
    "commands, metadata) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(id) DO UPDATE SET session_id = excluded.session_id, type = excluded.type, "
    "text = excluded.text, msg_start = excluded.msg_start, msg_end = excluded.msg_end, "
    "symbols = excluded.symbols, file_paths = excluded.file_paths, "
    "commands = excluded.commands, metadata = excluded.metadata";
// The full-text row lives under the chunk's rowid. The index keeps no copy
// of the text: deleting reads the chunk's text to find the terms to take
// out, so it runs while the chunk still holds the text that was indexed.
constexpr char kChunkFTSDelete[] = "DELETE FROM chunks_fts WHERE rowid = ?";
// Bound with the values the chunk row was just written with. A plain
// VALUES row, unlike an INSERT ... SELECT, needs no statement journal, so
// the full-text engine keeps the batch's rows pending in memory until the
// commit instead of writing each out on its own.
constexpr char kChunkFTSInsert[] =
    "INSERT INTO chunks_fts(rowid, chunk_id, session_id, text) VALUES(?, ?, ?, ?)";

constexpr char kListChunks[] =
    "SELECT id, session_id, type, text, msg_start, msg_end, symbols, file_paths, commands, "
    "metadata FROM chunks WHERE session_id = ? ORDER BY msg_start ASC, msg_end ASC, id ASC "
    "LIMIT ?";

// By row id within the session: the session index keeps its rows in that
// order, so no page sorts the session's chunks.
constexpr char kListChunkPage[] =
    "SELECT id, session_id, type, text, msg_start, msg_end, symbols, file_paths, commands, "
    "metadata, rowid FROM chunks WHERE session_id = ? AND rowid > ? ORDER BY rowid LIMIT ?";

using ChunkColumns = schema::FieldsOf<schema::Chunk>;
static_assert(schema::InsertNamesEveryColumn<ChunkColumns>(kChunkUpsert));
static_assert(schema::UpsertUpdatesEveryColumn<ChunkColumns>(kChunkUpsert));
constexpr auto kChunkAt = schema::SelectColumns<ChunkColumns>(kListChunks);

}  // namespace

base::Result<std::vector<std::string>> ListChunklessSessions(Reader read,
                                                             std::string_view source_type) {
  auto lease = TRY(internal::Use(read));
  auto st = TRY(lease->Prepare(
      "SELECT s.id FROM sessions s WHERE s.source_type = ? "
      "AND EXISTS(SELECT 1 FROM messages m WHERE m.session_id = s.id) "
      "AND NOT EXISTS(SELECT 1 FROM chunks c WHERE c.session_id = s.id) ORDER BY s.id",
      "list chunkless sessions"));
  st->BindText(1, source_type);
  std::vector<std::string> out;
  for (;;) {
    auto row = st->Step();
    if (!row) return base::Fail(base::Wrap(row.error(), "list chunkless sessions"));
    if (!*row) return out;
    out.emplace_back(st->ColumnText(0));
  }
}

base::Status UpsertChunks(Store& store, const std::vector<schema::Chunk>& chunks,
                          std::span<const std::vector<redact::Finding>> secrets,
                          const EncodedChunks* encoded) {
  if (chunks.empty()) return base::Ok();
  return CommitWrite(store, "chunk",
                     [&](Tx& tx) { return UpsertChunks(tx, chunks, secrets, encoded); });
}

base::Status UpsertChunks(Tx& tx, const std::vector<schema::Chunk>& chunks,
                          std::span<const std::vector<redact::Finding>> secrets,
                          const EncodedChunks* encoded) {
  if (chunks.empty()) return base::Ok();
  internal::Conn& conn = internal::StoreAccess::conn(tx);
  TRY(internal::EnsureFTSAlignedOn(tx.store(), conn));
  return internal::UpsertChunksTx(conn, chunks, secrets, encoded);
}

namespace {

constexpr size_t kEncodedChunkColumns = EncodedChunks::kColumnsPerChunk;

base::Status ValidateChunks(const std::vector<schema::Chunk>& chunks) {
  for (size_t i = 0; i < chunks.size(); ++i) {
    base::Status valid = schema::ValidateChunk(chunks[i]);
    if (!valid) return base::Fail(base::Wrapf(valid.error(), "validate chunk {}", i));
  }
  return base::Ok();
}

}  // namespace

EncodedChunks EncodeChunks(const std::vector<schema::Chunk>& chunks,
                           std::span<const std::vector<redact::Finding>> secrets) {
  EncodedChunks out;
  out.Valid = ValidateChunks(chunks);
  out.Columns.reserve(chunks.size() * kEncodedChunkColumns);
  for (const schema::Chunk& c : chunks) {
    out.Columns.push_back(internal::EncodeStringList(c.Symbols));
    out.Columns.push_back(internal::EncodeStringList(c.FilePaths));
    out.Columns.push_back(internal::EncodeStringList(c.Commands));
    out.Columns.push_back(internal::EncodeStringMap(c.Metadata));
  }
  if (secrets.size() == chunks.size()) {
    out.Secrets.reserve(secrets.size());
    for (const auto& findings : secrets) out.Secrets.push_back(redact::EncodeFindings(findings));
  }
  return out;
}

namespace {

// The chunks new to the archive are inserted many to a statement: the
// chunks' insert trigger has SQLite keep a statement journal, which copies
// each page a statement changes once, so one statement for many rows copies
// a page once instead of once a row. Groups of these sizes, largest first,
// so that few statement texts exist.
constexpr std::array<size_t, 7> kInsertGroups = {64, 32, 16, 8, 4, 2, 1};
constexpr size_t kChunkParams = 10;

const std::string& InsertSQL(size_t rows) {
  static const std::array<std::string, kInsertGroups.size()> kTexts = [] {
    std::array<std::string, kInsertGroups.size()> out;
    const std::string_view head =
        std::string_view(kChunkUpsert).substr(0, std::string_view(kChunkUpsert).find(" VALUES("));
    for (size_t g = 0; g < kInsertGroups.size(); ++g) {
      std::string sql(head);
      sql += " VALUES ";
      for (size_t r = 0; r < kInsertGroups[g]; ++r) {
        if (r > 0) sql += ", ";
        sql += "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
      }
      sql += " RETURNING id, rowid";
      out[g] = std::move(sql);
    }
    return out;
  }();
  for (size_t g = 0; g < kInsertGroups.size(); ++g) {
    if (kInsertGroups[g] == rows) return kTexts[g];
  }
  return kTexts.back();
}

// Inserts the chunks at `fresh` (ids the archive does not hold, each once)
// and sets their row ids.
base::Status InsertFresh(internal::Conn& conn, const std::vector<schema::Chunk>& chunks,
                         const std::vector<size_t>& fresh,
                         const std::function<const std::string*(size_t)>& columns,
                         std::vector<int64_t>& rowids) {
  std::unordered_map<std::string_view, size_t> index;
  index.reserve(fresh.size());
  for (size_t i : fresh) index.emplace(chunks[i].ID, i);
  size_t at = 0;
  for (size_t group : kInsertGroups) {
    while (fresh.size() - at >= group) {
      auto st = TRY(conn.Prepare(InsertSQL(group), "prepare chunk statement"));
      int param = 1;
      for (size_t k = at; k < at + group; ++k) {
        const schema::Chunk& c = chunks[fresh[k]];
        const std::string* cols = columns(fresh[k]);
        st->BindTextRef(param, c.ID)
            .BindTextRef(param + 1, c.SessionID)
            .BindTextRef(param + 2, c.Type)
            .BindTextRef(param + 3, c.Text)
            .BindInt64(param + 4, c.MsgStart)
            .BindInt64(param + 5, c.MsgEnd)
            .BindTextRef(param + 6, cols[0])
            .BindTextRef(param + 7, cols[1])
            .BindTextRef(param + 8, cols[2])
            .BindTextRef(param + 9, cols[3]);
        param += static_cast<int>(kChunkParams);
      }
      while (true) {
        auto row = st->Step();
        if (!row) return base::Fail(base::Wrap(row.error(), "upsert chunk"));
        if (!*row) break;
        auto it = index.find(st->ColumnText(0));
        if (it != index.end()) rowids[it->second] = st->ColumnInt64(1);
      }
      at += group;
    }
  }
  return base::Ok();
}

}  // namespace

base::Status internal::UpsertChunksTx(Conn& conn, const std::vector<schema::Chunk>& chunks,
                                      std::span<const std::vector<redact::Finding>> secrets,
                                      const EncodedChunks* encoded) {
  if (chunks.empty()) return base::Ok();
  if (encoded != nullptr && encoded->Columns.size() != chunks.size() * kEncodedChunkColumns) {
    encoded = nullptr;
  }
  // Checked where they were cut (or here), the chunks fail before any is
  // written.
  if (encoded != nullptr) {
    TRY(encoded->Valid);
  } else {
    TRY(ValidateChunks(chunks));
  }
  // Read before the chunks' own triggers leave the rows to be made again.
  const internal::SecretsBefore before = TRY(internal::SecretsBefore::Read(conn, chunks));
  auto exists = TRY(conn.Prepare(kChunkRowid, "prepare chunk statement"));
  auto upsert = TRY(conn.Prepare(kChunkUpsert, "prepare chunk statement"));
  auto fts_delete = TRY(conn.Prepare(kChunkFTSDelete, "prepare chunk statement"));
  auto fts_insert = TRY(conn.Prepare(kChunkFTSInsert, "prepare chunk statement"));

  // Each chunk's list and map columns, encoded ahead or here.
  std::vector<std::array<std::string, kEncodedChunkColumns>> text;
  if (encoded == nullptr) {
    text.resize(chunks.size());
    for (size_t i = 0; i < chunks.size(); ++i) {
      const schema::Chunk& c = chunks[i];
      text[i] = {internal::EncodeStringList(c.Symbols), internal::EncodeStringList(c.FilePaths),
                 internal::EncodeStringList(c.Commands), internal::EncodeStringMap(c.Metadata)};
    }
  }
  auto columns = [&](size_t i) -> const std::string* {
    return encoded != nullptr ? &encoded->Columns[i * kEncodedChunkColumns] : text[i].data();
  };

  // The chunks whose ids the archive does not hold (the first of each id)
  // are inserted together; the rest (stored ids, and an id given again)
  // are written one by one after them, in their order.
  std::vector<int64_t> rowids(chunks.size(), 0);
  std::vector<size_t> fresh;
  std::vector<bool> is_fresh(chunks.size(), false);
  {
    std::unordered_set<std::string_view> seen;
    seen.reserve(chunks.size());
    for (size_t i = 0; i < chunks.size(); ++i) {
      if (!seen.insert(chunks[i].ID).second) continue;
      exists->Reset();
      exists->BindTextRef(1, chunks[i].ID);
      auto found = exists->Step();
      if (!found) return base::Fail(base::Wrapf(found.error(), "check chunk {}", chunks[i].ID));
      if (!*found) {
        fresh.push_back(i);
        is_fresh[i] = true;
      }
      exists->Reset();
    }
  }
  TRY(InsertFresh(conn, chunks, fresh, columns, rowids));

  // The full-text rows are inserted after every chunk row is written, not
  // chunk by chunk: the full-text engine writes out its pending rows
  // whenever another write statement of the transaction ends, so
  // alternating the two left one tiny index segment per chunk to be merged
  // again and again. Grouped, they reach the index in large segments.
  //
  // Rows of this batch that the index does not hold: deleting from the index
  // takes out the terms of the row's text as stored now, so a row written
  // earlier in the batch, not yet indexed, must not be deleted again.
  std::unordered_set<int64_t> unindexed;
  for (size_t i : fresh) unindexed.insert(rowids[i]);
  for (size_t i = 0; i < chunks.size(); ++i) {
    if (is_fresh[i]) continue;
    const schema::Chunk& c = chunks[i];
    exists->Reset();
    exists->BindTextRef(1, c.ID);
    auto found = exists->Step();
    if (!found) return base::Fail(base::Wrapf(found.error(), "check chunk {}", c.ID));
    // A flag and a plain number rather than an optional: g++ -O2 cannot
    // follow the optional's flag across the writes below.
    const bool had_row = *found;
    const int64_t stored_rowid = had_row ? exists->ColumnInt64(0) : 0;
    exists->Reset();
    if (had_row && unindexed.insert(stored_rowid).second) {
      fts_delete->Reset();
      fts_delete->BindInt64(1, stored_rowid);
      TRY(internal::RunStep(fts_delete, "delete chunk fts row"));
    }
    const std::string* cols = columns(i);
    upsert->Reset();
    upsert->BindTextRef(1, c.ID)
        .BindTextRef(2, c.SessionID)
        .BindTextRef(3, c.Type)
        .BindTextRef(4, c.Text)
        .BindInt64(5, c.MsgStart)
        .BindInt64(6, c.MsgEnd)
        .BindTextRef(7, cols[0])
        .BindTextRef(8, cols[1])
        .BindTextRef(9, cols[2])
        .BindTextRef(10, cols[3]);
    base::Status written = upsert->Run();
    if (!written) return base::Fail(base::Wrap(written.error(), "upsert chunk"));
    rowids[i] = had_row ? stored_rowid : conn.db().LastInsertRowID();
    if (!had_row) unindexed.insert(rowids[i]);
    upsert->Reset();
  }
  // A chunk id repeated in the batch gets one full-text row, with the text
  // of its last occurrence (the one now stored).
  std::unordered_map<std::string_view, size_t> last;
  last.reserve(chunks.size());
  for (size_t i = 0; i < chunks.size(); ++i) last[chunks[i].ID] = i;
  for (size_t i = 0; i < chunks.size(); ++i) {
    if (last[chunks[i].ID] != i) continue;
    const schema::Chunk& c = chunks[i];
    fts_insert->Reset();
    fts_insert->BindInt64(1, rowids[i])
        .BindTextRef(2, c.ID)
        .BindTextRef(3, c.SessionID)
        .BindTextRef(4, c.Text);
    TRY(internal::RunStep(fts_insert, "insert chunk fts row"));
    fts_insert->Reset();
  }
  std::span<const std::string> encoded_secrets;
  if (encoded != nullptr) encoded_secrets = encoded->Secrets;
  TRY(internal::RecordChunkSecrets(conn, chunks, before, secrets, encoded_secrets));
  std::string_view forgotten;
  for (const schema::Chunk& c : chunks) {
    if (c.SessionID == forgotten) continue;  // a batch is mostly one session's
    TRY(internal::ForgetImportDigest(conn, c.SessionID));
    forgotten = c.SessionID;
  }
  return base::Ok();
}

base::Result<std::vector<schema::Chunk>> ListChunks(Reader read, const std::string& session_id,
                                                    int64_t limit) {
  if (limit <= 0) limit = 20;
  auto lease = TRY(internal::Use(read));
  auto st = TRY(lease->Prepare(kListChunks, "list chunks"));
  st->BindText(1, session_id).BindInt64(2, limit);
  std::vector<schema::Chunk> out;
  for (;;) {
    auto row = st->Step();
    if (!row) {
      return base::Fail(base::Wrap(row.error(), out.empty() ? "list chunks" : "iterate chunks"));
    }
    if (!*row) break;
    schema::Chunk c;
    internal::ReadColumns<ChunkColumns>(*st, kChunkAt, c);
    c.Type = TRY(schema::ParseChunkType(c.Type));
    out.push_back(std::move(c));
  }
  return out;
}

base::Result<ChunkPage> ListChunkPage(Reader read, const std::string& session_id, int64_t after,
                                      int64_t limit) {
  if (limit <= 0) limit = 20;
  auto lease = TRY(internal::Use(read));
  auto st = TRY(lease->Prepare(kListChunkPage, "list chunks"));
  st->BindText(1, session_id).BindInt64(2, after).BindInt64(3, limit);
  ChunkPage page;
  page.Next = after;
  for (;;) {
    auto row = st->Step();
    if (!row) {
      return base::Fail(
          base::Wrap(row.error(), page.Chunks.empty() ? "list chunks" : "iterate chunks"));
    }
    if (!*row) break;
    schema::Chunk c;
    internal::ReadColumns<ChunkColumns>(*st, kChunkAt, c);
    c.Type = TRY(schema::ParseChunkType(c.Type));
    page.Next = st->ColumnInt64(10);
    page.Chunks.push_back(std::move(c));
  }
  return page;
}

base::Result<sqlite::DiagnosticsStats> Store::DiagnosticsStats() {
  auto lease = TRY(pool_->Acquire());
  // Text length is counted in bytes: length() of text would count characters.
  auto st =
      TRY(lease->Prepare("SELECT (SELECT COUNT(*) FROM sessions), (SELECT COUNT(*) FROM messages), "
                         "(SELECT COUNT(*) FROM events), (SELECT COUNT(*) FROM chunks), "
                         "(SELECT COUNT(*) FROM redaction_findings), "
                         "(SELECT COALESCE(SUM(length(CAST(text AS BLOB))), 0) FROM chunks)",
                         "read diagnostics stats"));
  auto row = st->Step();
  if (!row) return base::Fail(base::Wrap(row.error(), "read diagnostics stats"));
  sqlite::DiagnosticsStats s;
  if (*row) {
    s.Sessions = st->ColumnInt64(0);
    s.Messages = st->ColumnInt64(1);
    s.Events = st->ColumnInt64(2);
    s.Chunks = st->ColumnInt64(3);
    s.RedactionFindings = st->ColumnInt64(4);
    s.IndexedChunkTextBytes = st->ColumnInt64(5);
  }
  return s;
}

}  // namespace strovia::sqlite
