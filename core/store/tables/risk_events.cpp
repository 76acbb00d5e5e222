// Reads of risky events: archive-wide lists and counts, one session's list,
// per-session counts, and every event for the exporter.
#include "core/store/tables/risk_events.h"

#include <string>

#include "core/schema/json_schema.h"
#include "core/store/tables/internal.h"

namespace strovia::sqlite {

namespace {

#define EVENT_COLUMNS \
  "id, session_id, message_id, type, command, file_path, text, risk, at, metadata"

// The archive-wide reads name the risky levels in the words of the index of
// risky events (SQLite takes a partial index only for a query whose terms
// say what its own condition says: bound values would not do); the
// per-session reads leave out the empty risk and "low", which the partial
// index on sessions serves.
#define RISKY_LEVELS "risk IN ('medium', 'high', 'critical')"
constexpr char kListRisk[] =
    "SELECT " EVENT_COLUMNS " FROM events WHERE " RISKY_LEVELS " ORDER BY at DESC, id ASC LIMIT ?";
constexpr char kListRiskSince[] = "SELECT " EVENT_COLUMNS " FROM events WHERE " RISKY_LEVELS
                                  " AND at >= ? ORDER BY at DESC, id ASC LIMIT ?";
constexpr char kCountRisk[] = "SELECT COUNT(*) FROM events WHERE " RISKY_LEVELS;
constexpr char kListSessionRisk[] =
    "SELECT " EVENT_COLUMNS
    " FROM events WHERE session_id = ? AND risk NOT IN ('', 'low') ORDER BY at ASC, id ASC";
constexpr char kListAll[] =
    "SELECT " EVENT_COLUMNS " FROM events ORDER BY session_id ASC, at ASC, id ASC";

#undef EVENT_COLUMNS
#undef RISKY_LEVELS

using EventColumns = schema::FieldsOf<schema::Event>;

// Rows are read by the positions of the SELECT lists, which must hold every
// column of the record; the four statements list them alike.
constexpr auto kRiskEventAt = schema::SelectColumns<EventColumns>(kListRisk);
static_assert(schema::SelectColumns<EventColumns>(kListRiskSince) == kRiskEventAt);
static_assert(schema::SelectColumns<EventColumns>(kListSessionRisk) == kRiskEventAt);
static_assert(schema::SelectColumns<EventColumns>(kListAll) == kRiskEventAt);

// An empty stored risk is no risk level, so such a row fails the read.
base::Result<schema::Event> ScanEvent(const sql::Statement& st) {
  schema::Event e;
  internal::ReadColumns<EventColumns>(st, kRiskEventAt, e);
  e.Type = TRY(schema::ParseEventType(e.Type));
  e.Risk = TRY(schema::ParseRiskLevel(e.Risk));
  return e;
}

// Steps through the rows; a failure of the first step is the query's, later
// ones the iteration's.
base::Result<std::vector<schema::Event>> CollectEvents(internal::Stmt& st,
                                                       std::string_view list_what,
                                                       std::string_view iterate_what) {
  std::vector<schema::Event> out;
  for (bool first = true;; first = false) {
    auto row = st->Step();
    if (!row) return base::Fail(base::Wrap(row.error(), first ? list_what : iterate_what));
    if (!*row) break;
    out.push_back(TRY(ScanEvent(*st)));
  }
  return out;
}

// "?, ?, ?" for n arguments.
std::string Placeholders(size_t n) {
  std::string out;
  out.reserve(n * 3);
  for (size_t i = 0; i < n; ++i) out.append(i == 0 ? "?" : ", ?");
  return out;
}

}  // namespace

base::Result<std::vector<schema::Event>> ListRiskEvents(Store& store, const base::Time& since,
                                                        int64_t limit) {
  if (limit <= 0) limit = 50;
  auto lease = TRY(internal::StoreAccess::pool(store).Acquire());
  const bool bounded = !since.IsZero();
  auto st = TRY(lease->Prepare(bounded ? kListRiskSince : kListRisk, "list risk events"));
  int next = 1;
  if (bounded) st->BindText(next++, internal::EncodeTime(since));
  st->BindInt64(next, limit);
  return CollectEvents(st, "list risk events", "iterate risk events");
}

base::Result<int64_t> CountRiskEvents(Store& store) {
  auto lease = TRY(internal::StoreAccess::pool(store).Acquire());
  auto st = TRY(lease->Prepare(kCountRisk, "count risk events"));
  auto row = st->Step();
  if (!row) return base::Fail(base::Wrap(row.error(), "count risk events"));
  return *row ? st->ColumnInt64(0) : 0;
}

base::Result<std::vector<schema::Event>> ListRiskEventsForSession(Store& store,
                                                                  const std::string& session_id) {
  auto lease = TRY(internal::StoreAccess::pool(store).Acquire());
  auto st = TRY(lease->Prepare(kListSessionRisk, "list session risk events"));
  st->BindText(1, session_id);
  return CollectEvents(st, "list session risk events", "iterate session risk events");
}

base::Result<std::map<std::string, int64_t>> CountRiskEventsBySession(
    Store& store, const std::vector<std::string>& session_ids) {
  std::map<std::string, int64_t> counts;
  if (session_ids.empty()) return counts;
  auto lease = TRY(internal::StoreAccess::pool(store).Acquire());
  // The text depends on the number of ids, so it is prepared for this call
  // only rather than kept in the connection's cache.
  const std::string sql = "SELECT session_id, COUNT(*) FROM events WHERE session_id IN (" +
                          Placeholders(session_ids.size()) +
                          ") AND risk NOT IN ('', 'low') GROUP BY session_id";
  auto st = lease->db().Prepare(sql);
  if (!st) return base::Fail(base::Wrap(st.error(), "count session risk events"));
  for (size_t i = 0; i < session_ids.size(); ++i) {
    st->BindText(static_cast<int>(i + 1), session_ids[i]);
  }
  for (bool first = true;; first = false) {
    auto row = st->Step();
    if (!row) {
      return base::Fail(base::Wrap(
          row.error(), first ? "count session risk events" : "iterate session risk counts"));
    }
    if (!*row) break;
    counts[std::string(st->ColumnText(0))] = st->ColumnInt64(1);
  }
  return counts;
}

base::Result<std::vector<schema::Event>> ListAllEvents(Store& store) {
  auto lease = TRY(internal::StoreAccess::pool(store).Acquire());
  auto st = TRY(lease->Prepare(kListAll, "list all events"));
  return CollectEvents(st, "list all events", "iterate all events");
}

}  // namespace strovia::sqlite
