// What tells a session's stored messages apart, read without building the
// messages, and the rows from a place in the session on: a writer that adds
// a few messages to a long session reads what they tie into, not the
// session whole.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/time.h"
#include "core/schema/schema.h"
#include "core/store/sqlite/reader.h"

namespace strovia::sqlite {

// A stored message as far as its place and what makes it the same one go.
// The views live until the visitor returns.
struct StoredMessageKey {
  std::string_view ID;
  int64_t Seq = 0;
  std::string_view SourceMessageID;  // the agent's own id, blank when it gave none
  // What tells a message of no id apart; blank where SourceMessageID is not.
  std::string_view Role;
  base::Time CreatedAt;
  std::string_view Text;
};

// Calls `visit` with each message of the session by seq, until it returns
// false. The metadata is read by SQLite: no row's JSON is decoded here.
// Error: "list message keys: %w".
base::Status ForEachStoredMessageKey(Reader read, std::string_view session_id,
                                     const std::function<bool(const StoredMessageKey&)>& visit);

// An event as far as where it belongs goes.
struct StoredEventRef {
  std::string ID;
  std::string MessageID;
};
// Every event of the session, in no set order. Error: "list event refs: %w".
base::Result<std::vector<StoredEventRef>> ListStoredEventRefs(Reader read,
                                                              std::string_view session_id);

// The session's messages from seq `from` on, by seq. Error: "list messages: %w".
base::Result<std::vector<schema::Message>> ListMessagesFrom(Reader read,
                                                            const std::string& session_id,
                                                            int64_t from);
// The events of the session's messages from seq `from` on, as stored, in no
// set order. Error: "list session events: %w".
base::Result<std::vector<schema::Event>> ListEventsOfMessagesFrom(Reader read,
                                                                  const std::string& session_id,
                                                                  int64_t from);

}  // namespace strovia::sqlite
