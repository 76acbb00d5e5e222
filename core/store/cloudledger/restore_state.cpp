// Progress of restores from the cloud: one manifest row per restore and one
// staging row per artifact generation it downloads. Every operation is one
// statement, so an interrupted restore leaves the rows its last step wrote.
#include "core/store/cloudledger/restore_state.h"

#include "core/base/text.h"
#include "core/store/sqlite/committer.h"
#include "core/store/sqlite/internal.h"

namespace strovia::sqlite {

namespace {

// The eight placeholders follow the column list and UpsertRestoreManifestState binds them by
// position, so a column added here needs a bind there too. created_at is absent from the DO UPDATE
// list, and that absence is what lets a later write leave the stored creation time alone.
constexpr char kUpsertManifest[] =
    "INSERT INTO restore_manifests(id, remote_manifest_id, state, scope, error_code, created_at, "
    "updated_at, expires_at) VALUES(?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(id) DO UPDATE SET remote_manifest_id = excluded.remote_manifest_id, "
    "state = excluded.state, scope = excluded.scope, error_code = excluded.error_code, "
    "updated_at = excluded.updated_at, expires_at = excluded.expires_at";
// GetRestoreManifestState reads these columns by index, 0 to 7, so their order here must match the
// order of its assignments.
constexpr char kGetManifest[] =
    "SELECT id, remote_manifest_id, state, scope, error_code, created_at, updated_at, expires_at "
    "FROM restore_manifests WHERE id = ?";
constexpr char kListExpired[] =
    "SELECT id FROM restore_manifests WHERE expires_at <= ? ORDER BY id ASC";
constexpr char kDeleteManifest[] = "DELETE FROM restore_manifests WHERE id = ?";

// The inserts, the selects and ScanStaging share this one order. Moving a name means moving its
// bind number in UpsertRestoreStagingState and its index in ScanStaging; generation, for instance,
// is bind 3 and index 2.
#define STAGING_COLUMNS                                                                       \
  "restore_id, artifact_id, generation, path, byte_length, received_bytes, checksum, state, " \
  "error_code, updated_at"
// SQLite accepts this conflict target only when a primary key or unique index covers the same
// three columns. The three key columns are not in the update list, so a conflicting write changes
// the progress of one generation and never its identity.
constexpr char kUpsertStaging[] =
    "INSERT INTO restore_staging(" STAGING_COLUMNS
    ") VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(restore_id, artifact_id, generation) DO UPDATE SET path = excluded.path, "
    "byte_length = excluded.byte_length, received_bytes = excluded.received_bytes, "
    "checksum = excluded.checksum, state = excluded.state, error_code = excluded.error_code, "
    "updated_at = excluded.updated_at";
constexpr char kGetStaging[] =
    "SELECT " STAGING_COLUMNS
    " FROM restore_staging WHERE restore_id = ? AND artifact_id = ? AND generation = ?";
// restore_id breaks ties between rows with the same update time, which keeps the answer stable:
// equal rows from restores "A" and "B" give the one from "B".
constexpr char kFindStaging[] =
    "SELECT " STAGING_COLUMNS
    " FROM restore_staging WHERE artifact_id = ? AND generation = ? AND checksum = ? "
    "ORDER BY updated_at DESC, restore_id DESC LIMIT 1";
constexpr char kListStaging[] =
    "SELECT " STAGING_COLUMNS
    " FROM restore_staging WHERE restore_id = ? ORDER BY artifact_id ASC, generation ASC";
#undef STAGING_COLUMNS
// EXISTS yields one row holding 0 or 1, so the caller has to read the value and can't take the
// presence of a row as the answer.
constexpr char kPathInUse[] =
    "SELECT EXISTS(SELECT 1 FROM restore_staging WHERE restore_id <> ? AND path = ?)";
constexpr char kDeleteStaging[] = "DELETE FROM restore_staging WHERE restore_id = ?";

// The statement must already stand on a row, so callers come here only after Step has returned
// true. The indexes are zero-based positions in STAGING_COLUMNS.
RestoreStagingState ScanStaging(const sql::Statement& st) {
  RestoreStagingState s;
  s.RestoreID = st.ColumnText(0);
  s.ArtifactID = st.ColumnText(1);
  // SQLite integers are signed 64-bit, so the generation is stored as int64_t and cast back here.
  s.Generation = static_cast<uint64_t>(st.ColumnInt64(2));
  s.Path = st.ColumnText(3);
  s.ByteLength = st.ColumnInt64(4);
  s.ReceivedBytes = st.ColumnInt64(5);
  s.Checksum = st.ColumnText(6);
  s.State = st.ColumnText(7);
  s.ErrorCode = st.ColumnText(8);
  s.UpdatedAt = internal::DecodeTime(st.ColumnText(9));
  return s;
}

// The one staging row; none is ErrNotFound wrapped with `missing`, a failed
// read "<what>: %w".
base::Result<RestoreStagingState> ScanOneStaging(internal::Stmt& st, std::string_view what,
                                                 std::string_view missing) {
  // Step has three outcomes that must stay apart: an error, false for no row, and true for a row.
  // One step is enough because one caller names the full conflict key and the other query ends in
  // LIMIT 1.
  auto row = st->Step();
  if (!row) return base::Fail(base::Wrap(row.error(), what));
  if (!*row) return base::Fail(internal::NotFound(missing));
  return ScanStaging(*st);
}

}  // namespace

base::Status UpsertRestoreManifestState(Store& store, const RestoreManifestState& state) {
  // These checks and the expiry check below run before a connection is leased, so a rejected state
  // leaves the table as it was.
  if (state.ID.empty() || state.RemoteManifestID.empty() || state.State.empty()) {
    return base::Fail(base::NewError("restore manifest state identity is incomplete"));
  }
  // The defaults chain: with both times zero, one clock reading fills both columns; with only
  // CreatedAt set, it also becomes the update time. When the row already exists, `created` has no
  // effect on created_at but can still supply updated_at.
  const base::Time created =
      state.CreatedAt.IsZero() ? internal::StoreAccess::clock(store).Now() : state.CreatedAt;
  const base::Time updated = state.UpdatedAt.IsZero() ? created : state.UpdatedAt;
  // There is no default here: a manifest must say when it expires, because
  // ListExpiredRestoreManifests selects on that column alone.
  if (state.ExpiresAt.IsZero()) {
    return base::Fail(base::NewError("restore manifest expiry is required"));
  }
  const std::string created_text = internal::EncodeTime(created);
  const std::string updated_text = internal::EncodeTime(updated);
  const std::string expires_text = internal::EncodeTime(state.ExpiresAt);
  auto lease = TRY(internal::StoreAccess::pool(store).Acquire());
  auto st = TRY(lease->Prepare(kUpsertManifest, "upsert restore manifest state"));
  st->BindTextRef(1, state.ID)
      .BindTextRef(2, state.RemoteManifestID)
      .BindTextRef(3, state.State)
      .BindTextRef(4, state.Scope)
      .BindTextRef(5, state.ErrorCode)
      .BindTextRef(6, created_text)
      .BindTextRef(7, updated_text)
      .BindTextRef(8, expires_text);
  return internal::RunStep(st, "upsert restore manifest state");
}

base::Result<RestoreManifestState> GetRestoreManifestState(Store& store, const std::string& id) {
  auto lease = TRY(internal::StoreAccess::pool(store).Acquire());
  auto st = TRY(lease->Prepare(kGetManifest, "get restore manifest state"));
  st->BindTextRef(1, id);
  auto row = st->Step();
  if (!row) return base::Fail(base::Wrap(row.error(), "get restore manifest state"));
  // A missing row gets its own error, separate from the failed read above, so callers can test for
  // it; the quoted id makes blanks in it visible in the message.
  if (!*row) return base::Fail(internal::NotFound("restore manifest " + base::Quote(id)));
  RestoreManifestState m;
  m.ID = st->ColumnText(0);
  m.RemoteManifestID = st->ColumnText(1);
  m.State = st->ColumnText(2);
  m.Scope = st->ColumnText(3);
  m.ErrorCode = st->ColumnText(4);
  m.CreatedAt = internal::DecodeTime(st->ColumnText(5));
  m.UpdatedAt = internal::DecodeTime(st->ColumnText(6));
  m.ExpiresAt = internal::DecodeTime(st->ColumnText(7));
  return m;
}

base::Result<std::vector<std::string>> ListExpiredRestoreManifests(Store& store,
                                                                   const base::Time& now) {
  // The fixed-width time text compares like the times themselves.
  const std::string cutoff = internal::EncodeTime(now);
  auto lease = TRY(internal::StoreAccess::pool(store).Acquire());
  auto st = TRY(lease->Prepare(kListExpired, "list expired restore manifests"));
  st->BindTextRef(1, cutoff);
  std::vector<std::string> out;
  // `first` only selects the error text: a failure before any row reads "list ...", a later one
  // "iterate ...". A failure part way through discards the ids gathered so far, so the caller gets
  // the full list or an error.
  for (bool first = true;; first = false) {
    auto row = st->Step();
    if (!row) {
      return base::Fail(base::Wrap(row.error(), first ? "list expired restore manifests"
                                                      : "iterate expired restore manifests"));
    }
    if (!*row) return out;
    out.emplace_back(st->ColumnText(0));
  }
}

// The one statement run here touches restore_manifests; the staging rows go through the schema's
// link between the two tables, not through a second delete. An id that matches no row is still a
// success, so a cleanup can be repeated.
base::Status DeleteRestoreState(Store& store, const std::string& id) {
  if (id.empty()) return base::Ok();
  auto lease = TRY(internal::StoreAccess::pool(store).Acquire());
  auto st = TRY(lease->Prepare(kDeleteManifest, "delete restore state"));
  st->BindTextRef(1, id);
  return internal::RunStep(st, "delete restore state");
}

base::Status UpsertRestoreStagingState(Tx& tx, const RestoreStagingState& state) {
  // Generation 0 is the struct's default and therefore counts as not set, like an empty string in
  // the other fields.
  if (state.RestoreID.empty() || state.ArtifactID.empty() || state.Path.empty() ||
      state.State.empty() || state.Generation == 0) {
    return base::Fail(base::NewError("restore staging state identity is incomplete"));
  }
  // Both ends are allowed: 4 of 10 bytes, 10 of 10 and 0 of 0 pass, while 10 of 5 and any negative
  // count are refused.
  if (state.ByteLength < 0 || state.ReceivedBytes < 0 || state.ReceivedBytes > state.ByteLength) {
    return base::Fail(base::NewError("restore staging byte boundary is invalid"));
  }
  // The conversion to the signed column type can fail, and TRY then returns that error before a
  // statement is prepared.
  const int64_t generation = TRY(internal::EncodeUint64(state.Generation, "generation"));
  // The clock comes from the store behind the transaction. A zero UpdatedAt takes the current time
  // even when the row exists, so each write without a time moves the row forward in
  // FindRestoreStagingState's order.
  const std::string updated = internal::EncodeTime(
      state.UpdatedAt.IsZero() ? internal::StoreAccess::clock(tx.store()).Now() : state.UpdatedAt);
  // The statement is prepared on the transaction's own connection. Leasing another from the pool
  // would put the row outside the transaction, where it would not commit or roll back with the
  // other writes.
  auto st =
      TRY(internal::StoreAccess::conn(tx).Prepare(kUpsertStaging, "upsert restore staging state"));
  st->BindTextRef(1, state.RestoreID)
      .BindTextRef(2, state.ArtifactID)
      .BindInt64(3, generation)
      .BindTextRef(4, state.Path)
      .BindInt64(5, state.ByteLength)
      .BindInt64(6, state.ReceivedBytes)
      .BindTextRef(7, state.Checksum)
      .BindTextRef(8, state.State)
      .BindTextRef(9, state.ErrorCode)
      .BindTextRef(10, updated);
  return internal::RunStep(st, "upsert restore staging state");
}

base::Status UpsertRestoreStagingState(Store& store, const RestoreStagingState& state) {
  // The checks live in the Tx overload alone, so both ways of writing apply the same rules. Its
  // status is the result of the lambda, and a refused state comes back with its message unchanged.
  return CommitWrite(store, "restore staging",
                     [&](Tx& tx) { return UpsertRestoreStagingState(tx, state); });
}

base::Result<RestoreStagingState> GetRestoreStagingState(Reader read, const std::string& restore_id,
                                                         const std::string& artifact_id,
                                                         uint64_t generation) {
  // This lookup goes through a Reader where the others lease from the store's pool; passing a
  // Store works as well, since a Reader can be made from one.
  auto lease = TRY(internal::Use(read));
  auto st = TRY(lease->Prepare(kGetStaging, "get restore staging state"));
  st->BindTextRef(1, restore_id)
      .BindTextRef(2, artifact_id)
      .BindInt64(3, static_cast<int64_t>(generation));
  return ScanOneStaging(st, "get restore staging state",
                        fmt::format("restore staging {} {} {}", base::Quote(restore_id),
                                    base::Quote(artifact_id), generation));
}

base::Result<RestoreStagingState> FindRestoreStagingState(Store& store,
                                                          const std::string& artifact_id,
                                                          uint64_t generation,
                                                          const std::string& checksum) {
  auto lease = TRY(internal::StoreAccess::pool(store).Acquire());
  auto st = TRY(lease->Prepare(kFindStaging, "find reusable restore staging state"));
  st->BindTextRef(1, artifact_id)
      .BindInt64(2, static_cast<int64_t>(generation))
      .BindTextRef(3, checksum);
  // Finding nothing to reuse is an ErrNotFound that callers should expect. The result may belong
  // to a failed or unfinished download, so its State has to be looked at before the file is used.
  return ScanOneStaging(st, "find reusable restore staging state",
                        fmt::format("restore staging for {} {} {}", base::Quote(artifact_id),
                                    generation, base::Quote(checksum)));
}

base::Result<bool> RestoreStagingPathInUse(Store& store, const std::string& restore_id,
                                           const std::string& path) {
  auto lease = TRY(internal::StoreAccess::pool(store).Acquire());
  auto st = TRY(lease->Prepare(kPathInUse, "check restore staging path references"));
  st->BindTextRef(1, restore_id).BindTextRef(2, path);
  auto row = st->Step();
  if (!row) return base::Fail(base::Wrap(row.error(), "check restore staging path references"));
  // The column is read only if there is a row; the `&&` guards that read.
  return *row && st->ColumnInt64(0) != 0;
}

base::Result<std::vector<RestoreStagingState>> ListRestoreStagingStates(
    Store& store, const std::string& restore_id) {
  auto lease = TRY(internal::StoreAccess::pool(store).Acquire());
  auto st = TRY(lease->Prepare(kListStaging, "list restore staging state"));
  st->BindTextRef(1, restore_id);
  std::vector<RestoreStagingState> out;
  // A restore without staging rows gives an empty vector, not ErrNotFound, unlike the single-row
  // lookups. As in ListExpiredRestoreManifests, an error on any step drops the partial list.
  for (bool first = true;; first = false) {
    auto row = st->Step();
    if (!row) {
      return base::Fail(base::Wrap(
          row.error(), first ? "list restore staging state" : "iterate restore staging state"));
    }
    if (!*row) return out;
    out.push_back(ScanStaging(*st));
  }
}

base::Status DeleteRestoreStagingState(Store& store, const std::string& restore_id) {
  // The empty id returns before a connection is leased. Any other id that matches nothing runs the
  // delete and also succeeds.
  if (restore_id.empty()) return base::Ok();
  auto lease = TRY(internal::StoreAccess::pool(store).Acquire());
  auto st = TRY(lease->Prepare(kDeleteStaging, "delete restore staging state"));
  st->BindTextRef(1, restore_id);
  return internal::RunStep(st, "delete restore staging state");
}

}  // namespace strovia::sqlite
