// The archive's schema, as the statements that create it. This is a file
// format shared with other processes and older versions: statements are
// only ever appended, each one idempotent, and their numbers are what
// "migration %d" reports.
#pragma once

#include <array>
#include <string_view>

namespace strovia::sqlite::internal {

// Builds an archive's tables, indexes and triggers from SQL text, run in array order so that a
// table precedes the indexes and triggers placed on it. IF NOT EXISTS lets the list run again over
// a filled archive, but it also leaves an existing table as it stands, so a column added to a
// CREATE text reaches new archives alone; the column lists below bring it to existing ones.
// Numbers in the comments count from 1 and the index constants from 0. Appending means raising the
// 51: a count larger than the list compiles and leaves empty statements at the end.
inline constexpr std::array<std::string_view, 51> kSchemaStatements = {
    // 1
    R"(CREATE TABLE IF NOT EXISTS archive_machine_labels (
  id TEXT PRIMARY KEY,
  label TEXT NOT NULL
))",
    // 2
    R"(CREATE TABLE IF NOT EXISTS sources (
  id TEXT PRIMARY KEY,
  type TEXT NOT NULL,
  account_hint TEXT NOT NULL DEFAULT '',
  machine_id TEXT NOT NULL DEFAULT '',
  path TEXT NOT NULL DEFAULT '',
  enabled INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  metadata TEXT NOT NULL DEFAULT '{}'
))",
    // 3
    R"(CREATE TABLE IF NOT EXISTS sessions (
  id TEXT PRIMARY KEY,
  source_type TEXT NOT NULL,
  source_session_id TEXT NOT NULL,
  account_hint TEXT NOT NULL DEFAULT '',
  machine_id TEXT NOT NULL DEFAULT '',
  project_path TEXT NOT NULL DEFAULT '',
  repo_remote TEXT NOT NULL DEFAULT '',
  branch TEXT NOT NULL DEFAULT '',
  title TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL,
  started_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  message_count INTEGER NOT NULL DEFAULT 0,
  event_count INTEGER NOT NULL DEFAULT 0,
  content_hash TEXT NOT NULL DEFAULT '',
  metadata TEXT NOT NULL DEFAULT '{}',
  UNIQUE(source_type, source_session_id, machine_id)
))",
    // 4
    R"(CREATE TABLE IF NOT EXISTS session_sync_policies (
  session_id TEXT PRIMARY KEY REFERENCES sessions(id) ON DELETE CASCADE,
  policy TEXT NOT NULL,
  updated_at TEXT NOT NULL
))",
    // 5
    R"(CREATE INDEX IF NOT EXISTS idx_session_sync_policies_policy ON session_sync_policies(policy))",
    // 6
    R"(CREATE TABLE IF NOT EXISTS messages (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  seq INTEGER NOT NULL,
  role TEXT NOT NULL,
  text TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  metadata TEXT NOT NULL DEFAULT '{}',
  UNIQUE(session_id, seq)
))",
    // 7
    R"(CREATE TABLE IF NOT EXISTS events (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  message_id TEXT NOT NULL DEFAULT '',
  type TEXT NOT NULL,
  command TEXT NOT NULL DEFAULT '',
  file_path TEXT NOT NULL DEFAULT '',
  text TEXT NOT NULL DEFAULT '',
  risk TEXT NOT NULL DEFAULT '',
  at TEXT NOT NULL,
  metadata TEXT NOT NULL DEFAULT '{}'
))",
    // 8
    R"(CREATE TABLE IF NOT EXISTS artifacts (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  content_hash TEXT NOT NULL,
  local_path TEXT NOT NULL DEFAULT '',
  remote_key TEXT NOT NULL DEFAULT '',
  local_only INTEGER NOT NULL DEFAULT 1,
  bytes INTEGER NOT NULL DEFAULT 0,
  codec TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  metadata TEXT NOT NULL DEFAULT '{}'
))",
    // 9
    R"(CREATE TABLE IF NOT EXISTS chunks (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  type TEXT NOT NULL,
  text TEXT NOT NULL DEFAULT '',
  msg_start INTEGER NOT NULL DEFAULT 0,
  msg_end INTEGER NOT NULL DEFAULT 0,
  symbols TEXT NOT NULL DEFAULT '[]',
  file_paths TEXT NOT NULL DEFAULT '[]',
  commands TEXT NOT NULL DEFAULT '[]',
  metadata TEXT NOT NULL DEFAULT '{}'
))",
    // 10: the index alone; its rows are read from the chunks through the
    // view kFTSSourceView (fts.cpp), which keeps the columns' names.
    R"(CREATE VIRTUAL TABLE IF NOT EXISTS chunks_fts USING fts5(
  chunk_id UNINDEXED,
  session_id UNINDEXED,
  text,
  content='chunks_fts_source',
  content_rowid='chunk_rowid'
))",
    // 11
    R"(CREATE TABLE IF NOT EXISTS chunk_embeddings (
  chunk_id TEXT NOT NULL REFERENCES chunks(id) ON DELETE CASCADE,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  version TEXT NOT NULL,
  dimensions INTEGER NOT NULL,
  vector BLOB NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY(chunk_id, version)
))",
    // 12
    R"(CREATE TABLE IF NOT EXISTS redaction_findings (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  chunk_id TEXT NOT NULL DEFAULT '',
  rule_id TEXT NOT NULL,
  severity TEXT NOT NULL,
  span_start INTEGER NOT NULL,
  span_end INTEGER NOT NULL,
  status TEXT NOT NULL,
  created_at TEXT NOT NULL,
  metadata TEXT NOT NULL DEFAULT '{}'
))",
    // 13: raw_preserved and copy_kind are added by the column step, after
    // last_imported_at.
    R"(CREATE TABLE IF NOT EXISTS import_state (
  source_type TEXT NOT NULL,
  source_path TEXT NOT NULL,
  watermark TEXT NOT NULL DEFAULT '',
  parser_version TEXT NOT NULL DEFAULT '',
  parse_offset INTEGER NOT NULL DEFAULT 0,
  prefix_hash TEXT NOT NULL DEFAULT '',
  session_id TEXT NOT NULL DEFAULT '',
  last_imported_at TEXT NOT NULL,
  PRIMARY KEY(source_type, source_path)
))",
    // 14
    R"(CREATE TABLE IF NOT EXISTS import_failures (
  source_type TEXT NOT NULL,
  source_path TEXT NOT NULL,
  watermark TEXT NOT NULL DEFAULT '',
  error TEXT NOT NULL DEFAULT '',
  blob_path TEXT NOT NULL DEFAULT '',
  content_hash TEXT NOT NULL DEFAULT '',
  bytes INTEGER NOT NULL DEFAULT 0,
  failed_at TEXT NOT NULL,
  metadata TEXT NOT NULL DEFAULT '{}',
  PRIMARY KEY(source_type, source_path)
))",
    // 15
    R"(CREATE TABLE IF NOT EXISTS sync_queue (
  id TEXT PRIMARY KEY,
  watermark TEXT NOT NULL,
  status TEXT NOT NULL,
  redaction_gate TEXT NOT NULL,
  session_count INTEGER NOT NULL DEFAULT 0,
  chunk_count INTEGER NOT NULL DEFAULT 0,
  finding_count INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  metadata TEXT NOT NULL DEFAULT '{}'
))",
    // 16
    R"(CREATE TABLE IF NOT EXISTS daemon_health (
  id TEXT PRIMARY KEY,
  status TEXT NOT NULL,
  started_at TEXT NOT NULL,
  heartbeat_at TEXT NOT NULL,
  last_reconcile_at TEXT NOT NULL,
  last_scanned INTEGER NOT NULL DEFAULT 0,
  last_imported INTEGER NOT NULL DEFAULT 0,
  last_skipped INTEGER NOT NULL DEFAULT 0,
  last_failed INTEGER NOT NULL DEFAULT 0,
  last_error TEXT NOT NULL DEFAULT '',
  metadata TEXT NOT NULL DEFAULT '{}'
))",
    // 17
    R"(CREATE TABLE IF NOT EXISTS store_meta (
  k TEXT PRIMARY KEY,
  v TEXT NOT NULL DEFAULT ''
))",
    // 18
    R"(CREATE INDEX IF NOT EXISTS idx_chunks_session_id ON chunks(session_id))",
    // 19
    R"(CREATE INDEX IF NOT EXISTS idx_chunk_embeddings_session_id ON chunk_embeddings(session_id))",
    // 20
    R"(CREATE INDEX IF NOT EXISTS idx_events_session_id ON events(session_id))",
    // 21
    R"(CREATE INDEX IF NOT EXISTS idx_events_session_risks ON events(session_id) WHERE risk NOT IN ('', 'low'))",
    // 22
    // Only risky events are ever looked up by their risk, and nearly every
    // event is "low": the index holds the risky ones alone. The archive-wide
    // reads name the same three levels as written here, which is how SQLite
    // knows the index serves them.
    R"(CREATE INDEX IF NOT EXISTS idx_events_risk_at ON events(risk, at DESC, id ASC) WHERE risk IN ('medium', 'high', 'critical'))",
    // 23
    R"(CREATE INDEX IF NOT EXISTS idx_redaction_findings_session_id ON redaction_findings(session_id))",
    // 24
    R"(CREATE INDEX IF NOT EXISTS idx_sessions_retention ON sessions(status, updated_at, id))",
    // 25
    R"(CREATE TABLE IF NOT EXISTS retention_audits (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  actor TEXT NOT NULL,
  policy TEXT NOT NULL,
  cutoff_at TEXT NOT NULL,
  action TEXT NOT NULL,
  previous_status TEXT NOT NULL,
  created_at TEXT NOT NULL
))",
    // 26
    R"(CREATE INDEX IF NOT EXISTS idx_retention_audits_session_id ON retention_audits(session_id))",
    // 27
    R"(CREATE TABLE IF NOT EXISTS artifact_uploads (
  id TEXT PRIMARY KEY,
  source_type TEXT NOT NULL,
  source_root TEXT NOT NULL DEFAULT '',
  source_path TEXT NOT NULL,
  source_id TEXT NOT NULL,
  source_session_id TEXT NOT NULL DEFAULT '',
  session_id TEXT NOT NULL DEFAULT '',
  generation INTEGER NOT NULL,
  parent_generation INTEGER NOT NULL DEFAULT 0,
  kind TEXT NOT NULL,
  coverage TEXT NOT NULL DEFAULT '',
  checkpoint TEXT NOT NULL DEFAULT '',
  parser_hint TEXT NOT NULL DEFAULT '',
  content_type TEXT NOT NULL,
  byte_length INTEGER NOT NULL DEFAULT 0,
  part_size INTEGER NOT NULL DEFAULT 0,
  checksum TEXT NOT NULL DEFAULT '',
  captured_at TEXT NOT NULL,
  watermark TEXT NOT NULL DEFAULT '',
  spool_path TEXT NOT NULL DEFAULT '',
  remote_artifact_id TEXT NOT NULL DEFAULT '',
  acknowledged_parts TEXT NOT NULL DEFAULT '[]',
  state TEXT NOT NULL,
  lexical_ready INTEGER NOT NULL DEFAULT 0,
  semantic_ready INTEGER NOT NULL DEFAULT 0,
  semantic_model_version TEXT NOT NULL DEFAULT '',
  retry_count INTEGER NOT NULL DEFAULT 0,
  next_retry_at TEXT NOT NULL DEFAULT '',
  last_error_code TEXT NOT NULL DEFAULT '',
  last_error TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE(source_type, source_id, source_session_id, generation)
))",
    // 28
    R"(CREATE INDEX IF NOT EXISTS idx_artifact_uploads_identity ON artifact_uploads(source_type, source_id, source_session_id, generation DESC))",
    // 29
    R"(CREATE INDEX IF NOT EXISTS idx_artifact_uploads_state ON artifact_uploads(state, next_retry_at, updated_at))",
    // 30
    R"(CREATE TABLE IF NOT EXISTS restore_manifests (
  id TEXT PRIMARY KEY,
  remote_manifest_id TEXT NOT NULL DEFAULT '',
  state TEXT NOT NULL,
  scope TEXT NOT NULL DEFAULT '{}',
  error_code TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  expires_at TEXT NOT NULL
))",
    // 31
    R"(CREATE INDEX IF NOT EXISTS idx_restore_manifests_expiry ON restore_manifests(expires_at))",
    // 32
    R"(CREATE TABLE IF NOT EXISTS restore_staging (
  restore_id TEXT NOT NULL REFERENCES restore_manifests(id) ON DELETE CASCADE,
  artifact_id TEXT NOT NULL,
  generation INTEGER NOT NULL,
  path TEXT NOT NULL,
  byte_length INTEGER NOT NULL DEFAULT 0,
  received_bytes INTEGER NOT NULL DEFAULT 0,
  checksum TEXT NOT NULL DEFAULT '',
  state TEXT NOT NULL,
  error_code TEXT NOT NULL DEFAULT '',
  updated_at TEXT NOT NULL,
  PRIMARY KEY(restore_id, artifact_id, generation)
))",
    // 33
    R"(CREATE INDEX IF NOT EXISTS idx_restore_staging_updated ON restore_staging(updated_at))",
    // 34
    R"(CREATE INDEX IF NOT EXISTS idx_restore_staging_identity ON restore_staging(artifact_id, generation, checksum, updated_at DESC))",
    // 35
    R"(CREATE TABLE IF NOT EXISTS source_offloads (
  session_id TEXT PRIMARY KEY REFERENCES sessions(id) ON DELETE CASCADE,
  source_type TEXT NOT NULL,
  source_root TEXT NOT NULL,
  source_path TEXT NOT NULL,
  source_session_id TEXT NOT NULL DEFAULT '',
  machine_id TEXT NOT NULL DEFAULT '',
  artifact_ids TEXT NOT NULL DEFAULT '[]',
  latest_generation INTEGER NOT NULL DEFAULT 0,
  source_bytes INTEGER NOT NULL DEFAULT 0,
  source_checksum TEXT NOT NULL DEFAULT '',
  source_mode INTEGER NOT NULL DEFAULT 384,
  pending_path TEXT NOT NULL DEFAULT '',
  state TEXT NOT NULL,
  keep_local INTEGER NOT NULL DEFAULT 0,
  last_error_code TEXT NOT NULL DEFAULT '',
  offloaded_at TEXT NOT NULL DEFAULT '',
  restored_at TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
))",
    // 36
    R"(CREATE INDEX IF NOT EXISTS idx_source_offloads_state ON source_offloads(state, keep_local, updated_at))",
    // 37
    R"(CREATE TABLE IF NOT EXISTS source_offload_audits (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  action TEXT NOT NULL,
  actor TEXT NOT NULL,
  bytes INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  error_code TEXT NOT NULL DEFAULT ''
))",
    // 38
    R"(CREATE INDEX IF NOT EXISTS idx_source_offload_audits_session_id ON source_offload_audits(session_id, created_at DESC))",
    // 39
    R"(CREATE TABLE IF NOT EXISTS session_import_digests (
  session_id TEXT PRIMARY KEY REFERENCES sessions(id) ON DELETE CASCADE,
  source_type TEXT NOT NULL,
  digest TEXT NOT NULL,
  message_count INTEGER NOT NULL DEFAULT 0,
  event_count INTEGER NOT NULL DEFAULT 0,
  chunk_count INTEGER NOT NULL DEFAULT 0,
  artifact_path TEXT NOT NULL DEFAULT ''
))",
    // 40
    R"(CREATE INDEX IF NOT EXISTS idx_session_import_digests_source ON session_import_digests(source_type))",
    // 41-48: the search copy of the embeddings (vector_blocks.h). The
    // triggers mark a block stale whoever writes, older versions included.
    // They test for the mark rather than ignore the conflict: an upsert's
    // own conflict clause would override theirs.
    // 41
    R"(CREATE TABLE IF NOT EXISTS chunk_vector_blocks (
  version TEXT NOT NULL,
  dimensions INTEGER NOT NULL,
  block INTEGER NOT NULL,
  data BLOB NOT NULL,
  PRIMARY KEY(version, dimensions, block)
))",
    // 42
    R"(CREATE INDEX IF NOT EXISTS idx_chunk_vector_blocks_block ON chunk_vector_blocks(block))",
    // 43: version "" marks every version of the block.
    R"(CREATE TABLE IF NOT EXISTS chunk_vector_stale (
  block INTEGER NOT NULL,
  version TEXT NOT NULL,
  PRIMARY KEY(block, version)
) WITHOUT ROWID)",
    // 44
    R"(CREATE TRIGGER IF NOT EXISTS chunk_vectors_on_embedding_insert AFTER INSERT ON chunk_embeddings
