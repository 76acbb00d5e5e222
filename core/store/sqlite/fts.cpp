// Keeping the full-text rows under the chunks' row ids, and the index's own
// tuning commands.
#include "core/store/sqlite/chunks.h"

#include <utility>
#include <variant>

#include "core/base/text.h"
#include "core/internal/crashhook/crashhook.h"
#include "core/store/sqlite/internal.h"
#include "core/store/sqlite/schema_sql.h"

namespace strovia::sqlite {

namespace {

constexpr char kAlignedKey[] = "fts_rowid_aligned_v1";

// The full-text table keeps no copy of the text: it reads each row from the
// chunks through this view, under the chunk's row id. The view keeps the
// columns' old names, so that readers of chunks_fts.chunk_id and older
// releases' writers go on working on an archive in this layout.
constexpr char kFTSSourceView[] =
    "CREATE VIEW IF NOT EXISTS chunks_fts_source AS "
    "SELECT rowid AS chunk_rowid, id AS chunk_id, session_id, text FROM chunks";
// Only the layout that stored the text a second time has this table.
constexpr char kOldLayoutTable[] = "chunks_fts_content";
constexpr size_t kFTSStatement = 9;  // "migration 10"

using Setting = std::pair<std::string, std::variant<int64_t, std::string>>;

// The index's own settings other than its format version, as stored.
base::Result<std::vector<Setting>> ReadFTSSettings(internal::Conn& conn) {
  auto st = TRY(
      conn.Prepare("SELECT k, v FROM chunks_fts_config WHERE k <> 'version'", "read fts settings"));
  std::vector<Setting> out;
  while (true) {
    auto row = st->Step();
    if (!row) return base::Fail(base::Wrap(row.error(), "read fts settings"));
    if (!*row) return out;
    Setting s{std::string(st->ColumnText(0)), std::string(st->ColumnText(1))};
    if (st->ColumnType(1) == sql::Type::kInteger) s.second = st->ColumnInt64(1);
    out.push_back(std::move(s));
  }
}

base::Status WriteFTSSettings(internal::Conn& conn, const std::vector<Setting>& settings) {
  if (settings.empty()) return base::Ok();
  auto st = TRY(
      conn.Prepare("INSERT INTO chunks_fts(chunks_fts, rank) VALUES(?, ?)", "write fts settings"));
  for (const Setting& s : settings) {
    st->Reset();
    st->BindText(1, s.first);
    if (const int64_t* n = std::get_if<int64_t>(&s.second)) {
      st->BindInt64(2, *n);
    } else {
      st->BindText(2, std::get<std::string>(s.second));
    }
    TRY(internal::RunStep(st, "write fts settings"));
    st->Reset();
  }
  return base::Ok();
}

// Fills the index from the chunks, dropping whatever it held, and records
// that its rows sit under the chunks' row ids.
base::Status RebuildFTS(internal::Conn& conn) {
  base::Status st = conn.db().Exec("INSERT INTO chunks_fts(chunks_fts) VALUES('rebuild')");
  if (!st) return base::Fail(base::Wrap(st.error(), "rebuild fts index"));
  st = conn.db().Exec(
      "INSERT INTO store_meta(k, v) VALUES('fts_rowid_aligned_v1', 'true') "
      "ON CONFLICT(k) DO UPDATE SET v = 'true'");
  if (!st) return base::Fail(base::Wrap(st.error(), "write fts alignment marker"));
  return base::Ok();
}

}  // namespace

base::Status internal::MigrateFTSLayout(Conn& conn) {
  base::Status st = conn.db().Exec(kFTSSourceView);
  if (!st) return base::Fail(base::Wrap(st.error(), "migrate fts layout"));
  if (!TRY(internal::HasTable(conn, kOldLayoutTable))) return base::Ok();
  // The old table goes and the new one is filled in one transaction: a
  // crash leaves the old layout whole, and the next open starts again.
  auto tx = TRY(internal::BeginWrite(conn, "fts layout"));
  if (!TRY(internal::HasTable(conn, kOldLayoutTable))) return base::Ok();  // another process did it
  const std::vector<Setting> settings = TRY(ReadFTSSettings(conn));
  st = conn.db().Exec("DROP TABLE chunks_fts");
  if (!st) return base::Fail(base::Wrap(st.error(), "drop old fts index"));
  st = conn.db().Exec(std::string(internal::kSchemaStatements[kFTSStatement]));
  if (!st) return base::Fail(base::Wrapf(st.error(), "migration {}", kFTSStatement + 1));
  TRY(WriteFTSSettings(conn, settings));
  TRY(RebuildFTS(conn));
  crashhook::Maybe("sqlite.fts_layout.before_commit");
  return tx.Commit();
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
  // Deleting rows one by one would take out the terms of the chunks' text
  // as it is now, not of what the index holds; a rebuild starts empty.
  auto tx = TRY(internal::BeginWrite(conn, "fts realign"));
  TRY(RebuildFTS(conn));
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
