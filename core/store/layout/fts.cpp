// Keeping the full-text rows under the chunks' row ids, and the index's own
// tuning commands.
#include "core/store/layout/fts.h"

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/text.h"
#include "core/internal/crashhook/crashhook.h"
#include "core/store/layout/integrity.h"
#include "core/store/layout/internal.h"
#include "core/store/layout/schema_sql.h"
#include "core/store/sqlite/committer.h"
#include "core/store/sqlite/lock_wait.h"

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

// `table` is the index being written ("chunks_fts", or the new one a layout
// move builds), never outside input: it names the table in the statement.
base::Status WriteFTSSettings(internal::Conn& conn, std::string_view table,
                              const std::vector<Setting>& settings) {
  if (settings.empty()) return base::Ok();
  const std::string sql = fmt::format("INSERT INTO {0}({0}, rank) VALUES(?, ?)", table);
  auto st = TRY(conn.Prepare(sql, "write fts settings"));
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

// FTS5 cuts its index into leaves of about 4 KB, a size made for SQLite's
// 4 KiB pages. In the archive's larger pages each leaf is still a row of its
// own, so a term's doclist takes several times the rows, index entries and
// merge steps it needs: writing the index was half of an import's writer.
// Leaves sized to the page (in FTS5's own ratio) are read by every release
// as before, since a reader takes each leaf whole whatever its size; only
// segments written from then on are cut the new way. Set once, where the
// archive has no size of its own yet, and never at the cost of an open: a
// full disk or a busy archive leaves it to a later build's migration.
void SizeFTSLeavesToPages(internal::Conn& conn) {
  const int64_t page = conn.db().PageSize();
  if (page <= 4096) return;  // FTS5's own size fits
  auto st = conn.db().Prepare("SELECT 1 FROM chunks_fts_config WHERE k = 'pgsz'");
  if (!st) return;
  if (auto row = st->Step(); !row || *row) return;
  st->Reset();
  LockWaitLimit no_wait(std::chrono::milliseconds(0));
  (void)conn.db().Exec(fmt::format("INSERT INTO chunks_fts(chunks_fts, rank) VALUES('pgsz', {})",
                                   page * 4050 / 4096));
}

}  // namespace

std::string_view internal::FTSSourceViewStatement() { return kFTSSourceView; }

base::Result<bool> internal::FTSLayoutIsOld(Conn& conn) {
  return internal::HasTable(conn, kOldLayoutTable);
}

base::Status internal::MigrateFTSLayout(Conn& conn) {
  // Opening only makes the view: the move from the older layout writes the
  // whole index again, which no command that opens the archive to read may
  // do, and which a writer does in steps (MoveFTSLayoutStep). Until it is
  // done the older layout serves readers and writers as it always has.
  // An archive in the older layout gets the view with the move: creating it
  // here would be a write on every open, which a full disk refuses.
  if (TRY(internal::HasTable(conn, kOldLayoutTable))) return base::Ok();
  base::Status st = conn.db().Exec(kFTSSourceView);
  if (!st) return base::Fail(base::Wrap(st.error(), "migrate fts layout"));
  SizeFTSLeavesToPages(conn);
  return base::Ok();
}

