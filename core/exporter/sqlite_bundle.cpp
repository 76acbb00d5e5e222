// The "sqlite" format: one new database file, "strovia-export.db", with one
// plain table per record kind and a key/value copy of the manifest. No
// full-text tables, no indexes beyond the primary keys, no foreign keys, so
// any SQLite client can read it. Every value is a bound parameter.
#include <fcntl.h>

#include <array>
#include <cerrno>
#include <string>

#include "core/base/files.h"
#include "core/base/json/record.h"
#include "core/base/path.h"
#include "core/base/sql/sql.h"
#include "core/exporter/internal.h"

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
  Inserter(sql::Statement st, std::string_view context)
      : st_(std::move(st)), context_(context) {}
  sql::Statement st_;
  std::string context_;
};

template <typename T>
base::Result<std::string> Encoded(const T& value, std::string_view what) {
  auto text = json::Marshal(value);
  if (!text) return base::Fail(base::Wrapf(text.error(), "encode sqlite {}", what));
  return std::move(*text);
}

// formatTime, with the failure reported as the row's insert failure.
base::Result<std::string> RowTime(const Inserter& ins, const base::Time& t) {
  auto text = formatTime(t);
  if (!text) return base::Fail(ins.Fail(text.error()));
  return std::move(*text);
}

