// The tables that sit beside the numbered schema, and the first marks of the
// embeddings' search copy: what Migrate runs after the schema's statements.
#include <fmt/format.h>

#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/layout/internal.h"
#include "core/store/layout/schema_sql.h"
#include "core/store/sqlite/lock_wait.h"

namespace strovia::sqlite::internal {

namespace {

// The chunks that cover the message, before and after, are marked
// undecided rather than left without a record, which would say they hold
// nothing where their session's row stands. "undecided" is no list of
// findings, so that a release that reads records of any version decides
// them too. An upsert that writes the same text again changes nothing.
constexpr std::string_view kMessageTrigger =
    R"(CREATE TRIGGER IF NOT EXISTS chunk_secrets_on_message_update
AFTER UPDATE OF session_id, seq, text ON messages
WHEN OLD.text IS NOT NEW.text OR OLD.seq IS NOT NEW.seq OR OLD.session_id IS NOT NEW.session_id
BEGIN
  DELETE FROM chunk_secrets WHERE chunk_id IN (SELECT id FROM chunks
    WHERE (session_id = OLD.session_id AND msg_start <= OLD.seq AND msg_end >= OLD.seq)
       OR (session_id = NEW.session_id AND msg_start <= NEW.seq AND msg_end >= NEW.seq));
  INSERT INTO chunk_secrets(chunk_id, session_id, findings, rules_version)
    SELECT id, session_id, 'undecided', '' FROM chunks
    WHERE (session_id = OLD.session_id AND msg_start <= OLD.seq AND msg_end >= OLD.seq)
       OR (session_id = NEW.session_id AND msg_start <= NEW.seq AND msg_end >= NEW.seq);
END)";

// The records are a cache of what the scanner decides: a missing one is
// decided again on reading, so they need no place in the archive's
// numbered schema and an archive from before them needs no backfill. A
// record made under other rules than these (its rules_version differs)
// counts as missing too.
constexpr std::array<std::string_view, 5> kStatements = {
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

// The message trigger of an archive that an earlier build made deletes
// the covering chunks' records: it is replaced, in one transaction, so that
// no write finds it missing. Older releases create it only where it is
// missing, and so keep this one.
base::Status ReplaceMessageTrigger(Conn& conn) {
  auto st =
      TRY(conn.Prepare("SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = "
                       "'chunk_secrets_on_message_update'",
                       "migrate chunk secrets"));
  auto row = st->Step();
  if (!row) return base::Fail(base::Wrap(row.error(), "migrate chunk secrets"));
  const bool current = *row && st->ColumnText(0).find("'undecided'") != std::string_view::npos;
  st->Reset();
  if (current) return base::Ok();
  auto tx = TRY(BeginWrite(conn, "migrate chunk secrets"));
  for (const std::string_view statement :
       {std::string_view("DROP TRIGGER IF EXISTS chunk_secrets_on_message_update"),
        kMessageTrigger}) {
    base::Status done = conn.db().Exec(std::string(statement));
    if (!done) return base::Fail(base::Wrap(done.error(), "migrate chunk secrets"));
  }
  return tx.Commit();
}

constexpr char kRiskIndexName[] = "idx_events_risk_at";

}  // namespace

// Earlier archives index every event by its risk, which every event's insert
// pays for. The narrow index serves the same reads, and releases before it
// read and write an archive that has it (their own statement finds the name
// taken, and their reads, which bind the levels, scan instead), so it is
// built once here. Never at the cost of an open: a busy or full archive
// keeps the wide index, which serves as before, until a later open.
void NarrowRiskIndex(Conn& conn) {
  auto st = conn.db().Prepare("SELECT sql FROM sqlite_master WHERE type = 'index' AND name = ?");
  if (!st) return;
  st->BindText(1, kRiskIndexName);
  if (auto row = st->Step();
      !row || !*row || st->ColumnText(0).find(" WHERE ") != std::string_view::npos) {
    return;
  }
  st->Reset();
  LockWaitLimit no_wait(std::chrono::milliseconds(0));
  auto tx = BeginWrite(conn, "narrow risk index");
  if (!tx) return;
  if (!conn.db().Exec(fmt::format("DROP INDEX {}", kRiskIndexName))) return;
  if (!conn.db().Exec(std::string(kSchemaStatements[kRiskIndexStatement]))) return;
  (void)tx->Commit();
}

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
  return ReplaceMessageTrigger(conn);
}

namespace {

// Each session's secrets, decided as its rows are written, so that a read
// takes one row per session. Like the chunks' records, a cache of what the
// scanner decides: a missing row, or one of other rules, is decided again
// (by the session's next writer, or its first reader, who writes it back),
// so an archive from before it needs no backfill. The triggers mark a row to
// be decided again where a write can bring a secret its writer did not
// record (a chunk, a title) or take one away (a purge), whoever writes.
constexpr std::array<std::string_view, 8> kSessionSecretsStatements = {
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
    // A message's new text marks the records of the chunks that cover it
    // (chunk_secrets_on_message_update): those alone are decided again, not
    // the whole session, as an agent that streams its last message into
    // its database rewrites it on every pass.
    R"(DROP TRIGGER IF EXISTS session_secrets_on_message_update)",
    R"(CREATE TRIGGER IF NOT EXISTS session_secrets_on_purge
AFTER UPDATE OF status ON redaction_findings
WHEN NEW.status = 'purged'
BEGIN
  UPDATE session_secrets SET rules_version = '' WHERE session_id = NEW.session_id;
END)",
    // A chunk written or rewritten, by whichever release (one before these
    // rows writes records of its own, or none, and never a row), leaves its
    // session's row to be made again: its chunks without a record are no
    // longer known to hold nothing. Only the first chunk of a write finds
    // the row standing; this release's writers make it stand again in the
    // same transaction.
    R"(CREATE TRIGGER IF NOT EXISTS session_secrets_on_chunk_insert AFTER INSERT ON chunks
WHEN EXISTS (SELECT 1 FROM session_secrets WHERE session_id = NEW.session_id AND rules_version <> '')
BEGIN
  UPDATE session_secrets SET rules_version = '' WHERE session_id = NEW.session_id;
END)",
    R"(CREATE TRIGGER IF NOT EXISTS session_secrets_on_chunk_update
AFTER UPDATE OF id, session_id, text, msg_start, msg_end ON chunks
WHEN EXISTS (SELECT 1 FROM session_secrets
  WHERE session_id IN (OLD.session_id, NEW.session_id) AND rules_version <> '')
BEGIN
  UPDATE session_secrets SET rules_version = '' WHERE session_id IN (OLD.session_id, NEW.session_id);
END)",
    // The records marked undecided, by session: a read asks whether its
    // session has any.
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
