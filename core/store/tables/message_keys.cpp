// Reads of a session's messages by key and from a place on (message_keys.h).
#include "core/store/tables/message_keys.h"

#include "core/schema/json_schema.h"
#include "core/store/sqlite/codec.h"
#include "core/store/tables/internal.h"

namespace strovia::sqlite {
namespace {

// A blank or absent id reads as no id, as the decoded metadata would; the
// text is read only where the id does not tell the message.
constexpr char kMessageKeys[] =
    "SELECT id, seq, role, created_at, sid, CASE WHEN sid = '' THEN text ELSE '' END "
    "FROM (SELECT id, seq, role, created_at, text, "
    "coalesce(json_extract(metadata, '$.source_message_id'), '') AS sid "
    "FROM messages WHERE session_id = ?) ORDER BY seq ASC";
// No ORDER BY, so callers must not rely on the order of the rows.
constexpr char kEventRefs[] = "SELECT id, message_id FROM events WHERE session_id = ?";
constexpr char kMessagesFrom[] =
    "SELECT id, session_id, seq, role, text, created_at, metadata FROM messages "
    "WHERE session_id = ? AND seq >= ? ORDER BY seq ASC";
// The place is a seq of the message, not of the event, hence the subquery. An event whose
// message_id names no message of this session at or after that seq is left out.
constexpr char kEventsFrom[] =
    "SELECT id, session_id, message_id, type, command, file_path, text, risk, at, metadata "
    "FROM events WHERE session_id = ? AND message_id IN "
    "(SELECT id FROM messages WHERE session_id = ? AND seq >= ?)";

using MessageColumns = schema::FieldsOf<schema::Message>;
using EventColumns = schema::FieldsOf<schema::Event>;
// Built at compile time from the text of the SELECT, and passed to ReadColumns with rows of that
// same statement. Pairing it with another statement's rows could put columns in the wrong fields.
constexpr auto kMessageAt = schema::SelectColumns<MessageColumns>(kMessagesFrom);
constexpr auto kEventAt = schema::SelectColumns<EventColumns>(kEventsFrom);

}  // namespace

// Stops in one of three ways: the rows run out, the visitor returns false, or a step or a role
// fails. The first two both return Ok, so a caller that needs to know which it was must note it in
// the visitor.
base::Status ForEachStoredMessageKey(Reader read, std::string_view session_id,
                                     const std::function<bool(const StoredMessageKey&)>& visit) {
  // Declared before the statement, so it is destroyed after it and outlasts each use of it.
  auto lease = TRY(internal::Use(read));
  auto st = TRY(lease->Prepare(kMessageKeys, "list message keys"));
  st->BindTextRef(1, session_id);
  while (true) {
    auto row = st->Step();
    if (!row) return base::Fail(base::Wrap(row.error(), "list message keys"));
    if (!*row) return base::Ok();
    StoredMessageKey key;
    key.ID = st->ColumnText(0);
    key.Seq = st->ColumnInt64(1);
    key.SourceMessageID = st->ColumnText(4);
    key.Text = st->ColumnText(5);
    // Declared outside the `if` because key.Role is a view of it and must still be valid when
    // `visit` runs.
    std::string role;
    // With an agent's id present, role and time stay blank and are not parsed, so an unreadable
    // role fails the walk only on a message without such an id.
    if (key.SourceMessageID.empty()) {
      role = TRY(schema::ParseMessageRole(st->ColumnText(2)));
      key.Role = role;
      key.CreatedAt = internal::DecodeTime(st->ColumnText(3));
    }
    if (!visit(key)) return base::Ok();
  }
}

base::Result<std::vector<StoredEventRef>> ListStoredEventRefs(Reader read,
                                                              std::string_view session_id) {
  auto lease = TRY(internal::Use(read));
  auto st = TRY(lease->Prepare(kEventRefs, "list event refs"));
  st->BindTextRef(1, session_id);
  std::vector<StoredEventRef> out;
  while (true) {
    auto row = st->Step();
    if (!row) return base::Fail(base::Wrap(row.error(), "list event refs"));
    if (!*row) return out;
    // Copied into strings of their own, as the list outlives the statement's current row.
    out.push_back({std::string(st->ColumnText(0)), std::string(st->ColumnText(1))});
  }
}

// `from` is included: with seqs 0 to 4 and `from` 3, messages 3 and 4 come back. A `from` past the
// last seq, or a session without messages, gives an empty list and no error.
base::Result<std::vector<schema::Message>> ListMessagesFrom(Reader read,
                                                            const std::string& session_id,
                                                            int64_t from) {
  auto lease = TRY(internal::Use(read));
  auto st = TRY(lease->Prepare(kMessagesFrom, "list messages"));
  st->BindText(1, session_id);
  st->BindInt64(2, from);
  std::vector<schema::Message> out;
  while (true) {
    auto row = st->Step();
    if (!row) return base::Fail(base::Wrap(row.error(), "list messages"));
    if (!*row) return out;
    schema::Message m;
    internal::ReadColumns<MessageColumns>(*st, kMessageAt, m);
    // One role that does not parse fails the whole call, and the messages read so far are dropped.
    m.Role = TRY(schema::ParseMessageRole(m.Role));
    out.push_back(std::move(m));
  }
}

base::Result<std::vector<schema::Event>> ListEventsOfMessagesFrom(Reader read,
                                                                  const std::string& session_id,
                                                                  int64_t from) {
  auto lease = TRY(internal::Use(read));
  auto st = TRY(lease->Prepare(kEventsFrom, "list session events"));
  st->BindText(1, session_id);
  // The session id is bound twice, once for the events and once for the subquery on messages,
  // which makes `from` the third parameter.
  st->BindText(2, session_id);
  st->BindInt64(3, from);
  std::vector<schema::Event> out;
  while (true) {
    auto row = st->Step();
    if (!row) return base::Fail(base::Wrap(row.error(), "list session events"));
    if (!*row) return out;
    schema::Event e;
    internal::ReadColumns<EventColumns>(*st, kEventAt, e);
    out.push_back(std::move(e));
  }
}

}  // namespace strovia::sqlite
