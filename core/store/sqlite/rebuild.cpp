// Making the embeddings' tables anew when their pages are damaged: the
// vectors come again from the chunks, through the embedder.
#include "core/store/sqlite/chunks.h"
#include "core/store/sqlite/integrity.h"
#include "core/store/sqlite/internal.h"

namespace strovia::sqlite {

base::Result<bool> EmbeddingTablesDamaged(Store& store) {
  auto lease = TRY(internal::StoreAccess::pool(store).Acquire());
  for (const char* table : {"chunk_embeddings", "chunk_vector_blocks"}) {
    if (!TRY(internal::HasTable(*lease, table))) continue;
    auto st = lease->db().Prepare(std::string("PRAGMA quick_check(") + table + ")");
    if (!st) {
      if (IsCorruption(st.error())) return true;
      return base::Fail(base::Wrap(st.error(), "check embeddings"));
    }
    while (true) {
      auto row = st->Step();
      if (!row) {
        if (IsCorruption(row.error())) return true;
        return base::Fail(base::Wrap(row.error(), "check embeddings"));
      }
      if (!*row) break;
      if (st->ColumnText(0) != "ok") return true;
    }
  }
  return false;
}

base::Status ResetEmbeddings(Store& store) {
  {
    auto lease = TRY(internal::StoreAccess::pool(store).Acquire());
    auto tx = TRY(internal::BeginWrite(*lease, "reset embeddings"));
    // The search copy first: its triggers live on the embeddings.
    for (const char* table : {"chunk_vector_blocks", "chunk_embeddings"}) {
      base::Status st = lease->db().Exec(std::string("DROP TABLE IF EXISTS ") + table);
      if (!st) return base::Fail(base::Wrapf(st.error(), "drop {}", table));
    }
    TRY(tx.Commit());
  }
  // The tables, their indexes and triggers come back as a new archive has
  // them.
  return store.Migrate();
}

}  // namespace strovia::sqlite