BEGIN
  INSERT INTO chunk_vector_stale(block, version) SELECT DISTINCT rowid >> 8, NEW.version FROM chunks
    WHERE id = NEW.chunk_id AND NOT EXISTS (SELECT 1 FROM chunk_vector_stale AS s
      WHERE s.block = chunks.rowid >> 8 AND s.version IN (NEW.version, ''));
END)",
    // 45
    R"(CREATE TRIGGER IF NOT EXISTS chunk_vectors_on_embedding_update AFTER UPDATE ON chunk_embeddings
BEGIN
  INSERT INTO chunk_vector_stale(block, version) SELECT b, v FROM (
      SELECT rowid >> 8 AS b, OLD.version AS v FROM chunks WHERE id = OLD.chunk_id
      UNION SELECT rowid >> 8, NEW.version FROM chunks WHERE id = NEW.chunk_id)
    WHERE NOT EXISTS (SELECT 1 FROM chunk_vector_stale AS s WHERE s.block = b AND s.version IN (v, ''));
END)",
    // 46: a cascade from chunks deletes the embedding after its chunk, so
    // the chunk's own trigger (47) covers that case.
    R"(CREATE TRIGGER IF NOT EXISTS chunk_vectors_on_embedding_delete AFTER DELETE ON chunk_embeddings
