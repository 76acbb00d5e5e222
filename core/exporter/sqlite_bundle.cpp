// The "sqlite" format: one new database file, "strovia-export.db", with one
// plain table per record kind and a key/value copy of the manifest. No
// full-text tables, no indexes beyond the primary keys, no foreign keys, so
// any SQLite client can read it. Every value is a bound parameter.
#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <type_traits>

#include "core/base/files.h"
#include "core/base/json/record.h"
#include "core/base/path.h"
#include "core/base/sql/sql.h"
#include "core/exporter/fields.h"
#include "core/exporter/internal.h"
#include "core/store/cloudledger/sync_queue.h"

namespace strovia::exporter {

namespace {

constexpr std::array<const char*, 8> kSchema = {
    "CREATE TABLE manifest (key TEXT PRIMARY KEY, value TEXT NOT NULL)",
    "CREATE TABLE sessions ("
    "id TEXT PRIMARY KEY, source_type TEXT NOT NULL, source_session_id TEXT NOT NULL, "
    "account_hint TEXT NOT NULL DEFAULT '', machine_id TEXT NOT NULL DEFAULT '', "
    "project_path TEXT NOT NULL DEFAULT '', repo_remote TEXT NOT NULL DEFAULT '', "
    "branch TEXT NOT NULL DEFAULT '', title TEXT NOT NULL DEFAULT '', status TEXT NOT NULL, "
    "started_at TEXT NOT NULL, updated_at TEXT NOT NULL, "
    "message_count INTEGER NOT NULL DEFAULT 0, event_count INTEGER NOT NULL DEFAULT 0, "
    "content_hash TEXT NOT NULL DEFAULT '', metadata TEXT NOT NULL DEFAULT '{}')",
    "CREATE TABLE messages ("
    "id TEXT PRIMARY KEY, session_id TEXT NOT NULL, seq INTEGER NOT NULL, role TEXT NOT NULL, "
    "text TEXT NOT NULL DEFAULT '', created_at TEXT NOT NULL, "
    "metadata TEXT NOT NULL DEFAULT '{}')",
    "CREATE TABLE events ("
    "id TEXT PRIMARY KEY, session_id TEXT NOT NULL, message_id TEXT NOT NULL DEFAULT '', "
    "type TEXT NOT NULL, command TEXT NOT NULL DEFAULT '', file_path TEXT NOT NULL DEFAULT '', "
    "text TEXT NOT NULL DEFAULT '', risk TEXT NOT NULL DEFAULT '', at TEXT NOT NULL, "
    "metadata TEXT NOT NULL DEFAULT '{}')",
    "CREATE TABLE chunks ("
    "id TEXT PRIMARY KEY, session_id TEXT NOT NULL, type TEXT NOT NULL, "
    "text TEXT NOT NULL DEFAULT '', msg_start INTEGER NOT NULL DEFAULT 0, "
    "msg_end INTEGER NOT NULL DEFAULT 0, symbols TEXT NOT NULL DEFAULT '[]', "
    "file_paths TEXT NOT NULL DEFAULT '[]', commands TEXT NOT NULL DEFAULT '[]', "
    "metadata TEXT NOT NULL DEFAULT '{}')",
    "CREATE TABLE artifacts ("
    "id TEXT PRIMARY KEY, session_id TEXT NOT NULL, content_hash TEXT NOT NULL, "
    "local_path TEXT NOT NULL DEFAULT '', remote_key TEXT NOT NULL DEFAULT '', "
    "local_only INTEGER NOT NULL DEFAULT 1, bytes INTEGER NOT NULL DEFAULT 0, "
    "codec TEXT NOT NULL DEFAULT '', created_at TEXT NOT NULL, "
    "metadata TEXT NOT NULL DEFAULT '{}')",
    "CREATE TABLE redaction_findings ("
    "id TEXT PRIMARY KEY, session_id TEXT NOT NULL, chunk_id TEXT NOT NULL DEFAULT '', "
    "rule_id TEXT NOT NULL, severity TEXT NOT NULL, span_start INTEGER NOT NULL, "
    "span_end INTEGER NOT NULL, status TEXT NOT NULL, created_at TEXT NOT NULL, "
    "metadata TEXT NOT NULL DEFAULT '{}')",
    "CREATE TABLE sync_queue ("
    "id TEXT PRIMARY KEY, watermark TEXT NOT NULL, status TEXT NOT NULL, "
    "redaction_gate TEXT NOT NULL, session_count INTEGER NOT NULL DEFAULT 0, "
    "chunk_count INTEGER NOT NULL DEFAULT 0, finding_count INTEGER NOT NULL DEFAULT 0, "
    "created_at TEXT NOT NULL, metadata TEXT NOT NULL DEFAULT '{}')",
};

// One prepared INSERT, run once per record. `context` names the record kind
// in its errors ("insert sqlite <context>: ...").
class Inserter {
 public:
  static base::Result<Inserter> Prepare(sql::Connection& db, std::string_view sql,
                                        std::string_view context) {
    auto st = db.Prepare(sql);
    if (!st) return base::Fail(base::Wrapf(st.error(), "insert sqlite {}", context));
    return Inserter(std::move(*st), context);
  }

