// Artifacts: the files the archive keeps for a session outside its rows.
#include "core/store/tables/artifacts.h"

#include <unordered_set>

#include "core/base/text.h"
#include "core/schema/json_schema.h"
#include "core/store/sqlite/committer.h"
#include "core/store/tables/internal.h"

namespace strovia::sqlite {

namespace {

// The prefix is joined to each name as adjacent string literals, so p must itself be a literal: ""
// gives "id, session_id", "a." gives "a.id, a.session_id". The join below needs the prefix,
// because sessions has an id column too.
#define ARTIFACT_COLUMNS(p)                                                        \
  p "id, " p "session_id, " p "content_hash, " p "local_path, " p "remote_key, " p \
    "local_only, " p "bytes, " p "codec, " p "created_at, " p "metadata"

// The column order here is the order of the bind numbers 1 to 10 in UpsertArtifacts. On a known id
// the row is updated in place, with metadata overwritten as a whole: keys missing from the new map
// are gone.
constexpr char kUpsert[] =
    "INSERT INTO artifacts(id, session_id, content_hash, local_path, remote_key, local_only, "
    "bytes, codec, created_at, metadata) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(id) DO UPDATE SET session_id = excluded.session_id, "
    "content_hash = excluded.content_hash, local_path = excluded.local_path, "
    "remote_key = excluded.remote_key, local_only = excluded.local_only, bytes = excluded.bytes, "
    "codec = excluded.codec, created_at = excluded.created_at, metadata = excluded.metadata";
constexpr char kGet[] = "SELECT " ARTIFACT_COLUMNS("") " FROM artifacts WHERE id = ?";
constexpr char kListForSession[] =
    "SELECT " ARTIFACT_COLUMNS("") " FROM artifacts WHERE session_id = ? ORDER BY id ASC";
// Metadata that is not valid JSON would make json_extract fail the whole
// listing; such a row reads as having no keys, like everywhere else.
constexpr char kListMutable[] = "SELECT " ARTIFACT_COLUMNS("")
    " FROM artifacts WHERE CASE WHEN json_valid(metadata) "
    "THEN json_extract(metadata, '$.raw_mutable') END = 'true' ORDER BY id ASC";
// For metadata that is not valid JSON the CASE has no ELSE and yields NULL, which equals nothing,
// so the row drops out without json_extract being run on it. Rows with equal created_at fall back
// to id order.
constexpr char kListRawBySource[] = "SELECT " ARTIFACT_COLUMNS("a.")
    " FROM artifacts AS a JOIN sessions AS s ON s.id = a.session_id "
    "WHERE s.source_type = ? AND CASE WHEN json_valid(a.metadata) "
    "THEN json_extract(a.metadata, '$.kind') END = 'raw_source' "
    "ORDER BY a.created_at ASC, a.id ASC";
// UNION, unlike UNION ALL, removes duplicates across both tables: a blob held by an artifact and
// by a failed import is listed once.
constexpr char kReferencedPaths[] =
    "SELECT local_path FROM artifacts WHERE local_path <> '' "
    "UNION SELECT blob_path FROM import_failures WHERE blob_path <> ''";
constexpr char kCountRemote[] = "SELECT COUNT(*) FROM artifacts WHERE remote_key <> ''";

#undef ARTIFACT_COLUMNS

using ArtifactColumns = schema::FieldsOf<schema::Artifact>;
// Checked at compile time, so a column added to the record but not to the INSERT list or the DO
// UPDATE list stops the build instead of losing data.
static_assert(schema::InsertNamesEveryColumn<ArtifactColumns>(kUpsert));
static_assert(schema::UpsertUpdatesEveryColumn<ArtifactColumns>(kUpsert));

// Rows are read by the positions of the SELECT lists, which must hold every
// column of the record; the statements list them alike.
constexpr auto kArtifactAt = schema::SelectColumns<ArtifactColumns>(kGet);
// ScanArtifact uses the positions taken from kGet for rows of all these statements, so a list in
// another order would put values into the wrong fields.
static_assert(schema::SelectColumns<ArtifactColumns>(kListForSession) == kArtifactAt);
static_assert(schema::SelectColumns<ArtifactColumns>(kListMutable) == kArtifactAt);
static_assert(schema::SelectColumns<ArtifactColumns>(kListRawBySource) == kArtifactAt);

// Reads the row the statement stands on; call it only after a Step that returned a row.
schema::Artifact ScanArtifact(const sql::Statement& st) {
  schema::Artifact a;
  internal::ReadColumns<ArtifactColumns>(st, kArtifactAt, a);
  return a;
}

// Steps a prepared and bound statement to its end. An error on the first step is wrapped with
// query_what, one on a later step with iterate_what, and the rows gathered so far are dropped. No
// rows gives an empty list, not an error.
base::Result<std::vector<schema::Artifact>> CollectArtifacts(internal::Stmt& st,
                                                             std::string_view query_what,
                                                             std::string_view iterate_what) {
  std::vector<schema::Artifact> out;
  for (bool first = true;; first = false) {
    auto row = st->Step();
    if (!row) return base::Fail(base::Wrap(row.error(), first ? query_what : iterate_what));
    if (!*row) return out;
    out.push_back(ScanArtifact(*st));
  }
}

}  // namespace

// The argument is a Tx, so the call inside the lambda picks the overload below and does not
// recurse. The lambda holds artifacts by reference and must not be kept beyond this call.
base::Status UpsertArtifacts(Store& store, const std::vector<schema::Artifact>& artifacts) {
  return CommitWrite(store, "artifact", [&](Tx& tx) { return UpsertArtifacts(tx, artifacts); });
}

// Each artifact is checked just before its own write, so a bad third one is found after two rows
// have been written. When an id occurs twice in the list, the later entry wins. An empty list
// writes nothing and succeeds.
base::Status UpsertArtifacts(Tx& tx, const std::vector<schema::Artifact>& artifacts) {
  Store& store = tx.store();
  auto st = TRY(internal::StoreAccess::conn(tx).Prepare(kUpsert, "upsert artifact"));
  for (const schema::Artifact& a : artifacts) {
    if (a.ID.empty()) return base::Fail(base::NewError("artifact id is required"));
    // Only an empty session id is caught here; an id that no session has is left to the foreign
    // key and fails in RunStep.
    if (a.SessionID.empty()) return base::Fail(base::NewError("artifact session id is required"));
    if (a.ContentHash.empty())
      return base::Fail(base::NewError("artifact content hash is required"));
    // A zero time means now by the store's clock. This holds for updates too: upserting a known id
    // with a zero time replaces its earlier created_at.
    const std::string created = internal::EncodeTime(
        a.CreatedAt.IsZero() ? internal::StoreAccess::clock(store).Now() : a.CreatedAt);
    // Like created, a named local that lives to the end of the loop body, past RunStep; a
    // temporary made inside the bind call would be gone before the statement runs.
    const std::string metadata = internal::EncodeStringMap(a.Metadata);
    // SQLite refuses new bindings on a statement that has been stepped and not reset, and this one
    // statement serves every artifact.
    st->Reset();
    st->BindTextRef(1, a.ID)
        .BindTextRef(2, a.SessionID)
        .BindTextRef(3, a.ContentHash)
        .BindTextRef(4, a.LocalPath)
        .BindTextRef(5, a.RemoteKey)
        .BindInt64(6, internal::EncodeBool(a.LocalOnly))
        .BindInt64(7, a.Bytes)
        .BindTextRef(8, a.Codec)
        .BindTextRef(9, created)
        .BindTextRef(10, metadata);
    TRY(internal::RunStep(st, "upsert artifact"));
    st->Reset();
  }
  return base::Ok();
}

// Keeps three outcomes apart: a failed step is wrapped as a scan error, no row becomes a not-found
// error naming the id, and a row is decoded.
base::Result<schema::Artifact> GetArtifact(Reader read, const std::string& id) {
  // Declared before the statement and so destroyed after it; the other reads here keep the same
  // order.
  auto lease = TRY(internal::Use(read));
  auto st = TRY(lease->Prepare(kGet, "scan artifact"));
  st->BindText(1, id);
  auto row = st->Step();
  if (!row) return base::Fail(base::Wrap(row.error(), "scan artifact"));
  if (!*row) return base::Fail(internal::NotFound("artifact " + base::Quote(id)));
  return ScanArtifact(*st);
}

// An unknown session gives an empty list, not a not-found error.
base::Result<std::vector<schema::Artifact>> ListArtifacts(Reader read,
                                                          const std::string& session_id) {
  auto lease = TRY(internal::Use(read));
  auto st = TRY(lease->Prepare(kListForSession, "list artifacts"));
  st->BindText(1, session_id);
  return CollectArtifacts(st, "list artifacts", "iterate artifacts");
}

// The match is exact text: "TRUE" or "1" under raw_mutable does not count, nor does a missing key.
base::Result<std::vector<schema::Artifact>> ListMutableRawArtifacts(Reader read) {
  auto lease = TRY(internal::Use(read));
  auto st = TRY(lease->Prepare(kListMutable, "list mutable raw artifacts"));
  return CollectArtifacts(st, "list mutable raw artifacts", "iterate mutable raw artifacts");
}

// The source type is stored on the session, not on the artifact, hence the join in the statement.
base::Result<std::vector<schema::Artifact>> ListRawSourceArtifactsBySource(
    Reader read, std::string_view source_type) {
  auto lease = TRY(internal::Use(read));
  auto st = TRY(lease->Prepare(kListRawBySource, "list raw source artifacts"));
  st->BindText(1, source_type);
  return CollectArtifacts(st, "list raw source artifacts", "iterate raw source artifacts");
}

base::Result<std::vector<std::string>> ListReferencedBlobPaths(Reader read) {
  auto lease = TRY(internal::Use(read));
  auto st = TRY(lease->Prepare(kReferencedPaths, "list referenced blob paths"));
  std::vector<std::string> out;
  for (bool first = true;; first = false) {
    auto row = st->Step();
    if (!row) {
      return base::Fail(base::Wrap(
          row.error(), first ? "list referenced blob paths" : "iterate referenced blob paths"));
    }
    if (!*row) return out;
    // Makes a string of its own from the column, since SQLite's column text is valid only until
    // the next step.
    out.emplace_back(st->ColumnText(0));
  }
}

base::Result<int64_t> CountRemoteArtifacts(Reader read) {
  auto lease = TRY(internal::Use(read));
  auto st = TRY(lease->Prepare(kCountRemote, "count remote artifacts"));
  auto row = st->Step();
  if (!row) return base::Fail(base::Wrap(row.error(), "count remote artifacts"));
  // COUNT(*) without GROUP BY yields one row even for an empty table, so the 0 is only a fallback.
  return *row ? st->ColumnInt64(0) : 0;
}

}  // namespace strovia::sqlite