BEGIN
  INSERT INTO chunk_vector_stale(block, version) SELECT DISTINCT rowid >> 8, OLD.version FROM chunks
    WHERE id = OLD.chunk_id AND NOT EXISTS (SELECT 1 FROM chunk_vector_stale AS s
      WHERE s.block = chunks.rowid >> 8 AND s.version IN (OLD.version, ''));
END)",
    // 47
    R"(CREATE TRIGGER IF NOT EXISTS chunk_vectors_on_chunk_delete AFTER DELETE ON chunks
WHEN NOT EXISTS (SELECT 1 FROM chunk_vector_stale WHERE block = OLD.rowid >> 8 AND version = '')
  AND EXISTS (SELECT 1 FROM chunk_vector_blocks WHERE block = OLD.rowid >> 8)
BEGIN
  INSERT INTO chunk_vector_stale(block, version) VALUES (OLD.rowid >> 8, '');
END)",
    // 48: an embedding written while its chunk was missing joins the search
    // once the chunk exists.
    R"(CREATE TRIGGER IF NOT EXISTS chunk_vectors_on_chunk_insert AFTER INSERT ON chunks
WHEN NOT EXISTS (SELECT 1 FROM chunk_vector_stale WHERE block = NEW.rowid >> 8 AND version = '')
  AND EXISTS (SELECT 1 FROM chunk_embeddings WHERE chunk_id = NEW.id)