namespace {

// The new index is filled beside the old one under this name; the chunks'
// row ids up to the stored mark are in it, and triggers keep those rows in
// it while the chunks change, so that the last step needs only to put it in
// the old one's place.
constexpr char kNextTable[] = "chunks_fts_next";
constexpr char kMoveMark[] = "fts_layout_move_rowid";
constexpr char kMarkValue[] =
    "(SELECT CAST(v AS INTEGER) FROM store_meta WHERE k = 'fts_layout_move_rowid')";

std::string NextTableStatement() {
  std::string sql(internal::kSchemaStatements[kFTSStatement]);
  const std::string from = "chunks_fts USING";
  sql.replace(sql.find(from), from.size(), std::string(kNextTable) + " USING");
  return sql;
}

std::vector<std::string> MoveTriggers() {
  const std::string mark = kMarkValue;
  return {
      "CREATE TRIGGER IF NOT EXISTS chunks_fts_next_on_insert AFTER INSERT ON chunks "
      "WHEN NEW.rowid <= " +
          mark +
          " BEGIN INSERT INTO chunks_fts_next(rowid, chunk_id, session_id, text) "
          "VALUES(NEW.rowid, NEW.id, NEW.session_id, NEW.text); END",
      "CREATE TRIGGER IF NOT EXISTS chunks_fts_next_on_delete AFTER DELETE ON chunks "
      "WHEN OLD.rowid <= " +
          mark +
          " BEGIN INSERT INTO chunks_fts_next(chunks_fts_next, rowid, chunk_id, session_id, text) "
          "VALUES('delete', OLD.rowid, OLD.id, OLD.session_id, OLD.text); END",
      "CREATE TRIGGER IF NOT EXISTS chunks_fts_next_on_update AFTER UPDATE ON chunks "
      "WHEN OLD.rowid <= " +
          mark +
          " BEGIN INSERT INTO chunks_fts_next(chunks_fts_next, rowid, chunk_id, session_id, text) "
          "VALUES('delete', OLD.rowid, OLD.id, OLD.session_id, OLD.text); "
          "INSERT INTO chunks_fts_next(rowid, chunk_id, session_id, text) "
          "VALUES(NEW.rowid, NEW.id, NEW.session_id, NEW.text); END",
  };
}

constexpr const char* kMoveTriggerNames[] = {
    "chunks_fts_next_on_insert", "chunks_fts_next_on_delete", "chunks_fts_next_on_update"};

// The first step: the empty new index with the old one's settings, the
// mark at 0 and the triggers.
base::Status BeginMove(internal::Conn& conn) {
  const std::vector<Setting> settings = TRY(ReadFTSSettings(conn));
  base::Status st = conn.db().Exec(kFTSSourceView);
  if (!st) return base::Fail(base::Wrap(st.error(), "create fts source view"));
  st = conn.db().Exec(NextTableStatement());
  if (!st) return base::Fail(base::Wrap(st.error(), "create new fts index"));
  TRY(WriteFTSSettings(conn, "chunks_fts_next", settings));
  st = conn.db().Exec(
      "INSERT INTO store_meta(k, v) VALUES('fts_layout_move_rowid', '0') "
      "ON CONFLICT(k) DO UPDATE SET v = '0'");
  if (!st) return base::Fail(base::Wrap(st.error(), "write fts move mark"));
  for (const std::string& trigger : MoveTriggers()) {
    st = conn.db().Exec(trigger);
    if (!st) return base::Fail(base::Wrap(st.error(), "create fts move trigger"));
  }
  return base::Ok();
}

// The last step: the new index takes the old one's name.
base::Status FinishMove(internal::Conn& conn) {
  for (const char* trigger : kMoveTriggerNames) {
    base::Status st = conn.db().Exec(fmt::format("DROP TRIGGER IF EXISTS {}", trigger));
    if (!st) return base::Fail(base::Wrap(st.error(), "drop fts move trigger"));
  }
  base::Status st = conn.db().Exec("DROP TABLE chunks_fts");
  if (!st) return base::Fail(base::Wrap(st.error(), "drop old fts index"));
  st = conn.db().Exec("ALTER TABLE chunks_fts_next RENAME TO chunks_fts");
  if (!st) return base::Fail(base::Wrap(st.error(), "rename new fts index"));
  st = conn.db().Exec("DELETE FROM store_meta WHERE k = 'fts_layout_move_rowid'");
  if (!st) return base::Fail(base::Wrap(st.error(), "clear fts move mark"));
  st = conn.db().Exec(
      "INSERT INTO store_meta(k, v) VALUES('fts_rowid_aligned_v1', 'true') "
      "ON CONFLICT(k) DO UPDATE SET v = 'true'");
  if (!st) return base::Fail(base::Wrap(st.error(), "write fts alignment marker"));
  return base::Ok();
}

}  // namespace

base::Result<bool> FTSLayoutIsOld(Store& store) {
  auto lease = TRY(internal::StoreAccess::pool(store).Acquire());
  return internal::HasTable(*lease, kOldLayoutTable);
}

