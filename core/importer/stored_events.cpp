// One session's stored events. The store has archive-wide and risky-event
// reads only; this read borrows a connection of its pool until the store
// offers one of its own.
#include "core/importer/routes.h"
#include "core/store/sqlite/internal.h"

namespace strovia::importer::internal {

base::Result<std::vector<schema::Event>> StoredSessionEvents(sqlite::Store& store,
                                                             const std::string& session_id) {
  auto lease = TRY(sqlite::internal::StoreAccess::pool(store).Acquire());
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
    e.At = sqlite::internal::DecodeTime(st->ColumnText(8));
    e.Metadata = sqlite::internal::DecodeStringMap(st->ColumnText(9));
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace strovia::importer::internal
