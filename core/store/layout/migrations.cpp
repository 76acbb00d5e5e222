// The tables that sit beside the numbered schema, and the first marks of the
// embeddings' search copy: what Migrate runs after the schema's statements.
#include <fmt/format.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/layout/internal.h"
#include "core/store/layout/schema_sql.h"

namespace strovia::sqlite::internal {

namespace {

// The records are a cache of what the scanner decides: a missing one is
// decided again on reading, so they need no place in the archive's
// numbered schema and an archive from before them needs no backfill. A
// record made under other rules than these (its rules_version differs)
// counts as missing too.
constexpr std::array<std::string_view, 6> kStatements = {
    R"(CREATE TABLE IF NOT EXISTS chunk_secrets (
  chunk_id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  findings TEXT NOT NULL DEFAULT ''
) WITHOUT ROWID)",
    R"(CREATE INDEX IF NOT EXISTS idx_chunk_secrets_session_id ON chunk_secrets(session_id))",
    // A second index of the chunks by session (with their ids) cost every
    // chunk's insert more than it saved the look for a session's chunks
    // without a record, which finds none in nearly every session: gone
    // where an earlier build made it.
    R"(DROP INDEX IF EXISTS idx_chunks_session_chunk)",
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

// Releases before the version column update a record in place and never
// name the column, so a record they rewrite would keep the version of the
// findings it replaced. This release replaces whole rows instead (which
// fires no update trigger), so an update of the findings is always theirs.
constexpr std::string_view kOlderWriterTrigger =
    R"(CREATE TRIGGER IF NOT EXISTS chunk_secrets_on_unversioned_update
AFTER UPDATE OF findings ON chunk_secrets
BEGIN
  UPDATE chunk_secrets SET rules_version = '' WHERE chunk_id = NEW.chunk_id;
END)";

}  // namespace

std::vector<std::string_view> ChunkSecretsStatements() {
  std::vector<std::string_view> out(kStatements.begin(), kStatements.end());
  out.push_back(kOlderWriterTrigger);
  return out;
}

base::Status MigrateChunkSecrets(Conn& conn) {
  for (std::string_view statement : kStatements) {
    base::Status st = conn.db().Exec(std::string(statement));
    if (!st) return base::Fail(base::Wrap(st.error(), "migrate chunk secrets"));
  }
  for (const AddedColumn& col : kChunkSecretsColumns) {
    if (TRY(HasColumn(conn, "chunk_secrets", col.name))) continue;
    base::Status st = conn.db().Exec(
        fmt::format("ALTER TABLE chunk_secrets ADD COLUMN {} {}", col.name, col.declaration));
    if (!st) return base::Fail(base::Wrapf(st.error(), "add chunk_secrets.{}", col.name));
  }
  base::Status st = conn.db().Exec(std::string(kOlderWriterTrigger));
  if (!st) return base::Fail(base::Wrap(st.error(), "migrate chunk secrets"));
  return base::Ok();
}

namespace {

// Each session's secrets, decided as its rows are written, so that a read
// takes one row per session. Like the chunks' records, a cache of what the
// scanner decides: a missing row, or one of other rules, is decided again
// (by the session's next writer, or its first reader, who writes it back),
// so an archive from before it needs no backfill. The triggers mark a row to
// be decided again where a write can take a secret away (a message's text,
// a purge) or bring one its writer did not record (a title).
constexpr std::array<std::string_view, 6> kSessionSecretsStatements = {
    R"(CREATE TABLE IF NOT EXISTS session_secrets (
  session_id TEXT PRIMARY KEY,
  rules_version TEXT NOT NULL DEFAULT '',
  known TEXT NOT NULL DEFAULT ''
) WITHOUT ROWID)",
    R"(CREATE TRIGGER IF NOT EXISTS session_secrets_on_session_delete AFTER DELETE ON sessions
BEGIN
  DELETE FROM session_secrets WHERE session_id = OLD.id;
END)",
    R"(CREATE TRIGGER IF NOT EXISTS session_secrets_on_title_update
AFTER UPDATE OF id, title ON sessions
WHEN OLD.title IS NOT NEW.title OR OLD.id IS NOT NEW.id
BEGIN
  UPDATE session_secrets SET rules_version = '' WHERE session_id IN (OLD.id, NEW.id);
END)",
    R"(CREATE TRIGGER IF NOT EXISTS session_secrets_on_message_update
AFTER UPDATE OF session_id, seq, text ON messages
WHEN OLD.text IS NOT NEW.text OR OLD.seq IS NOT NEW.seq OR OLD.session_id IS NOT NEW.session_id
BEGIN
  UPDATE session_secrets SET rules_version = ''
    WHERE session_id IN (OLD.session_id, NEW.session_id);
END)",
    R"(CREATE TRIGGER IF NOT EXISTS session_secrets_on_purge
AFTER UPDATE OF status ON redaction_findings
WHEN NEW.status = 'purged'
BEGIN
  UPDATE session_secrets SET rules_version = '' WHERE session_id = NEW.session_id;
END)",
    // A release before these rows records its chunks without a version (or
    // has it cleared by the trigger for older writers) and writes no row:
    // its records are found through this, so that a session it wrote is
    // decided again. A partial index, rather than a trigger: a trigger would
    // have every record's insert keep a statement journal.
    R"(CREATE INDEX IF NOT EXISTS idx_chunk_secrets_unversioned ON chunk_secrets(session_id)
WHERE rules_version = '')",
};

}  // namespace

std::vector<std::string_view> SessionSecretsStatements() {
  return {kSessionSecretsStatements.begin(), kSessionSecretsStatements.end()};
}

base::Status MigrateSessionSecrets(Conn& conn) {
  for (std::string_view statement : kSessionSecretsStatements) {
    base::Status st = conn.db().Exec(std::string(statement));
    if (!st) return base::Fail(base::Wrap(st.error(), "migrate session secrets"));
  }
  return base::Ok();
}

base::Status MarkAllVectorBlocksStale(Conn& conn) {
  base::Status st = conn.db().Exec(
      "INSERT OR IGNORE INTO chunk_vector_stale(block, version) "
      "SELECT DISTINCT c.rowid >> 8, '' FROM chunk_embeddings AS ce JOIN chunks AS c ON c.id = "
      "ce.chunk_id");
  if (!st) return base::Fail(base::Wrap(st.error(), "mark vector blocks"));
  return base::Ok();
}

}  // namespace strovia::sqlite::internal
