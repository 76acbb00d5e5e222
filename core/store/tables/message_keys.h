// What tells a session's stored messages apart, read without building the
// messages: a writer that adds a few messages to a long session asks whether
// they are new to it without reading the session whole.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/time.h"
#include "core/store/sqlite/not_found.h"

namespace strovia::sqlite {

// A stored message as far as what makes it the same one goes. The views
// live until the visitor returns.
struct StoredMessageKey {
  std::string_view Role;
  base::Time CreatedAt;
  std::string_view SourceMessageID;  // the agent's own id, blank when it gave none
  std::string_view Text;
};

// Calls `visit` with each message of the session, in no set order, until it
// returns false. Error: "list message keys: %w".
base::Status ForEachStoredMessageKey(Store& store, std::string_view session_id,
                                     const std::function<bool(const StoredMessageKey&)>& visit);
// The same in the transaction, seeing its writes.
base::Status ForEachStoredMessageKey(Tx& tx, std::string_view session_id,
                                     const std::function<bool(const StoredMessageKey&)>& visit);

// Whether any message holds one of `message_ids` or any event one of
// `event_ids`, in whatever session. Error: "look up row ids: %w".
base::Result<bool> AnyRowIDStored(Store& store, std::span<const std::string> message_ids,
                                  std::span<const std::string> event_ids);
base::Result<bool> AnyRowIDStored(Tx& tx, std::span<const std::string> message_ids,
                                  std::span<const std::string> event_ids);

}  // namespace strovia::sqlite
