// Source offloads: one row per session whose source file is being offloaded,
// is offloaded or is being restored, the two atomic claims that keep two
// processes off the same file, and the audit trail.
#include "core/store/cloudledger/source_offloads.h"

#include <algorithm>

#include "core/base/json/record.h"
#include "core/base/text.h"
#include "core/store/sqlite/internal.h"

namespace strovia::sqlite {

namespace {

// Nineteen columns in the order that Bind numbers from 1 and ScanOffload from 0. A new column has
// to be added here, to the placeholders, to the update list and to both functions.
#define OFFLOAD_COLUMNS                                                                         \
  "session_id, source_type, source_root, source_path, source_session_id, machine_id, "          \
  "artifact_ids, latest_generation, source_bytes, source_checksum, source_mode, pending_path, " \
  "state, keep_local, last_error_code, offloaded_at, restored_at, created_at, updated_at"
#define OFFLOAD_VALUES "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
// session_id is left out as the conflict key, and created_at because the two statements differ on
// it: the plain upsert appends it, the claim doesn't.
#define OFFLOAD_UPDATE                                                                     \
  "source_type = excluded.source_type, source_root = excluded.source_root, "               \
  "source_path = excluded.source_path, source_session_id = excluded.source_session_id, "   \
  "machine_id = excluded.machine_id, artifact_ids = excluded.artifact_ids, "               \
  "latest_generation = excluded.latest_generation, source_bytes = excluded.source_bytes, " \
  "source_checksum = excluded.source_checksum, source_mode = excluded.source_mode, "       \
  "pending_path = excluded.pending_path, state = excluded.state, "                         \
  "keep_local = excluded.keep_local, last_error_code = excluded.last_error_code, "         \
  "offloaded_at = excluded.offloaded_at, restored_at = excluded.restored_at, "             \
  "updated_at = excluded.updated_at"

// On a conflict this also replaces created_at. A caller that rewrites a row and wants to keep its
// creation time has to pass that time in, since a zero CreatedAt is turned into the current time.
constexpr char kUpsertOffload[] =
    "INSERT INTO source_offloads(" OFFLOAD_COLUMNS ") " OFFLOAD_VALUES
    "ON CONFLICT(session_id) DO UPDATE SET " OFFLOAD_UPDATE ", created_at = excluded.created_at";
// Takes over only a row that failed, keeping its creation time.
constexpr char kClaimOffload[] = "INSERT INTO source_offloads(" OFFLOAD_COLUMNS ") " OFFLOAD_VALUES
                                 "ON CONFLICT(session_id) DO UPDATE SET " OFFLOAD_UPDATE
                                 " WHERE source_offloads.state = 'failed'";
// The test for 'cloud_only' and the change to 'restoring' are one statement, which makes the claim
// exclusive: of two callers, the second finds 'restoring' and updates no row.
constexpr char kClaimRestore[] =
    "UPDATE source_offloads SET state = 'restoring', last_error_code = '', updated_at = ? "
    "WHERE session_id = ? AND state = 'cloud_only'";
constexpr char kGetOffload[] =
    "SELECT " OFFLOAD_COLUMNS " FROM source_offloads WHERE session_id = ?";
// Newest change first; session_id orders rows that share an update time, so repeated listings
// agree.
constexpr char kListOffloads[] =
    "SELECT " OFFLOAD_COLUMNS " FROM source_offloads ORDER BY updated_at DESC, session_id ASC";
#undef OFFLOAD_COLUMNS
#undef OFFLOAD_VALUES
#undef OFFLOAD_UPDATE

constexpr char kInsertAudit[] =
    "INSERT INTO source_offload_audits(id, session_id, action, actor, bytes, created_at, "
    "error_code) VALUES(?, ?, ?, ?, ?, ?, ?)";
// The id settles the order of entries with the same creation time.
constexpr char kListAudits[] =
    "SELECT id, session_id, action, actor, bytes, created_at, error_code "
    "FROM source_offload_audits WHERE session_id = ? ORDER BY created_at ASC, id ASC";

// Trimmed, without blanks or duplicates, in byte order.
std::vector<std::string> UniqueSortedStrings(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  out.reserve(in.size());
  for (const std::string& s : in) {
    // Blanks are dropped after trimming, so an entry of spaces alone disappears too. The view
    // points into `s`, and emplace_back makes the copy that is kept.
    std::string_view t = base::TrimSpace(s);
    if (!t.empty()) out.emplace_back(t);
  }
  std::sort(out.begin(), out.end());
  // std::unique removes only neighbouring equals, so it depends on the sort above. {" b", "a", "",
  // "b "} is trimmed to b, a, b, sorted to a, b, b and ends as a, b.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The bound values of one row, checked and defaulted before the database is
// touched.
struct PreparedOffload {
  // Borrowed, not owned: the SourceOffload must outlive this struct. Both callers meet that by
  // preparing, binding and stepping within one call.
  const SourceOffload* o = nullptr;
  // Only fields whose stored form differs from the struct's are held here; Bind takes the rest
  // straight from `o`.
  std::string artifact_ids;
  int64_t latest_generation = 0;
  int64_t mode = 0;
  std::string offloaded_at, restored_at, created_at, updated_at;
};

// Shared by the upsert and the claim so that both check and default a row alike. `now` is passed
// in, so a row with neither time set gets the same instant for creation and update.
base::Result<PreparedOffload> PrepareOffload(const SourceOffload& o, const base::Time& now) {
  // Session, root and path count as missing when they hold only white space.
  if (base::TrimSpace(o.SessionID).empty() || o.SourceType.empty() ||
      base::TrimSpace(o.SourceRoot).empty() || base::TrimSpace(o.SourcePath).empty()) {
    return base::Fail(base::NewError("source offload identity is incomplete"));
  }
  if (o.State.empty()) return base::Fail(base::NewError("source offload state is required"));
  PreparedOffload p;
  p.o = &o;
  // Normalising first means the same set of ids gives the same stored text, whatever order or
  // repeats the caller had.
  p.artifact_ids = internal::EncodeStringList(UniqueSortedStrings(o.ArtifactIDs));
  // A generation that can't be converted to the signed column type ends the call here, before a
  // connection is leased.
  p.latest_generation = TRY(internal::EncodeUint64(o.LatestGeneration, "latest generation"));
  // Mode 0 is read as not set and becomes octal 0600, read and write for the owner only. Any other
  // value is stored as given, so 0644 stays 0644.
  p.mode = o.SourceMode == 0 ? 0600 : o.SourceMode;
  // A zero offload or restore time is encoded as absent, since the event may not have happened
  // yet. The creation and update times below fall back to `now` instead.
  p.offloaded_at = internal::EncodeOptionalTime(o.OffloadedAt);
  p.restored_at = internal::EncodeOptionalTime(o.RestoredAt);
  p.created_at = internal::EncodeTime(o.CreatedAt.IsZero() ? now : o.CreatedAt);
  p.updated_at = internal::EncodeTime(o.UpdatedAt.IsZero() ? now : o.UpdatedAt);
  return p;
}

// Each number is the column's place in OFFLOAD_COLUMNS counted from 1, one more than the index
// ScanOffload uses: latest_generation is 8 here and 7 there.
void Bind(internal::Stmt& st, const PreparedOffload& p) {
  const SourceOffload& o = *p.o;
  st->BindTextRef(1, o.SessionID)
      .BindTextRef(2, o.SourceType)
      .BindTextRef(3, o.SourceRoot)
      .BindTextRef(4, o.SourcePath)
      .BindTextRef(5, o.SourceSessionID)
      .BindTextRef(6, o.MachineID)
      .BindTextRef(7, p.artifact_ids)
      .BindInt64(8, p.latest_generation)
      .BindInt64(9, o.SourceBytes)
      .BindTextRef(10, o.SourceChecksum)
      .BindInt64(11, p.mode)
      .BindTextRef(12, o.PendingPath)
      .BindTextRef(13, o.State)
      .BindInt64(14, internal::EncodeBool(o.KeepLocal))
      .BindTextRef(15, o.LastErrorCode)
      .BindTextRef(16, p.offloaded_at)
      .BindTextRef(17, p.restored_at)
      .BindTextRef(18, p.created_at)
      .BindTextRef(19, p.updated_at);
}

// The 19 columns in table order. An unknown source type or artifact ids
// that are not a JSON array of strings fail the read.
base::Result<SourceOffload> ScanOffload(const sql::Statement& st) {
  SourceOffload o;
  o.SessionID = st.ColumnText(0);
  o.SourceType = TRY(schema::ParseSourceType(st.ColumnText(1)));
  o.SourceRoot = st.ColumnText(2);
  o.SourcePath = st.ColumnText(3);
  o.SourceSessionID = st.ColumnText(4);
  o.MachineID = st.ColumnText(5);
  std::vector<std::string> ids;
  if (base::Status decoded = json::Unmarshal(st.ColumnText(6), ids); !decoded) {
    return base::Fail(base::Wrap(decoded.error(), "decode source offload artifacts"));
  }
  // Normalised again on reading, so callers get sorted, unique ids even from a row whose text
  // wasn't written through PrepareOffload.
  o.ArtifactIDs = UniqueSortedStrings(ids);
  o.LatestGeneration = static_cast<uint64_t>(st.ColumnInt64(7));
  o.SourceBytes = st.ColumnInt64(8);
  o.SourceChecksum = st.ColumnText(9);
  o.SourceMode = static_cast<uint32_t>(st.ColumnInt64(10));
  o.PendingPath = st.ColumnText(11);
  o.State = st.ColumnText(12);
  o.KeepLocal = internal::DecodeBool(st.ColumnInt64(13));
  o.LastErrorCode = st.ColumnText(14);
  o.OffloadedAt = internal::DecodeTime(st.ColumnText(15));
  o.RestoredAt = internal::DecodeTime(st.ColumnText(16));
  o.CreatedAt = internal::DecodeTime(st.ColumnText(17));
  o.UpdatedAt = internal::DecodeTime(st.ColumnText(18));
  return o;
}

// Takes a connection rather than a store, so ClaimSourceRestore can read the row back on the lease
// it already holds.
base::Result<SourceOffload> GetOffloadOn(internal::Conn& conn, const std::string& session_id) {
  // Inside the lambda, TRY returns from the lambda and not from the function. Errors from
  // preparing, stepping and decoding therefore all meet the one Wrap below, while an empty
  // optional carries "no row" separately.
  auto got = [&]() -> base::Result<std::optional<SourceOffload>> {
    auto st = TRY(conn.Prepare(kGetOffload));
    st->BindTextRef(1, session_id);
    if (!TRY(st->Step())) return std::optional<SourceOffload>();
    return TRY(ScanOffload(*st));
  }();
  if (!got) return base::Fail(base::Wrap(got.error(), "get source offload"));
  if (!*got) return base::Fail(internal::NotFound("source offload " + base::Quote(session_id)));
  return std::move(**got);
}

}  // namespace

base::Status UpsertSourceOffload(Store& store, const SourceOffload& offload) {
  // Prepared before the lease is taken, so an invalid offload never occupies a connection.
  const PreparedOffload p = TRY(PrepareOffload(offload, internal::StoreAccess::clock(store).Now()));
  auto lease = TRY(internal::StoreAccess::pool(store).Acquire());
  auto st = TRY(lease->Prepare(kUpsertOffload, "upsert source offload"));
  Bind(st, p);
  return internal::RunStep(st, "upsert source offload");
}

// True means the caller now holds the session's row. False is a normal answer, not an error: a row
// exists in a state other than 'failed' and was left untouched.
base::Result<bool> ClaimSourceOffload(Store& store, const SourceOffload& offload) {
  const PreparedOffload p = TRY(PrepareOffload(offload, internal::StoreAccess::clock(store).Now()));
  auto lease = TRY(internal::StoreAccess::pool(store).Acquire());
  auto st = TRY(lease->Prepare(kClaimOffload, "claim source offload"));
  Bind(st, p);
  TRY(internal::RunStep(st, "claim source offload"));
  // A new row or a takeover of a failed one counts as 1 change; a conflict stopped by the WHERE
  // clause counts as 0. SQLite keeps this count per connection, so it must be read on the same
  // lease before another write runs there.
  return lease->db().Changes() == 1;
}

base::Result<std::pair<SourceOffload, bool>> ClaimSourceRestore(Store& store,
                                                                std::string_view session_id,
                                                                const base::Time& at) {
  const std::string id(base::TrimSpace(session_id));
  if (id.empty()) return base::Fail(base::NewError("source restore session is required"));
  const std::string updated =
      internal::EncodeTime(at.IsZero() ? internal::StoreAccess::clock(store).Now() : at);
  auto lease = TRY(internal::StoreAccess::pool(store).Acquire());
  {
    auto st = TRY(lease->Prepare(kClaimRestore, "claim source restore"));
    st->BindTextRef(1, updated).BindTextRef(2, id);
    TRY(internal::RunStep(st, "claim source restore"));
    // No such session and a session in another state look the same to the caller: false with an
    // empty offload that must not be used.
    if (lease->db().Changes() != 1) return std::pair{SourceOffload{}, false};
  }
  // The row is read after the update, so the caller sees the new state and update time. IfFound
  // turns ErrNotFound into an empty optional; the two statements are separate, so the row could be
  // deleted in between, and that gets its own error.
  std::optional<SourceOffload> row = TRY(IfFound(GetOffloadOn(*lease, id)));
  if (!row) return base::Fail(base::NewError("claimed source restore disappeared"));
  return std::pair{std::move(*row), true};
}

base::Result<SourceOffload> GetSourceOffload(Store& store, const std::string& session_id) {
  auto lease = TRY(internal::StoreAccess::pool(store).Acquire());
  return GetOffloadOn(*lease, session_id);
}

base::Result<std::vector<SourceOffload>> ListSourceOffloads(Store& store) {
  auto lease = TRY(internal::StoreAccess::pool(store).Acquire());
  auto st = TRY(lease->Prepare(kListOffloads, "list source offloads"));
  std::vector<SourceOffload> out;
  for (bool first = true;; first = false) {
    auto row = st->Step();
    if (!row) {
      return base::Fail(
          base::Wrap(row.error(), first ? "list source offloads" : "iterate source offloads"));
    }
    if (!*row) return out;
    // A row that can't be decoded fails the whole listing; it is not skipped.
    out.push_back(TRY(ScanOffload(*st)));
  }
}

// A plain insert with no conflict clause, so writing an entry never updates an existing one.
// ErrorCode and Bytes are not checked, and an action without an error can leave the code empty.
base::Status InsertSourceOffloadAudit(Store& store, const SourceOffloadAudit& audit) {
  if (base::TrimSpace(audit.ID).empty() || base::TrimSpace(audit.SessionID).empty() ||
      base::TrimSpace(audit.Action).empty() || base::TrimSpace(audit.Actor).empty()) {
    return base::Fail(base::NewError("source offload audit is incomplete"));
  }
  const std::string created = internal::EncodeTime(
      audit.CreatedAt.IsZero() ? internal::StoreAccess::clock(store).Now() : audit.CreatedAt);
  auto lease = TRY(internal::StoreAccess::pool(store).Acquire());
  auto st = TRY(lease->Prepare(kInsertAudit, "insert source offload audit"));
  st->BindTextRef(1, audit.ID)
      .BindTextRef(2, audit.SessionID)
      .BindTextRef(3, audit.Action)
      .BindTextRef(4, audit.Actor)
      .BindInt64(5, audit.Bytes)
      .BindTextRef(6, created)
      .BindTextRef(7, audit.ErrorCode);
  return internal::RunStep(st, "insert source offload audit");
}

base::Result<std::vector<SourceOffloadAudit>> ListSourceOffloadAudits(
    Store& store, const std::string& session_id) {
  auto lease = TRY(internal::StoreAccess::pool(store).Acquire());
  auto st = TRY(lease->Prepare(kListAudits, "list source offload audits"));
  st->BindTextRef(1, session_id);
  std::vector<SourceOffloadAudit> out;
  for (bool first = true;; first = false) {
    auto row = st->Step();
    if (!row) {
      return base::Fail(base::Wrap(
          row.error(), first ? "list source offload audits" : "iterate source offload audits"));
    }
    if (!*row) return out;
    // Aggregate initialisation depends on the order in which SourceOffloadAudit declares its
    // fields, which has to match kListAudits. A session without entries yields an empty vector.
    out.push_back(SourceOffloadAudit{std::string(st->ColumnText(0)), std::string(st->ColumnText(1)),
                                     std::string(st->ColumnText(2)), std::string(st->ColumnText(3)),
                                     st->ColumnInt64(4), internal::DecodeTime(st->ColumnText(5)),
                                     std::string(st->ColumnText(6))});
  }
}

}  // namespace strovia::sqlite
