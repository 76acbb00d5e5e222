// One session's events as stored, for comparing a parsed session with what the
// archive already holds.
#include "core/schema/json_schema.h"
#include "core/store/sqlite/risk_events.h"

#include "core/store/sqlite/internal.h"
#include "core/store/sqlite/store.h"

namespace strovia::sqlite {

namespace {

// Reads one session's stored events back as schema::Event values by stepping a single bound query
// and filling the fields from each row. A session with no events gives an empty vector, and a step
// that fails gives an error instead of a partial list. The query sets no order, so a caller that
// compares lists must not rely on one.
constexpr char kListAsStored[] =
    "SELECT id, session_id, message_id, type, command, file_path, text, risk, at, metadata "
    "FROM events WHERE session_id = ?";

using EventColumns = schema::FieldsOf<schema::Event>;
// Derived from the SELECT text at compile time, so the query and this table must be changed
// together.
constexpr auto kStoredEventAt = schema::SelectColumns<EventColumns>(kListAsStored);

}  // namespace

base::Result<std::vector<schema::Event>> ListSessionEventsAsStored(Store& store,
                                                                   const std::string& session_id) {
  auto lease = TRY(internal::StoreAccess::pool(store).Acquire());
  auto st = TRY(lease->Prepare(kListAsStored, "list session events"));
  st->BindText(1, session_id);
  std::vector<schema::Event> out;
  while (true) {
    auto row = st->Step();
    if (!row) return base::Fail(base::Wrap(row.error(), "list session events"));
    if (!*row) break;
    schema::Event e;
    internal::ReadColumns<EventColumns>(*st, kStoredEventAt, e);
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace strovia::sqlite
