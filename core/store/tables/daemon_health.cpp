// The daemon's health row and the labels of the archive's machines.
#include "core/store/tables/daemon_health.h"

#include "core/base/text.h"
#include "core/store/tables/internal.h"

namespace strovia::sqlite {

namespace {

// On a conflict each column but the id takes the new value, even zeros and empty text. Nothing is
// carried over from the old row, so a caller must pass the counts and the error it wants to keep.
constexpr char kUpsertHealth[] =
    "INSERT INTO daemon_health(id, status, started_at, heartbeat_at, last_reconcile_at, "
    "last_scanned, last_imported, last_skipped, last_failed, last_error, metadata) "
    "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(id) DO UPDATE SET status = excluded.status, started_at = excluded.started_at, "
    "heartbeat_at = excluded.heartbeat_at, last_reconcile_at = excluded.last_reconcile_at, "
    "last_scanned = excluded.last_scanned, last_imported = excluded.last_imported, "
    "last_skipped = excluded.last_skipped, last_failed = excluded.last_failed, "
    "last_error = excluded.last_error, metadata = excluded.metadata";
// The id is fixed: a row written under another id is stored but never returned from here.
constexpr char kGetHealth[] =
    "SELECT id, status, started_at, heartbeat_at, last_reconcile_at, last_scanned, "
    "last_imported, last_skipped, last_failed, last_error, metadata "
    "FROM daemon_health WHERE id = 'local'";
constexpr char kUpsertLabel[] =
    "INSERT INTO archive_machine_labels(id, label) VALUES(?, ?) "
    "ON CONFLICT(id) DO UPDATE SET label = excluded.label";
// The left join keeps machines that have no label, and NULLIF turns an empty label into NULL, so
// that COALESCE falls back to the machine id in both cases. MIN and MAX compare the times as text,
// which gives time order because they are stored in a form of fixed width.
constexpr char kLocalMachines[] =
    "SELECT s.machine_id, COALESCE(NULLIF(l.label, ''), s.machine_id), COUNT(*), "
    "MIN(s.started_at), MAX(s.updated_at) "
    "FROM sessions AS s LEFT JOIN archive_machine_labels AS l ON l.id = s.machine_id "
    "GROUP BY s.machine_id ORDER BY s.machine_id ASC";

}  // namespace

// Fills in what was left empty, encodes it, and only then takes a connection, so the lease covers
// just the one statement.
base::Status UpsertDaemonHealth(Store& store, const DaemonHealth& h) {
  // Read once, so that a start and a heartbeat both left out get exactly the same time.
  const base::Time now = internal::StoreAccess::clock(store).Now();
  const base::Time heartbeat = h.HeartbeatAt.IsZero() ? now : h.HeartbeatAt;
  const std::string id = h.ID.empty() ? "local" : h.ID;
  const std::string status = h.Status.empty() ? "unknown" : h.Status;
  const std::string started = internal::EncodeTime(h.StartedAt.IsZero() ? now : h.StartedAt);
  const std::string heartbeat_text = internal::EncodeTime(heartbeat);
  // A missing reconcile time follows the heartbeat, not the clock: with a heartbeat of 1767100000
  // given, it becomes 1767100000 too.
  const std::string reconcile =
      internal::EncodeTime(h.LastReconcileAt.IsZero() ? heartbeat : h.LastReconcileAt);
  const std::string metadata = internal::EncodeStringMap(h.Metadata);
  auto lease = TRY(internal::StoreAccess::pool(store).Acquire());
  auto st = TRY(lease->Prepare(kUpsertHealth, "upsert daemon health"));
  st->BindTextRef(1, id)
      .BindTextRef(2, status)
      .BindTextRef(3, started)
      .BindTextRef(4, heartbeat_text)
      .BindTextRef(5, reconcile)
      .BindInt64(6, h.LastScanned)
      .BindInt64(7, h.LastImported)
      .BindInt64(8, h.LastSkipped)
      .BindInt64(9, h.LastFailed)
      .BindTextRef(10, h.LastError)
      .BindTextRef(11, metadata);
  return internal::RunStep(st, "upsert daemon health");
}

base::Result<DaemonHealth> GetDaemonHealth(Store& store) {
  auto lease = TRY(internal::StoreAccess::pool(store).Acquire());
  auto st = TRY(lease->Prepare(kGetHealth, "get daemon health"));
  // Tells three outcomes apart: a failed step, no row (not found) and a row.
  auto row = st->Step();
  if (!row) return base::Fail(base::Wrap(row.error(), "get daemon health"));
  if (!*row) return base::Fail(internal::NotFound("daemon health \"local\""));
  DaemonHealth h;
  h.ID = st->ColumnText(0);
  h.Status = st->ColumnText(1);
  // A time that can't be parsed decodes to the zero time, and metadata that is no JSON object to
  // an empty map, so a damaged column doesn't hide the rest of the row.
  h.StartedAt = internal::DecodeTime(st->ColumnText(2));
  h.HeartbeatAt = internal::DecodeTime(st->ColumnText(3));
  h.LastReconcileAt = internal::DecodeTime(st->ColumnText(4));
  h.LastScanned = st->ColumnInt64(5);
  h.LastImported = st->ColumnInt64(6);
  h.LastSkipped = st->ColumnInt64(7);
  h.LastFailed = st->ColumnInt64(8);
  h.LastError = st->ColumnText(9);
  h.Metadata = internal::DecodeStringMap(st->ColumnText(10));
  return h;
}

// Failures go back as they are: callers add their own words.
base::Status RememberMachineLabels(Store& store, const std::vector<LocalMachine>& machines) {
  auto lease = TRY(internal::StoreAccess::pool(store).Acquire());
  auto tx = TRY(sql::Transaction::Begin(lease->db(), sql::Transaction::Mode::kWrite));
  auto st = TRY(lease->Prepare(kUpsertLabel));
  for (const LocalMachine& m : machines) {
    // Trimming serves only this test. The label is stored as given, so " Work laptop " keeps its
    // spaces.
    if (base::TrimSpace(m.ID).empty() || base::TrimSpace(m.Label).empty()) continue;
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so this
    // comes before each bind.
    st->Reset();
    st->BindTextRef(1, m.ID).BindTextRef(2, m.Label);
    TRY(st->Run());
  }
  // Ends the last insert before the commit, which SQLite refuses while a write is still in
  // progress.
  st->Reset();
  return tx.Commit();
}

base::Result<std::vector<LocalMachine>> LocalMachines(Store& store) {
  auto lease = TRY(internal::StoreAccess::pool(store).Acquire());
  auto st = TRY(lease->Prepare(kLocalMachines));
  std::vector<LocalMachine> out;
  // A failed step returns its error at once and drops the machines read so far, so a caller never
  // gets a partial list.
  while (TRY(st->Step())) {
    // Copied into strings, since SQLite keeps a row's text only until the next step.
    out.push_back(LocalMachine{std::string(st->ColumnText(0)), std::string(st->ColumnText(1)),
                               st->ColumnInt64(2), std::string(st->ColumnText(3)),
                               std::string(st->ColumnText(4))});
  }
  return out;
}

}  // namespace strovia::sqlite
