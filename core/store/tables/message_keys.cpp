#include "core/store/tables/message_keys.h"

#include "core/store/tables/internal.h"

namespace strovia::sqlite {
namespace {

// The metadata is read by SQLite, so no row's JSON is decoded here; a
// blank or absent id reads as no id, as the decoded metadata would.
constexpr char kMessageKeys[] =
    "SELECT role, created_at, coalesce(json_extract(metadata, '$.source_message_id'), ''), text "
    "FROM messages WHERE session_id = ?";
constexpr char kMessageID[] = "SELECT 1 FROM messages WHERE id = ?";
constexpr char kEventID[] = "SELECT 1 FROM events WHERE id = ?";

template <typename At>
base::Status ForEachStoredMessageKeyAt(At& at, std::string_view session_id,
                                       const std::function<bool(const StoredMessageKey&)>& visit) {
  auto lease = TRY(internal::Use(at));
  auto st = TRY(lease->Prepare(kMessageKeys, "list message keys"));
  st->BindTextRef(1, session_id);
  while (true) {
    auto row = st->Step();
    if (!row) return base::Fail(base::Wrap(row.error(), "list message keys"));
    if (!*row) return base::Ok();
    StoredMessageKey key{st->ColumnText(0), base::DecodeArchiveTime(st->ColumnText(1)),
                         st->ColumnText(2), st->ColumnText(3)};
    if (!visit(key)) return base::Ok();
  }
}

template <typename At>
base::Result<bool> AnyRowIDStoredAt(At& at, std::span<const std::string> message_ids,
                                    std::span<const std::string> event_ids) {
  auto lease = TRY(internal::Use(at));
  for (auto [sql, ids] : {std::pair{kMessageID, message_ids}, std::pair{kEventID, event_ids}}) {
    if (ids.empty()) continue;
    auto st = TRY(lease->Prepare(sql, "look up row ids"));
    for (const std::string& id : ids) {
      st->Reset();
      st->BindText(1, id);
      auto row = st->Step();
      if (!row) return base::Fail(base::Wrap(row.error(), "look up row ids"));
      if (*row) return true;
    }
  }
  return false;
}

}  // namespace

base::Status ForEachStoredMessageKey(Store& store, std::string_view session_id,
                                     const std::function<bool(const StoredMessageKey&)>& visit) {
  return ForEachStoredMessageKeyAt(store, session_id, visit);
}

base::Status ForEachStoredMessageKey(Tx& tx, std::string_view session_id,
                                     const std::function<bool(const StoredMessageKey&)>& visit) {
  return ForEachStoredMessageKeyAt(tx, session_id, visit);
}

base::Result<bool> AnyRowIDStored(Store& store, std::span<const std::string> message_ids,
                                  std::span<const std::string> event_ids) {
  return AnyRowIDStoredAt(store, message_ids, event_ids);
}

base::Result<bool> AnyRowIDStored(Tx& tx, std::span<const std::string> message_ids,
                                  std::span<const std::string> event_ids) {
  return AnyRowIDStoredAt(tx, message_ids, event_ids);
}

}  // namespace strovia::sqlite