BEGIN
  INSERT INTO chunk_vector_stale(block, version) VALUES (NEW.rowid >> 8, '');
END)",
    // 49: which file wrote each message of a session several files hold
    R"(CREATE TABLE IF NOT EXISTS session_file_messages (
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  message_id TEXT NOT NULL,
  source_type TEXT NOT NULL,
  source_path TEXT NOT NULL,
  PRIMARY KEY(session_id, message_id)
) WITHOUT ROWID)",
    // 50-51: sessions whose counts a write changed without deriving them
    // from the session's copies: an older release's, which knows nothing of
    // copies. The trigger marks them whoever writes; the session import of
    // this release takes the mark off again, and capture derives the marked
    // sessions afresh.
    // 50
    R"(CREATE TABLE IF NOT EXISTS session_copies_stale (
  session_id TEXT PRIMARY KEY REFERENCES sessions(id) ON DELETE CASCADE
) WITHOUT ROWID)",
    // 51
    R"(CREATE TRIGGER IF NOT EXISTS session_copies_on_count_update
AFTER UPDATE OF message_count, event_count ON sessions
WHEN NOT EXISTS (SELECT 1 FROM session_copies_stale WHERE session_id = NEW.id)
BEGIN
  INSERT INTO session_copies_stale(session_id) VALUES (NEW.id);
