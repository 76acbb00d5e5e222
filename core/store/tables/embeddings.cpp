// Chunk embeddings: one vector per chunk and embedding version.
#include "core/store/tables/embeddings.h"

#include "core/base/text.h"
#include "core/store/sqlite/committer.h"
#include "core/store/tables/internal.h"
#include "core/store/tables/vector_blocks.h"

namespace strovia::sqlite {

namespace {

// Stores and loads rows of chunk_embeddings, keyed by chunk id and version. A write checks each
// record, encodes its vector to a blob and steps one prepared upsert per record, then refreshes
// the vector blocks on the same connection; the Store overload runs that same path through
// CommitWrite. A read decodes the blob and compares its length with the stored dimensions again,
// so both directions keep the rule that a vector has exactly Dimensions floats.
base::Status ValidateEmbedding(const ChunkEmbedding& e) {
  if (base::TrimSpace(e.ChunkID).empty()) return base::Fail(base::NewError("chunk id is required"));
  if (base::TrimSpace(e.SessionID).empty()) {
    return base::Fail(base::NewError("session id is required"));
  }
  if (base::TrimSpace(e.Version).empty()) {
    return base::Fail(base::NewError("embedding version is required"));
  }
  // Zero is refused here because the length check below would let it through: an empty vector with
  // Dimensions 0 agrees with itself.
  if (e.Dimensions <= 0) return base::Fail(base::NewError("embedding dimensions must be positive"));
  if (static_cast<int64_t>(e.Vector.size()) != e.Dimensions) {
    return base::Fail(base::Errorf("vector length {} does not match dimensions {}", e.Vector.size(),
                                   e.Dimensions));
  }
  return base::Ok();
}

}  // namespace

base::Status UpsertChunkEmbeddings(Tx& tx, const std::vector<ChunkEmbedding>& embeddings) {
  internal::Conn& conn = internal::StoreAccess::conn(tx);
  auto st = TRY(conn.Prepare(
      "INSERT INTO chunk_embeddings(chunk_id, session_id, version, dimensions, vector, created_at) "
      "VALUES(?, ?, ?, ?, ?, ?) ON CONFLICT(chunk_id, version) DO UPDATE SET "
      "session_id = excluded.session_id, dimensions = excluded.dimensions, "
      "vector = excluded.vector, created_at = excluded.created_at",
      "upsert chunk embedding"));
  for (size_t i = 0; i < embeddings.size(); ++i) {
    const ChunkEmbedding& e = embeddings[i];
    base::Status valid = ValidateEmbedding(e);
    if (!valid) return base::Fail(base::Wrapf(valid.error(), "validate chunk embedding {}", i));
    auto blob = internal::EncodeFloat32Vector(e.Vector);
    if (!blob) return base::Fail(base::Wrapf(blob.error(), "encode chunk embedding {}", i));
    // An unset time takes the store's clock, read per record, so two unset records of one batch
    // may get different times.
    base::Time created =
        e.CreatedAt.IsZero() ? internal::StoreAccess::clock(tx.store()).Now() : e.CreatedAt;
    // A named string, like blob above: both are bound by reference and have to live until RunStep
    // has stepped the row.
    std::string created_text = internal::EncodeTime(created);
    st->Reset();
    st->BindTextRef(1, e.ChunkID)
        .BindTextRef(2, e.SessionID)
        .BindTextRef(3, e.Version)
        .BindInt64(4, e.Dimensions)
        .BindBlobRef(5, sql::Blob{*blob})
        .BindTextRef(6, created_text);
    TRY(internal::RunStep(st, "upsert chunk embedding"));
    st->Reset();
  }
  // After the loop, so one call refreshes the blocks once, with its new vectors already in the
  // table.
  return internal::RefreshVectorBlocks(conn, internal::kVectorBlocksPerWrite);
}

base::Status UpsertChunkEmbeddings(Store& store, const std::vector<ChunkEmbedding>& embeddings) {
  return CommitWrite(store, "chunk embedding",
                     [&](Tx& tx) { return UpsertChunkEmbeddings(tx, embeddings); });
}

base::Result<ChunkEmbedding> GetChunkEmbedding(Reader read, const std::string& chunk_id,
                                               const std::string& version) {
  auto wrap = [](const base::Error& e) { return base::Fail(base::Wrap(e, "get chunk embedding")); };
  auto lease = TRY(internal::Use(read));
  auto st = lease->Prepare(
      "SELECT chunk_id, session_id, version, dimensions, vector, created_at "
      "FROM chunk_embeddings WHERE chunk_id = ? AND version = ?");
  if (!st) return wrap(st.error());
  (*st)->BindText(1, chunk_id).BindText(2, version);
  auto row = (*st)->Step();
  if (!row) return wrap(row.error());
  // A step that succeeds without a row means no such embedding; this error skips wrap, which is
  // for statement and decoding failures.
  if (!*row) {
    return base::Fail(internal::NotFound(
        fmt::format("chunk embedding {} {}", base::Quote(chunk_id), base::Quote(version))));
  }
  ChunkEmbedding e;
  e.ChunkID = (*st)->ColumnText(0);
  e.SessionID = (*st)->ColumnText(1);
  e.Version = (*st)->ColumnText(2);
  e.Dimensions = (*st)->ColumnInt64(3);
  auto vec = internal::DecodeFloat32Vector((*st)->ColumnBlob(4));
  if (!vec) return wrap(vec.error());
  // A blob that decodes to 383 floats beside dimensions 384 is an error, so a caller may rely on
  // Vector.size() matching Dimensions.
  if (static_cast<int64_t>(vec->size()) != e.Dimensions) {
    return wrap(base::Errorf("stored vector length {} does not match dimensions {}", vec->size(),
                             e.Dimensions));
  }
  e.Vector = std::move(*vec);
  e.CreatedAt = internal::DecodeTime((*st)->ColumnText(5));
  return e;
}

}  // namespace strovia::sqlite