base::Status insertManifest(const base::Context& ctx, sql::Connection& db,
                            const Manifest& manifest) {
  Inserter ins = TRY(Inserter::Prepare(
      db, "INSERT INTO manifest (key, value) VALUES (?, ?)", "manifest"));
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

base::Status insertSessions(const base::Context& ctx, sql::Connection& db,
                            const std::vector<schema::Session>& sessions) {
  Inserter ins = TRY(Inserter::Prepare(
      db,
      "INSERT INTO sessions (id, source_type, source_session_id, account_hint, machine_id, "
      "project_path, repo_remote, branch, title, status, started_at, updated_at, message_count, "
      "event_count, content_hash, metadata) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      "session"));
  for (const schema::Session& s : sessions) {
    const std::string metadata = TRY(Encoded(s.Metadata, "session metadata"));
    const std::string started = TRY(RowTime(ins, s.StartedAt));
    const std::string updated = TRY(RowTime(ins, s.UpdatedAt));
    ins.row()
        .BindTextRef(1, s.ID)
        .BindTextRef(2, s.SourceType)
        .BindTextRef(3, s.SourceSessionID)
        .BindTextRef(4, s.AccountHint)
        .BindTextRef(5, s.MachineID)
        .BindTextRef(6, s.ProjectPath)
        .BindTextRef(7, s.RepoRemote)
        .BindTextRef(8, s.Branch)
        .BindTextRef(9, s.Title)
        .BindTextRef(10, s.Status)
        .BindTextRef(11, started)
        .BindTextRef(12, updated)
        .BindInt64(13, s.MessageCount)
        .BindInt64(14, s.EventCount)
        .BindTextRef(15, s.ContentHash)
        .BindTextRef(16, metadata);
    TRY(ins.Run(ctx));
  }
  return base::Ok();
}

base::Status insertMessages(const base::Context& ctx, sql::Connection& db,
                            const std::vector<schema::Message>& messages) {
  Inserter ins = TRY(Inserter::Prepare(
      db,
      "INSERT INTO messages (id, session_id, seq, role, text, created_at, metadata) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)",
      "message"));
  for (const schema::Message& m : messages) {
    const std::string metadata = TRY(Encoded(m.Metadata, "message metadata"));
    const std::string created = TRY(RowTime(ins, m.CreatedAt));
    ins.row()
        .BindTextRef(1, m.ID)
        .BindTextRef(2, m.SessionID)
        .BindInt64(3, m.Seq)
        .BindTextRef(4, m.Role)
        .BindTextRef(5, m.Text)
        .BindTextRef(6, created)
        .BindTextRef(7, metadata);
    TRY(ins.Run(ctx));
  }
  return base::Ok();
}

base::Status insertEvents(const base::Context& ctx, sql::Connection& db,
                          const std::vector<schema::Event>& events) {
  Inserter ins = TRY(Inserter::Prepare(
      db,
      "INSERT INTO events (id, session_id, message_id, type, command, file_path, text, risk, at, "
      "metadata) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      "event"));
  for (const schema::Event& e : events) {
    const std::string metadata = TRY(Encoded(e.Metadata, "event metadata"));
    const std::string at = TRY(RowTime(ins, e.At));
    ins.row()
        .BindTextRef(1, e.ID)
        .BindTextRef(2, e.SessionID)
        .BindTextRef(3, e.MessageID)
        .BindTextRef(4, e.Type)
        .BindTextRef(5, e.Command)
        .BindTextRef(6, e.FilePath)
        .BindTextRef(7, e.Text)
        .BindTextRef(8, e.Risk)
        .BindTextRef(9, at)
        .BindTextRef(10, metadata);
    TRY(ins.Run(ctx));
  }
  return base::Ok();
}

base::Status insertChunks(const base::Context& ctx, sql::Connection& db,
                          const std::vector<schema::Chunk>& chunks) {
  Inserter ins = TRY(Inserter::Prepare(
      db,
      "INSERT INTO chunks (id, session_id, type, text, msg_start, msg_end, symbols, file_paths, "
      "commands, metadata) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      "chunk"));
  for (const schema::Chunk& c : chunks) {
    const std::string symbols = TRY(Encoded(c.Symbols, "chunk symbols"));
    const std::string file_paths = TRY(Encoded(c.FilePaths, "chunk file paths"));
    const std::string commands = TRY(Encoded(c.Commands, "chunk commands"));
    const std::string metadata = TRY(Encoded(c.Metadata, "chunk metadata"));
    ins.row()
        .BindTextRef(1, c.ID)
        .BindTextRef(2, c.SessionID)
        .BindTextRef(3, c.Type)
        .BindTextRef(4, c.Text)
        .BindInt64(5, c.MsgStart)
        .BindInt64(6, c.MsgEnd)
        .BindTextRef(7, symbols)
        .BindTextRef(8, file_paths)
        .BindTextRef(9, commands)
        .BindTextRef(10, metadata);
    TRY(ins.Run(ctx));
  }
  return base::Ok();
}

base::Status insertArtifacts(const base::Context& ctx, sql::Connection& db,
                             const std::vector<schema::Artifact>& artifacts) {
  Inserter ins = TRY(Inserter::Prepare(
      db,
      "INSERT INTO artifacts (id, session_id, content_hash, local_path, remote_key, local_only, "
      "bytes, codec, created_at, metadata) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      "artifact"));
  for (const schema::Artifact& a : artifacts) {
    const std::string metadata = TRY(Encoded(a.Metadata, "artifact metadata"));
    const std::string created = TRY(RowTime(ins, a.CreatedAt));
    ins.row()
        .BindTextRef(1, a.ID)
        .BindTextRef(2, a.SessionID)
        .BindTextRef(3, a.ContentHash)
        .BindTextRef(4, a.LocalPath)
        .BindTextRef(5, a.RemoteKey)
        .BindInt64(6, a.LocalOnly ? 1 : 0)
        .BindInt64(7, a.Bytes)
        .BindTextRef(8, a.Codec)
        .BindTextRef(9, created)
        .BindTextRef(10, metadata);
    TRY(ins.Run(ctx));
  }
  return base::Ok();
}

base::Status insertRedactionFindings(const base::Context& ctx, sql::Connection& db,
                                     const std::vector<sqlite::RedactionReview>& findings) {
  Inserter ins = TRY(Inserter::Prepare(
      db,
      "INSERT INTO redaction_findings (id, session_id, chunk_id, rule_id, severity, span_start, "
      "span_end, status, created_at, metadata) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      "redaction finding"));
  for (const sqlite::RedactionReview& f : findings) {
    const std::string metadata = TRY(Encoded(f.Metadata, "redaction metadata"));
    const std::string created = TRY(RowTime(ins, f.CreatedAt));
    ins.row()
        .BindTextRef(1, f.ID)
        .BindTextRef(2, f.SessionID)
        .BindTextRef(3, f.ChunkID)
        .BindTextRef(4, f.RuleID)
        .BindTextRef(5, f.Severity)
        .BindInt64(6, f.Span.Start)
        .BindInt64(7, f.Span.End)
        .BindTextRef(8, f.Status)
        .BindTextRef(9, created)
        .BindTextRef(10, metadata);
    TRY(ins.Run(ctx));
  }
  return base::Ok();
}

base::Status insertSyncQueue(const base::Context& ctx, sql::Connection& db,
                             const std::vector<sqlite::SyncQueueEntry>& entries) {
  Inserter ins = TRY(Inserter::Prepare(
      db,
      "INSERT INTO sync_queue (id, watermark, status, redaction_gate, session_count, chunk_count, "
      "finding_count, created_at, metadata) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      "sync queue entry"));
  for (const sqlite::SyncQueueEntry& q : entries) {
    const std::string metadata = TRY(Encoded(q.Metadata, "sync queue metadata"));
    const std::string created = TRY(RowTime(ins, q.CreatedAt));
    ins.row()
        .BindTextRef(1, q.ID)
        .BindTextRef(2, q.Watermark)
        .BindTextRef(3, q.Status)
        .BindTextRef(4, q.RedactionGate)
        .BindInt64(5, q.SessionCount)
        .BindInt64(6, q.ChunkCount)
        .BindInt64(7, q.FindingCount)
        .BindTextRef(8, created)
        .BindTextRef(9, metadata);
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
  TRY(insertSessions(ctx, db, data.Sessions));
  TRY(insertMessages(ctx, db, data.Messages));
  TRY(insertEvents(ctx, db, data.Events));
  TRY(insertChunks(ctx, db, data.Chunks));
  TRY(insertArtifacts(ctx, db, data.Artifacts));
  TRY(insertRedactionFindings(ctx, db, data.RedactionFindings));
  TRY(insertSyncQueue(ctx, db, data.SyncQueueEntries));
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