END)"};

// The index of events by risk (open.cpp narrows an earlier archive's).
inline constexpr size_t kRiskIndexStatement = 21;
// The constant counts from 0 while the comments in the list count from 1, so 21 picks the
// statement marked 22. A statement put in or taken out ahead of it would shift the position, and
// the build then stops here, because find returns npos when the index's name is absent from the
// text. The neighbour at position 20 is named idx_events_session_risks, which does not contain the
// searched name, so being off by one is caught too. Only the name is compared: a changed WHERE or
// column list passes. The constant 40 below follows the same counting and means statement 41.
static_assert(kSchemaStatements[kRiskIndexStatement].find("idx_events_risk_at") !=
              std::string_view::npos);

// Statements from this one on create the search copy of the embeddings; an
// archive that lacks it gets them in one transaction (open.cpp).
inline constexpr size_t kFirstVectorBlockStatement = 40;

// Columns that older archives lack, added by name when missing.
struct AddedColumn {
  // The bare column name, as SQLite lists it for the table, so that it can be compared with the
  // columns an archive already has. That comparison has to come first: ALTER TABLE ADD COLUMN has
  // no IF NOT EXISTS form and fails on a duplicate name. The entry does not say which table it
  // belongs to; the array holding it decides that, so an entry moved to another array would change
  // another table. The view owns no text, and the entries here point at string literals, which
  // last as long as the program.
  std::string_view name;
  // What follows the name in a column definition: the type and its constraints. SQLite adds a NOT
  // NULL column to an existing table only when it has a default that is not NULL, so both parts
  // must stay together. The default is also what rows written before the column read as: with
  // INTEGER NOT NULL DEFAULT 0 an old row yields 0, with TEXT NOT NULL DEFAULT '' an empty string,
  // and neither yields NULL. It must therefore be a value that readers can take to mean nothing
  // was recorded. PRIMARY KEY and UNIQUE cannot be added this way.
  std::string_view declaration;
};
// The first four also stand in statement 13 with the same declarations, and the two texts must
// stay equal or archives would differ by their age. The last two are in this list alone, so even a
// table just created from statement 13 lacks them until the columns are added. SQLite puts an
// added column at the end of the table, so the order here sets their places: raw_preserved, then
// copy_kind. In an archive that also lacked parser_version, that column lands after
// last_imported_at instead of before it, so SQL on this table should name its columns and not
// count on position.
inline constexpr AddedColumn kImportStateColumns[] = {
    {"parser_version", "TEXT NOT NULL DEFAULT ''"},  {"parse_offset", "INTEGER NOT NULL DEFAULT 0"},
    {"prefix_hash", "TEXT NOT NULL DEFAULT ''"},     {"session_id", "TEXT NOT NULL DEFAULT ''"},
    {"raw_preserved", "INTEGER NOT NULL DEFAULT 0"}, {"copy_kind", "TEXT NOT NULL DEFAULT ''"},
};
// The rules a chunk's recorded secrets were decided under; blank for a
// record an older release wrote, which counts as no record.
inline constexpr AddedColumn kChunkSecretsColumns[] = {
    {"rules_version", "TEXT NOT NULL DEFAULT ''"},
};
// All three are in statement 27 as well, so a table newly created from it has nothing to gain
// here; the list serves tables made before those columns existed, which CREATE TABLE IF NOT EXISTS
// leaves unchanged. A new column therefore goes in both places with one declaration. Positions
// differ by an archive's age: a new table has these between state and retry_count, an extended one
// has them after its earlier columns, so an INSERT without column names would put values in the
// wrong ones. Uploads recorded earlier read as 0, 0 and an empty model version, that is, not ready
// for either search.
inline constexpr AddedColumn kArtifactUploadColumns[] = {
    {"lexical_ready", "INTEGER NOT NULL DEFAULT 0"},
    {"semantic_ready", "INTEGER NOT NULL DEFAULT 0"},
    {"semantic_model_version", "TEXT NOT NULL DEFAULT ''"},
};

}  // namespace strovia::sqlite::internal
