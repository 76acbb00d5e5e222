// Keeping the full-text rows under the chunks' row ids, and the index's own
// tuning commands.
#include "core/store/sqlite/chunks.h"

#include "core/base/text.h"
#include "core/store/sqlite/internal.h"

namespace strovia::sqlite {

namespace {
constexpr char kAlignedKey[] = "fts_rowid_aligned_v1";
}

base::Status EnsureFTSAligned(Store& store) {
  if (internal::StoreAccess::fts_aligned(store).load()) return base::Ok();
  auto lease = TRY(internal::StoreAccess::pool(store).Acquire());
  return internal::EnsureFTSAlignedOn(store, *lease);
}

base::Status internal::EnsureFTSAlignedOn(Store& store, Conn& conn) {
  if (internal::StoreAccess::fts_aligned(store).load()) return base::Ok();
  {
    auto st = conn.Prepare("SELECT v FROM store_meta WHERE k = ?");
    if (!st) return base::Fail(base::Wrap(st.error(), "read fts alignment marker"));
    (*st)->BindText(1, kAlignedKey);
    auto row = (*st)->Step();
    if (!row) return base::Fail(base::Wrap(row.error(), "read fts alignment marker"));
    if (*row && (*st)->ColumnText(0) == "true") {
      internal::StoreAccess::fts_aligned(store).store(true);
      return base::Ok();
    }
  }
  // Two threads may both get here; the write lock serialises them and the
  // second rebuild gives the same result.
  auto tx = TRY(internal::BeginWrite(conn, "fts realign"));
  base::Status st = conn.db().Exec("DELETE FROM chunks_fts");
  if (!st) return base::Fail(base::Wrap(st.error(), "clear fts index"));
  st = conn.db().Exec(
      "INSERT INTO chunks_fts(rowid, chunk_id, session_id, text) "
      "SELECT rowid, id, session_id, text FROM chunks");
  if (!st) return base::Fail(base::Wrap(st.error(), "rebuild fts index"));
  st = conn.db().Exec(
      "INSERT INTO store_meta(k, v) VALUES('fts_rowid_aligned_v1', 'true') "
      "ON CONFLICT(k) DO UPDATE SET v = 'true'");
  if (!st) return base::Fail(base::Wrap(st.error(), "write fts alignment marker"));
  TRY(tx.Commit());
  internal::StoreAccess::fts_aligned(store).store(true);
  return base::Ok();
}

base::Result<int64_t> FTSAutomerge(Store& store) {
  auto lease = TRY(internal::StoreAccess::pool(store).Acquire());
  auto st = lease->Prepare("SELECT v FROM chunks_fts_config WHERE k = 'automerge'");
  if (!st) return base::Fail(base::Wrap(st.error(), "read fts automerge"));
  auto row = (*st)->Step();
  if (!row) return base::Fail(base::Wrap(row.error(), "read fts automerge"));
  if (!*row) return base::Fail(internal::NotFound("fts setting \"automerge\""));
  std::string text((*st)->ColumnText(0));
  auto value = base::ParseInt(text);
  if (!value) {
    // Digits only, with an optional sign: anything else is the stored
    // setting's fault, reported with the text as stored.
    bool digits = !text.empty();
    size_t start = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
    if (start == text.size()) digits = false;
    for (size_t i = start; i < text.size(); ++i)
      digits = digits && text[i] >= '0' && text[i] <= '9';
    base::Error cause = base::Errorf("strconv.ParseInt: parsing {}: {}", base::Quote(text),
                                     digits ? "value out of range" : "invalid syntax");
    return base::Fail(base::Wrapf(cause, "parse fts automerge {}", base::Quote(text)));
  }
  return *value;
}

base::Status SetFTSAutomerge(Store& store, int64_t value) {
  auto lease = TRY(internal::StoreAccess::pool(store).Acquire());
  auto st = TRY(lease->Prepare("INSERT INTO chunks_fts(chunks_fts, rank) VALUES('automerge', ?)",
                               "set fts automerge"));
  st->BindInt64(1, value);
  return internal::RunStep(st, "set fts automerge");
}

base::Status OptimizeFTS(Store& store) {
  auto lease = TRY(internal::StoreAccess::pool(store).Acquire());
  base::Status st = lease->db().Exec("INSERT INTO chunks_fts(chunks_fts) VALUES('optimize')");
  if (!st) return base::Fail(base::Wrap(st.error(), "optimize fts index"));
  return base::Ok();
}

}  // namespace strovia::sqlite
