// The artifact upload ledger: one row per captured generation of a source on
// its way to the cloud, the health summaries over it, and the per-machine
// revocation gate.
#include "core/store/cloudledger/artifact_uploads.h"

#include <algorithm>

#include "core/base/json/record.h"
#include "core/base/text.h"
#include "core/store/sqlite/internal.h"

namespace strovia::sqlite {

// These member names are the stored form of the acknowledged_parts column, so rows already written
// depend on them. Size is kept as "byteLength". The pointer parameter is unnamed and only selects
// the overload for this type.
constexpr auto JsonFields(const ArtifactUploadPart*) {
  using P = ArtifactUploadPart;
  return std::tuple{json::Field{"partNumber", &P::PartNumber}, json::Field{"etag", &P::ETag},
                    json::Field{"checksum", &P::Checksum}, json::Field{"byteLength", &P::Size}};
}

namespace {

// The order here is a contract by position. UpsertArtifactUpload binds parameters 1 to 32 in this
// order and ScanUpload reads columns 0 to 31 in it, so acknowledged_parts is parameter 22 when
// written and column 21 when read. A new column also needs a placeholder and an assignment in
// kUpsert.
#define UPLOAD_COLUMNS                                                                         \
  "id, source_type, source_root, source_path, source_id, source_session_id, session_id, "      \
  "generation, parent_generation, kind, coverage, checkpoint, parser_hint, content_type, "     \
  "byte_length, part_size, checksum, captured_at, watermark, spool_path, remote_artifact_id, " \
  "acknowledged_parts, state, lexical_ready, semantic_ready, semantic_model_version, "         \
  "retry_count, next_retry_at, last_error_code, last_error, created_at, updated_at"

// The conflict target is id alone. A clash on another unique key is not turned into an update but
// fails the statement. Every column except id is taken from excluded, the row that was offered for
// insertion, so nothing of the old row survives a replace.
constexpr char kUpsert[] =
    "INSERT INTO artifact_uploads(" UPLOAD_COLUMNS
    ") VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(id) DO UPDATE SET source_type = excluded.source_type, "
    "source_root = excluded.source_root, source_path = excluded.source_path, "
    "source_id = excluded.source_id, source_session_id = excluded.source_session_id, "
    "session_id = excluded.session_id, generation = excluded.generation, "
    "parent_generation = excluded.parent_generation, kind = excluded.kind, "
    "coverage = excluded.coverage, checkpoint = excluded.checkpoint, "
    "parser_hint = excluded.parser_hint, content_type = excluded.content_type, "
    "byte_length = excluded.byte_length, part_size = excluded.part_size, "
    "checksum = excluded.checksum, captured_at = excluded.captured_at, "
    "watermark = excluded.watermark, spool_path = excluded.spool_path, "
    "remote_artifact_id = excluded.remote_artifact_id, "
    "acknowledged_parts = excluded.acknowledged_parts, state = excluded.state, "
    "lexical_ready = excluded.lexical_ready, semantic_ready = excluded.semantic_ready, "
    "semantic_model_version = excluded.semantic_model_version, "
    "retry_count = excluded.retry_count, next_retry_at = excluded.next_retry_at, "
    "last_error_code = excluded.last_error_code, last_error = excluded.last_error, "
    "created_at = excluded.created_at, updated_at = excluded.updated_at";
constexpr char kGet[] = "SELECT " UPLOAD_COLUMNS " FROM artifact_uploads WHERE id = ?";
// Generation decides, not updated_at, so saving an older generation again does not make it the
// latest.
constexpr char kFindLatest[] = "SELECT " UPLOAD_COLUMNS
                               " FROM artifact_uploads WHERE source_type = ? AND source_id = ? "
                               "AND source_session_id = ? ORDER BY generation DESC LIMIT 1";
// The id breaks ties between equal update times, which keeps the order stable. kLatestState sorts
// the same way, so its row is the one this listing puts first.
constexpr char kList[] =
    "SELECT " UPLOAD_COLUMNS " FROM artifact_uploads ORDER BY updated_at DESC, id ASC";
#undef UPLOAD_COLUMNS

// The conditions sit in the statement itself, so no other write can slip in between the check and
// the delete. A row that has a checksum or a remote id simply does not match.
constexpr char kDeleteIncomplete[] =
    "DELETE FROM artifact_uploads WHERE id = ? AND remote_artifact_id = '' AND checksum = ''";
// Unlike the delete above, this looks at the remote id alone, so a row that already has its
// checksum can still be renamed.
constexpr char kRenameUnsent[] =
    "UPDATE artifact_uploads SET id = ? WHERE id = ? AND remote_artifact_id = ''";
constexpr char kCountStates[] = "SELECT state, COUNT(*) FROM artifact_uploads GROUP BY state";
constexpr char kLatestState[] =
    "SELECT state, last_error FROM artifact_uploads ORDER BY updated_at DESC, id ASC LIMIT 1";

// Each eligible session of the machine (?1) with its latest upload: the one
// of its own session id and source path with the highest generation, then
// the latest update, then the highest id. Metadata that is not JSON carries
// no source path, as the metadata codec reads it.
#define THREADS                                                                                   \
  "WITH eligible AS ("                                                                            \
  " SELECT s.id AS session_id,"                                                                   \
  " CASE WHEN json_valid(s.metadata) AND json_type(s.metadata) = 'object'"                        \
  " THEN json_extract(s.metadata, '$.source_path') END AS source_path"                            \
  " FROM sessions s WHERE s.machine_id = ?1 AND NOT EXISTS ("                                     \
  " SELECT 1 FROM session_sync_policies p WHERE p.session_id = s.id AND p.policy = 'local_only')" \
  "), ranked AS ("                                                                                \
  " SELECT u.session_id, u.source_path, u.state, u.last_error_code, u.last_error,"                \
  " ROW_NUMBER() OVER (PARTITION BY u.session_id, u.source_path"                                  \
  " ORDER BY u.generation DESC, u.updated_at DESC, u.id DESC) AS rn"                              \
  " FROM artifact_uploads u WHERE u.session_id IN (SELECT session_id FROM eligible)"              \
  "), threads AS ("                                                                               \
  " SELECT e.session_id, r.state, r.last_error_code, r.last_error,"                               \
  " CASE WHEN r.state IN ('verified', 'processing', 'searchable') THEN 'backed_up'"               \
  " WHEN r.state IN ('blocked', 'retrying') THEN 'attention'"                                     \
  " WHEN r.state IN ('hashing', 'uploading') THEN 'uploading'"                                    \
  " WHEN r.state = 'uploaded' THEN 'confirming'"                                                  \
  " ELSE 'queued' END AS class"                                                                   \
  " FROM eligible e LEFT JOIN ranked r"                                                           \
  " ON r.rn = 1 AND r.session_id = e.session_id AND r.source_path = e.source_path) "

// A comparison yields 0 or 1 in SQLite, so SUM counts the matching threads. SUM over no rows is
// NULL where COUNT is 0, hence the COALESCE for a machine without eligible sessions. The left join
// keeps sessions without a matching upload. Their state is NULL, which falls through to 'queued',
// and so does a session without a source path, since NULL equals nothing.
constexpr char kThreadCounts[] = THREADS
    "SELECT COUNT(*), COALESCE(SUM(class = 'backed_up'), 0), COALESCE(SUM(class = 'uploading'), "
    "0), "
    "COALESCE(SUM(class = 'confirming'), 0), COALESCE(SUM(class = 'queued'), 0), "
    "COALESCE(SUM(class = 'attention'), 0) FROM threads";
// Each thread in attention offers its error code, or its error text when the code is empty.
// Threads with neither are dropped before grouping. Two threads with "quota_exceeded" and one with
// "connection reset" give "quota_exceeded".
constexpr char kAttentionReason[] = THREADS
    "SELECT reason FROM (SELECT CASE WHEN last_error_code <> '' THEN last_error_code "
    "ELSE last_error END AS reason FROM threads WHERE class = 'attention') "
    "WHERE reason <> '' GROUP BY reason ORDER BY COUNT(*) DESC, reason ASC LIMIT 1";
#undef THREADS

constexpr char kGetGate[] = "SELECT v FROM store_meta WHERE k = ?";
// The conflict branch writes 'true' again, so marking also repairs a row that holds some other
// value, and marking twice is harmless.
constexpr char kSetGate[] =
    "INSERT INTO store_meta(k, v) VALUES(?, 'true') ON CONFLICT(k) DO UPDATE SET v = 'true'";
constexpr char kClearGate[] = "DELETE FROM store_meta WHERE k = ?";

// Callers pass the trimmed id, so " mac " and "mac" share the key
// "artifact_sync_machine_forbidden:mac". The gate functions must all build their key here to meet
// on the same row.
std::string GateKey(std::string_view machine_id) {
  return "artifact_sync_machine_forbidden:" + std::string(machine_id);
}

// std::sort is not stable, so receipts that repeat a part number come out in no fixed order among
// themselves.
void SortParts(std::vector<ArtifactUploadPart>& parts) {
  std::sort(parts.begin(), parts.end(),
            [](const ArtifactUploadPart& a, const ArtifactUploadPart& b) {
              return a.PartNumber < b.PartNumber;
            });
}

// The receipts as a JSON array by part number; no receipts is null.
base::Result<std::string> EncodeParts(std::vector<ArtifactUploadPart> parts) {
  // An empty list is stored as the JSON text null, not "[]". ScanUpload reads both as no receipts.
  if (parts.empty()) return std::string("null");
  // The parameter is taken by value, so this sorts a copy and the caller's list keeps its order.
  SortParts(parts);
  auto text = json::Marshal(parts);
  if (!text) return base::Fail(base::Wrap(text.error(), "encode artifact upload receipts"));
  return text;
}

// The 32 columns in table order. A source type outside the enumeration and
// undecodable receipts fail the read; unparsable times read as zero.
base::Result<ArtifactUpload> ScanUpload(const sql::Statement& st) {
  // Column indexes start at 0 here, while the bind parameters in UpsertArtifactUpload start at 1.
  ArtifactUpload u;
  u.ID = st.ColumnText(0);
  u.SourceType = TRY(schema::ParseSourceType(st.ColumnText(1)));
  u.SourceRoot = st.ColumnText(2);
  u.SourcePath = st.ColumnText(3);
  u.SourceID = st.ColumnText(4);
  u.SourceSessionID = st.ColumnText(5);
  u.SessionID = st.ColumnText(6);
  // SQLite integers are signed 64-bit, so both generations are stored as int64_t and cast back
  // here.
  u.Generation = static_cast<uint64_t>(st.ColumnInt64(7));
  u.ParentGeneration = static_cast<uint64_t>(st.ColumnInt64(8));
  u.Kind = st.ColumnText(9);
  u.Coverage = st.ColumnText(10);
  u.Checkpoint = st.ColumnText(11);
  u.ParserHint = st.ColumnText(12);
  u.ContentType = st.ColumnText(13);
  u.ByteLength = st.ColumnInt64(14);
  u.PartSize = st.ColumnInt64(15);
  u.Checksum = st.ColumnText(16);
  u.CapturedAt = internal::DecodeTime(st.ColumnText(17));
  u.Watermark = st.ColumnText(18);
  u.SpoolPath = st.ColumnText(19);
  u.RemoteArtifactID = st.ColumnText(20);
  if (base::Status parts = json::Unmarshal(st.ColumnText(21), u.AcknowledgedParts); !parts) {
    return base::Fail(base::Wrap(parts.error(), "decode artifact upload receipts"));
  }
  // Sorted again on reading, so receipts stored out of order, such as parts 2 then 1, still reach
  // the caller as 1 then 2.
  SortParts(u.AcknowledgedParts);
  u.State = st.ColumnText(22);
  u.LexicalReady = internal::DecodeBool(st.ColumnInt64(23));
  u.SemanticReady = internal::DecodeBool(st.ColumnInt64(24));
  u.SemanticModelVersion = st.ColumnText(25);
  u.RetryCount = st.ColumnInt64(26);
  u.NextRetryAt = internal::DecodeTime(st.ColumnText(27));
  u.LastErrorCode = st.ColumnText(28);
  u.LastError = st.ColumnText(29);
  u.CreatedAt = internal::DecodeTime(st.ColumnText(30));
  u.UpdatedAt = internal::DecodeTime(st.ColumnText(31));
  return u;
}

// The one row; none is ErrNotFound wrapped with `what`. A failed read or row
// comes back as it is.
base::Result<ArtifactUpload> ScanOne(internal::Stmt& st, std::string_view what) {
  // TRY returns a failed step before the not-found error is built, so a database failure is not
  // mistaken for a missing row.
  if (!TRY(st->Step())) return base::Fail(internal::NotFound(what));
  return ScanUpload(*st);
}

}  // namespace

base::Status UpsertArtifactUpload(Store& store, const ArtifactUpload& upload) {
  // Only truly empty text is refused: a single blank passes, as nothing is trimmed. The source
  // session id may be empty. These checks come before a connection is leased, so a refused upload
  // leaves the database untouched.
  if (upload.ID.empty() || upload.SourcePath.empty() || upload.SourceID.empty()) {
    return base::Fail(base::NewError("artifact upload identity is incomplete"));
  }
  // Zero is the default of the field and so stands for a generation that was not set. A parent
  // generation of 0 is accepted.
  if (upload.Generation == 0) {
    return base::Fail(base::NewError("artifact upload generation is required"));
  }
  const int64_t generation = TRY(internal::EncodeUint64(upload.Generation, "generation"));
  const int64_t parent = TRY(internal::EncodeUint64(upload.ParentGeneration, "parent generation"));
  // Any other word is stored as given, without a check against the known states.
  const std::string state = upload.State.empty() ? "planned" : upload.State;
  // The capture and update times read the clock separately. When both are unset, the update time
  // comes from the later reading, and so the two can differ.
  const base::Time captured =
      upload.CapturedAt.IsZero() ? internal::StoreAccess::clock(store).Now() : upload.CapturedAt;
  // Falls back to the capture time, not to the clock, so both agree even when the caller supplied
  // an old capture time. A replace overwrites the stored creation time too, so a caller that wants
  // to keep it must carry over CreatedAt from the row it read.
  const base::Time created = upload.CreatedAt.IsZero() ? captured : upload.CreatedAt;
  const base::Time updated =
      upload.UpdatedAt.IsZero() ? internal::StoreAccess::clock(store).Now() : upload.UpdatedAt;
  const std::string parts = TRY(EncodeParts(upload.AcknowledgedParts));
  const std::string captured_text = internal::EncodeTime(captured);
  const std::string created_text = internal::EncodeTime(created);
  const std::string updated_text = internal::EncodeTime(updated);
  // An unset retry time is stored as empty text and reads back as a zero time.
  const std::string next_retry = internal::EncodeOptionalTime(upload.NextRetryAt);

  // Everything that can fail while encoding is done by now, so those errors return without taking
  // a connection. The statement is declared after the lease and is therefore destroyed first,
  // while the connection is still held. The other functions here keep the same order.
  auto lease = TRY(internal::StoreAccess::pool(store).Acquire());
  auto st = TRY(lease->Prepare(kUpsert, "upsert artifact upload"));
  // The numbers follow UPLOAD_COLUMNS one to one. Swapping two text parameters would still run and
  // would store values in the wrong columns.
  st->BindTextRef(1, upload.ID)
      .BindTextRef(2, upload.SourceType)
      .BindTextRef(3, upload.SourceRoot)
      .BindTextRef(4, upload.SourcePath)
      .BindTextRef(5, upload.SourceID)
      .BindTextRef(6, upload.SourceSessionID)
      .BindTextRef(7, upload.SessionID)
      .BindInt64(8, generation)
      .BindInt64(9, parent)
      .BindTextRef(10, upload.Kind)
      .BindTextRef(11, upload.Coverage)
      .BindTextRef(12, upload.Checkpoint)
      .BindTextRef(13, upload.ParserHint)
      .BindTextRef(14, upload.ContentType)
      .BindInt64(15, upload.ByteLength)
      .BindInt64(16, upload.PartSize)
      .BindTextRef(17, upload.Checksum)
      .BindTextRef(18, captured_text)
      .BindTextRef(19, upload.Watermark)
      .BindTextRef(20, upload.SpoolPath)
      .BindTextRef(21, upload.RemoteArtifactID)
      .BindTextRef(22, parts)
      .BindTextRef(23, state)
      .BindInt64(24, internal::EncodeBool(upload.LexicalReady))
      .BindInt64(25, internal::EncodeBool(upload.SemanticReady))
      .BindTextRef(26, upload.SemanticModelVersion)
      .BindInt64(27, upload.RetryCount)
      .BindTextRef(28, next_retry)
      .BindTextRef(29, upload.LastErrorCode)
      .BindTextRef(30, upload.LastError)
      .BindTextRef(31, created_text)
      .BindTextRef(32, updated_text);
  // A clash with another row's source and generation surfaces here as an error, and both rows stay
  // as they were.
  return internal::RunStep(st, "upsert artifact upload");
}

base::Result<ArtifactUpload> GetArtifactUpload(Store& store, const std::string& id) {
  auto lease = TRY(internal::StoreAccess::pool(store).Acquire());
  auto st = TRY(lease->Prepare(kGet));
  st->BindTextRef(1, id);
  // The temporary text lives until ScanOne has returned, so passing it as a string_view is sound.
  return ScanOne(st, "artifact upload " + base::Quote(id));
}

base::Result<ArtifactUpload> FindLatestArtifactUpload(Store& store, std::string_view source_type,
                                                      std::string_view source_id,
                                                      std::string_view source_session_id) {
  auto lease = TRY(internal::StoreAccess::pool(store).Acquire());
  auto st = TRY(lease->Prepare(kFindLatest));
  // All three must match exactly. An empty source session id finds rows stored with an empty one;
  // it is not a wildcard.
  st->BindTextRef(1, source_type).BindTextRef(2, source_id).BindTextRef(3, source_session_id);
  return ScanOne(st, fmt::format("artifact upload for {} {} {}", base::Quote(source_type),
                                 base::Quote(source_id), base::Quote(source_session_id)));
}

base::Result<std::vector<ArtifactUpload>> ListArtifactUploads(Store& store) {
  auto lease = TRY(internal::StoreAccess::pool(store).Acquire());
  auto st = TRY(lease->Prepare(kList, "list artifact uploads"));
  std::vector<ArtifactUpload> out;
  // The flag only chooses the error text: a failure on the first step is reported as the query
  // failing, a later one as the iteration failing.
  for (bool first = true;; first = false) {
    auto row = st->Step();
    if (!row) {
      return base::Fail(
          base::Wrap(row.error(), first ? "list artifact uploads" : "iterate artifact uploads"));
    }
    if (!*row) return out;
    // One undecodable row fails the whole listing, and the rows gathered so far are dropped.
    out.push_back(TRY(ScanUpload(*st)));
  }
}

base::Status DeleteArtifactUpload(Store& store, const std::string& id) {
  // Trimming serves this test alone. The id is bound as given, so " u1 " does not delete "u1".
  if (base::TrimSpace(id).empty()) return base::Ok();
  auto lease = TRY(internal::StoreAccess::pool(store).Acquire());
  auto st = TRY(lease->Prepare(kDeleteIncomplete, "delete incomplete artifact upload"));
  st->BindTextRef(1, id);
  return internal::RunStep(st, "delete incomplete artifact upload");
}

base::Result<bool> RenameUnsentArtifactUpload(Store& store, const std::string& id,
                                              const std::string& new_id) {
  auto lease = TRY(internal::StoreAccess::pool(store).Acquire());
  auto st = TRY(lease->Prepare(kRenameUnsent, "rename artifact upload"));
  // The new id comes first because SET precedes WHERE in the statement, the reverse of this
  // function's parameter order.
  st->BindTextRef(1, new_id);
  st->BindTextRef(2, id);
  // A new id that another row already holds fails here, as ids are unique.
  TRY(internal::RunStep(st, "rename artifact upload"));
  // The count belongs to the last write on this connection, so it must be read from the same lease
  // before another write runs. False covers a missing row as well as one that already has a remote
  // id.
  return lease->db().Changes() > 0;
}

base::Result<ArtifactUploadStateSummary> ArtifactUploadStateCounts(Store& store) {
  auto lease = TRY(internal::StoreAccess::pool(store).Acquire());
  ArtifactUploadStateSummary out;
  {
    // The inner block ends this statement before the next one is prepared on the same connection.
    auto st = TRY(lease->Prepare(kCountStates, "count artifact uploads"));
    for (bool first = true;; first = false) {
      auto row = st->Step();
      if (!row) {
        return base::Fail(base::Wrap(
            row.error(), first ? "count artifact uploads" : "iterate artifact upload counts"));
      }
      if (!*row) break;
      // The query groups by state, so each word arrives once and no count is overwritten.
      out.Counts[std::string(st->ColumnText(0))] = st->ColumnInt64(1);
    }
  }
  auto st = TRY(lease->Prepare(kLatestState, "get latest artifact upload state"));
  auto row = st->Step();
  if (!row) return base::Fail(base::Wrap(row.error(), "get latest artifact upload state"));
  // State and error come from the same row, so the error is empty when the latest row has none,
  // even if older rows failed. An empty ledger yields no row and leaves both empty.
  if (*row) {
    out.LatestState = st->ColumnText(0);
    out.LatestError = st->ColumnText(1);
  }
  return out;
}

base::Result<ArtifactUploadThreadCounts> ArtifactUploadThreadStateCounts(
    Store& store, std::string_view machine_id) {
  auto lease = TRY(internal::StoreAccess::pool(store).Acquire());
  ArtifactUploadThreadCounts out;
  {
    auto st = TRY(lease->Prepare(kThreadCounts, "count artifact upload threads"));
    st->BindTextRef(1, machine_id);
    auto row = st->Step();
    if (!row) return base::Fail(base::Wrap(row.error(), "count artifact upload threads"));
    // An aggregate without GROUP BY yields exactly one row, even for an unknown machine. The
    // column numbers follow the select list of kThreadCounts.
    if (*row) {
      out.Total = st->ColumnInt64(0);
      out.BackedUp = st->ColumnInt64(1);
      out.Uploading = st->ColumnInt64(2);
      out.Confirming = st->ColumnInt64(3);
      out.Queued = st->ColumnInt64(4);
      out.Attention = st->ColumnInt64(5);
    }
  }
  auto st = TRY(lease->Prepare(kAttentionReason, "get artifact upload thread attention reason"));
  st->BindTextRef(1, machine_id);
  auto row = st->Step();
  if (!row) {
    return base::Fail(base::Wrap(row.error(), "get artifact upload thread attention reason"));
  }
  // No row means that no thread in attention carries a code or a text, so the reason can be empty
  // while Attention is above zero.
  if (*row) out.AttentionReason = st->ColumnText(0);
  return out;
}

base::Result<bool> ArtifactMachineRevoked(Store& store, std::string_view machine_id) {
  std::string_view id = base::TrimSpace(machine_id);
  if (id.empty()) return false;
  const std::string key = GateKey(id);
  auto lease = TRY(internal::StoreAccess::pool(store).Acquire());
  auto st = TRY(lease->Prepare(kGetGate, "get artifact machine gate"));
  st->BindTextRef(1, key);
  auto row = st->Step();
  if (!row) return base::Fail(base::Wrap(row.error(), "get artifact machine gate"));
  // The column is read only when a row exists. The comparison is exact, so a missing row or a
  // value such as "TRUE" counts as not revoked.
  return *row && st->ColumnText(0) == "true";
}

base::Status MarkArtifactMachineRevoked(Store& store, std::string_view machine_id) {
  std::string_view id = base::TrimSpace(machine_id);
  if (id.empty()) return base::Ok();
  const std::string key = GateKey(id);
  auto lease = TRY(internal::StoreAccess::pool(store).Acquire());
  auto st = TRY(lease->Prepare(kSetGate, "mark artifact machine gate"));
  st->BindTextRef(1, key);
  return internal::RunStep(st, "mark artifact machine gate");
}

// Clearing removes the row instead of storing a false value. Clearing a machine that was not
// marked matches nothing and still succeeds.
base::Status ClearArtifactMachineRevoked(Store& store, std::string_view machine_id) {
  std::string_view id = base::TrimSpace(machine_id);
  if (id.empty()) return base::Ok();
  const std::string key = GateKey(id);
  auto lease = TRY(internal::StoreAccess::pool(store).Acquire());
  auto st = TRY(lease->Prepare(kClearGate, "clear artifact machine gate"));
  st->BindTextRef(1, key);
  return internal::RunStep(st, "clear artifact machine gate");
}

}  // namespace strovia::sqlite
