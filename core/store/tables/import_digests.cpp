// Digests of the sessions imported from agents' databases: what lets a walk
// pass over a session whose rows did not change since its last complete
// import.
#include "core/store/tables/import_digests.h"

#include "core/store/tables/internal.h"

namespace strovia::sqlite {

namespace {

// Only for a session that exists: a session deleted while its import ran
// must not leave a record behind for a later session of the same id.
constexpr char kRecordDigest[] =
    "INSERT INTO session_import_digests(session_id, source_type, digest, message_count, "
    "event_count, chunk_count, artifact_path) "
    "SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7 WHERE EXISTS (SELECT 1 FROM sessions WHERE id = ?1) "
    "ON CONFLICT(session_id) DO UPDATE SET source_type = excluded.source_type, "
    "digest = excluded.digest, message_count = excluded.message_count, "
    "event_count = excluded.event_count, chunk_count = excluded.chunk_count, "
    "artifact_path = excluded.artifact_path";
constexpr char kListDigests[] =
    "SELECT session_id, source_type, digest, message_count, event_count, chunk_count, "
    "artifact_path FROM session_import_digests WHERE source_type = ? ORDER BY session_id";
constexpr char kGetDigest[] =
    "SELECT session_id, source_type, digest, message_count, event_count, chunk_count, "
    "artifact_path FROM session_import_digests WHERE session_id = ?";
constexpr char kForgetDigest[] = "DELETE FROM session_import_digests WHERE session_id = ?";

}  // namespace

namespace internal {

base::Status ForgetImportDigest(Conn& conn, std::string_view session_id) {
  auto st = TRY(conn.Prepare(kForgetDigest, "forget session import digest"));
  st->BindTextRef(1, session_id);
  return RunStep(st, "forget session import digest");
}

}  // namespace internal

base::Status RecordSessionImportDigest(Tx& tx, const SessionImportDigest& d) {
  if (d.SessionID.empty())
    return base::Fail(base::NewError("import digest session id is required"));
  if (d.SourceType.empty())
    return base::Fail(base::NewError("import digest source type is required"));
  if (d.Digest.empty()) return base::Fail(base::NewError("import digest is required"));
  auto st =
      TRY(internal::StoreAccess::conn(tx).Prepare(kRecordDigest, "record session import digest"));
  st->BindTextRef(1, d.SessionID)
      .BindTextRef(2, d.SourceType)
      .BindTextRef(3, d.Digest)
      .BindInt64(4, d.Messages)
      .BindInt64(5, d.Events)
      .BindInt64(6, d.Chunks)
      .BindTextRef(7, d.ArtifactPath);
  return internal::RunStep(st, "record session import digest");
}

namespace {

template <typename Stmt>
SessionImportDigest ScanDigest(Stmt& st) {
  SessionImportDigest d;
  d.SessionID = st.ColumnText(0);
  d.SourceType = st.ColumnText(1);
  d.Digest = st.ColumnText(2);
  d.Messages = st.ColumnInt64(3);
  d.Events = st.ColumnInt64(4);
  d.Chunks = st.ColumnInt64(5);
  d.ArtifactPath = st.ColumnText(6);
  return d;
}

}  // namespace

base::Result<std::vector<SessionImportDigest>> ListSessionImportDigests(
    Reader read, std::string_view source_type) {
  auto lease = TRY(internal::Use(read));
  auto st = TRY(lease->Prepare(kListDigests, "list session import digests"));
  st->BindTextRef(1, source_type);
  std::vector<SessionImportDigest> out;
  while (true) {
    auto row = st->Step();
    if (!row) return base::Fail(base::Wrap(row.error(), "list session import digests"));
    if (!*row) break;
    out.push_back(ScanDigest(*st));
  }
  return out;
}

base::Result<SessionImportDigest> GetSessionImportDigest(Reader read, std::string_view session_id) {
  auto lease = TRY(internal::Use(read));
  auto st = TRY(lease->Prepare(kGetDigest, "get session import digest"));
  st->BindTextRef(1, session_id);
  auto row = st->Step();
  if (!row) return base::Fail(base::Wrap(row.error(), "get session import digest"));
  if (!*row) return base::Fail(ErrNotFound);
  return ScanDigest(*st);
}

}  // namespace strovia::sqlite