base::Result<bool> MoveFTSLayoutStep(Store& store, base::Duration budget) {
  {
    auto lease = TRY(internal::StoreAccess::pool(store).Acquire());
    if (!TRY(internal::HasTable(*lease, kOldLayoutTable))) return true;
  }
  bool done = false;
  TRY(CommitWrite(store, "fts layout", [&](Tx& tx) -> base::Status {
    internal::Conn& conn = internal::StoreAccess::conn(tx);
    if (!TRY(internal::HasTable(conn, kOldLayoutTable))) {  // another process did it
      done = true;
      return base::Ok();
    }
    if (!TRY(internal::HasTable(conn, kNextTable))) return BeginMove(conn);
    int64_t mark = 0;
    {
      auto st = TRY(conn.Prepare("SELECT CAST(v AS INTEGER) FROM store_meta WHERE k = ?",
                                 "read fts move mark"));
      st->BindText(1, kMoveMark);
      auto row = st->Step();
      if (!row) return base::Fail(base::Wrap(row.error(), "read fts move mark"));
      if (*row) mark = st->ColumnInt64(0);
      st->Reset();
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(budget);
    auto read = TRY(conn.Prepare(
        "SELECT rowid, id, session_id, text FROM chunks WHERE rowid > ? ORDER BY rowid LIMIT 64",
        "read chunks for fts move"));
    auto put = TRY(conn.Prepare(
        "INSERT INTO chunks_fts_next(rowid, chunk_id, session_id, text) VALUES(?, ?, ?, ?)",
        "fill new fts index"));
    int64_t moved = 0;
    do {
      int64_t in_batch = 0;
      read->Reset();
      read->BindInt64(1, mark);
      while (true) {
        auto row = read->Step();
        if (!row) return base::Fail(base::Wrap(row.error(), "read chunks for fts move"));
        if (!*row) break;
        put->Reset();
        put->BindInt64(1, read->ColumnInt64(0))
            .BindTextRef(2, read->ColumnText(1))
            .BindTextRef(3, read->ColumnText(2))
            .BindTextRef(4, read->ColumnText(3));
        TRY(internal::RunStep(put, "fill new fts index"));
        put->Reset();
        mark = read->ColumnInt64(0);
        ++in_batch;
      }
      read->Reset();
      moved += in_batch;
      if (in_batch == 0) break;
    } while (std::chrono::steady_clock::now() < deadline);
    if (moved == 0) {
      TRY(FinishMove(conn));
      crashhook::Maybe("sqlite.fts_layout.before_commit");
      done = true;
      return base::Ok();
    }
    {
      auto st = TRY(conn.Prepare("UPDATE store_meta SET v = ? WHERE k = ?", "write fts move mark"));
      st->BindText(1, std::to_string(mark)).BindText(2, kMoveMark);
      TRY(internal::RunStep(st, "write fts move mark"));
      st->Reset();
    }
    crashhook::Maybe("sqlite.fts_layout.between_steps");
    return base::Ok();
  }));
  return done;
}

base::Status RebuildFullTextIndex(Store& store) {
  while (!TRY(MoveFTSLayoutStep(store, 250 * base::kMillisecond))) {
  }
  base::Status rebuilt = CommitWrite(store, "fts rebuild", [&](Tx& tx) -> base::Status {
    return RebuildFTS(internal::StoreAccess::conn(tx));
  });
  if (rebuilt || !IsCorruption(rebuilt.error())) return rebuilt;
  // Clearing the index walks its pages, which may be the damaged ones:
  // dropping it leaves them to the free list, and a new one is made.
  return CommitWrite(store, "fts rebuild", [&](Tx& tx) -> base::Status {
    internal::Conn& conn = internal::StoreAccess::conn(tx);
    auto settings = ReadFTSSettings(conn);
    base::Status st = conn.db().Exec("DROP TABLE chunks_fts");
    if (!st) return base::Fail(base::Wrap(st.error(), "drop damaged fts index"));
    st = conn.db().Exec(std::string(internal::kSchemaStatements[kFTSStatement]));
    if (!st) return base::Fail(base::Wrapf(st.error(), "migration {}", kFTSStatement + 1));
    if (settings) TRY(WriteFTSSettings(conn, "chunks_fts", *settings));
    return RebuildFTS(conn);
  });
}

namespace {

// Whether the alignment marker says the index was rebuilt from the chunks.
base::Result<bool> MarkedAligned(internal::Conn& conn) {
  auto st = conn.Prepare("SELECT v FROM store_meta WHERE k = ?");
  if (!st) return base::Fail(base::Wrap(st.error(), "read fts alignment marker"));
  (*st)->BindText(1, kAlignedKey);
  auto row = (*st)->Step();
  if (!row) return base::Fail(base::Wrap(row.error(), "read fts alignment marker"));
  return *row && (*st)->ColumnText(0) == "true";
}

}  // namespace

base::Status EnsureFTSAligned(Store& store) {
  if (internal::StoreAccess::fts_aligned(store).load()) return base::Ok();
  {
    auto lease = TRY(internal::StoreAccess::pool(store).Acquire());
    if (TRY(MarkedAligned(*lease))) {
      internal::StoreAccess::fts_aligned(store).store(true);
      return base::Ok();
    }
  }
  TRY(CommitWrite(store, "fts realign", [&](Tx& tx) -> base::Status {
    return internal::EnsureFTSAlignedOn(store, internal::StoreAccess::conn(tx));
  }));
  internal::StoreAccess::fts_aligned(store).store(true);
  return base::Ok();
}

base::Status internal::EnsureFTSAlignedOn(Store& store, Conn& conn) {
  if (internal::StoreAccess::fts_aligned(store).load()) return base::Ok();
  if (TRY(MarkedAligned(conn))) {
    internal::StoreAccess::fts_aligned(store).store(true);
    return base::Ok();
  }
  // Two writers may both get here; the write lock serialises them and the
  // second rebuild gives the same result. Deleting rows one by one would
  // take out the terms of the chunks' text as it is now, not of what the
  // index holds; a rebuild starts empty. Inside the caller's transaction,
  // which may yet roll back: the marker the rebuild writes tells a later
  // call once it is committed.
  return RebuildFTS(conn);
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
