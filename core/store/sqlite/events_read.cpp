// One session's events as stored, for comparing a parsed session with what the
// archive already holds.
#include "core/store/sqlite/risk_events.h"

#include "core/store/sqlite/internal.h"
#include "core/store/sqlite/store.h"

namespace strovia::sqlite {

base::Result<std::vector<schema::Event>> ListSessionEventsAsStored(Store& store, 
    const std::string& session_id) {
  auto lease = TRY(internal::StoreAccess::pool(store).Acquire());
  auto st = TRY(lease->Prepare(
      "SELECT id, session_id, message_id, type, command, file_path, text, risk, at, metadata "
      "FROM events WHERE session_id = ?",
      "list session events"));
  st->BindText(1, session_id);
  std::vector<schema::Event> out;
  while (true) {
    auto row = st->Step();
    if (!row) return base::Fail(base::Wrap(row.error(), "list session events"));
    if (!*row) break;
    schema::Event e;
    e.ID = st->ColumnText(0);
    e.SessionID = st->ColumnText(1);
    e.MessageID = st->ColumnText(2);
    e.Type = st->ColumnText(3);
    e.Command = st->ColumnText(4);
    e.FilePath = st->ColumnText(5);
    e.Text = st->ColumnText(6);
    e.Risk = st->ColumnText(7);
    e.At = internal::DecodeTime(st->ColumnText(8));
    e.Metadata = internal::DecodeStringMap(st->ColumnText(9));
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace strovia::sqlite