  sql::Statement& row() { return st_; }

  // Runs the bound row; a cancelled context ends the export before it.
  base::Status Run(const base::Context& ctx) {
    base::Status st = ctx.Err();
    if (st) st = st_.Run();
    st_.Reset();
    if (!st) return base::Fail(base::Wrapf(st.error(), "insert sqlite {}", context_));
    return base::Ok();
  }

  base::Error Fail(const base::Error& cause) const {
    return base::Wrapf(cause, "insert sqlite {}", context_);
  }

 private:
  Inserter(sql::Statement st, std::string_view context) : st_(std::move(st)), context_(context) {}
  sql::Statement st_;
  std::string context_;
};

// formatTime, with the failure reported as the row's insert failure.
base::Result<std::string> RowTime(const Inserter& ins, const base::Time& t) {
  auto text = formatTime(t);
  if (!text) return base::Fail(ins.Fail(text.error()));
  return std::move(*text);
}

base::Status insertManifest(const base::Context& ctx, sql::Connection& db,
                            const Manifest& manifest) {
  Inserter ins =
      TRY(Inserter::Prepare(db, "INSERT INTO manifest (key, value) VALUES (?, ?)", "manifest"));
  const std::pair<std::string_view, std::string> rows[] = {
      {"schema_version", manifest.SchemaVersion},
      {"mode", manifest.Mode},
      {"format", manifest.Format},
      {"generated_at", TRY(RowTime(ins, manifest.GeneratedAt))},
      {"sessions", std::to_string(manifest.Sessions)},
      {"messages", std::to_string(manifest.Messages)},
      {"events", std::to_string(manifest.Events)},
      {"chunks", std::to_string(manifest.Chunks)},
      {"artifacts", std::to_string(manifest.Artifacts)},
      {"redaction_findings", std::to_string(manifest.RedactionFindings)},
      {"sync_queue_entries", std::to_string(manifest.SyncQueueEntries)},
      {"raw_blobs_copied", manifest.RawBlobsCopied ? "true" : "false"},
  };
  for (const auto& [key, value] : rows) {
    ins.row().BindTextRef(1, key).BindTextRef(2, value);
    TRY(ins.Run(ctx));
  }
  return base::Ok();
}

constexpr char kSessionInsert[] =
    "INSERT INTO sessions (id, source_type, source_session_id, account_hint, machine_id, "
    "project_path, repo_remote, branch, title, status, started_at, updated_at, message_count, "
    "event_count, content_hash, metadata) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr char kMessageInsert[] =
    "INSERT INTO messages (id, session_id, seq, role, text, created_at, metadata) "
    "VALUES (?, ?, ?, ?, ?, ?, ?)";
constexpr char kEventInsert[] =
    "INSERT INTO events (id, session_id, message_id, type, command, file_path, text, risk, at, "
    "metadata) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr char kChunkInsert[] =
    "INSERT INTO chunks (id, session_id, type, text, msg_start, msg_end, symbols, file_paths, "
    "commands, metadata) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr char kArtifactInsert[] =
    "INSERT INTO artifacts (id, session_id, content_hash, local_path, remote_key, local_only, "
    "bytes, codec, created_at, metadata) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// The review rows are written as findings: their session title and source
// type are left out.
constexpr char kFindingInsert[] =
    "INSERT INTO redaction_findings (id, session_id, chunk_id, rule_id, severity, span_start, "
    "span_end, status, created_at, metadata) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr char kSyncQueueInsert[] =
    "INSERT INTO sync_queue (id, watermark, status, redaction_gate, session_count, chunk_count, "
    "finding_count, created_at, metadata) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";

// The statements' column lists are the only lists kept by hand; a field of
// a record that one of them leaves out stops the build here.
static_assert(schema::InsertNamesEveryColumn<ExportFields<schema::Session>>(kSessionInsert));
static_assert(schema::InsertNamesEveryColumn<ExportFields<schema::Message>>(kMessageInsert));
static_assert(schema::InsertNamesEveryColumn<ExportFields<schema::Event>>(kEventInsert));
static_assert(schema::InsertNamesEveryColumn<ExportFields<schema::Chunk>>(kChunkInsert));
static_assert(schema::InsertNamesEveryColumn<ExportFields<schema::Artifact>>(kArtifactInsert));
static_assert(
    schema::InsertNamesEveryColumn<ExportFields<schema::RedactionFinding>>(kFindingInsert));
static_assert(
    schema::InsertNamesEveryColumn<ExportFields<sqlite::SyncQueueEntry>>(kSyncQueueInsert));

// Times, lists and maps of one row, encoded; bound by reference, so they
// live until the row has run.
template <typename Table>
using RowText = std::array<std::string, schema::kColumnCount<Table>>;

// Binds each column of the record that the statement names to its
// parameter. `kind` names the record in an encoding failure ("encode sqlite
// chunk file paths: ...").
template <typename Table>
base::Status BindColumns(Inserter& ins, const schema::RecordOf<Table>& record,
                         const std::array<int, schema::kColumnCount<Table>>& params,
                         std::string_view kind, RowText<Table>& text) {
  static constexpr auto kNames = schema::ColumnNames<Table>();
  base::Status status = base::Ok();
  schema::ForEachColumn<Table>(record, [&](size_t column, std::string_view, const auto& value) {
    using M = std::remove_cvref_t<decltype(value)>;
    const int param = params[column];
    if (param == 0 || !status) return;
    if constexpr (std::is_same_v<M, std::string>) {
      ins.row().BindTextRef(param, value);
    } else if constexpr (std::is_same_v<M, bool>) {
      ins.row().BindInt64(param, value ? 1 : 0);
    } else if constexpr (std::is_same_v<M, int64_t>) {
      ins.row().BindInt64(param, value);
    } else if constexpr (std::is_same_v<M, base::Time>) {
      auto t = RowTime(ins, value);
      if (!t) {
        status = base::Fail(t.error());
        return;
      }
      text[column] = std::move(*t);
      ins.row().BindTextRef(param, text[column]);
    } else {
      static_assert(std::is_same_v<M, schema::StringMap> || std::is_same_v<M, schema::TextList>,
                    "no column encoding for this member type");
      auto encoded = json::Marshal(value);
      if (!encoded) {
        std::string words(kNames[column].view());
        std::replace(words.begin(), words.end(), '_', ' ');
        status = base::Fail(base::Wrapf(encoded.error(), "encode sqlite {} {}", kind, words));
        return;
      }
      text[column] = std::move(*encoded);
      ins.row().BindTextRef(param, text[column]);
    }
  });
  return status;
}

// One row per record, each column bound as the record's table says.
// `context` names the record in insert failures, `kind` in encoding ones.
template <const char* kInsert, typename T>
base::Status insertRows(const base::Context& ctx, sql::Connection& db, const std::vector<T>& rows,
                        std::string_view context, std::string_view kind) {
  using Table = ExportFields<T>;
  static constexpr auto kParams = schema::InsertParams<Table>(kInsert);
  Inserter ins = TRY(Inserter::Prepare(db, kInsert, context));
  RowText<Table> text;
  for (const T& row : rows) {
    TRY(BindColumns<Table>(ins, row, kParams, kind, text));
    TRY(ins.Run(ctx));
  }
  return base::Ok();
}

base::Status createSQLiteBundleSchema(const base::Context& ctx, sql::Connection& db) {
  for (size_t i = 0; i < kSchema.size(); ++i) {
    base::Status st = ctx.Err();
    if (st) st = db.Exec(kSchema[i]);
    if (!st) return base::Fail(base::Wrapf(st.error(), "create sqlite export schema {}", i + 1));
  }
  return base::Ok();
}

base::Status InsertAll(const base::Context& ctx, sql::Connection& db, const ExportData& data,
                       const Manifest& manifest) {
  TRY(insertManifest(ctx, db, manifest));
  TRY(insertRows<kSessionInsert>(ctx, db, data.Sessions, "session", "session"));
  TRY(insertRows<kMessageInsert>(ctx, db, data.Messages, "message", "message"));
  TRY(insertRows<kEventInsert>(ctx, db, data.Events, "event", "event"));
  TRY(insertRows<kChunkInsert>(ctx, db, data.Chunks, "chunk", "chunk"));
  TRY(insertRows<kArtifactInsert>(ctx, db, data.Artifacts, "artifact", "artifact"));
  TRY(insertRows<kFindingInsert>(ctx, db, data.RedactionFindings, "redaction finding",
                                 "redaction"));
  TRY(insertRows<kSyncQueueInsert>(ctx, db, data.SyncQueueEntries, "sync queue entry",
                                   "sync queue"));
  return base::Ok();
}

}  // namespace

base::Result<std::string> formatTime(const base::Time& t) {
  return base::FormatRFC3339Nano(t.UTC());
}

base::Status writeSQLiteBundle(const base::Context& ctx, const std::string& dir,
                               const ExportData& data, const Manifest& manifest) {
  const std::string path = base::filepath::Join(dir, kSQLiteFileName);
  if (auto st = base::Remove(path); !st && !base::Is(st.error(), base::ErrNotExist)) {
    return base::Fail(base::Wrap(st.error(), "remove existing sqlite export"));
  }
  // Created empty and private first, as every other export file is; SQLite
  // would create it with the umask's mode, and its journal follows the
  // file's mode.
  base::UniqueFd created(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, base::kPrivateFileMode));
  if (!created.valid()) {
    return base::Fail(base::Wrap(base::ErrnoError("open", path, errno), "open sqlite export"));
  }
  created.Reset();
  auto opened = sql::Connection::Open(path);
  if (!opened) return base::Fail(base::Wrap(opened.error(), "open sqlite export"));
  sql::Connection db = std::move(*opened);  // closed on every way out

  TRY(createSQLiteBundleSchema(ctx, db));
  auto tx = sql::Transaction::Begin(db, sql::Transaction::Mode::kRead);
  if (!tx) return base::Fail(base::Wrap(tx.error(), "begin sqlite export tx"));
  // Any failure below leaves the transaction to roll back as `tx` goes, so a
  // failed run leaves the tables without rows.
  TRY(InsertAll(ctx, db, data, manifest));
  if (auto st = tx->Commit(); !st) {
    return base::Fail(base::Wrap(st.error(), "commit sqlite export tx"));
  }
  return base::Ok();
}

}  // namespace strovia::exporter
